// zvjsonurl: fetching a JSON document from a URL with GET, and posting form
// arguments to a URL and reading the JSON reply.
//
// Connections come from the process-wide keep-alive pool (a fresh one when
// none is set) and always go back to it, as do the request and the body
// buffer, whatever happens.  Log lines go to "JSONURL"; the values of form
// arguments whose name holds "password", "token" or "secret" (in any case)
// are masked in them, and header values are never logged.
#ifndef ZVJSONURL_H
#define ZVJSONURL_H

#include "zvmap.h"
#include "zvurl.h"

// GETs the URL's path with the header pairs given (name, value, ..., NULL
// name; headers itself may be NULL) and parses a 2xx body as JSON.  Returns
// 0 with the map in *out (one reference); the connection or request error;
// the parser's error; BRERR_NOSPACE for a body above 4 MiB (reading stops
// there); BRERR_FAULT for another status or a failed receive.
// *out is untouched on failure.
BR_MUST_CHECK brerror_t ZVJSON__getURL(ZVMap** out, IZVURL* url, const char* const* headers);

// POSTs the name/value text pairs that follow headers (ending with a NULL
// name; a NULL value is sent empty) as "application/x-www-form-urlencoded",
// each name and value percent-encoded as a URL component, and reads the
// reply as ZVJSON__getURL does.  A caller's own "Content-Length" or
// "Content-Type" header is left out: the function sets both.  A body that
// cannot be written whole (no memory) is not sent: the failure is logged
// and its error returned.
BR_MUST_CHECK brerror_t ZVJSON__postURLQS(ZVMap** out, IZVURL* url, const char* const* headers, ...);

#endif
