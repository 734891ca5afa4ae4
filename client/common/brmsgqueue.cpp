#include "brmsgqueue.h"

#include <stdlib.h>
#include <string.h>

brerror_t brmsgqueue__new(brmsgqueue_s** out, int capacity) {
  if (capacity <= 0) return BRERR_UNSPECIFIED;
  const size_t size = sizeof(brmsgqueue_s) + sizeof(brmsgqueue__entry_s) * (size_t)(capacity - 1);
  brmsgqueue_s* q = (brmsgqueue_s*)calloc(1, size);
  if (q == NULL) return BRERR_UNSPECIFIED;
  // Reader and writers take the lock at every message, for a few instructions.
  brmutex__new_spinning(&q->mutex, "brmsgqueue:13");
  brcond__new(&q->notempty);
  brcond__new(&q->notfull);
  if (q->mutex == NULL || q->notempty == NULL || q->notfull == NULL) {
    if (q->mutex) brmutex__destroy(q->mutex);
    if (q->notempty) brcond__destroy(q->notempty);
    if (q->notfull) brcond__destroy(q->notfull);
    free(q);
    return BRERR_UNSPECIFIED;
  }
  q->capacity = capacity;
  *out = q;
  return BRERR_NONE;
}

brerror_t brmsgqueue__put(brmsgqueue_s* q, uint64_t id, void* data, int block) {
  brmutex__lock(q->mutex);
  while (q->count >= q->capacity) {
    if (!block) {
      brmutex__unlock(q->mutex);
      return BRERR_UNSPECIFIED;
    }
    q->putters++;
    brcond__wait(q->notfull, q->mutex);
    q->putters--;
  }
  q->ring[q->wpos].id = id;
  q->ring[q->wpos].data = data;
  q->wpos = (q->wpos + 1) % q->capacity;
  q->count++;
  // A signal with nobody waiting still costs a call into the thread library
  // per message; waiters are counted under the same mutex, so none is missed.
  if (q->getters > 0) brcond__signal(q->notempty);
  brmutex__unlock(q->mutex);
  return BRERR_NONE;
}

brerror_t brmsgqueue__get(brmsgqueue_s* q, uint64_t* id, void** data, int timeout_ms) {
  brmutex__lock(q->mutex);
  while (q->count == 0) {
    q->getters++;
    const brerror_t rc = brcond__timedwait(q->notempty, q->mutex, timeout_ms);
    q->getters--;
    if (rc != BRERR_NONE) {
      brmutex__unlock(q->mutex);
      return rc;
    }
  }
  *id = q->ring[q->rpos].id;
  *data = q->ring[q->rpos].data;
  memset(&q->ring[q->rpos], 0, sizeof(q->ring[0]));
  q->rpos = (q->rpos + 1) % q->capacity;
  q->count--;
  if (q->putters > 0) brcond__signal(q->notfull);
  brmutex__unlock(q->mutex);
  return BRERR_NONE;
}

int brmsgqueue__length(brmsgqueue_s* q) { return __atomic_load_n(&q->count, __ATOMIC_RELAXED); }

brerror_t brmsgqueue__destroy(brmsgqueue_s* q) {
  brcond__destroy(q->notempty);
  brcond__destroy(q->notfull);
  brmutex__destroy(q->mutex);
  free(q);
  return BRERR_NONE;
}
