#include "zvsvcmultiplex.h"

#include <stddef.h>

// Set once before the task engine starts, so reads need no lock; the atomic
// exchange only keeps a late replacement from losing a reference.
static IZVSVCMultiplex* s_multiplex = NULL;

brerror_t ZVSVCMultiplex__getInstance(IZVSVCMultiplex** out) {
  IZVSVCMultiplex* m = __atomic_load_n(&s_multiplex, __ATOMIC_ACQUIRE);
  if (m == NULL) return BRERR_NOENT;
  m->upref();
  *out = m;
  return BRERR_NONE;
}

brerror_t ZVSVCMultiplex__setInstance(IZVSVCMultiplex* m) {
  if (m != NULL) m->upref();
  IZVSVCMultiplex* old = __atomic_exchange_n(&s_multiplex, m, __ATOMIC_ACQ_REL);
  if (old != NULL) old->dnref();
  return BRERR_NONE;
}
