// zvpktm: binary tagged message.
#include "zvpktm.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <new>

#include "brutil.h"
#include "zvbase64.h"

// The first value of an id and the id entered before it in its chain.  The
// holder comes first: a pointer to the entry is one to its holder.
struct ZVPKTIdEntry_s {
  ZVPKTFieldHolder_s first;
  ZVPKTIdEntry_s* nextId;
};

namespace {

const char kDom[] = "ZVPKT";
const unsigned kArenaBlock = 4096;
const int kMaxBase64Bytes = 4096;
const int kMaxStreamString = 4096;
const int kRefBatch = 256;

// Ids a message keeps in one chain before it takes 32 bucket chains: a
// map entry of a listing holds five, and a bucket array per entry was most
// of what a listing cost.
const uint32_t kChainIds = 8;

// ---- varints ----------------------------------------------------------------------

unsigned putVarint(uint8_t* out, uint64_t v) {
  unsigned n = 0;
  while (v >= 0x80) {
    out[n++] = (uint8_t)(v | 0x80);
    v >>= 7;
  }
  out[n++] = (uint8_t)v;
  return n;
}

// Reads a varint at in[*pos]; false when the input ends first.  Bits beyond
// 64 are dropped, as the peers do.
bool getVarint(const uint8_t* in, int len, int* pos, uint64_t* out) {
  uint64_t v = 0;
  unsigned shift = 0;
  for (int i = *pos; i < len; i++) {
    if (shift < 64) v |= (uint64_t)(in[i] & 0x7F) << shift;
    shift += 7;
    if (!(in[i] & 0x80)) {
      *pos = i + 1;
      *out = v;
      return true;
    }
  }
  return false;
}

uint64_t zigzag(int64_t v) { return ((uint64_t)v << 1) ^ (uint64_t)(v >> 63); }
int64_t unzigzag(uint64_t u) { return (int64_t)((u >> 1) ^ (~(u & 1) + 1)); }

uint64_t loadLE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

void storeLE(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

bool isBlob(ZVPKTDataType_e t) { return t == ZVPKT_TYPE_STR || t == ZVPKT_TYPE_MSG; }

// A run: numbers of one id and type read from the wire, packed.  Its holder
// has kRun and the room of its array (in values) in flags, the count of
// values in len, the array in data.p.  A body of repeated numbers costs 8
// bytes a value this way instead of a holder each, 4 in a narrow run
// (kNarrow), which holds values below 2^32 (counts, sizes, flags: most
// repeated numbers) and ends at the first that is not.
const uint32_t kRun = 0x100;
const uint32_t kNarrow = 0x400;
// Passed to storeValue by a reader: the nested message's reference is the
// reader's, handed over instead of taken anew.
const unsigned kAdopt = 0x200;
const int kRunFirst = 8;
const int kRunLargest = 256;  // 2 KiB arrays: the unused end of the last one stays small

bool isRun(const ZVPKTFieldHolder_s* h) { return (h->flags & kRun) != 0; }
int runRoom(const ZVPKTFieldHolder_s* h) { return (int)(h->flags >> 16); }
int valuesIn(const ZVPKTFieldHolder_s* h) { return isRun(h) ? h->len : 1; }
bool isNarrow(const ZVPKTFieldHolder_s* h) {
  return (h->flags & kNarrow) != 0;
}
bool fitsNarrow(uint64_t v) {
  return v <= UINT32_MAX;
}

// Value i of h (0 for a holder of one) as a holder of its own, on the stack.
ZVPKTFieldHolder_s oneOf(const ZVPKTFieldHolder_s* h, int i) {
  ZVPKTFieldHolder_s one = *h;
  if (isRun(h)) {
    one.data.u = isNarrow(h) ? static_cast<const uint32_t*>(h->data.p)[i] : static_cast<const uint64_t*>(h->data.p)[i];
    one.len = 8;
    one.flags = 0;
  }
  return one;
}

// ---- writing ----------------------------------------------------------------------

// Where bytes go: a buffer, a stream, or nowhere (measuring).
struct PktOut {
  uint8_t* buf;
  int size;
  int pos;
  IZVStream* stream;
  bool failed;

  bool fits(int n) const { return buf == NULL || stream != NULL || pos + n <= size; }
  bool put(const void* p, int n) {
    if (failed) return false;
    if (n == 0) return true;  // an empty string has no bytes, maybe no pointer
    if (stream) {
      if (n > 0 && stream->write(p, (brsize_t)n) != n) failed = true;
    } else if (buf) {
      if (pos + n > size) {
        failed = true;
        return false;
      }
      memcpy(buf + pos, p, (size_t)n);
    }
    if (!failed) pos += n;
    return !failed;
  }
};

int writeMessage(PktOut* out, ZVPKTMessage* msg);

int measure(ZVPKTMessage* msg) {
  PktOut m = {NULL, 0, 0, NULL, false};
  return writeMessage(&m, msg);
}

// One value: key, then payload.  In buffer mode each piece must fit whole.
bool writeValue(PktOut* out, ZVPKTFieldHolder_s* h) {
  uint8_t tmp[10];
  unsigned k = putVarint(tmp, (uint32_t)(h->id * 8u + (uint32_t)h->type));
  if (!out->put(tmp, (int)k)) return false;
  switch (h->type) {
    case ZVPKT_TYPE_UINT:
      k = putVarint(tmp, h->data.u);
      return out->put(tmp, (int)k);
    case ZVPKT_TYPE_SINT:
      k = putVarint(tmp, zigzag(h->data.s));
      return out->put(tmp, (int)k);
    case ZVPKT_TYPE_FIX:
    case ZVPKT_TYPE_DOUBLE:
      storeLE(tmp, h->data.u);
      return out->put(tmp, 8);
    case ZVPKT_TYPE_STR:
      k = putVarint(tmp, (uint32_t)h->len);
      if (!out->put(tmp, (int)k) || !out->fits(h->len)) return out->failed = true, false;
      return out->put(h->data.p, h->len);
    case ZVPKT_TYPE_MSG: {
      ZVPKTMessage* inner = static_cast<ZVPKTMessage*>(h->data.p);
      int size = measure(inner);
      // An empty nested value cannot be told from a missing one on the wire.
      if (size == 0) brabort_f(__func__, __LINE__);
      h->len = size;
      k = putVarint(tmp, (uint32_t)size);
      if (!out->put(tmp, (int)k) || !out->fits(size)) return out->failed = true, false;
      int before = out->pos;
      writeMessage(out, inner);
      return !out->failed && out->pos - before == size;
    }
  }
  return true;
}

struct WriteState {
  PktOut* out;
  int start;
  int done;
};

// The values of one id; false once the writing ends.
bool writeId(void* ctx, ZVPKTFieldHolder_s* first) {
  WriteState* w = static_cast<WriteState*>(ctx);
  PktOut* out = w->out;
  for (ZVPKTFieldHolder_s* h = first; h; h = h->next) {
    for (int i = 0; i < valuesIn(h); i++) {
      if (out->failed || (out->buf && !out->stream && out->pos >= out->size)) return false;
      ZVPKTFieldHolder_s one = oneOf(h, i);
      bool ok = writeValue(out, isRun(h) ? &one : h);  // a nested message notes its size in h
      if (!ok) {
        out->failed = true;
        return false;
      }
      w->done = out->pos - w->start;
    }
  }
  return true;
}

// Writes the values in writing order; returns the bytes of complete values.
int writeMessage(PktOut* out, ZVPKTMessage* msg) {
  WriteState w = {out, out->pos, 0};
  msg->forEachId(writeId, &w);
  return w.done;
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------

// Zeroed arrays of the tail index.  From 8 MiB up (a body of a million ids
// or more) they are mappings of their own that the kernel may back with
// huge pages: such a body touches its arrays at random, and with small
// pages every touch was a fault and a miss of the address cache.  Smaller
// ones come from the heap, which hands the same warm pages to the next
// reading; a huge page costs more to make than those save.
static const size_t kHugeFrom = 8u << 20;
static const size_t kHugePage = 2u << 20;

static size_t bigSize(size_t bytes) { return bytes < kHugeFrom ? bytes : (bytes + kHugePage - 1) & ~(kHugePage - 1); }

static void* bigZeroed(size_t bytes) {
  if (bytes < kHugeFrom) return calloc(1, bytes);
  void* p = mmap(NULL, bigSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return NULL;
  (void)madvise(p, bigSize(bytes), MADV_HUGEPAGE);  // a hint: small pages serve as well, slower
  return p;
}

static void bigFree(void* p, size_t bytes) {
  if (p == NULL) return;
  if (bytes < kHugeFrom) free(p);
  else munmap(p, bigSize(bytes));
}

// Where each id's values end, kept by a reader for the message it fills.
// Appending through the table would walk the id's list and the bucket's
// chain for every value, which a body of many values (or of many distinct
// ids) turns quadratic; with the tails at hand each value costs the same.
//
// Ids a body numbers from 0 up (the usual case) are found by their place
// in an array: a hash would scatter neighbours over memory and miss the
// cache on nearly every new id of a large body.  The array grows for ids
// below twice the ids seen and near its end (so its size follows the input,
// whatever ids a peer sends); the others go to the hash.
class ZVPKTTailIndex {
 public:
  // Values already in the message go first: the reader appends after them.
  // The bytes the index holds are kept in *held while it lives.
  ZVPKTTailIndex(ZVPKTIdEntry_s* const* chains, int nchains, int64_t* held) : m_held(held) {
    for (int c = 0; c < nchains; c++)
      for (ZVPKTIdEntry_s* e = chains[c]; e; e = e->nextId) seed(e);
  }
  ~ZVPKTTailIndex() {
    *m_held -= bytes();
    bigFree(m_slots, slotBytes());
    if (m_dense != m_small) bigFree(m_dense, denseBytes());
  }

  // The last value of id, or NULL when id has none yet.
  ZVPKTFieldHolder_s* find(uint32_t id) const {
    if (m_last && m_lastId == id) return m_last;
    if (id < m_denseSize && m_dense[id]) return m_dense[id];
    if (m_slots == NULL) return NULL;
    for (uint32_t i = slotOf(id);; i = (i + 1) & m_mask) {
      if (m_slots[i] == 0) return NULL;
      if (holds(m_slots[i], id)) return tailIn(m_slots[i]);
    }
  }
  // Room for id when it is new, so that put after it cannot fail; false
  // when out of memory.
  bool reserve(uint32_t id) {
    if (m_failed) return false;
    if (id < m_denseSize) return true;
    // Ids that go on from the end of an array at least half full (a body
    // numbering its ids from 0 up) grow it; others (random ones) go to the
    // hash, or a body of them would grow a mostly empty array, 16 bytes
    // for every id seen.
    if ((uint64_t)id < 2 * ((uint64_t)m_ids + 1024) && (uint64_t)id < 2 * ((uint64_t)m_denseSize + 512) &&
        (m_denseSize < 1024 || 2 * (uint64_t)m_inDense >= m_denseSize))
      return growDense(id);
    if (m_slots && (m_used + 1) * 2 <= m_mask + 1) return true;
    return grow();
  }
  // Records h as the last value of id; reserve(id) must have succeeded
  // when id is new.
  __attribute__((always_inline)) void put(uint32_t id, ZVPKTFieldHolder_s* h) {
    m_lastId = id;
    m_last = h;
    // An id the hash took before the array reached it stays there.
    if (id < m_denseSize && (m_dense[id] || !inHash(id))) {
      if (!m_dense[id]) m_ids++, m_inDense++;
      m_dense[id] = h;
      return;
    }
    if (hashPut(id, h)) m_ids++;
  }

 private:
  // A slot is the tail itself (0: free), whose holder names its id: a body
  // of random ids keeps a slot or two per id, and 8 bytes each instead of
  // 16 kept its memory within the budget.  The address leaves its top 16
  // bits unused (user space ends below 2^47 on the 64-bit targets): they
  // hold a tag of the id, so that a probe passing other ids reads their
  // holders, a miss of the cache each, only when the tags agree.  A tail
  // above 2^48 would turn the tags off for the index (plain).
  typedef uintptr_t Slot;
  static const unsigned kTagShift = 48;
  static const uintptr_t kAddrMask = ((uintptr_t)1 << kTagShift) - 1;
  bool taggable() const { return sizeof(uintptr_t) == 8 && !m_plain; }
  uintptr_t tagOf(uint32_t id) const { return taggable() ? (uintptr_t)((id * 0xC2B2AE35u) >> 16) << kTagShift : 0; }
  ZVPKTFieldHolder_s* tailIn(Slot s) const {
    return reinterpret_cast<ZVPKTFieldHolder_s*>(taggable() ? s & kAddrMask : s);
  }
  bool holds(Slot s, uint32_t id) const { return (s & ~kAddrMask) == tagOf(id) && tailIn(s)->id == id; }
  void dropTags() {
    for (uint32_t i = 0; i <= m_mask; i++) m_slots[i] &= kAddrMask;
    m_plain = true;
  }

  void seed(ZVPKTIdEntry_s* e) {
    ZVPKTFieldHolder_s* h = &e->first;
    while (h->next) h = h->next;
    // An id left out would get a second list: out of memory here refuses
    // every new id of this reading instead.
    if (reserve(e->first.id))
      put(e->first.id, h);
    else
      m_failed = true;
  }
  uint32_t slotOf(uint32_t id) const { return (id * 0x9E3779B1u) & m_mask; }
  size_t denseBytes() const { return (size_t)m_denseSize * sizeof(ZVPKTFieldHolder_s*); }
  size_t slotBytes() const { return m_slots ? (size_t)(m_mask + 1) * sizeof(Slot) : 0; }
  int64_t bytes() const {
    return (int64_t)(m_dense == m_small ? 0 : bigSize(denseBytes())) + (int64_t)bigSize(slotBytes());
  }
  // True when id was not in the hash.
  bool hashPut(uint32_t id, ZVPKTFieldHolder_s* h) {
    if (taggable() && ((uintptr_t)h & ~kAddrMask) != 0) dropTags();
    uint32_t i = slotOf(id);
    while (m_slots[i] && !holds(m_slots[i], id)) i = (i + 1) & m_mask;
    const bool fresh = m_slots[i] == 0;
    if (fresh) m_used++;
    m_slots[i] = (uintptr_t)h | tagOf(id);
    return fresh;
  }
  bool inHash(uint32_t id) const {
    if (m_slots == NULL) return false;
    for (uint32_t i = slotOf(id);; i = (i + 1) & m_mask) {
      if (m_slots[i] == 0) return false;
      if (holds(m_slots[i], id)) return true;
    }
  }
  bool growDense(uint32_t id) {
    // A nested message of a few values is the common case: its array
    // starts on the stack, as every level of a reading holds one at a time.
    if (m_dense == NULL && id < kSmall) {
      memset(m_small, 0, sizeof m_small);
      m_dense = m_small;
      m_denseSize = kSmall;
      return true;
    }
    uint64_t n = std::max<uint64_t>((uint64_t)id + 1, std::max<uint64_t>(2 * (uint64_t)m_denseSize, 2 * kSmall));
    const size_t want = (size_t)n * sizeof(ZVPKTFieldHolder_s*);
    ZVPKTFieldHolder_s** fresh;
    if (want < kHugeFrom) {
      // The heap grows an array in place (or moves its pages) for a copy
      // only of what it held.
      fresh = static_cast<ZVPKTFieldHolder_s**>(realloc(m_dense == m_small ? NULL : m_dense, want));
      if (fresh == NULL) return false;
      if (m_dense == m_small) memcpy(fresh, m_small, sizeof m_small);
      memset(fresh + m_denseSize, 0, want - denseBytes());
    } else {
      fresh = static_cast<ZVPKTFieldHolder_s**>(bigZeroed(want));
      if (fresh == NULL) return false;
      memcpy(fresh, m_dense, denseBytes());
      if (m_dense != m_small) bigFree(m_dense, denseBytes());
    }
    const int64_t was = bytes();
    m_dense = fresh;
    m_denseSize = (uint32_t)n;
    *m_held += bytes() - was;
    return true;
  }
  bool grow() {
    uint32_t n = m_slots ? (m_mask + 1) * 2 : 16;
    Slot* fresh = static_cast<Slot*>(bigZeroed((size_t)n * sizeof(Slot)));
    if (fresh == NULL) return false;
    Slot* old = m_slots;
    const size_t oldBytes = slotBytes();
    uint32_t oldCount = m_slots ? m_mask + 1 : 0;
    const int64_t was = bytes();
    m_slots = fresh;
    m_mask = n - 1;
    m_used = 0;
    *m_held += bytes() - was;
    for (uint32_t i = 0; i < oldCount; i++)
      if (old[i]) hashPut(tailIn(old[i])->id, tailIn(old[i]));  // new to the fresh slots: true
    bigFree(old, oldBytes);
    m_last = NULL;
    return true;
  }

  Slot* m_slots = NULL;
  bool m_plain = false;
  uint32_t m_mask = 0;
  uint32_t m_used = 0;
  static const uint32_t kSmall = 32;
  ZVPKTFieldHolder_s* m_small[kSmall];
  ZVPKTFieldHolder_s** m_dense = NULL;  // m_small, or from malloc
  uint32_t m_denseSize = 0;
  uint32_t m_ids = 0;  // ids recorded, in either place
  uint32_t m_inDense = 0;
  uint32_t m_lastId = 0;
  ZVPKTFieldHolder_s* m_last = NULL;  // the id read most recently, checked first
  bool m_failed = false;
  int64_t* m_held;
};

// One reading of a body: where its bytes come from (a buffer, or a stream
// taken in blocks) and what the tree it builds holds, which it keeps within
// ZVPKT_MEM_PER_BYTE bytes per input byte (plus ZVPKT_MEM_SLACK).
//
// The bound is on memory, not only on bytes: a nested message of one value
// costs an object, a table and holders, a hundred times the four bytes that
// describe it, so a body of them under any byte cap would still take
// gigabytes.  Every level counts against the one budget of the reading, and
// the reading stops at the first value that passes it.
class ZVPKTReading {
 public:
  // A reading of a buffer that starts at base: the budget grows with the
  // bytes read (reached), as a stream's does, so a costly body is refused
  // at its start whatever its length.
  ZVPKTReading(ZVStringAllocator* arena, const uint8_t* base)
      : m_arena(arena), m_arenaAtStart(used(arena)), m_base(base) {}
  void reached(const uint8_t* p) { m_seen = std::max<int64_t>(m_seen, p - m_base); }
  // A reading of at most limit bytes of s (limit < 0: to its end).
  ZVPKTReading(ZVStringAllocator* arena, IZVStream* s, int limit)
      : m_arena(arena), m_arenaAtStart(used(arena)), m_stream(s), m_streamLeft(limit) {}

  brerror_t stop = BRERR_NONE;
  int64_t tailBytes = 0;  // of the live tail indexes, one per level being read

  // ---- the stream, in blocks ----
  bool byte(uint8_t* b) {
    if (m_at == m_end && !refill()) return false;
    *b = m_block[m_at++];
    return true;
  }
  bool take(void* out, int n) {
    uint8_t* to = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (m_at == m_end && !refill()) return false;
      const int k = std::min(n, m_end - m_at);
      memcpy(to, m_block + m_at, (size_t)k);
      m_at += k;
      to += k;
      n -= k;
    }
    return true;
  }
  // The next n bytes, taken, where they lie in the block; NULL (nothing
  // taken) when they run past its end.
  const uint8_t* takeInPlace(int n) {
    if (m_end - m_at < n) return NULL;
    const uint8_t* p = m_block + m_at;
    m_at += n;
    return p;
  }
  // A varint; the bytes it took in *used.  False when the stream ends first.
  bool varint(uint64_t* out, int* used) {
    // Nearly always whole in the block: read there, without a refill check
    // per byte.
    int pos = m_at;
    if (getVarint(m_block, m_end, &pos, out)) {
      *used = pos - m_at;
      m_at = pos;
      return true;
    }
    uint64_t v = 0;
    unsigned shift = 0;
    *used = 0;
    for (;;) {
      uint8_t b;
      if (!byte(&b)) return false;
      (*used)++;
      if (shift < 64) v |= (uint64_t)(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        *out = v;
        return true;
      }
    }
  }

  // ---- the budget ----
  // BRERR_NOSPACE (kept in stop) once the tree passes the budget.
  brerror_t check() {
    const int64_t budget = (int64_t)ZVPKT_MEM_PER_BYTE * m_seen + ZVPKT_MEM_SLACK;
    // The arena's whole buffers hold at least what it handed out: within
    // the budget counted so (the common case, one load), it is within.
    if ((int64_t)m_arena->getAllocatedSize() - m_arenaAtStart + tailBytes <= budget) return stop;
    const int64_t held = used(m_arena) - m_arenaAtStart + tailBytes;
    if (held > budget) {
      __brlog(kDom, BRLOG_SEVERITY_ERROR, "A body of %lld bytes would hold %lld bytes of memory: refused\n",
              (long long)m_seen, (long long)held);
      stop = BRERR_NOSPACE;
    }
    return stop;
  }

 private:
  // What the arena handed out.  The rest of its newest buffer is not the
  // tree's yet: while the arena doubles its buffers that rest is as large as
  // everything before it, and counted it refused honest bodies at their
  // start.  It is the one block the budget allows beyond.
  static int64_t used(const ZVStringAllocator* arena) {
    return (int64_t)arena->getAllocatedSize() - (int64_t)arena->getUnusedSize();
  }

  bool refill() {
    if (m_stream == NULL || m_streamLeft == 0) return false;
    int want = (int)sizeof(m_block);
    if (m_streamLeft > 0 && m_streamLeft < want) want = m_streamLeft;
    const brssize_t r = m_stream->read(m_block, (brsize_t)want);
    if (r <= 0) return false;
    if (m_streamLeft > 0) m_streamLeft -= (int)r;
    m_seen += r;
    m_at = 0;
    m_end = (int)r;
    return true;
  }

  ZVStringAllocator* m_arena;
  int64_t m_arenaAtStart;
  int64_t m_seen = 0;     // input bytes the budget is made of
  const uint8_t* m_base = NULL;
  IZVStream* m_stream = NULL;
  int m_streamLeft = -1;
  uint8_t m_block[16384];
  int m_at = 0;
  int m_end = 0;
};

// A number after one of the same type and id when the tail has no room
// for it (or is narrow and the number does not fit): a new run after the
// tail, narrow when the number fits.
brerror_t ZVPKTMessage::appendToRun(ZVPKTTailIndex* tails, ZVPKTFieldHolder_s* tail, uint64_t value) {
  const int room = isRun(tail) ? std::min(2 * runRoom(tail), kRunLargest) : kRunFirst;
  const bool narrow = fitsNarrow(value);
  const int width = narrow ? 4 : 8;
  ZVPKTFieldHolder_s* run =
      static_cast<ZVPKTFieldHolder_s*>(m_arena->allocMem((int)sizeof(ZVPKTFieldHolder_s) + room * width));
  if (run == NULL) return BRERR_NOMEM;
  memset(run, 0, sizeof(*run));
  run->id = tail->id;
  run->type = tail->type;
  run->len = 1;
  run->flags = kRun | (narrow ? kNarrow : 0) | ((uint32_t)room << 16);
  run->data.p = run + 1;
  if (narrow)
    static_cast<uint32_t*>(run->data.p)[0] = (uint32_t)value;
  else
    static_cast<uint64_t*>(run->data.p)[0] = value;
  tail->next = run;
  tails->put(run->id, run);
  m_packed = true;
  return BRERR_NONE;
}

// Moves the chain's ids to 32 bucket chains, each newest first as the
// chain was; false when the arena is full (the chain still holds them).
bool ZVPKTMessage::spreadIds() {
  ZVPKTIdEntry_s** heads = static_cast<ZVPKTIdEntry_s**>(m_arena->allocMem(32 * (int)sizeof(ZVPKTIdEntry_s*)));
  if (heads == NULL) return false;
  ZVPKTIdEntry_s** ends[32];
  for (int b = 0; b < 32; b++) {
    heads[b] = NULL;
    ends[b] = &heads[b];
  }
  for (ZVPKTIdEntry_s* e = m_chain; e;) {
    ZVPKTIdEntry_s* next = e->nextId;
    const uint32_t b = e->first.id % 32u;
    e->nextId = NULL;
    *ends[b] = e;
    ends[b] = &e->nextId;
    e = next;
  }
  m_chain = NULL;
  m_heads = heads;
  return true;
}

// Room to enter one more id: BRERR_NOMEM when the chain is full and no
// bucket array can be had.  A chain past kChainIds would make every look-up
// of a message of many ids walk all of them.
brerror_t ZVPKTMessage::roomForId() {
  if (m_heads != NULL || m_ids < kChainIds) return BRERR_NONE;
  return spreadIds() ? BRERR_NONE : BRERR_NOMEM;
}

// Enters a new id with its first value e in front of its chain; roomForId
// must have succeeded.  Inlined, as put is: called apart, the two took a
// fifth of the time of a body of distinct ids.
__attribute__((always_inline)) inline void ZVPKTMessage::enterId(ZVPKTIdEntry_s* e) {
  ZVPKTIdEntry_s** head = m_heads ? &m_heads[e->first.id % 32u] : &m_chain;
  e->nextId = *head;
  *head = e;
  m_ids++;
  if (m_index != NULL || m_indexTried) dropIndex();
}

template <class F>
void ZVPKTMessage::forEachIdUnordered(F fn) {
  if (m_heads == NULL) {
    for (ZVPKTIdEntry_s* e = m_chain; e; e = e->nextId) fn(e);
    return;
  }
  for (int b = 0; b < 32; b++)
    for (ZVPKTIdEntry_s* e = m_heads[b]; e; e = e->nextId) fn(e);
}

bool ZVPKTMessage::forEachId(bool (*fn)(void* ctx, ZVPKTFieldHolder_s* first), void* ctx) {
  if (m_heads != NULL) {
    for (int b = 0; b < 32; b++)
      for (ZVPKTIdEntry_s* e = m_heads[b]; e; e = e->nextId)
        if (!fn(ctx, &e->first)) return false;
    return true;
  }
  // The chain in bucket order: one pass per bucket that holds an id.
  uint32_t used = 0;
  for (ZVPKTIdEntry_s* e = m_chain; e; e = e->nextId) used |= 1u << (e->first.id % 32u);
  while (used) {
    const uint32_t b = (uint32_t)__builtin_ctz(used);
    used &= used - 1;
    for (ZVPKTIdEntry_s* e = m_chain; e; e = e->nextId)
      if (e->first.id % 32u == b && !fn(ctx, &e->first)) return false;
  }
  return true;
}

brerror_t ZVPKTMessage::appendParsed(ZVPKTTailIndex* tails, uint32_t id, ZVPKTDataType_e type, int len,
                                     ZVPKTFieldData_s data, unsigned flags) {
  ZVPKTFieldHolder_s* tail = tails->find(id);
  if (tail != NULL && !isBlob(type) && tail->type == type) {
    // Most numbers of a body of repeats go here, without a call.
    if (isRun(tail) && tail->len < runRoom(tail)) {
      if (!isNarrow(tail)) {
        static_cast<uint64_t*>(tail->data.p)[tail->len++] = data.u;
        return BRERR_NONE;
      }
      if (fitsNarrow(data.u)) {
        static_cast<uint32_t*>(tail->data.p)[tail->len++] = (uint32_t)data.u;
        return BRERR_NONE;
      }
    }
    return appendToRun(tails, tail, data.u);
  }
  if (tail == NULL && (!tails->reserve(id) || roomForId() != BRERR_NONE)) return BRERR_NOMEM;
  // One block for the holder (an id entry for a new id) and the bytes of a
  // string copied: a value costs one step of the arena.
  const bool copy = type == ZVPKT_TYPE_STR && !(flags & ZVPKT_FLAG_NOCOPY) && len > 0;
  const int holderBytes = tail ? (int)sizeof(ZVPKTFieldHolder_s) : (int)sizeof(ZVPKTIdEntry_s);
  char* block = static_cast<char*>(m_arena->allocMem(holderBytes + (copy ? len : 0)));
  if (block == NULL) return BRERR_NOMEM;
  ZVPKTFieldHolder_s* h = reinterpret_cast<ZVPKTFieldHolder_s*>(block);
  h->next = NULL;
  if (copy) {
    char* bytes = block + holderBytes;
    memcpy(bytes, data.p, (size_t)len);
    data.p = bytes;
  }
  if (type == ZVPKT_TYPE_MSG) {
    brerror_t rc = storeValue(h, id, type, len, data, flags);
    if (rc != BRERR_NONE) return rc;
  } else {
    // A number, or a string: copied (the arena's bytes, nothing marks them
    // as the caller's), the caller's (NOCOPY) or empty (no bytes).
    const bool theirs = type == ZVPKT_TYPE_STR && !copy && (flags & ZVPKT_FLAG_NOCOPY);
    h->id = id;
    h->type = type;
    h->len = len;
    h->flags = theirs ? ZVPKT_FLAG_NOCOPY : 0;
    h->data = data;
    if (type == ZVPKT_TYPE_STR && !copy && !theirs) h->data.p = NULL;
  }
  if (tail) tail->next = h;
  else
    enterId(reinterpret_cast<ZVPKTIdEntry_s*>(block));
  tails->put(id, h);
  return BRERR_NONE;
}

// A nested message under this one, placed in the arena (so the budget
// counts it with everything else the reading holds).  A listing makes one
// per entry: from the heap, thousands of them a reading made the allocator
// grow and trim its top around every body.
ZVPKTMessage* ZVPKTMessage::nestedForReading() {
  void* at = m_arena->allocMem((int)sizeof(ZVPKTMessage));
  if (at == NULL) return NULL;
  ZVPKTMessage* child = new (at) ZVPKTMessage(this);
  child->m_placed = true;
  // A count step per entry is an atomic operation each: references are
  // taken in batches and the unused ones given back when the reading ends.
  if (m_arena->prepaidRefs() == 0) m_arena->prepayRefs(kRefBatch);
  m_arena->takeRef();
  return child;
}

// Stores a nested message the reading filled; it is dropped when nothing
// was read into it (only skipped keys inside make an empty value, which no
// writer can put on the wire) or the reading stopped.
void ZVPKTMessage::keepNested(ZVPKTReading* r, ZVPKTTailIndex* tails, uint32_t id, int n, ZVPKTMessage* child,
                              int got) {
  bool kept = false;
  if (got > 0 && r->stop == BRERR_NONE && child->m_ids > 0) {
    ZVPKTFieldData_s d;
    d.p = child;
    r->stop = appendParsed(tails, id, ZVPKT_TYPE_MSG, n, d, ZVPKT_FLAG_NOCOPY | ZVPKT_FLAG_OBJECT | kAdopt);
    kept = r->stop == BRERR_NONE;
  }
  if (!kept) child->dnref();
  if (r->stop == BRERR_NONE) brerror__discard(r->check());  // kept in r->stop
}

int ZVPKTMessage::parseBufferDepth(const uint8_t* in, int len, unsigned flags, int depth, ZVPKTReading* r) {
  ZVPKTTailIndex tails(m_heads ? m_heads : &m_chain, m_heads ? 32 : 1, &r->tailBytes);
  int pos = 0;
  int consumed = 0;
  while (pos < len && r->stop == BRERR_NONE) {
    const int start = pos;
    uint64_t key;
    if (!getVarint(in, len, &pos, &key)) break;
    // A key beyond 32 bits names an id no writer can send: ids above 2^29 - 1
    // would alias smaller ones on the way back out.
    if (key > 0xFFFFFFFFull) break;
    uint32_t id = (uint32_t)(key >> 3);
    ZVPKTDataType_e type = (ZVPKTDataType_e)(key & 7);
    if (type > ZVPKT_TYPE_MSG) {
      __brlog(kDom, BRLOG_SEVERITY_ERROR, "Did not recognize type: %lld\n", (long long)type);
      consumed = pos;
      continue;
    }
    ZVPKTFieldData_s d;
    if (type == ZVPKT_TYPE_FIX || type == ZVPKT_TYPE_DOUBLE) {
      if (len - pos < 8) break;
      d.u = loadLE(in + pos);
      pos += 8;
      r->reached(in + pos);
      if ((r->stop = appendParsed(&tails, id, type, 8, d, 0)) != BRERR_NONE || r->check() != BRERR_NONE) break;
      consumed = pos;
      continue;
    }
    uint64_t v;
    if (!getVarint(in, len, &pos, &v)) break;
    if (type == ZVPKT_TYPE_UINT || type == ZVPKT_TYPE_SINT) {
      if (type == ZVPKT_TYPE_UINT) d.u = v;
      else d.s = unzigzag(v);
      r->reached(in + pos);
      if ((r->stop = appendParsed(&tails, id, type, 8, d, 0)) != BRERR_NONE || r->check() != BRERR_NONE) break;
      consumed = pos;
      continue;
    }
    if (v > (uint64_t)(len - start)) {
      __brlog(kDom, BRLOG_SEVERITY_ERROR,
              type == ZVPKT_TYPE_STR ? "Wanted to consume %lld bytes for string, but I only have %lld left!\n"
                                     : "Wanted to consume %lld bytes for msg, but I only have %lld left!\n",
              (long long)v, (long long)(len - start));
      break;
    }
    if (v > (uint64_t)(len - pos)) break;
    const int n = (int)v;
    if (type == ZVPKT_TYPE_STR) {
      d.p = const_cast<uint8_t*>(in + pos);
      r->reached(in + pos + n);
      r->stop = appendParsed(&tails, id, ZVPKT_TYPE_STR, n, d, flags & ZVPKT_FLAG_NOCOPY);
      if (r->stop != BRERR_NONE || r->check() != BRERR_NONE) break;
    } else if (depth >= ZVPKT_MAX_DEPTH) {
      // Each level costs a stack frame of the reading thread.
      r->stop = BRERR_INVAL;
      break;
    } else {
      r->reached(in + pos);
      ZVPKTMessage* child = nestedForReading();
      if (child == NULL) {
        r->stop = BRERR_NOMEM;
        break;
      }
      const int got = r->check() == BRERR_NONE ? child->parseBufferDepth(in + pos, n, flags, depth + 1, r) : 0;
      keepNested(r, &tails, id, n, child, got);
      if (r->stop != BRERR_NONE) break;
    }
    pos += n;
    consumed = pos;
  }
  return consumed;
}

int ZVPKTMessage::parseBuffer(const void* bytes, int len, unsigned flags) {
  ZVPKTReading r(m_arena, static_cast<const uint8_t*>(bytes));
  int n = parseBufferDepth(static_cast<const uint8_t*>(bytes), len, flags, 0, &r);
  m_arena->settleRefs();
  return r.stop != BRERR_NONE ? r.stop : n;
}

int ZVPKTMessage::parseStreamDepth(int limit, unsigned flags, int depth, ZVPKTReading* r) {
  ZVPKTTailIndex tails(m_heads ? m_heads : &m_chain, m_heads ? 32 : 1, &r->tailBytes);
  int consumed = 0;
  bool normalEnd = true;
  while ((limit < 0 || consumed < limit) && r->stop == BRERR_NONE) {
    uint64_t key;
    int kb;
    if (!r->varint(&key, &kb)) break;  // the stream ended at a key
    normalEnd = false;
    if (key > 0xFFFFFFFFull) break;
    uint32_t id = (uint32_t)(key >> 3);
    ZVPKTDataType_e type = (ZVPKTDataType_e)(key & 7);
    if (type > ZVPKT_TYPE_MSG) {
      __brlog(kDom, BRLOG_SEVERITY_ERROR, "Did not recognize type: %lld\n", (long long)type);
      consumed += kb;
      normalEnd = true;
      continue;
    }
    ZVPKTFieldData_s d;
    if (type == ZVPKT_TYPE_FIX || type == ZVPKT_TYPE_DOUBLE) {
      uint8_t w[8];
      if (!r->take(w, 8)) break;
      d.u = loadLE(w);
      if ((r->stop = appendParsed(&tails, id, type, 8, d, 0)) != BRERR_NONE || r->check() != BRERR_NONE) break;
      consumed += kb + 8;
      normalEnd = true;
      continue;
    }
    uint64_t v;
    int vb;
    if (!r->varint(&v, &vb)) break;
    if (type == ZVPKT_TYPE_UINT || type == ZVPKT_TYPE_SINT) {
      if (type == ZVPKT_TYPE_UINT) d.u = v;
      else d.s = unzigzag(v);
      if ((r->stop = appendParsed(&tails, id, type, 8, d, 0)) != BRERR_NONE || r->check() != BRERR_NONE) break;
      consumed += kb + vb;
      normalEnd = true;
      continue;
    }
    if (limit >= 0 && v >= (uint64_t)limit) break;
    if (v > (uint64_t)(INT32_MAX - consumed - kb - vb)) break;  // no count can hold it
    if (type == ZVPKT_TYPE_STR) {
      if (v > (uint64_t)kMaxStreamString) {
        // Its bytes are not read as keys: the reading ends here.
        __brlog("PKTM", BRLOG_SEVERITY_ERROR, "Cowardly refusing to allocate more than 4k in a shot!\n");
        break;
      }
      const int n = (int)v;
      // Nearly always whole in the block: copied from there with its holder,
      // one step of the arena.  Across the block's end it is read into the
      // arena and stored where it was read.
      const uint8_t* inBlock = r->takeInPlace(n);
      if (inBlock != NULL) {
        d.p = const_cast<uint8_t*>(inBlock);
        r->stop = appendParsed(&tails, id, ZVPKT_TYPE_STR, n, d, 0);
      } else {
        uint8_t* p = static_cast<uint8_t*>(m_arena->allocMem(n));
        if (p == NULL || !r->take(p, n)) break;
        d.p = p;
        r->stop = appendParsed(&tails, id, ZVPKT_TYPE_STR, n, d, ZVPKT_FLAG_NOCOPY);
      }
      if (r->stop != BRERR_NONE || r->check() != BRERR_NONE) break;
      consumed += kb + vb + n;
    } else {
      if (depth >= ZVPKT_MAX_DEPTH) {
        r->stop = BRERR_INVAL;
        break;
      }
      const int n = (int)v;
      ZVPKTMessage* child = nestedForReading();
      if (child == NULL) {
        r->stop = BRERR_NOMEM;
        break;
      }
      const int got = n > 0 && r->check() == BRERR_NONE ? child->parseStreamDepth(n, flags, depth + 1, r) : 0;
      keepNested(r, &tails, id, n, child, got);
      if (r->stop != BRERR_NONE) break;
      consumed += kb + vb + n;
    }
    normalEnd = true;
  }
  if (normalEnd && consumed == 0 && r->stop == BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_ERROR, "Got some bytes but could not parse anything!\n");
  return consumed;
}

int ZVPKTMessage::parseStream(IZVStream* stream, int limit, unsigned flags) {
  ZVPKTReading r(m_arena, stream, limit);
  int n = parseStreamDepth(limit, flags, 0, &r);
  m_arena->settleRefs();
  return r.stop != BRERR_NONE ? r.stop : n;
}

int ZVPKTMessage::parseStream(IZVStream* stream, unsigned flags) { return parseStream(stream, -1, flags); }

// ---- life ---------------------------------------------------------------------------

ZVPKTMessage::ZVPKTMessage(ZVPKTMessage* parent) : m_parent(parent) {
  m_arena = parent ? parent->m_arena : new ZVStringAllocator(kArenaBlock, kArenaBlock);
}

namespace {
void releaseNested(ZVPKTIdEntry_s* e) {
  for (ZVPKTFieldHolder_s* h = &e->first; h; h = h->next) {
    if (h->type == ZVPKT_TYPE_MSG && (h->flags & ZVPKT_FLAG_OBJECT) && h->data.p) {
      __brlog(kDom, BRLOG_SEVERITY_TRACE2, "---- RECURSION DNREF %p!\n", h->data.p);
      static_cast<ZVPKTMessage*>(h->data.p)->dnref();
    }
  }
}
}  // namespace

ZVPKTMessage::~ZVPKTMessage() {
  __brlog(kDom, BRLOG_SEVERITY_TRACE2, "---- RECURSION DELETE %p!\n", (void*)m_parent);
  // Only nested messages need a walk of the buckets: holders live in the
  // arena.  Those a reader placed there give their arena references back
  // in one step.
  if (m_holdsNested) {
    ZVStringAllocatorReleaseBatch batch(m_arena);
    forEachIdUnordered(releaseNested);
  }
  // The id entries are the arena's: they go with it.
  dropIndex();
  if (m_parent == NULL) m_arena->sadnref();
}

ZVPKTMessage* ZVPKTMessage::createEmpty(ZVPKTMessage* parent) { return new ZVPKTMessage(parent); }

// A message a reader placed in the arena holds an arena reference of its
// own, dropped after its destructor ran: the arena outlives it.
void ZVPKTMessage::zvend() {
  if (m_placed) ZVStringAllocator__destroyPlaced(this, m_arena);
  else delete this;
}

ZVPKTMessage* ZVPKTMessage::createFromBuffer(const void* bytes, int len, unsigned flags) {
  ZVPKTMessage* m = new ZVPKTMessage(NULL);
  if (m->parseBuffer(bytes, len, flags) < 0) {
    m->dnref();
    return NULL;
  }
  return m;
}

ZVPKTMessage* ZVPKTMessage::createFromBase64(const char* text, int len, unsigned flags) {
  char* buf = static_cast<char*>(malloc(kMaxBase64Bytes));
  if (buf == NULL) return NULL;
  brerror_t n = zvbase64__decode(text, len, buf, kMaxBase64Bytes);
  ZVPKTMessage* m = n > 0 ? createFromBuffer(buf, n, flags & ~ZVPKT_FLAG_NOCOPY) : NULL;
  free(buf);
  return m;
}

// ---- storing -------------------------------------------------------------------------

void ZVPKTMessage::releaseValue(ZVPKTFieldHolder_s* h) {
  if (!isBlob(h->type) || !(h->flags & ZVPKT_FLAG_NOCOPY) || h->data.p == NULL) return;
  if (h->flags & ZVPKT_FLAG_OBJECT) {
    static_cast<IZVObj*>(static_cast<ZVPKTMessage*>(h->data.p))->dnref();
  } else if (h->flags & ZVPKT_FLAG_FREE) {
    free(h->data.p);
  }
}

brerror_t ZVPKTMessage::storeValue(ZVPKTFieldHolder_s* h, uint32_t id, ZVPKTDataType_e type, int len,
                                   ZVPKTFieldData_s data, unsigned flags) {
  ZVPKTFieldHolder_s* next = h->next;
  memset(h, 0, sizeof(*h));
  h->next = next;
  h->id = id;
  h->type = type;
  h->len = len;
  if (!isBlob(type)) {
    h->data = data;
    return BRERR_NONE;
  }
  const bool adopt = (flags & kAdopt) != 0;
  flags &= ~kAdopt;
  if (type == ZVPKT_TYPE_MSG) {
    flags = ZVPKT_FLAG_NOCOPY | ZVPKT_FLAG_OBJECT;
    m_holdsNested = true;
  }
  h->flags = flags;
  if (flags & ZVPKT_FLAG_NOCOPY) {
    h->data.p = data.p;
    if ((flags & ZVPKT_FLAG_OBJECT) && data.p && !adopt) static_cast<ZVPKTMessage*>(data.p)->upref();
    return BRERR_NONE;
  }
  if (len == 0 || data.p == NULL) {
    h->len = 0;
    return BRERR_NONE;
  }
  if (len < 0) {
    int n = (int)strlen(static_cast<const char*>(data.p));
    h->data.p = m_arena->adoptString(static_cast<const char*>(data.p), n);
    h->len = n;
  } else {
    h->data.p = m_arena->allocMem(len);
    if (h->data.p) memcpy(h->data.p, data.p, (size_t)len);
  }
  return h->data.p ? BRERR_NONE : BRERR_NOMEM;
}

brerror_t ZVPKTMessage::addField(uint32_t id, ZVPKTDataType_e type, int len, ZVPKTFieldData_s data,
                                 unsigned flags) {
  if (id > ZVPKT_MAX_ID) return BRERR_INVAL;
  ZVPKTFieldHolder_s* first = firstOf(id);
  if (first == NULL && roomForId() != BRERR_NONE) return BRERR_NOMEM;
  const int bytes = first ? (int)sizeof(ZVPKTFieldHolder_s) : (int)sizeof(ZVPKTIdEntry_s);
  ZVPKTFieldHolder_s* h = static_cast<ZVPKTFieldHolder_s*>(m_arena->allocMem(bytes));
  if (h == NULL) return BRERR_NOMEM;
  h->next = NULL;
  brerror_t rc = storeValue(h, id, type, len, data, flags);
  if (rc != BRERR_NONE) return rc;
  if (first == NULL) {
    enterId(reinterpret_cast<ZVPKTIdEntry_s*>(h));
    return BRERR_NONE;
  }
  while (first->next) first = first->next;
  first->next = h;
  return BRERR_NONE;
}

brerror_t ZVPKTMessage::setField(uint32_t id, ZVPKTDataType_e type, int len, ZVPKTFieldData_s data,
                                 unsigned flags) {
  brerror__discard(clearField(id));  // absent is fine
  return addField(id, type, len, data, flags);
}

brerror_t ZVPKTMessage::setFieldIdx(uint32_t id, ZVPKTDataType_e type, int idx, int len, ZVPKTFieldData_s data,
                                    unsigned flags) {
  ZVPKTFieldHolder_s* h = getFieldIdx(id, idx);
  if (h == NULL) return BRERR_INVAL;
  // Take the new reference before dropping the old, in case they are one.
  ZVPKTFieldHolder_s old = *h;
  brerror_t rc = storeValue(h, id, type, len, data, flags);
  releaseValue(&old);
  return rc;
}

brerror_t ZVPKTMessage::clearField(uint32_t id) {
  ZVPKTIdEntry_s** at = m_heads ? &m_heads[id % 32u] : &m_chain;
  while (*at && (*at)->first.id != id) at = &(*at)->nextId;
  if (*at == NULL) return BRERR_NOENT;
  ZVPKTIdEntry_s* e = *at;
  *at = e->nextId;
  m_ids--;
  dropIndex();
  for (ZVPKTFieldHolder_s* h = &e->first; h; h = h->next) releaseValue(h);
  return BRERR_NONE;
}

namespace {
ZVPKTFieldData_s word(uint64_t u) {
  ZVPKTFieldData_s d;
  d.u = u;
  return d;
}
ZVPKTFieldData_s ptr(const void* p) {
  ZVPKTFieldData_s d;
  d.p = const_cast<void*>(p);
  return d;
}
}  // namespace

brerror_t ZVPKTMessage::addFieldUInt(uint32_t id, uint64_t v) { return addField(id, ZVPKT_TYPE_UINT, 8, word(v), 0); }
brerror_t ZVPKTMessage::addFieldSInt(uint32_t id, int64_t v) {
  return addField(id, ZVPKT_TYPE_SINT, 8, word((uint64_t)v), 0);
}
brerror_t ZVPKTMessage::addFieldString(uint32_t id, const char* text) {
  return addField(id, ZVPKT_TYPE_STR, (int)strlen(text), ptr(text), 0);
}
brerror_t ZVPKTMessage::addFieldStringN(uint32_t id, const void* bytes, int len) {
  if (len < 0) len = (int)strlen(static_cast<const char*>(bytes));
  return addField(id, ZVPKT_TYPE_STR, len, ptr(bytes), 0);
}
brerror_t ZVPKTMessage::addFieldMessage(uint32_t id, ZVPKTMessage* msg) {
  return addField(id, ZVPKT_TYPE_MSG, 0, ptr(msg), ZVPKT_FLAG_NOCOPY | ZVPKT_FLAG_OBJECT);
}

brerror_t ZVPKTMessage::setFieldUInt(uint32_t id, uint64_t v) { return setField(id, ZVPKT_TYPE_UINT, 8, word(v), 0); }
brerror_t ZVPKTMessage::setFieldSInt(uint32_t id, int64_t v) {
  return setField(id, ZVPKT_TYPE_SINT, 8, word((uint64_t)v), 0);
}
brerror_t ZVPKTMessage::setFieldDouble(uint32_t id, double v) {
  ZVPKTFieldData_s d;
  d.d = v;
  return setField(id, ZVPKT_TYPE_FIX, 4, d, 0);
}
brerror_t ZVPKTMessage::setFieldString(uint32_t id, const char* text) {
  return setField(id, ZVPKT_TYPE_STR, text ? (int)strlen(text) : 0, ptr(text), 0);
}
brerror_t ZVPKTMessage::setFieldStringN(uint32_t id, const void* bytes, int len) {
  if (len < 0) len = bytes ? (int)strlen(static_cast<const char*>(bytes)) : 0;
  return setField(id, ZVPKT_TYPE_STR, len, ptr(bytes), 0);
}
brerror_t ZVPKTMessage::setFieldMessage(uint32_t id, ZVPKTMessage* msg) {
  return setField(id, ZVPKT_TYPE_MSG, 0, ptr(msg), ZVPKT_FLAG_NOCOPY | ZVPKT_FLAG_OBJECT);
}

brerror_t ZVPKTMessage::setFieldUIntIdx(uint32_t id, int idx, uint64_t v) {
  return setFieldIdx(id, ZVPKT_TYPE_UINT, idx, 8, word(v), 0);
}
brerror_t ZVPKTMessage::setFieldSIntIdx(uint32_t id, int idx, int64_t v) {
  return setFieldIdx(id, ZVPKT_TYPE_SINT, idx, 8, word((uint64_t)v), 0);
}
brerror_t ZVPKTMessage::setFieldStringIdx(uint32_t id, int idx, const char* text) {
  return setFieldIdx(id, ZVPKT_TYPE_STR, idx, text ? (int)strlen(text) : 0, ptr(text), 0);
}
brerror_t ZVPKTMessage::setFieldStringNIdx(uint32_t id, int idx, const void* bytes, int len) {
  if (len < 0) len = bytes ? (int)strlen(static_cast<const char*>(bytes)) : 0;
  return setFieldIdx(id, ZVPKT_TYPE_STR, idx, len, ptr(bytes), 0);
}
brerror_t ZVPKTMessage::setFieldMessageIdx(uint32_t id, int idx, ZVPKTMessage* msg) {
  return setFieldIdx(id, ZVPKT_TYPE_MSG, idx, 0, ptr(msg), ZVPKT_FLAG_NOCOPY | ZVPKT_FLAG_OBJECT);
}

// ---- access --------------------------------------------------------------------------

// The table keeps its 32 buckets for the writing order, so a message of
// thousands of ids (a list of a listing's entries) has chains of hundreds:
// looking its elements up one by one walked them all.  Ids numbered from 0
// or 1 up (every list and map message) are found through an array by id,
// made on the first look-up after the ids changed and costing 8 bytes an id.
ZVPKTFieldHolder_s* ZVPKTMessage::firstOf(uint32_t id) {
  if (m_index == NULL && !m_indexTried) buildIndex();
  if (m_index != NULL) return id < m_indexSize ? m_index[id] : NULL;
  for (ZVPKTIdEntry_s* e = m_heads ? m_heads[id % 32u] : m_chain; e; e = e->nextId)
    if (e->first.id == id) return &e->first;
  return NULL;
}

namespace {
const int kIndexFrom = 64;  // fewer ids: the chains are short enough
}  // namespace

void ZVPKTMessage::buildIndex() {
  m_indexTried = true;
  const uint32_t ids = m_ids;
  if (ids < (uint32_t)kIndexFrom) return;
  uint32_t most = 0;
  forEachIdUnordered([&most](ZVPKTIdEntry_s* e) { most = std::max(most, e->first.id); });
  // Sparse ids stay with the table: the array is for ids that fill it.
  if ((uint64_t)most >= 2 * (uint64_t)ids) return;
  m_index = static_cast<ZVPKTFieldHolder_s**>(calloc((size_t)most + 1, sizeof(ZVPKTFieldHolder_s*)));
  if (m_index == NULL) return;  // the table still answers
  m_indexSize = most + 1;
  ZVPKTFieldHolder_s** index = m_index;
  forEachIdUnordered([index](ZVPKTIdEntry_s* e) { index[e->first.id] = &e->first; });
}

void ZVPKTMessage::dropIndex() {
  free(m_index);
  m_index = NULL;
  m_indexSize = 0;
  m_indexTried = false;
}

// The holder that has value idx of id, and the value in *value.
const ZVPKTFieldHolder_s* ZVPKTMessage::locate(uint32_t id, int idx, ZVPKTFieldData_s* value) {
  if (idx < 0) return NULL;
  for (const ZVPKTFieldHolder_s* h = firstOf(id); h; h = h->next) {
    if (idx < valuesIn(h)) {
      *value = oneOf(h, idx).data;
      return h;
    }
    idx -= valuesIn(h);
  }
  return NULL;
}

// Gives each packed number of id a holder of its own, in place of its run
// (all of them or, when memory runs out, none).
brerror_t ZVPKTMessage::unpack(uint32_t id) {
  if (!m_packed) return BRERR_NONE;
  for (ZVPKTFieldHolder_s* h = firstOf(id); h; h = h->next) {
    if (!isRun(h)) continue;
    const int n = h->len;
    ZVPKTFieldHolder_s* more = NULL;
    if (n > 1) {
      more = static_cast<ZVPKTFieldHolder_s*>(m_arena->allocMem((n - 1) * (int)sizeof(ZVPKTFieldHolder_s)));
      if (more == NULL) return BRERR_NOMEM;
    }
    ZVPKTFieldHolder_s* after = h->next;
    for (int i = 1; i < n; i++) {
      more[i - 1] = oneOf(h, i);
      more[i - 1].next = i + 1 < n ? &more[i] : after;
    }
    *h = oneOf(h, 0);
    h->next = n > 1 ? more : after;
    if (n > 1) h = &more[n - 2];
  }
  return BRERR_NONE;
}

ZVPKTFieldHolder_s* ZVPKTMessage::getField(uint32_t id) {
  if (unpack(id) != BRERR_NONE) return NULL;
  return firstOf(id);
}

ZVPKTFieldHolder_s* ZVPKTMessage::getFieldIdx(uint32_t id, int idx) {
  if (idx < 0) return NULL;
  ZVPKTFieldHolder_s* h = getField(id);
  while (h && idx-- > 0) h = h->next;
  return h;
}

int ZVPKTMessage::hasField(uint32_t id) { return firstOf(id) != NULL; }

int ZVPKTMessage::countField(uint32_t id) {
  int n = 0;
  for (ZVPKTFieldHolder_s* h = firstOf(id); h; h = h->next) n += valuesIn(h);
  return n;
}

uint64_t ZVPKTMessage::getFieldUIntIdx(uint32_t id, int idx) {
  ZVPKTFieldData_s v;
  const ZVPKTFieldHolder_s* h = locate(id, idx, &v);
  return h && h->type == ZVPKT_TYPE_UINT ? v.u : 0;
}
uint64_t ZVPKTMessage::getFieldUInt(uint32_t id) { return getFieldUIntIdx(id, 0); }

int64_t ZVPKTMessage::getFieldSIntIdx(uint32_t id, int idx) {
  ZVPKTFieldData_s v;
  const ZVPKTFieldHolder_s* h = locate(id, idx, &v);
  return h && h->type == ZVPKT_TYPE_SINT ? v.s : 0;
}
int64_t ZVPKTMessage::getFieldSInt(uint32_t id) { return getFieldSIntIdx(id, 0); }

double ZVPKTMessage::getFieldDoubleIdx(uint32_t id, int idx) {
  ZVPKTFieldData_s v;
  const ZVPKTFieldHolder_s* h = locate(id, idx, &v);
  return h && (h->type == ZVPKT_TYPE_FIX || h->type == ZVPKT_TYPE_DOUBLE) ? v.d : 0.0;
}
double ZVPKTMessage::getFieldDouble(uint32_t id) { return getFieldDoubleIdx(id, 0); }

int ZVPKTMessage::getFieldStringIdx(uint32_t id, int idx, char** out) {
  ZVPKTFieldData_s v;
  const ZVPKTFieldHolder_s* h = locate(id, idx, &v);
  if (h == NULL || h->type != ZVPKT_TYPE_STR) return -1;
  *out = static_cast<char*>(v.p);
  return h->len;
}
int ZVPKTMessage::getFieldString(uint32_t id, char** out) { return getFieldStringIdx(id, 0, out); }

int ZVPKTMessage::getFieldStringNIdx(uint32_t id, int idx, char* buf, int size) {
  char* p = NULL;
  int len = getFieldStringIdx(id, idx, &p);
  if (len < 0 || buf == NULL) return len;
  if (len == 0) {
    if (size > 0) buf[0] = 0;
  } else if (len < size) {
    memcpy(buf, p, (size_t)len);
    buf[len] = 0;
  } else if (size > 0) {
    memcpy(buf, p, (size_t)size);
  }
  return len;
}
int ZVPKTMessage::getFieldStringN(uint32_t id, char* buf, int size) { return getFieldStringNIdx(id, 0, buf, size); }

ZVPKTMessage* ZVPKTMessage::getFieldMessageIdx(uint32_t id, int idx) {
  ZVPKTFieldData_s v;
  const ZVPKTFieldHolder_s* h = locate(id, idx, &v);
  if (h == NULL || h->type != ZVPKT_TYPE_MSG || v.p == NULL) return NULL;
  ZVPKTMessage* m = static_cast<ZVPKTMessage*>(v.p);
  m->upref();
  return m;
}
ZVPKTMessage* ZVPKTMessage::getFieldMessage(uint32_t id) { return getFieldMessageIdx(id, 0); }

// ---- writing -------------------------------------------------------------------------

int ZVPKTMessage::serializeBuffer(void* buf, int size) {
  PktOut out = {static_cast<uint8_t*>(buf), size, 0, NULL, false};
  return writeMessage(&out, this);
}

int ZVPKTMessage::serializeStream(IZVStream* stream) {
  PktOut out = {NULL, 0, 0, stream, false};
  return writeMessage(&out, this);
}

// ---- dump ----------------------------------------------------------------------------

namespace {

const char* const kLabels[] = {"UINT", "SINT", "FIX", "FIX", "STR", "MSG"};

void dumpLine(ZVPKTDumpCtx_s* c, const char* text) {
  if (c->out) {
    // A dump is shown, never read back: a line the stream refuses is lost
    // and the dump goes on.
    brerror__discard(c->out->puts(text));
  } else {
    __brlog(c->domain, c->severity, "%s", text);
  }
}

void dumpIndentedLine(ZVPKTDumpCtx_s* c, const char* text) {
  if (c->out) {
    // As in dumpLine.
    if (c->out->puts(c->indent) >= 0) brerror__discard(c->out->puts(text));
  } else {
    __brlog(c->domain, c->severity, "%s%s", c->indent, text);
  }
}

// A string value is secret when the key before it (map messages put keys
// at odd ids and values at the even id after) names a secret.
bool isSecretValue(ZVPKTMessage* m, uint32_t id) {
  if (id == 0 || (id & 1)) return false;
  char* key = NULL;
  int n = m->getFieldString(id - 1, &key);
  if (n <= 0 || n > 64) return false;
  char k[65];
  memcpy(k, key, (size_t)n);
  k[n] = 0;
  return brlog__isSecretName(k);
}

void dumpValue(ZVPKTMessage* m, ZVPKTDumpCtx_s* c, ZVPKTFieldHolder_s* h, int idx) {
  const char* label = kLabels[h->type];
  char* line = c->line;
  const int id = (int)h->id;
  switch (h->type) {
    case ZVPKT_TYPE_UINT:
      snprintf(line, sizeof c->line, " %3d  %3d  %-4.4s  %4d  %5llu (0x%llx)\n", id, idx, label, h->len,
               (unsigned long long)h->data.u, (unsigned long long)h->data.u);
      break;
    case ZVPKT_TYPE_SINT:
      snprintf(line, sizeof c->line, " %3d  %3d  %-4.4s  %4d  %5lld\n", id, idx, label, h->len,
               (long long)h->data.s);
      break;
    case ZVPKT_TYPE_FIX:
    case ZVPKT_TYPE_DOUBLE:
      snprintf(line, sizeof c->line, " %3d  %3d  %-4.4s  %4d  0x%03llx\n", id, idx, label, h->len,
               (unsigned long long)h->data.u);
      break;
    case ZVPKT_TYPE_STR: {
      char shown[64];
      if (isSecretValue(m, h->id)) {
        strcpy(shown, "****");
      } else {
        int n = h->len < 40 ? h->len : 40;
        brutil_pescape(shown, sizeof shown, static_cast<const unsigned char*>(h->data.p), (unsigned)(n > 0 ? n : 0));
      }
      if (c->out) {
        snprintf(line, sizeof c->line, " %3d  %3d  %-4.4s  %4d  ", id, idx, label, h->len);
        dumpIndentedLine(c, line);
        snprintf(line, sizeof c->line, "%-40.40s\n", shown);
        dumpLine(c, line);
        return;
      }
      __brlog(c->domain, c->severity, "%s %3d  %3d  %-4.4s  %4d  %-40.40s\n", c->indent, id, idx, label, h->len,
              shown);
      return;
    }
    case ZVPKT_TYPE_MSG:
      snprintf(line, sizeof c->line, " %3d  %3d  %-4.4s  %4d\n", id, idx, label, h->len);
      break;
  }
  dumpIndentedLine(c, line);
}

struct DumpState {
  ZVPKTMessage* msg;
  ZVPKTDumpCtx_s* c;
};

// The lines of one id's values, nested messages indented below theirs.
bool dumpId(void* ctx, ZVPKTFieldHolder_s* first) {
  ZVPKTMessage* m = static_cast<DumpState*>(ctx)->msg;
  ZVPKTDumpCtx_s* c = static_cast<DumpState*>(ctx)->c;
  int idx = 0;
  for (ZVPKTFieldHolder_s* h = first; h; h = h->next, idx++) {
    if (isRun(h)) {
      for (int i = 0; i < h->len; i++) {
        ZVPKTFieldHolder_s one = oneOf(h, i);
        dumpValue(m, c, &one, idx + i);
      }
      idx += h->len - 1;
      continue;
    }
    dumpValue(m, c, h, idx);
    if (h->type != ZVPKT_TYPE_MSG || h->data.p == NULL) continue;
    c->depth++;
    brerror__discard(static_cast<ZVPKTMessage*>(h->data.p)->dumpLogDepth(c));  // kept in c->result
    c->depth--;
    const int ind = c->depth * 3 < 64 ? c->depth * 3 : 64;
    memset(c->indent, ' ', (size_t)ind);
    c->indent[ind] = 0;
  }
  return true;
}

}  // namespace

brerror_t ZVPKTMessage::dumpLogDepth(ZVPKTDumpCtx_s* c) {
  if (c->depth >= ZVPKT_MAX_DEPTH) {
    __brlog(c->domain ? c->domain : kDom, c->out ? (brlog_severity_e)BRLOG_SEVERITY_WARNING : c->severity,
            "---- RECURSION TERMINATED AT 20 DEEP!\n");
    c->result = BRERR_NOSPACE;
    return c->result;
  }
  int ind = c->depth * 3 < 64 ? c->depth * 3 : 64;
  memset(c->indent, ' ', (size_t)ind);
  c->indent[ind] = 0;
  dumpIndentedLine(c, "+++ HGPKTMESSAGE +++\n");
  dumpIndentedLine(c, "FID  IDX  TYPE  SIZE  VALUE\n");
  DumpState d = {this, c};
  forEachId(dumpId, &d);
  dumpIndentedLine(c, "--- HGPKTMESSAGE ---\n");
  return c->result;
}

brerror_t ZVPKTMessage::dumpLog(const char* domain, brlog_severity_e severity) {
  // A body of millions of values would be formatted line by line for no one.
  if (!brlog__wanted(severity)) return BRERR_NONE;
  ZVPKTDumpCtx_s c;
  memset(&c, 0, sizeof c);
  c.domain = domain;
  c.severity = severity;
  return dumpLogDepth(&c);
}

brerror_t ZVPKTMessage::dumpMemStream(IZVMemStream* out) {
  ZVPKTDumpCtx_s c;
  memset(&c, 0, sizeof c);
  c.out = out;
  return dumpLogDepth(&c);
}
