// kestrunesock: the desktop application's own local socket, the way other
// programs of the user reach the running application: a second start asks
// it to show itself ("reopen"), the monitor's menu asks for the settings
// ("showPreferences") or the quit ("quit"), and `KestruneBackup --import
// FILE...` (the file manager's Services entry) hands it files to import.
//
// The socket "xqxapp.<uid>" lives in the monitor's private folder
// (kestruneipc__socketFolder: 0700, owned by the user, checked before every
// use); its file is 0600.  The client's connect checks the file's owner and
// the listener's uid (the socket layer); the server takes a request only
// from a peer of its own uid (SO_PEERCRED).
//
// One request per connection, text lines ended by '\n': the verb, and for
// "import" one "file://" address per further line.  The client then shuts
// its writing side; the server answers "ok\n" when it took the request,
// "refused\n" otherwise, and closes.  A request is at most
// KESTRUNESOCK_MAX_REQUEST bytes.
//
// Log domain "APPSOCK".
#ifndef KESTRUNESOCK_H
#define KESTRUNESOCK_H

#include <string>
#include <vector>

#include "brerror.h"
#include "brsocket.h"

#define KESTRUNESOCK_MAX_REQUEST 65536
// How long the server waits for a connected peer's whole request: a peer
// that stalls cannot hold the main thread.
#define KESTRUNESOCK_WAIT_MS 2000
// How long the client waits for the answer: the application takes requests
// only from its main loop, which a start-up still under way holds.
#define KESTRUNESOCK_ANSWER_MS 20000

enum kestrunesock_verb_e {
  KESTRUNESOCK_REOPEN = 1,
  KESTRUNESOCK_SHOWPREFERENCES,
  KESTRUNESOCK_QUIT,
  KESTRUNESOCK_IMPORT,
};

struct kestrunesock_request_s {
  kestrunesock_verb_e verb = KESTRUNESOCK_REOPEN;
  std::vector<std::string> urls;  // "file://" addresses; import only
};

// The socket name "xqxapp.<uid>" into buf (at most 61 bytes used); the
// environment's KESTRUNE_APP_SOCKET (a plain name) replaces it, so tests and
// a second session run their own.
void kestrunesock__socketName(char* buf, unsigned size);

// The request as its wire text.  -6 for an import without addresses or an
// address that is not a "file://" text on one line; *out untouched then.
BR_MUST_CHECK brerror_t kestrunesock__encode(std::string* out, const kestrunesock_request_s& req);
// The wire text (len bytes, no terminator needed) as a request.  -6 for an
// unknown verb, a verb other than import with more lines, an import without
// addresses, an address that is not "file://" or holds a control character,
// or a text longer than KESTRUNESOCK_MAX_REQUEST; *out untouched then.  A
// last line without its '\n' counts; empty lines are skipped.
BR_MUST_CHECK brerror_t kestrunesock__parse(kestrunesock_request_s* out, const char* text, size_t len);

// "file://" and the absolute, clean path of a local file (relative paths are
// taken from the working folder).  -3 when it does not exist, else the
// mapped error; *out untouched then.  Characters outside the unreserved set
// and '/' are percent-encoded.
BR_MUST_CHECK brerror_t kestrunesock__fileURL(std::string* out, const char* path);

// Hands req to the running application and waits for its answer.  0 when it
// took it; -3 when no application answers (no socket file, or a stale one);
// -17 when the folder or the listener is refused (nothing sent); -6 for a
// request that does not encode; -35/-10 when the peer closed without an
// answer; -11 when it did not answer within KESTRUNESOCK_ANSWER_MS; -1
// when it refused.
BR_MUST_CHECK brerror_t kestrunesock__send(const kestrunesock_request_s& req);

// The application's listener, non-blocking and close-on-exec, in *out.
// The name is held by a lock on "<socket file>.lock" (0600, same folder)
// until the unlisten or the process's end, so of two applications starting
// together only one listens.  A stale socket file (its maker gone) is
// replaced.  -23 when another application holds the name, listening or
// still starting (its socket is left alone), or this process already
// listens; the folder's error (-17 ...) when it is refused; else the socket
// layer's error.  *out untouched on failure.  One listener per process,
// from one thread.
BR_MUST_CHECK brerror_t kestrunesock__listen(brsocket_t* out);
// Closes the listener, removes its file and gives up the name.
void kestrunesock__unlisten(brsocket_t listener);

// Accepts one pending connection on the listener and reads its request
// (at most KESTRUNESOCK_WAIT_MS), answers and closes it.  0 with *out set
// ("ok" answered); -11 when no connection is pending; -17 for a peer of
// another uid (closed unanswered); -6 for a malformed or oversized request
// and -11 for one cut short by the time limit ("refused" answered when the
// peer still listens).  *out untouched on failure.
BR_MUST_CHECK brerror_t kestrunesock__serveOne(kestrunesock_request_s* out, brsocket_t listener);

#endif
