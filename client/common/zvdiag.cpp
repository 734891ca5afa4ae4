/*
 * Keeps one process-wide table of page providers under their ids; registering creates it on first
 * use and takes a reference, and unregistering removes the entry and gives that reference back.
 */
#include "zvdiag.h"

#include <stdlib.h>

#include "brht.h"
#include "brlog.h"
#include "brrbtree.h"
#include "brthread.h"

namespace {

// The registry: providers by page id, without regard to case, one reference
// each.  Made by the first registration, which happens during start-up on
// one thread, so the pointer itself needs no lock.
struct DiagRegistry {
  brmutex_s* mutex;
  brrbtree_s* tree;
};

DiagRegistry* g_registry = NULL;

brerror_t registry_get(DiagRegistry** out) {
  if (g_registry == NULL) {
    DiagRegistry* r = (DiagRegistry*)calloc(1, sizeof(DiagRegistry));
    if (r == NULL) return BRERR_NOMEM;
    if (brmutex__new_named(&r->mutex, "zvdiag:130") != BRERR_NONE) {
      free(r);
      return BRERR_NOMEM;
    }
    if (brrbtree__new(&r->tree, brht__strcasecmp) != BRERR_NONE) {
      brmutex__destroy(r->mutex);
      free(r);
      return BRERR_NOMEM;
    }
    g_registry = r;
  }
  *out = g_registry;
  return BRERR_NONE;
}

}  // namespace

brerror_t ZVDiag__registerWebUI(IZVDiagWebUI* ui) {
  DiagRegistry* r = NULL;
  brerror_t err = registry_get(&r);
  if (err != BRERR_NONE) return err;
  const char* id = ui->getDiagID();
  brmutex__lock(r->mutex);
  // Lookup and insertion share one hold of the lock, so two providers cannot both claim an id; the
  // first one stays.
  if (brrbtree__findexact(r->tree, id) != NULL) {
    brmutex__unlock(r->mutex);
    return BRERR_BUSY;
  }
  if (brrbtree__insert(r->tree, id, ui) == NULL) {
    brmutex__unlock(r->mutex);
    return BRERR_NOMEM;
  }
  // Taken only after the insertion succeeded, so the error paths have nothing to release.
  ui->upref();
  brmutex__unlock(r->mutex);
  return BRERR_NONE;
}

brerror_t ZVDiag__unregisterWebUI(IZVDiagWebUI* ui) {
  DiagRegistry* r = g_registry;
  if (r == NULL) return BRERR_BADSTATE;
  brmutex__lock(r->mutex);
  brrbtree__node_s* node = brrbtree__findexact(r->tree, ui->getDiagID());
  // A different provider under the same id must not be removed.
  if (node == NULL || node->data != ui) {
    brmutex__unlock(r->mutex);
    return BRERR_NOENT;
  }
  brerror_t err = brrbtree__remove(r->tree, node);
  brmutex__unlock(r->mutex);
  // Released outside the lock, because dropping a last reference may run the provider's own code.
  ui->dnref();
  return err;
}
