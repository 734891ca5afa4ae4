// zvdiag: the process-wide registry of diagnostics page providers and the
// interfaces between the pages and their providers.
//
// A provider (the TCP connection server, the connection pool) registers when
// it starts and unregisters when it stops; the registry keys providers on
// their page id, compared without regard to case, and holds one reference
// to each.  A provider writes its page through the IZVDiag helpers it is
// handed in ZVDiagWebData_s.
#ifndef ZVDIAG_H
#define ZVDIAG_H

#include <stdint.h>

#include "brerror.h"
#include "zvobj.h"

class IZVDiag;
class IZVHTTPServerClient;
class IZVHTTPServerRequest;
class IZVHTTPServerResponse;
class IZVStream;

// One page request as a provider is handed it.
struct ZVDiagWebData_s {
  IZVDiag* diag;
  IZVHTTPServerClient* client;
  IZVHTTPServerRequest* request;
  IZVHTTPServerResponse* response;
  IZVStream* out;        // the page body
  const char* subpath;   // the request path after the pages' base URL
  int64_t startTick;     // monotonic milliseconds at which the request began
  char scratch[128];     // for cell texts
};

// Interface id ZVTYPE_IID_IZVDIAG: page-writing helpers.  Each writes to
// data->out and returns 0 or the first negative stream result (trHeader
// returns nothing).  Titles and cell texts are escaped for HTML, so a
// provider may hand them names and addresses that came from outside.
class IZVDiag : public IZVObj {
 public:
  virtual const char* getURLBase(ZVDiagWebData_s* data) = 0;
  BR_MUST_CHECK virtual brerror_t outputHTMLHeader(ZVDiagWebData_s* data, const char* title) = 0;
  BR_MUST_CHECK virtual brerror_t outputHTMLFooter(ZVDiagWebData_s* data) = 0;
  BR_MUST_CHECK virtual brerror_t outputSubsectStart(ZVDiagWebData_s* data, const char* title) = 0;
  BR_MUST_CHECK virtual brerror_t outputSubsectEnd(ZVDiagWebData_s* data) = 0;
  // Column titles follow data, ended by NULL.
  BR_MUST_CHECK virtual brerror_t outputTableStart(ZVDiagWebData_s* data, ...) = 0;
  BR_MUST_CHECK virtual brerror_t outputTableEnd(ZVDiagWebData_s* data) = 0;
  virtual void trHeader(ZVDiagWebData_s* data, const char* text) = 0;
  BR_MUST_CHECK virtual brerror_t tdData(ZVDiagWebData_s* data, const char* text, int endRow) = 0;

 protected:
  ~IZVDiag() {}
};

// Interface id ZVTYPE_IID_IZVDIAGWEBUI: a page provider.
class IZVDiagWebUI : public IZVObj {
 public:
  // The page id; it must stay valid and unchanged while registered.
  virtual const char* getDiagID() = 0;
  // Writes the provider's page; the result is the request's.
  BR_MUST_CHECK virtual brerror_t handleDiagWebUI(ZVDiagWebData_s* data) = 0;

 protected:
  ~IZVDiagWebUI() {}
};

// Creates the registry on first use, then references ui and keeps it under
// its id.  0; BRERR_BUSY when a provider with that id (in any case) is registered.
BR_MUST_CHECK brerror_t ZVDiag__registerWebUI(IZVDiagWebUI* ui);
// Releases ui when it is the provider registered under its id and removes
// the entry.  0; BRERR_NOENT when another (or no) provider holds the id; BRERR_BADSTATE when no
// registry exists yet.
BR_MUST_CHECK brerror_t ZVDiag__unregisterWebUI(IZVDiagWebUI* ui);

class IZVHTTPServer;
class ZVProperties;

// The Basic realm of the pages.
#define ZVDIAG_REALM "Quintaro"

// Serves the pages on server under base ("/": as its default handler),
// creating the page object on first use.  auth (what follows "basic " in
// the Authorization header) and the property "diagauth" of props, when
// set, are the credential; without one, every page but the logo is refused
// with 401.  BRERR_BADSTATE without a server; else the server's result.
BR_MUST_CHECK brerror_t ZVDiag__register(IZVHTTPServer* server, const char* base, ZVProperties* props, const char* auth);
// Detaches the pages from server; BRERR_BADSTATE without pages or server;
// BRERR_NOENT when they were not attached to it; 0.
BR_MUST_CHECK brerror_t ZVDiag__unregister(IZVHTTPServer* server);
// Detaches (when server is given) and releases the page object with every
// registered provider; BRERR_BADSTATE when there is none; 0.
BR_MUST_CHECK brerror_t ZVDiag__shutdown(IZVHTTPServer* server);
// Replaces the clock of "Process Uptime" (default brthread__getticks) with
// fn(ctx); NULL restores the default.  The uptime counts from the creation
// of the page object, so set the clock before the first ZVDiag__register.
void ZVDiag__setTickSource(int64_t (*fn)(void* ctx), void* ctx);
// Writes text escaped for HTML (&, <, >, " and ') to out; the first failed
// write's result, else 0.
BR_MUST_CHECK brerror_t ZVDiag__writeEscaped(IZVStream* out, const char* text);
#endif
