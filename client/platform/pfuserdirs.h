// pfuserdirs: the user's standard folders (music, pictures, movies,
// documents).
//
// The desktop names them in $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), one line each: XDG_MUSIC_DIR="$HOME/Music".  A
// value is either "$HOME/..." or an absolute path; anything else, or a
// missing line or file, gives the built-in folder under the home (~/Music,
// ~/Pictures, ~/Videos, ~/Documents), as xdg-user-dir answers.
#ifndef PFUSERDIRS_H
#define PFUSERDIRS_H

#include <string>

#include "brerror.h"

enum PFUserDir_e { PFUSERDIR_MUSIC = 0, PFUSERDIR_PICTURES = 1, PFUSERDIR_VIDEOS = 2, PFUSERDIR_DOCUMENTS = 3 };

// Stores the folder's absolute path in out.  0; BRERR_INVAL for an unknown folder;
// BRERR_NOENT when no home is known (out untouched on failure).  The folder need not
// exist.
BR_MUST_CHECK brerror_t pfuserdirs__getFolder(std::string* out, PFUserDir_e which);

#endif
