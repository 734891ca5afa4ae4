// zvfusehidden: the drive's hidden copies on the service.  A rename onto an
// existing entry first moves the target aside under a hidden name, so that a
// rename the service refuses leaves the target as it was; a file unlinked
// while open waits under a hidden name until its last close, so that its
// handles go on reading and writing.  Hidden names are never listed nor
// found by name, and no call may make one.
//
// Each hidden copy is noted in a journal (a file beside the drive's user
// preferences) before the service call that hides it and struck out once it
// is settled, so a drive that ended in between settles it at its next start
// (ZVFUSE__settleHidden): an aside copy goes back to its name when that name
// is free (the rename never happened) and is removed otherwise (the rename
// happened); a copy hidden at unlink is removed.
//
// Paths are the drive's own, from the root in the service's form of names
// ("/Home/dir/file").  The journal is guarded by one mutex of this module.
#ifndef ZVFUSEHIDDEN_H
#define ZVFUSEHIDDEN_H

#include <string>

#include "qxfsapp.h"

// A hidden name not handed out before by this process.
std::string ZVFUSE__hiddenName();
// True for a name of that form (in the service's form).
bool ZVFUSE__isHiddenName(const char* name);
// The path of node (walked up through the core's node table): 0 with *out;
// BRERR_NOENT when a folder on the way is no longer known.
BR_MUST_CHECK brerror_t ZVFUSE__nodePath(IQXFSApp* app, IQXFSNode* node, std::string* out);

// Notes hidden (a path) with the path it was moved aside from, or "" for a
// file hidden at unlink; synced to disk before it returns.  0, or the file's
// error (then nothing may be hidden: a crash would leave it unknown).
BR_MUST_CHECK brerror_t ZVFUSE__noteHidden(const std::string& hidden, const std::string& original);
// Strikes hidden out of the journal; a failure is logged (the next start
// settles the entry again, which finds nothing left to do).
void ZVFUSE__strikeHidden(const std::string& hidden);
// Settles every entry of the journal through the core, started and signed
// in; entries it cannot settle now (the service unreachable) stay for the
// next start.  Logs what it does.
void ZVFUSE__settleHidden(IQXFSApp* app);

#endif
