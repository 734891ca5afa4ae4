// pffolders: where this platform keeps a program's logs and caches.
//
// The desktop's Logs folder of the user domain becomes the XDG state folder
// ($XDG_STATE_HOME, default ~/.local/state); the local domain's, used when
// running as the superuser, becomes /var/log.  KESTRUNE_LOGS_DIR, when it
// holds an absolute path, replaces both, as KESTRUNE_PREFS_DIR does for the
// preferences: a trial run or a test keeps its logs apart from the
// machine's.  The user's Caches folder becomes the XDG cache folder
// ($XDG_CACHE_HOME, default ~/.cache).
#ifndef PFFOLDERS_H
#define PFFOLDERS_H

#include <stddef.h>

#include <string>

#include "brerror.h"

// Copies the Logs folder of the current domain into buf, creating it (mode
// 0700) when missing.  Returns 0; BRERR_NOENT when no home is known; BRERR_NOSPACE (buf
// untouched) when it does not fit; a mapped errno when it cannot be created.
BR_MUST_CHECK brerror_t pffolders__getLogsFolder(char* buf, size_t size);

// Copies the user's Caches folder into buf, creating it (mode 0700) when
// missing.  Results as pffolders__getLogsFolder.
BR_MUST_CHECK brerror_t pffolders__getCachesFolder(char* buf, size_t size);

// The folder the XDG variable env names when it holds an absolute path (the
// XDG rules ignore relative ones), else $HOME followed by fallback ("/.cache").
// Returns 0; BRERR_NOENT (out untouched) when neither is absolute.  Nothing is created.
BR_MUST_CHECK brerror_t pffolders__xdgFolder(std::string* out, const char* env, const char* fallback);

// Creates every missing directory of path with mode (umask ignored) and
// refuses a final component that is a symbolic link or not a directory (BRERR_INVAL).
BR_MUST_CHECK brerror_t pffolders__makeDirs(const char* path, unsigned mode);

// makeDirs with mode 0700, and a final folder that already exists open to
// group or others is narrowed to its owner's bits (a folder of another user
// is refused, BRERR_NOTAUTH):
// logs and settings must not be readable by others even in a folder an older
// version or another tool created.  Parents are left as they are.
BR_MUST_CHECK brerror_t pffolders__makePrivateDirs(const char* path);

#endif
