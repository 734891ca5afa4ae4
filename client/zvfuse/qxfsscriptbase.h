// qxfsscriptbase: turns one text request of a script host into a call of one
// of nine host operations, and a failure into a small JSON error object.
//
// A request is an XML document:
//   <qxfsHostCall><qxfsSyncPath><spath>/a%20b</spath><durl>..</durl></qxfsSyncPath></qxfsHostCall>
// The root's first child element names the operation, that element's
// children are its arguments (name = element name, value = element text; a
// missing argument is NULL).  A host derives from the class and implements
// the nine operations; each returns a negative brerror_t or a result the
// dispatcher passes on.  No state, no reference count, no lock: one call
// belongs to its caller's thread.  Log lines go to "VQFS"; the value of a
// secret argument ("valtoken") never reaches the log.
#ifndef QXFSSCRIPTBASE_H
#define QXFSSCRIPTBASE_H

#include "brerror.h"

class QXFSScriptBase {
 public:
  virtual ~QXFSScriptBase() {}

  // Parses request, calls the operation it names and returns its result: 0
  // without a "qxfsHostCall" root or operation element (nothing called,
  // empty output), BRERR_UNSUPPORTED for a name outside the table.  out
  // (outSize bytes, may be NULL) is cleared first; a negative result
  // replaces it with
  //   {  "errno": "<code>",  "errstr": "<text of the code>"}
  // cut to outSize and NUL-terminated.  An outSize of 0 writes nothing.
  virtual int qxfsHostCall(const char* request, char* out, unsigned outSize);

  virtual int qxfsGetLoginInfo(char* out, unsigned outSize) = 0;
  virtual int qxfsSetLoginInfo(const char* valtoken, const char* flags) = 0;
  virtual int qxfsSyncPath(const char* spath, const char* durl, const char* flags) = 0;
  virtual int qxfsUnsyncPath(const char* spath, const char* joinWait) = 0;
  virtual int qxfsGetSyncPaths(char* out, unsigned outSize) = 0;
  virtual int qxfsGetSyncEvents(char* out, unsigned outSize) = 0;
  virtual int qxfsBrowseForFolder(const char* flags, char* out, unsigned outSize) = 0;
  virtual int qxfsGetConfig(const char* configKey, char* out, unsigned outSize) = 0;
  virtual int qxfsSetConfig(const char* key, const char* value) = 0;
};

// Copies request into *out with the text of every element whose name is a
// secret (brlog__isSecretName) replaced by "*****", for log lines.
void qxfsscriptbase__maskRequest(const char* request, char* out, unsigned outSize);

#endif
