/*
 * Keeps the program's name in one static buffer, read again at each lookup; while it is empty, the
 * executable's name stands in, also in the identifier.
 */
#include "vqbundle.h"

#include <errno.h>
#include <stdio.h>

#include "zvversion.h"

const char g_vqbundle__product[] = "KestruneBackup";

namespace {
char g_name[64] = "";
}

void VQBundle__setName(const char* name) { snprintf(g_name, sizeof g_name, "%s", name ? name : ""); }

const char* VQBundle__name() { return g_name[0] ? g_name : program_invocation_short_name; }

std::string VQBundle__identifier() { return std::string("com.kestrune.") + VQBundle__name(); }

const char* VQBundle__shortVersion() { return g_swVersionNum; }
