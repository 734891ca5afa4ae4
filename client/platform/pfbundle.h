// pfbundle: where the outside programs shipped with ours are found, in place
// of the application bundle's resource look-up.
//
// On this platform the programs' folder is the bundle: a resource named N of
// type (or in the resource subfolder) "bin" is the file N in the folder that
// holds the running program (found through /proc/self/exe).  The build and
// the installation put the probe helper "vqxc_probe", the ffmpeg preset files
// and a link "ffmpeg" to the installed ffmpeg there, so every caller uses
// this one rule.
#ifndef PFBUNDLE_H
#define PFBUNDLE_H

#include "brerror.h"

// The path of resource name into out (at most size bytes with the NUL):
// 0 when that file exists; BRERR_NOENT when it does not; BRERR_NOSPACE when the path does not
// fit (out untouched on every failure).  type and subdir are accepted for
// the bundle's form of the call; only "bin" (or NULL) is known, any other
// value answers BRERR_NOENT.
BR_MUST_CHECK brerror_t pfbundle__copyResourcePath(const char* name, const char* type, const char* subdir, char* out,
                                     unsigned size);

// The resource folder (NULL: back to the running program's folder).  For a
// program that keeps its resources elsewhere, and for tests.  Copied.
void pfbundle__setResourceFolder(const char* folder);

#endif
