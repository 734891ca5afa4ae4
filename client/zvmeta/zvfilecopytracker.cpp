/*
 * Keeps the running figures of a copy in a reference-counted tracker, and keeps trackers in a tree
 * by id so that callers asking with the same short id share one. Reports enter through
 * recordProgressEvent, which turns a file's running done value into growth of the copied size,
 * while a poller reads the results through the getters. Texts and last reported values pass
 * through the tracker's mutex, flags and counters through atomics. The manager has no timer: idle
 * trackers leave its tree during a getTrackerForID call. The tree's keys lie inside the trackers
 * themselves, so a tracker has to outlive its node.
 */
#include "zvfilecopytracker.h"

#include <string.h>

#include "brlog.h"

#define LOGDOMAIN "ZVFCT"

// Copies at most size-1 bytes of src into a field of size bytes,
// terminated; NULL empties the field.
static void keep_text(char* field, unsigned size, const char* src) {
  if (src == NULL) {
    field[0] = 0;
    return;
  }
  // size must be at least 1, or size - 1 wraps to a huge bound. With size 32, a 40-character text
  // keeps its first 31 characters and the terminator lands in field[31].
  size_t n = strnlen(src, size - 1);
  memcpy(field, src, n);
  field[n] = 0;
}

// ---- tracker -------------------------------------------------------------------

ZVFileCopyTracker::ZVFileCopyTracker()
    : m_lastUse(0),
      m_counted(0),
      m_lastDone(0),
      m_lastTotal(0),
      m_finished(0),
      m_cancelling(0),
      m_fileCount(0),
      m_fileIndex(0),
      m_totalSize(0),
      m_copiedSize(0) {
  m_firstFileId[0] = 0;
  m_currentFileId[0] = 0;
  m_trackerId[0] = 0;
  m_fileName[0] = 0;
  // Held in the tracker itself: making it cannot fail, so neither can the
  // tracker's creation.
  brmutex__init(&m_mutex, "zvfct:tracker");
}

ZVFileCopyTracker::~ZVFileCopyTracker() { brmutex__fini(&m_mutex); }

brerror_t ZVFileCopyTracker__new(IZVFileCopyTracker** out) {
  *out = new ZVFileCopyTracker();
  return BRERR_NONE;
}

brerror_t ZVFileCopyTracker::getifc(zvtype_t iid, void** out) {
  brerror_t rc = ZVObjBase::getifc(iid, out);
  return rc == BRERR_NOENT ? BRERR_UNSUPPORTED : rc;
}

void* ZVFileCopyTracker::ifcfor(zvtype_t iid) {
  // The casts matter because the two interfaces are separate bases at different addresses; a void
  // pointer has to hold the address of the very side asked for.
  if (iid == ZVTYPE_IID_IZVVFSPROGRESSTRACKER) return static_cast<IZVVFSProgressTracker*>(this);
  if (iid == ZVTYPE_IID_IZVVFSOPCANCELLER) return static_cast<IZVVFSOpCanceller*>(this);
  return NULL;
}

brerror_t ZVFileCopyTracker::recordProgressEvent(const char* fileId, int64_t done, int64_t total) {
  brmutex__lock(&m_mutex);
  // Compares only the 31 characters that are kept, so a longer id still matches its own cut copy;
  // two ids that agree in those 31 count as one file. A NULL id restarts the count on each report
  // but leaves the current id as it was.
  if (fileId == NULL || strncmp(fileId, m_currentFileId, ZVFILECOPYTRACKER_IDSIZE - 1) != 0) m_counted = 0;
  if (fileId != NULL) keep_text(m_currentFileId, sizeof(m_currentFileId), fileId);
  if (m_firstFileId[0] == 0) memcpy(m_firstFileId, m_currentFileId, sizeof(m_firstFileId));
  if (done >= 0) {
    m_lastDone = done;
    // Reports of 100, 250 and 200 for one file add 100, 150 and 0; a following 50 for another id
    // adds 50, giving 300. m_lastDone still follows the shrinking report down to 200.
    if (done > m_counted) {
      // Atomic even under the mutex, because incCopiedSize changes the same counter without taking
      // it.
      brthread__atomicincby64(&m_copiedSize, done - m_counted);
      m_counted = done;
    }
  }
  if (total >= 0) m_lastTotal = total;
  brmutex__unlock(&m_mutex);
  return BRERR_NONE;
}

brerror_t ZVFileCopyTracker::getProgressStatus(const char*, int64_t* done, int64_t* total) {
  // One lock spans both reads, so done and total are not split by a report arriving in between.
  brmutex__lock(&m_mutex);
  if (done != NULL) *done = m_lastDone;
  if (total != NULL) *total = m_lastTotal;
  brmutex__unlock(&m_mutex);
  return BRERR_NONE;
}

brerror_t ZVFileCopyTracker::copyText(const char* src, char* buf, int size) {
  // Turns away sizes below 1 before the cast to unsigned, which keep_text relies on.
  if (buf == NULL || size < 1) return BRERR_NONE;
  brmutex__lock(&m_mutex);
  keep_text(buf, (unsigned)size, src);
  brmutex__unlock(&m_mutex);
  return BRERR_NONE;
}

brerror_t ZVFileCopyTracker::getFileName(char* buf, int size) { return copyText(m_fileName, buf, size); }
brerror_t ZVFileCopyTracker::getFirstFileID(char* buf, int size) { return copyText(m_firstFileId, buf, size); }
brerror_t ZVFileCopyTracker::getCurrentFileID(char* buf, int size) { return copyText(m_currentFileId, buf, size); }

brerror_t ZVFileCopyTracker::setFileName(const char* name) {
  brmutex__lock(&m_mutex);
  keep_text(m_fileName, sizeof(m_fileName), name);
  brmutex__unlock(&m_mutex);
  return BRERR_NONE;
}

// The flags and counters are read by the polling side while the copying
// side writes them; atomic loads and stores keep those reads whole.
int ZVFileCopyTracker::isFinished() { return __atomic_load_n(&m_finished, __ATOMIC_RELAXED); }
brerror_t ZVFileCopyTracker::setFinished(int finished) {
  // Relaxed order covers this value alone: a poller that sees the flag set has no promise from it
  // about how recent the counters are.
  __atomic_store_n(&m_finished, finished, __ATOMIC_RELAXED);
  return BRERR_NONE;
}
int ZVFileCopyTracker::isCancelling() { return __atomic_load_n(&m_cancelling, __ATOMIC_RELAXED); }
brerror_t ZVFileCopyTracker::setCancelling(int cancelling) {
  __atomic_store_n(&m_cancelling, cancelling, __ATOMIC_RELAXED);
  return BRERR_NONE;
}
int ZVFileCopyTracker::getFileCount() { return __atomic_load_n(&m_fileCount, __ATOMIC_RELAXED); }
brerror_t ZVFileCopyTracker::incFileCount(int n) {
  brthread__atomicincby(&m_fileCount, n);
  return BRERR_NONE;
}
int ZVFileCopyTracker::getFileIndex() { return __atomic_load_n(&m_fileIndex, __ATOMIC_RELAXED); }
brerror_t ZVFileCopyTracker::incFileIndex(int n) {
  brthread__atomicincby(&m_fileIndex, n);
  return BRERR_NONE;
}
int64_t ZVFileCopyTracker::getTotalSize() { return __atomic_load_n(&m_totalSize, __ATOMIC_RELAXED); }
brerror_t ZVFileCopyTracker::incTotalSize(int64_t n) {
  brthread__atomicincby64(&m_totalSize, n);
  return BRERR_NONE;
}
int64_t ZVFileCopyTracker::getCopiedSize() { return __atomic_load_n(&m_copiedSize, __ATOMIC_RELAXED); }
brerror_t ZVFileCopyTracker::incCopiedSize(int64_t n) {
  brthread__atomicincby64(&m_copiedSize, n);
  return BRERR_NONE;
}

// ---- manager -------------------------------------------------------------------

// NULL-safe: a NULL key sorts first.
static int tracker_key_cmp(const void* a, const void* b) {
  if (a == NULL || b == NULL) return a == b ? 0 : a == NULL ? -1 : 1;
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

static int64_t wall_clock(void*) { return brthread__getnowtime(); }

ZVFileCopyTrackerManager::ZVFileCopyTrackerManager()
    : m_mutex(NULL), m_tree(NULL), m_clock(wall_clock), m_clockCtx(NULL) {}

ZVFileCopyTrackerManager::~ZVFileCopyTrackerManager() {
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG3, "@@@@ DESTROYING %p\n", (void*)this);
  // Either member can still be NULL here, when ZVFileCopyTrackerManager__new gives up halfway.
  if (m_tree != NULL) {
    for (brrbtree__node_s* n = brrbtree__first(m_tree); n != NULL; n = brrbtree__next(m_tree, n))
      static_cast<ZVFileCopyTracker*>(n->data)->dnref();
    brerror__discard(brrbtree__destroy(m_tree));  // always 0
  }
  if (m_mutex != NULL) brmutex__destroy(m_mutex);
}

brerror_t ZVFileCopyTrackerManager__new(IZVFileCopyTrackerManager** out) {
  ZVFileCopyTrackerManager* m = new ZVFileCopyTrackerManager();
  __brlog(LOGDOMAIN, BRLOG_SEVERITY_DEBUG3, "@@@@ CONSTRUCTING %p\n", (void*)m);
  // A failed mutex skips making the tree, and the dnref below then drops the only reference, so
  // the destructor cleans up whatever was made.
  if (brmutex__new_named(&m->m_mutex, "zvfct:manager trackers") != BRERR_NONE ||
      brrbtree__new(&m->m_tree, tracker_key_cmp) != BRERR_NONE) {
    m->dnref();
    return BRERR_NOMEM;
  }
  *out = m;
  return BRERR_NONE;
}

brerror_t ZVFileCopyTrackerManager::getifc(zvtype_t iid, void** out) {
  brerror_t rc = ZVObjBase::getifc(iid, out);
  return rc == BRERR_NOENT ? BRERR_UNSUPPORTED : rc;
}

void ZVFileCopyTrackerManager::setClock(zvfct_clock_t fn, void* ctx) {
  // The context goes with its function, so restoring the default clock also forgets the old
  // context. No lock is taken here.
  m_clock = fn != NULL ? fn : wall_clock;
  m_clockCtx = fn != NULL ? ctx : NULL;
}

int ZVFileCopyTrackerManager::trackerCount() {
  brmutex__lock(m_mutex);
  int n = brrbtree__size(m_tree);
  brmutex__unlock(m_mutex);
  return n;
}

brerror_t ZVFileCopyTrackerManager::getTrackerForID(IZVFileCopyTracker** out, const char* id) {
  int64_t now = m_clock(m_clockCtx);
  // The key is the id as the tracker keeps it, so a lookup with a longer id
  // than a tracker can hold never matches the cut one.
  char key[ZVFILECOPYTRACKER_IDSIZE];
  strncpy(key, id != NULL ? id : "", sizeof(key) - 1);
  key[sizeof(key) - 1] = 0;
  // An id of 31 characters fits whole and can be found again; from 32 on the lookup is skipped and
  // a new tracker is made.
  bool cut = id != NULL && strlen(id) >= sizeof(key);

  brmutex__lock(m_mutex);
  brrbtree__node_s* node = cut ? NULL : brrbtree__findexact(m_tree, id != NULL ? id : "");
  ZVFileCopyTracker* t = node != NULL ? static_cast<ZVFileCopyTracker*>(node->data) : NULL;
  if (t == NULL) {
    t = new ZVFileCopyTracker();
    // The id has to be in place before the insert, since the tree holds a pointer to this field as
    // its key and orders nodes by it.
    memcpy(t->m_trackerId, key, sizeof(key));
    if (brrbtree__insert(m_tree, t->m_trackerId, t) == NULL) {
      // Not kept: the caller still gets a working tracker of its own.
      __brlog(LOGDOMAIN, BRLOG_SEVERITY_ERROR, "Unable to keep tracker '%s'\n", key);
      // The single creation reference goes to the caller here, so there is no upref.
      t->m_lastUse = now;
      *out = t;
      brmutex__unlock(m_mutex);
      return BRERR_NONE;
    }
  }
  t->upref();  // the caller's; the tree keeps its own
  t->m_lastUse = now;
  *out = t;
  // The tracker just handed out has a last use of now, an idle time of 0, so this sweep cannot
  // drop it.
  sweep(now);
  brmutex__unlock(m_mutex);
  return BRERR_NONE;
}

void ZVFileCopyTrackerManager::sweep(int64_t now) {
  brrbtree__node_s* n = brrbtree__first(m_tree);
  while (n != NULL) {
    // Fetched first, because n may be removed below.
    brrbtree__node_s* next = brrbtree__next(m_tree, n);
    ZVFileCopyTracker* t = static_cast<ZVFileCopyTracker*>(n->data);
    // Exactly 180000 ms idle stays, 180001 goes. A last use later than now, as after the clock is
    // set back, gives a negative difference and also stays.
    if (now - t->m_lastUse > ZVFILECOPYTRACKER_IDLE_MS) {
      // The node goes before the reference, because dnref may free the tracker and with it the
      // node's key.
      brerror__discard(brrbtree__remove(m_tree, n));  // always 0 for a node of the tree
      t->dnref();
    }
    n = next;
  }
}
