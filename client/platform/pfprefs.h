// pfprefs: per-program preferences kept in small files, the stand-in for the
// desktop preferences service behind the properties store.
//
// One file per domain (a reverse-DNS program id such as
// "com.kestrune.KestruneMonitor"): for the current user under
// $XDG_CONFIG_HOME/Kestrune/ (default ~/.config/Kestrune/), and for the
// any-user, current-host scope under /etc/kestrune/.  A file holds one
// "key<TAB>value" line per setting, with backslash escapes for tab, newline,
// carriage return and backslash.  It is replaced atomically (temporary file,
// fsync, rename, fsync of the folder) and created with mode 0600, since it
// holds the session token: a reader sees either the old or the new file,
// whatever moment a writer dies at.
#ifndef PFPREFS_H
#define PFPREFS_H

#include <string>

#include "brerror.h"

enum pfprefs_scope_e {
  PFPREFS_SCOPE_USER = 0,     // this user's values of the program
  PFPREFS_SCOPE_ANYUSER = 1,  // every user's values on this host (root)
};

// The folder of a scope's files: "$XDG_CONFIG_HOME/Kestrune" (or
// "~/.config/Kestrune") for the user, "/etc/kestrune" for any user.  The
// environment variable KESTRUNE_PREFS_DIR, when set, replaces both (each
// scope then has its own subfolder "user" or "anyuser").  BRERR_NOENT without a home.
BR_MUST_CHECK brerror_t pfprefs__folder(pfprefs_scope_e scope, std::string* out);

// The file that holds domain's values in scope.  0 with the path in *out; BRERR_INVAL
// for a domain that is not a plain name; BRERR_NOENT without a home.
BR_MUST_CHECK brerror_t pfprefs__filePath(const char* domain, pfprefs_scope_e scope, std::string* out);

// Reads key of domain.  0 with the value in *out; BRERR_NOENT when absent or the file
// is missing; BRERR_INVAL for a domain that is not a plain name; BRERR_NOTAUTH (logged
// "Refusing preferences folder") when the scope's folder is a symbolic link, not a
// folder or another user's.
BR_MUST_CHECK brerror_t pfprefs__copyValue(const char* domain, const char* key, pfprefs_scope_e scope,
                             std::string* out);

// Stores value under key (value NULL removes it) and writes the file through
// at once.  0 when written; BRERR_INVAL for a bad domain or a key holding a tab or
// newline; BRERR_NOTAUTH (logged) for a folder refused as pfprefs__copyValue says;
// otherwise the mapped failure of the write (BRERR_READONLY read-only, BRERR_NOTAUTH no
// access, BRERR_NOSPACE no space), and the file keeps its old contents.
BR_MUST_CHECK brerror_t pfprefs__setValue(const char* domain, const char* key, const char* value,
                            pfprefs_scope_e scope);

#endif
