#include "pfrunloop.h"

#include <pthread.h>

#include "brevent.h"

static thread_local brem_s* t_runloop = NULL;

brerror_t pfrunloop__setCurrent(brem_s* em) {
  if (em != NULL && !pthread_equal(em->ownerid, pthread_self())) return BRERR_INVAL;
  t_runloop = em;
  return BRERR_NONE;
}

brem_s* pfrunloop__getCurrent(void) { return t_runloop; }
