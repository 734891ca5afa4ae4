/*
 * Serves HTML diagnostics pages through the HTTP server. A single ZVDiag object, held in g_diag,
 * is the request handler, while other code adds pages as providers kept by id in a registry under
 * a mutex. A request is answered with the logo, refused without the right credential, or given to
 * the provider whose id starts the path, with the main page as the fallback. Providers and the
 * main page build their HTML from the same output helpers. ZVDiag__register must come before
 * ZVDiag__unregister or ZVDiag__shutdown; the registry is separate and outlives the handler.
 */
#include "zvdiag.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

#include <atomic>

#include "brcrypto_embedded.h"
#include "brht.h"
#include "brlog.h"
#include "brrbtree.h"
#include "brmalloc.h"
#include "brsocket.h"
#include "brthread.h"
#include "brthreadpool.h"
#include "brutil.h"
#include "zvhttpserver.h"
#include "zvmemstream.h"
#include "zvproperties.h"
#include "zvurl.h"
#include "zvversion.h"

namespace {

// The registry: providers by page id, without regard to case, one reference
// each.  Made by the first registration, which happens during start-up on
// one thread, so the pointer itself needs no lock.
struct DiagRegistry {
  // Guards the tree, and with it the reference that each entry holds on its provider.
  brmutex_s* mutex;
  brrbtree_s* tree;
};

// Not released by ZVDiag__shutdown, so registered providers are still there when the pages are
// registered again.
DiagRegistry* g_registry = NULL;

// Returns the registry, making it on the first call. A failure undoes the parts already made and
// leaves g_registry NULL, so a later call tries again.
BR_MUST_CHECK brerror_t registry_get(DiagRegistry** out) {
  if (g_registry == NULL) {
    DiagRegistry* r = (DiagRegistry*)calloc(1, sizeof(DiagRegistry));
    if (r == NULL) return BRERR_NOMEM;
    if (brmutex__new_named(&r->mutex, "zvdiag:providers") != BRERR_NONE) {
      free(r);
      return BRERR_NOMEM;
    }
    if (brrbtree__new(&r->tree, brht__strcasecmp) != BRERR_NONE) {
      brmutex__destroy(r->mutex);
      free(r);
      return BRERR_NOMEM;
    }
    // Published only once both the mutex and the tree exist, so a half-made registry is not seen.
    g_registry = r;
  }
  *out = g_registry;
  return BRERR_NONE;
}

}  // namespace

// Adds a provider under its own id. Since the tree ignores case, "Net" is refused with BRERR_BUSY
// when "net" is present, even if it is the same provider again.
brerror_t ZVDiag__registerWebUI(IZVDiagWebUI* ui) {
  DiagRegistry* r = NULL;
  brerror_t err = registry_get(&r);
  if (err != BRERR_NONE) return err;
  const char* id = ui->getDiagID();
  brmutex__lock(r->mutex);
  if (brrbtree__findexact(r->tree, id) != NULL) {
    brmutex__unlock(r->mutex);
    return BRERR_BUSY;
  }
  if (brrbtree__insert(r->tree, id, ui) == NULL) {
    brmutex__unlock(r->mutex);
    return BRERR_NOMEM;
  }
  // Taken only after the insert succeeded, so the error paths have nothing to give back, and
  // before the unlock, so no request finds the entry without its reference.
  ui->upref();
  brmutex__unlock(r->mutex);
  return BRERR_NONE;
}

brerror_t ZVDiag__unregisterWebUI(IZVDiagWebUI* ui) {
  DiagRegistry* r = g_registry;
  if (r == NULL) return BRERR_BADSTATE;
  brmutex__lock(r->mutex);
  brrbtree__node_s* node = brrbtree__findexact(r->tree, ui->getDiagID());
  // The id alone is not enough: another provider registered under the same id must not be removed
  // by this one.
  if (node == NULL || node->data != ui) {
    brmutex__unlock(r->mutex);
    return BRERR_NOENT;
  }
  brerror_t err = brrbtree__remove(r->tree, node);
  brmutex__unlock(r->mutex);
  // Released outside the lock, as this may be the last reference and would then run the provider's
  // destructor. A request being served holds its own reference.
  ui->dnref();
  return err;
}

// ---- the pages ------------------------------------------------------------------------------

brerror_t ZVDiag__writeEscaped(IZVStream* out, const char* text) {
  // NULL counts as empty text, so callers may pass a missing value straight through.
  if (text == NULL) return 0;
  // Start of the plain text not yet written. Characters are sent in runs, not one by one: a<b goes
  // out as three writes, a, then &lt; and then b.
  const char* run = text;
  for (const char* p = text;; p++) {
    const char* rep = NULL;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#39;"; break;
      default: break;
    }
    if (rep == NULL && *p != 0) continue;
    // The run is empty when two special characters follow each other or the text ends in one; no
    // empty write is made then.
    if (p > run) {
      brssize_t w = out->write(run, (brsize_t)(p - run));
      if (w < 0) return (brerror_t)w;
    }
    if (*p == 0) return 0;
    brssize_t w = out->write(rep, (brsize_t)strlen(rep));
    if (w < 0) return (brerror_t)w;
    run = p + 1;
  }
}

namespace {

// Sent by handleHTTPRequest as logo.jpg with its length taken by sizeof. The page header states
// the size 330 by 138 separately, so a different picture may need that changed too.
const unsigned char kLogo[] = {
  0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01,
  0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43,
  0x00, 0x0d, 0x09, 0x0a, 0x0b, 0x0a, 0x08, 0x0d, 0x0b, 0x0a, 0x0b, 0x0e,
  0x0e, 0x0d, 0x0f, 0x13, 0x20, 0x15, 0x13, 0x12, 0x12, 0x13, 0x27, 0x1c,
  0x1e, 0x17, 0x20, 0x2e, 0x29, 0x31, 0x30, 0x2e, 0x29, 0x2d, 0x2c, 0x33,
  0x3a, 0x4a, 0x3e, 0x33, 0x36, 0x46, 0x37, 0x2c, 0x2d, 0x40, 0x57, 0x41,
  0x46, 0x4c, 0x4e, 0x52, 0x53, 0x52, 0x32, 0x3e, 0x5a, 0x61, 0x5a, 0x50,
  0x60, 0x4a, 0x51, 0x52, 0x4f, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x0e, 0x0e,
  0x0e, 0x13, 0x11, 0x13, 0x26, 0x15, 0x15, 0x26, 0x4f, 0x35, 0x2d, 0x35,
  0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f,
  0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f,
  0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f,
  0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f,
  0x4f, 0x4f, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x8a, 0x01, 0x4a, 0x03,
  0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x00,
  0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0xff, 0xc4, 0x00, 0x14,
  0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xc4, 0x00, 0x16, 0x01, 0x01,
  0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x04, 0x06, 0xff, 0xc4, 0x00, 0x14, 0x11, 0x01,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02,
  0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x9f, 0x01, 0x23, 0x5e, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0xff, 0xd9
};

// Turns the byte count of a write into 0, so that calls can be chained on e == 0. The text goes
// out as it is; anything that is not fixed markup belongs in ZVDiag__writeEscaped.
BR_MUST_CHECK brerror_t put(IZVStream* out, const char* text) {
  brssize_t w = out->write(text, (brsize_t)strlen(text));
  return w < 0 ? (brerror_t)w : 0;
}

// The clock the uptime is read from; hosts and tests that drive time set it
// on their thread while the pages are served on the pool's.
typedef int64_t (*diag_ticks_t)(void* ctx);
std::atomic<diag_ticks_t> g_ticks{NULL};
std::atomic<void*> g_tickctx{NULL};

// The function pointer is loaded once, so the test and the call use the same value even if the
// source is changed meanwhile.
int64_t diagTicks() {
  const diag_ticks_t fn = g_ticks.load();
  return fn != NULL ? fn(g_tickctx.load()) : brthread__getticks();
}

// Has two faces: IZVDiag gives providers the HTML helpers, and IZVHTTPServerHandler receives the
// requests. The destructor is private, so the object goes only through its reference count.
class ZVDiag final : public ZVObjBase<IZVDiag, IZVHTTPServerHandler> {
 public:
  // m_created is the zero point of the uptime shown, so that row counts from the first
  // ZVDiag__register, not from the start of the process.
  ZVDiag() : m_base(NULL), m_auth(NULL), m_props(NULL), m_created(diagTicks()) {}
  // Runs on each ZVDiag__register. A NULL argument keeps the earlier setting, and a "diagauth"
  // property that is not empty replaces the credential passed in auth, because it is applied
  // later.
  void init(const char* base, ZVProperties* props, const char* auth) {
    if (auth != NULL) setAuth(auth);
    if (base != NULL) {
      free(m_base);
      m_base = strdup(base);
    }
    if (props != NULL) {
      char* v = (char*)calloc(1, 257);
      if (v != NULL && props->getProperty("diagauth", v, 257) >= 0 && v[0]) setAuth(v);
      if (v != NULL) {
        memset(v, 0, 257);
        free(v);
      }
      // The new reference comes before the old one is dropped: when the same object is passed
      // again, the reverse order could destroy it.
      props->upref();
      if (m_props) m_props->dnref();
      m_props = props;
    }
  }
  // Page ids and logo.jpg are appended directly, so the base has to end in a slash: "/diag/" gives
  // "/diag/logo.jpg".
  const char* base() const { return m_base ? m_base : "/"; }

  // The header "X-QJDiagURLBase" is honoured only from a trusted proxy;
  // none is declared, so the links always use the stored base.
  const char* getURLBase(ZVDiagWebData_s*) override { return base(); }
  BR_MUST_CHECK brerror_t outputHTMLHeader(ZVDiagWebData_s* data, const char* title) override;
  BR_MUST_CHECK brerror_t outputHTMLFooter(ZVDiagWebData_s* data) override {
    if (data->request->getMethod() == ZVHTTP_METHOD_HEAD) return 0;
    // Closes the content cell, row and table that outputHTMLHeader leaves open.
    return put(data->out, "</td></tr></table></body></html>");
  }
  // Leaves two div elements open, which outputSubsectEnd closes; the two calls must be paired.
  BR_MUST_CHECK brerror_t outputSubsectStart(ZVDiagWebData_s* data, const char* title) override {
    brerror_t e = put(data->out, "<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">");
    if (e == 0) e = ZVDiag__writeEscaped(data->out, title);
    if (e == 0) e = put(data->out, "</div><div class=\"diag_subsectbody\">");
    return e;
  }
  BR_MUST_CHECK brerror_t outputSubsectEnd(ZVDiagWebData_s* data) override { return put(data->out, "</div></div>"); }
  // Takes the column titles as strings ended by NULL, which is required even without titles.
  // "Name", "Count", NULL writes a heading row with two cells; NULL alone writes no heading row.
  BR_MUST_CHECK brerror_t outputTableStart(ZVDiagWebData_s* data, ...) override {
    brerror_t e = put(data->out, "<table bgcolor=\"#999999\" cellspacing=\"1\">");
    va_list va;
    va_start(va, data);
    const char* t = va_arg(va, const char*);
    if (t != NULL && e == 0) {
      e = put(data->out, "<tr bgcolor=\"#e9e9e9\">");
      for (; t != NULL && e == 0; t = va_arg(va, const char*)) {
        e = put(data->out, "<td><b>");
        if (e == 0) e = ZVDiag__writeEscaped(data->out, t);
        if (e == 0) e = put(data->out, "</b></td>");
      }
      if (e == 0) e = put(data->out, "</tr>");
    }
    va_end(va);
    return e;
  }
  BR_MUST_CHECK brerror_t outputTableEnd(ZVDiagWebData_s* data) override { return put(data->out, "</table>"); }
  // Opens a table row and leaves it open; a tdData call with endRow set has to follow.
  void trHeader(ZVDiagWebData_s* data, const char* text) override {
    if (put(data->out, "<tr><th align=\"left\" valign=\"top\" width=\"200\" bgcolor=\"#e9e9e9\">") == 0 &&
        ZVDiag__writeEscaped(data->out, text) == 0)
      brerror__discard(put(data->out, "</th>"));  // no result here: the next write meets the same failure
  }
  // A row with several cells passes endRow as 0 for each but the last.
  BR_MUST_CHECK brerror_t tdData(ZVDiagWebData_s* data, const char* text, int endRow) override {
    brerror_t e = put(data->out, "<td valign=\"top\" bgcolor=\"#ffffff\">");
    if (e == 0) e = ZVDiag__writeEscaped(data->out, text);
    if (e == 0) e = put(data->out, endRow ? "</td></tr>" : "</td>");
    return e;
  }
  // The row is left out when the kernel will not say: 0 then.
  BR_MUST_CHECK brerror_t trKernelVersion(ZVDiagWebData_s* data) {
    struct utsname u;
    if (uname(&u) != 0) return 0;
    // scratch is the same buffer mainPage uses for its cells, so a value kept there is lost by
    // this call. Text that is too long is cut, not overrun.
    int n = snprintf(data->scratch, sizeof(data->scratch), "%s %s %s %s", u.sysname, u.release, u.version,
                     u.machine);
    if (n < 0) return 0;
    return row(data, "Kernel Version", data->scratch);
  }

  BR_MUST_CHECK brerror_t notifyHTTPHeaderComplete(IZVHTTPServerClient*, IZVHTTPServerRequest*) override { return 0; }
  BR_MUST_CHECK brerror_t handleHTTPRequest(IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) override;

 private:
  ~ZVDiag() override {
    if (m_props) m_props->dnref();
    free(m_base);
    // An empty credential makes setAuth wipe and free the stored one without storing another.
    setAuth("");
  }
  void* ifcfor(zvtype_t iid) override {
    if (iid == ZVTYPE_IID_IZVDIAG) return static_cast<IZVDiag*>(this);
    return NULL;
  }
  // Replaces the credential; an empty string removes it, after which authorized refuses everyone.
  // The old copy is freed first, so auth must not point into m_auth.
  void setAuth(const char* auth) {
    if (m_auth) {
      brutil_wipe(m_auth, strlen(m_auth));
      free(m_auth);
    }
    // If strdup finds no memory, m_auth is NULL and requests are refused rather than let in.
    m_auth = auth[0] ? strdup(auth) : NULL;
  }
  bool authorized(IZVHTTPServerRequest* q) {
    // No credential set: nothing but the logo is shown.
    if (m_auth == NULL) return false;
    // The text after "Basic " is compared without decoding, so the stored credential must be the
    // base64 form of user:password, not the plain pair.
    const char* h = q->getHTTPHeader("Authorization");
    if (h == NULL || strncasecmp(h, "basic ", 6) != 0) return false;
    // Compared in constant time: the stored credential cannot be found one
    // character at a time.
    return brcrypto__sameBytes(h + 6, strlen(h + 6), m_auth, strlen(m_auth)) != 0;
  }
  BR_MUST_CHECK brerror_t mainPage(ZVDiagWebData_s* data);
  // trHeader keeps its failure to itself; the stream fails the cell too.
  BR_MUST_CHECK brerror_t row(ZVDiagWebData_s* data, const char* label, const char* value) {
    trHeader(data, label);
    return tdData(data, value, 1);
  }

  char* m_base;
  // Expected text after "Basic " in the Authorization header, or NULL when no credential is set.
  char* m_auth;
  // Holds one reference, or NULL when no properties were given.
  ZVProperties* m_props;
  int64_t m_created;
};

// The one handler object, with the reference that ZVDiag__shutdown drops. Made by the first
// ZVDiag__register.
ZVDiag* g_diag = NULL;

// Sends the response headers, then the page top, the logo and the list of providers, and stops
// with the content cell open for the caller. For HEAD it returns after the headers.
brerror_t ZVDiag::outputHTMLHeader(ZVDiagWebData_s* data, const char* title) {
  IZVHTTPServerResponse* r = data->response;
  // The first failure (a header, then a write) ends the page; its result is
  // the caller's.
  brerror_t e = r->setResponseCode(200, "OK");
  if (e == 0) e = r->addResponseHeader("Cache-Control", "no-cache");
  if (e == 0) e = r->addResponseHeader("Pragma", "no-cache");
  if (e == 0) e = r->addResponseHeader("Content-Type", "text/html; charset=\"utf8\"");
  // The length of the page is not known when its headers are sent, so the body goes out in chunks.
  if (e == 0) e = r->addResponseHeader("Transfer-Encoding", "chunked");
  if (e != 0 || data->request->getMethod() == ZVHTTP_METHOD_HEAD) return e;
  IZVStream* o = data->out;
  // emit and escaped do nothing once e is set, so the page can be written as a plain sequence and
  // still stop at its first failure.
  auto emit = [&](const char* text) {
    if (e == 0) e = put(o, text);
  };
  auto escaped = [&](const char* text) {
    if (e == 0) e = ZVDiag__writeEscaped(o, text);
  };
  emit(
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n<html><head><title>Quintaro Diagnostics");
  if (title) {
    emit(" : ");
    escaped(title);
  }
  emit(
      "</title><style type=\"text/css\">body{font-family:Helvetica,Arial,sans-serif;}"
      "a:link,a:visited{color:blue;text-decoration:none;}"
      ".diag_nav{margin:3px;border:1px solid black;border-radius:5px;padding:4px 0px;}"
      ".diag_navitem{padding:3px 7px;}.diag_navitem2{border-top:1px solid black;}.diag_subsect{margin:3px;}"
      ".diag_subsecthead{color:#f0f0f0;background-color:#bf182a;border-top-left-radius:5px;"
      "border-top-right-radius:5px;border:1px solid black;padding:7px;}"
      ".diag_subsectbody{background-color:#e9e9e9;border-bottom-left-radius:5px;border-bottom-right-radius:5px;"
      "border-left:1px solid black;border-right:1px solid black;border-bottom:1px solid black;padding:7px;}"
      "</style></head><body bgcolor=\"#ffffff\">"
      "<table width=\"1000\" cellspacing=\"0\" cellpadding=\"0\"><tr bgcolor=\"#e9e9e9\">"
      "<td width=\"200\" height=\"1\"></td><td width=\"130\" height=\"1\"></td><td width=\"800\" height=\"1\"></td></tr>"
      "<tr><td colspan=\"2\" width=\"330\" height=\"138\"><a href=\"");
  escaped(getURLBase(data));
  emit("\"><img src=\"");
  escaped(base());
  emit(
      "logo.jpg\" width=\"330\" height=\"138\" alt=\"logo\" border=\"0\"/></a></td>"
      "<td width=\"670\" bgcolor=\"#e9e9e9\"><h3>Quintaro Diagnostics");
  if (title) {
    emit(" : ");
    escaped(title);
  }
  emit("</h3></td></tr><tr><td width=\"180\" valign=\"top\" align=\"left\" bgcolor=\"#e9e9e9\"><div class=\"diag_nav\">");
  DiagRegistry* reg = NULL;
  // Without a registry the list of pages stays empty, but the rest of the page is written as
  // usual.
  if (e == 0 && registry_get(&reg) == 0) {
    char enc[128];
    // Keeps entries from being added or removed during the walk, which reads both the nodes and
    // their ids. A failed write ends the walk early, and the unlock after the loop is reached
    // either way.
    brmutex__lock(reg->mutex);
    bool first = true;
    for (brrbtree__node_s* n = brrbtree__first(reg->tree); n != NULL && e == 0; n = brrbtree__next(reg->tree, n)) {
      const char* id = (const char*)n->key;
      // The second class draws a line above the entry, so the first one goes without it.
      emit(first ? "<div class=\"diag_navitem\">" : "<div class=\"diag_navitem diag_navitem2\">");
      first = false;
      emit("<a href=\"");
      escaped(getURLBase(data));
      // Encoded for the URL first and escaped for the HTML attribute after that. If the encoding
      // yields nothing, the link is the bare base and leads to the main page.
      if (ZVURL__encodePath(id, enc, sizeof(enc), 0) > 0) escaped(enc);
      emit("\">");
      escaped(id);
      emit("</a></div>");
    }
    brmutex__unlock(reg->mutex);
  }
  emit("</div></td><td colspan=\"2\" width=\"800\" valign=\"top\">");
  return e;
}

// The first failed write ends the page: a peer that stopped reading would
// otherwise be offered every later piece, each waiting out the write time.
brerror_t ZVDiag::mainPage(ZVDiagWebData_s* d) {
  IZVStream* o = d->out;
  brerror_t e = outputHTMLHeader(d, NULL);
  auto emit = [&](const char* text) {
    if (e == 0) e = put(o, text);
  };
  auto line = [&](const char* label, const char* value) {
    if (e == 0) e = row(d, label, value);
  };
  char* cell = d->scratch;
  const size_t cap = sizeof(d->scratch);
  char svc[128] = "";
  if (m_props != NULL) {
    // "BL.qxsvcid" wins over "svcid". If neither gives a value, svc is empty, the box is titled
    // Build Details and the unit rows are left out.
    if (m_props->getProperty("BL.qxsvcid", svc, sizeof(svc)) < 0 || !svc[0])
      if (m_props->getProperty("svcid", svc, sizeof(svc)) < 0) svc[0] = 0;
  }
  emit("<div class=\"diag_subsect\"><div class=\"diag_subsecthead\">");
  emit(svc[0] ? "Unit Specific Properties" : "Build Details");
  emit("</div><div class=\"diag_subsectbody\"><table bgcolor=\"#999999\" border=\"0\" cellspacing=\"1\">");
  if (svc[0]) {
    line("SVC ID", svc);
    static const char* const kProps[][2] = {{"SKU ID", "sku-id"},
                                            {"SKU Name", "sku-name"},
                                            {"SKU Friendly Name", "sku-username"},
                                            {"Hardware Version", "BL.qxboardver"},
                                            {"Serial Number", "BL.qxserialno"},
                                            {"File System Version", "FS.qxfsversion"}};
    for (const auto& p : kProps) {
      // A property that is missing or empty gets no row. cell can be reused for the next one
      // because line has written it out by then.
      if (e == 0 && m_props->getProperty(p[1], cell, (unsigned)cap) >= 0 && cell[0]) line(p[0], cell);
    }
  }
  if (e == 0) e = trKernelVersion(d);
  line("Software Version", g_swVersion);
  line("Protocol Version", g_protoVersion);
  line("Build Date", g_buildDate);
  // Ticks are milliseconds here: a difference of 12500 is shown as 12.50 seconds.
  snprintf(cell, cap, "%.2f seconds", (double)(diagTicks() - m_created) / 1000.0);
  line("Process Uptime", cell);
  // The values are copied before the first of these rows is written, so allocations made while
  // writing them do not change the totals shown.
  const struct {
    const char* label;
    long long value;
  } counters[] = {{"Num Mutex Lock Calls", (long long)g_brmutex_nlock},
                  {"Num Mutex Lock Waits", (long long)g_brmutex_nwait},
                  {"Num Mutex Lock Latent Waits", (long long)g_brmutex_nlatent},
                  {"Num Mutex Lock Latent Holds", (long long)g_brmutex_nlatenthold},
                  {"Num DNS Queries", (long long)g_brsocket_ndns},
                  {"Total Allocs", (long long)g_brmalloc_ntotallocs},
                  {"Total Frees", (long long)g_brmalloc_ntotfrees}};
  for (const auto& c : counters) {
    snprintf(cell, cap, "%lld", c.value);
    line(c.label, cell);
  }
  // Read after the rows above went out, so Current Allocs need not equal Total Allocs minus Total
  // Frees.
  const struct {
    const char* label;
    unsigned value;
  } sizes[] = {{"Current Allocs", g_brmalloc_nallocs},
               {"Max Simultaneous Allocs", g_brmalloc_nmaxallocs},
               {"Total Allocated Bytes", g_brmalloc_totbytes},
               {"Max Allocated Bytes", g_brmalloc_maxbytes}};
  for (const auto& c : sizes) {
    snprintf(cell, cap, "%u", c.value);
    line(c.label, cell);
  }
  emit("</table></div></div>");
  if (e == 0) e = outputHTMLFooter(d);
  return e;
}

// The logo is answered before the credential is checked, and the provider is looked up only after
// it. The result is that of the page, or of the first response call that failed.
brerror_t ZVDiag::handleHTTPRequest(IZVHTTPServerClient* c, IZVHTTPServerRequest* q, IZVHTTPServerResponse* r) {
  const char* path = q->getRequestPath();
  size_t blen = strlen(base());
  // The part after the base: with base "/diag/" the path "/diag/net" gives "net". A path shorter
  // than the base, such as "/diag", gives an empty string and so the main page. The prefix itself
  // is not compared here.
  const char* sub = strlen(path) >= blen ? path + blen : "";
  if (strcmp(sub, "logo.jpg") == 0) {
    char len[16];
    snprintf(len, sizeof(len), "%u", (unsigned)sizeof(kLogo));
    brerror_t e = r->setResponseCode(200, "OK");
    if (e == 0) e = r->addResponseHeader("Content-Type", "image/jpeg");
    if (e == 0) e = r->addResponseHeader("Content-Length", len);
    if (e == 0) e = r->addResponseHeader("Last-Modified", "Mon, 02 Jun 2008 21:54:15 GMT");
    if (e == 0) {
      const brssize_t n = r->write(kLogo, sizeof(kLogo));
      if (n < 0) e = n;
    }
    return e;
  }
  if (!authorized(q)) {
    // Tells the browser which kind of credential to ask for; a 401 response has to carry this
    // header.
    brerror_t e = r->addResponseHeader("WWW-Authenticate", "Basic realm=\"" ZVDIAG_REALM "\"");
    if (e == 0) e = r->setResponseCode(401, "Unauthorized");
    return e;
  }
  brtp__nameworkitem("DIAG: ...");
  ZVMemStream* out =
      new ZVMemStream(ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED | ZVMEMSTREAM_WRITETHROUGH, NULL, 4096, r);
  ZVDiagWebData_s* data = new ZVDiagWebData_s();
  memset(data, 0, sizeof(*data));
  data->diag = this;
  data->client = c;
  data->request = q;
  data->response = r;
  data->out = out;
  data->subpath = sub;
  // Read from the thread clock, not from diagTicks, so a tick source set for the uptime does not
  // affect it.
  data->startTick = brthread__getticks();
  IZVDiagWebUI* ui = NULL;
  DiagRegistry* reg = NULL;
  if (sub[0] && registry_get(&reg) == 0) {
    brmutex__lock(reg->mutex);
    // Looks for a provider whose id begins the sub path. Without an exact match the entry sorted
    // just before it is tried: with ids "net" and "stats", "net/tcp" falls between them, steps
    // back to "net", and its three characters match regardless of case.
    brrbtree__node_s* n = brrbtree__find(reg->tree, sub);
    if (n == NULL || brht__strcasecmp(n->key, sub) != 0) n = n ? brrbtree__prev(reg->tree, n) : brrbtree__last(reg->tree);
    if (n != NULL && strncasecmp((const char*)n->key, sub, strlen((const char*)n->key)) == 0) {
      ui = (IZVDiagWebUI*)n->data;
      // Taken while the lock is held, so the provider cannot be destroyed by
      // ZVDiag__unregisterWebUI before or during its page.
      ui->upref();
    }
    brmutex__unlock(reg->mutex);
  }
  brerror_t rc = 0;
  if (ui != NULL) {
    __brlog("ZVDIAG", BRLOG_SEVERITY_DEBUG4, "--- DIAG REQUEST '%s' -> '%s' ---\n", sub, ui->getDiagID());
    // Room for 25 characters of the id after "DIAG: "; a longer one is cut.
    char item[32];
    snprintf(item, sizeof(item), "DIAG: %s", ui->getDiagID());
    brtp__nameworkitem(item);
    rc = ui->handleDiagWebUI(data);
    ui->dnref();
  } else {
    // An unknown sub path also ends here, so it shows the main page and not an error.
    rc = mainPage(data);
  }
  // A provider must not keep data or the stream in it, as both are given up when its page returns.
  delete data;
  out->dnref();
  return rc;
}

// Adds or removes the handler. The base "/" uses the server's default handler, any other base a
// path of its own. Both directions read the current base, so it must not change between adding and
// removing. Callers make sure g_diag is set.
BR_MUST_CHECK brerror_t attach(IZVHTTPServer* server, bool on) {
  IZVHTTPServerHandler* h = static_cast<IZVHTTPServerHandler*>(g_diag);
  if (strcmp(g_diag->base(), "/") == 0) return server->setDefaultHandler(on ? h : NULL);
  if (on) return server->registerHandler(g_diag->base(), h);
  return server->unregisterHandler(g_diag->base(), h);
}

}  // namespace

void ZVDiag__setTickSource(int64_t (*fn)(void* ctx), void* ctx) {
  // Stored before the function, so a thread that sees a newly installed function also sees its
  // context.
  g_tickctx = fn != NULL ? ctx : NULL;
  g_ticks = fn;
}

// The first call makes the object and later ones only update it. init has to run before attach,
// which reads the base it stores.
brerror_t ZVDiag__register(IZVHTTPServer* server, const char* base, ZVProperties* props, const char* auth) {
  if (server == NULL) return BRERR_BADSTATE;
  if (g_diag == NULL) g_diag = new ZVDiag();
  g_diag->init(base, props, auth);
  return attach(server, true);
}

// Detaches the handler but keeps the object with its credential and start time, so a later
// ZVDiag__register carries on with them.
brerror_t ZVDiag__unregister(IZVHTTPServer* server) {
  if (g_diag == NULL || server == NULL) return BRERR_BADSTATE;
  return attach(server, false);
}

// The handler is detached while g_diag is still set, because attach needs it. The pointer is
// cleared before the release, so a later ZVDiag__register makes a new object with a fresh uptime.
brerror_t ZVDiag__shutdown(IZVHTTPServer* server) {
  if (g_diag == NULL) return BRERR_BADSTATE;
  if (server != NULL) brerror__discard(attach(server, false));  // detached already is fine: the pages go anyway
  IZVDiag* d = g_diag;
  g_diag = NULL;
  d->dnref();
  return 0;
}
