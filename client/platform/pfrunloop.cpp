#include "pfrunloop.h"

#include <glib.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "brevent.h"
#include "brlog.h"

static const char kDomain[] = "PFRUNLOOP";

static thread_local brem_s* t_runloop = NULL;
static thread_local GSource* t_source = NULL;

brerror_t pfrunloop__setCurrent(brem_s* em) {
  if (em != NULL && !pthread_equal(em->ownerid, pthread_self())) return BRERR_INVAL;
  t_runloop = em;
  return BRERR_NONE;
}

brem_s* pfrunloop__getCurrent(void) { return t_runloop; }

// --- the reactor inside GLib's main loop ---------------------------------------------------

namespace {

// GLib polls the reactor's own descriptors (its break socket among them, so
// a registration from another thread wakes the loop) and asks it for a pass
// with timeout 0 when one is ready; the reactor then polls and fires itself.
struct LoopSource {
  GSource base;
  brem_s* em;
  int cap;
  brpollfd_s* scratch;  // what the reactor polls now
  GPollFD* polled;      // what GLib polls; GLib keeps pointers into it
  int npolled;
};

// The reactor's wait, with GLib's poll set brought in line with its
// descriptors.  A changed set is replaced whole: it changes only when a
// watcher comes or goes.
int syncPolls(LoopSource* s) {
  int n = 0, wait = -1;
  if (brem__pollSet(s->em, s->scratch, s->cap, &n, &wait) != BRERR_NONE) return 0;
  bool same = n == s->npolled;
  for (int i = 0; same && i < n; i++)
    same = s->polled[i].fd == (gint)s->scratch[i].fd && s->polled[i].events == s->scratch[i].events;
  if (!same) {
    for (int i = 0; i < s->npolled; i++) g_source_remove_poll(&s->base, &s->polled[i]);
    for (int i = 0; i < n; i++) {
      s->polled[i].fd = (gint)s->scratch[i].fd;
      s->polled[i].events = s->scratch[i].events;
      s->polled[i].revents = 0;
      g_source_add_poll(&s->base, &s->polled[i]);
    }
    s->npolled = n;
  }
  return wait;
}

gboolean loopPrepare(GSource* src, gint* timeout) {
  int wait = syncPolls((LoopSource*)src);
  *timeout = wait;
  return wait == 0;
}

gboolean loopCheck(GSource* src) {
  LoopSource* s = (LoopSource*)src;
  for (int i = 0; i < s->npolled; i++)
    if (s->polled[i].revents != 0) return TRUE;
  int n = 0, wait = -1;
  return brem__pollSet(s->em, s->scratch, s->cap, &n, &wait) == BRERR_NONE && wait == 0;
}

gboolean loopDispatch(GSource* src, GSourceFunc, gpointer) {
  LoopSource* s = (LoopSource*)src;
  // A count of callbacks, or a failed poll the reactor logged; the next pass tries again.
  brerror__discard(brem__dispatch(s->em, 0, 0));
  return G_SOURCE_CONTINUE;
}

void loopFinalize(GSource* src) {
  LoopSource* s = (LoopSource*)src;
  free(s->scratch);
  free(s->polled);
}

GSourceFuncs kLoopFuncs = {loopPrepare, loopCheck, loopDispatch, loopFinalize, NULL, NULL};

}  // namespace

brerror_t pfrunloop__newMain(brem_s** out, int maxevents) {
  if (t_runloop != NULL) return BRERR_INVAL;
  brem_s* em = NULL;
  brerror_t rc = brem__new(&em, maxevents);
  if (rc != BRERR_NONE) return rc;
  LoopSource* s = (LoopSource*)g_source_new(&kLoopFuncs, sizeof(LoopSource));
  s->em = em;
  // The reactor's poll set holds room for a full set of live and of
  // lingering entries beside its break socket.
  s->cap = 2 * maxevents + 1;
  s->scratch = (brpollfd_s*)calloc((size_t)s->cap, sizeof(*s->scratch));
  s->polled = (GPollFD*)calloc((size_t)s->cap, sizeof(*s->polled));
  s->npolled = 0;
  if (s->scratch == NULL || s->polled == NULL) {
    g_source_unref(&s->base);
    brerror__discard(brem__destroy(em));  // a manager never run; the NOMEM is what the caller learns
    return BRERR_NOMEM;
  }
  g_source_set_name(&s->base, "pfrunloop");
  GMainContext* ctx = g_main_context_ref_thread_default();
  g_source_attach(&s->base, ctx);
  g_main_context_unref(ctx);
  t_source = &s->base;
  t_runloop = em;
  *out = em;
  return BRERR_NONE;
}

void pfrunloop__destroyMain(brem_s* em) {
  if (em == NULL || em != t_runloop) return;
  t_runloop = NULL;
  if (t_source != NULL) {
    g_source_destroy(t_source);
    g_source_unref(t_source);
    t_source = NULL;
  }
  // Removals other threads queued still get their destroy callbacks.
  brerror_t err = brem__dispatch(em, 0, 0);
  // A count of callbacks called, or the poll's error.
  if (err < 0)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Last dispatch of the main loop: %d (%s)\n", (int)err,
            brerror_tostring(err));
  err = brem__destroy(em);
  if (err != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Main loop's event manager not freed: %d (%s)\n", (int)err,
            brerror_tostring(err));
}
