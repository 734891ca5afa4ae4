// vqbundle: the build constants that stand for the application bundle's
// information: the program's bundle name and identifier, the product word
// and the version the shell reports.
//
// Both programs carry the same library; each program's main names itself
// with VQBundle__setName before start-up (a program that does not is named
// after its executable).
#ifndef VQBUNDLE_H
#define VQBUNDLE_H

#include <string>

// The product word of the User-Agent, the same in both programs.
extern const char g_vqbundle__product[];  // "KestruneBackup"

// Sets the bundle name ("KestruneBackup", "KestruneMonitor"); copied, at
// most 63 bytes kept.  NULL goes back to the executable's name.  Called on
// the main thread before VQLog_init.
void VQBundle__setName(const char* name);
// The bundle name (borrowed; changes only with VQBundle__setName).
const char* VQBundle__name();
// "com.kestrune." and the bundle name: the preferences domain too.
std::string VQBundle__identifier();
// The short version text, "4.5.5.27".
const char* VQBundle__shortVersion();

#endif
