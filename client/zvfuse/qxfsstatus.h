// qxfsstatus: the text of the drive status file ".com.kestrune.KestruneDrive"
// that every volume answers at its root: a small XML document naming the
// version that serves the volume and what it shows (one service, one device,
// the shared folders, or the list of services).  Other programs only test
// that the file exists; the text is for people and scripts.
//
// One process-wide buffer of 16384 bytes, always NUL-terminated; element
// texts go in as they are (no escaping: the file is informational and its
// readers expect the names verbatim).  After start-up every access holds the
// status lock "qxfsstatus:drive info", which is taken alone.
#ifndef QXFSSTATUS_H
#define QXFSSTATUS_H

#include "brerror.h"
#include "brlist.h"
#include "brthread.h"

#define QXFSSTATUS_SIZE 16384

extern char g_vqdriveInfo[QXFSSTATUS_SIZE];
extern brmutex_s* g_vqdriveInfoLock;
extern brlist_s* g_vqdriveInfoSvcs;

// Creates the lock and the entry list when missing and writes the opening
// lines and the mode element of the initial form: device and service (both
// given), device (a token sign-in with a device id), "<shared>1</shared>"
// (justshares), or the empty "<multiservice></multiservice>".  Called before
// any other drive thread exists.
void qxfsstatus__begin(const char* deviceid, const char* serviceid, int tokenSignIn, int justshares);
// Appends the closing line of the initial form.
void qxfsstatus__finish(void);

// Under the status lock: appends one service entry (cut to 255 characters)
// and rebuilds the service-list form.  0, or BRERR_NOMEM (text unchanged).
BR_MUST_CHECK brerror_t qxfsstatus__addService(const char* deviceid, const char* serviceid, const char* name);
// Under the status lock: removes the first entry holding the device and
// service lines (or contained in them) and rebuilds; rebuilds also when none
// matches.  0, or BRERR_NOENT when no entry matched.
BR_MUST_CHECK brerror_t qxfsstatus__removeService(const char* deviceid, const char* serviceid);

// Under the status lock: the text's current length.
int qxfsstatus__length(void);
// Under the status lock: a heap copy of the text with its NUL (free with
// free()), its length + 1 in *len.  BRERR_NOMEM with nothing written.
BR_MUST_CHECK brerror_t qxfsstatus__snapshot(char** out, unsigned* len);

// Test support: empties the entry list and the text (no other thread may use
// them).
void qxfsstatus__reset(void);

#endif
