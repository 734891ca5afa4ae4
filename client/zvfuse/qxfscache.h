// qxfscache: the drive core's three caches, all guarded by the core's table
// lock "qxfsapp:node table, names" (the methods themselves belong to QXFSApp, qxfsapp.h):
// - the node tables: every node by node id, and every record-backed node by
//   its file key, so one service file always keeps one node id;
// - the metadata cache: the service records of recently used nodes, at most
//   "nodecachesize" of them, least recently used out first;
// - the name cache: which child a (parent id, name) pair leads to, with
//   negative answers for names the service does not know, expiring 60 s after
//   their last confirmation (unless g_nameExpiryMs, qxfssettings.h, says
//   otherwise); a folder listed completely less than 30 s ago answers a
//   missing name without asking the service.
//
// The volume is case-sensitive and names may be long, so the name cache keys
// entries by the parent id and the FULL name and compares exactly: "Makefile"
// and "makefile", or two names that only differ after 32 characters, never
// answer for each other.  Only "not found" (BRERR_NOENT) from the service is
// remembered negatively; any other failure is answered, not cached.
#ifndef QXFSCACHE_H
#define QXFSCACHE_H

#include <stdint.h>

#include <string.h>

#include "brthread.h"

#include <atomic>
#include <string>
#include <unordered_map>

#define QXFSCACHE_IDLEN 32
// The default of g_nameExpiryMs.
#define QXFSCACHE_EXPIRE_MS 60000
#define QXFSCACHE_FRESHLIST_MS 30000
#define QXFSCACHE_DEFAULT_SIZE 16384

// The identity of a service file: three NUL-padded texts of at most 32
// characters each (99 bytes).  The metadata cache keys records by it.
struct QXFSFileKey {
  char deviceid[QXFSCACHE_IDLEN + 1];
  char serviceid[QXFSCACHE_IDLEN + 1];
  char fileid[QXFSCACHE_IDLEN + 1];
};

// Fills key from three texts (NULL counts as empty), each cut to 32
// characters and NUL-padded.
void QXFSFileKey__set(QXFSFileKey* key, const char* deviceid, const char* serviceid, const char* fileid);
// The order of strcmp of device id, then service id, then file id: <0, 0,
// >0.  Both keys must be filled by QXFSFileKey__set (or copied from one).
int QXFSApp__compareFileGUID(const void* a, const void* b);
// Sum (32-bit wrap) of the string hashes of the non-empty fields.
unsigned QXFSApp__hashFileGUID(const void* key);

struct QXFSFileKeyHash {
  size_t operator()(const QXFSFileKey& k) const { return QXFSApp__hashFileGUID(&k); }
};
struct QXFSFileKeyEqual {
  bool operator()(const QXFSFileKey& a, const QXFSFileKey& b) const { return QXFSApp__compareFileGUID(&a, &b) == 0; }
};

// One name-cache entry; its name is the key's (QXFSNameCache__name).
// childId 0 marks a negative entry (the name does not exist under the
// parent); confirmed 0 marks an entry that never expires.
struct QXFSNameCacheEntry_t {
  uint64_t parentId;
  uint64_t childId;
  int64_t added;      // monotonic milliseconds
  int64_t confirmed;  // monotonic milliseconds of the last confirmation
};

// The name cache: entries by the parent id's 8 bytes followed by the full
// name, hashed, compared exactly.
typedef std::unordered_map<std::string, QXFSNameCacheEntry_t> QXFSNameCache;
// The key of (parentId, name) in a buffer of the calling thread, valid until
// its next call: lookups build it without allocating.
inline const std::string& QXFSNameCache__key(uint64_t parentId, const char* name) {
  thread_local std::string k;
  k.assign((const char*)&parentId, sizeof parentId);
  k.append(name);
  return k;
}
// The full name inside a key.
inline const char* QXFSNameCache__name(const std::string& key) { return key.c_str() + sizeof(uint64_t); }

// The lookup lock: read from many threads at once, changed rarely.  Each
// reader locks the slot of its own thread, so readers share no cache line;
// a writer locks every slot, in order.  To the lock analysis it is one
// reader/writer lock; the slots inside are its own business.
class BR_CAPABILITY("lookup lock") QXFSLookupLock {
 public:
  QXFSLookupLock() {
    for (Slot& s : m_slots) brmutex__init(&s.mu, "qxfsapp:lookup");
  }
  ~QXFSLookupLock() {
    for (Slot& s : m_slots) brmutex__fini(&s.mu);
  }
  QXFSLookupLock(const QXFSLookupLock&) = delete;
  QXFSLookupLock& operator=(const QXFSLookupLock&) = delete;
  // The slot taken, for unlockShared.
  int lockShared() BR_ACQUIRE_SHARED() BR_NO_LOCK_ANALYSIS {
    int i = slotOfThread();
    brmutex__lock(&m_slots[i].mu);
    return i;
  }
  void unlockShared(int slot) BR_RELEASE_SHARED() BR_NO_LOCK_ANALYSIS { brmutex__unlock(&m_slots[slot].mu); }
  void lock() BR_ACQUIRE() BR_NO_LOCK_ANALYSIS {
    for (Slot& s : m_slots) brmutex__lock(&s.mu);
  }
  void unlock() BR_RELEASE() BR_NO_LOCK_ANALYSIS {
    for (Slot& s : m_slots) brmutex__unlock(&s.mu);
  }

 private:
  enum { kSlots = 16 };
  struct alignas(64) Slot {
    brmutex_s mu;
  };
  static int slotOfThread() {
    static std::atomic<unsigned> next{0};
    thread_local int mine = (int)(next.fetch_add(1, std::memory_order_relaxed) % kSlots);
    return mine;
  }
  Slot m_slots[kSlots];
};

// Flags of QXFSApp::checkNameCacheLocked.
#define QXFSNC_REPLACENEG 0x1u  // remove a negative entry and report nothing
#define QXFSNC_REMOVE 0x2u      // remove the matching entry (positive or negative)
#define QXFSNC_TOUCH 0x4u       // skip the expiry test; a hit is confirmed now

// Flags of QXFSApp::checkFLRULocked.
#define QXFSFLRU_INSERT 0x0u  // insert when absent
#define QXFSFLRU_UPDATE 0x1u  // update the cached record in place, or insert
#define QXFSFLRU_REMOVE 0x2u  // remove

#endif
