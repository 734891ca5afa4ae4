#include "zvpktm.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <chrono>

#include <string>
#include <vector>

#include "logcapture.h"
#include "pktmshapes.h"
#include "procmem.h"
#include "pyoracle.h"
#include "streamfakes.h"
#include "zvobj.h"
#include "zvtestvalues.h"

namespace {

// The whole encoding, after checking that measuring agrees with writing.
std::string bytesOf(ZVPKTMessage* m) {
  int size = m->serializeBuffer(NULL, 0);
  std::string out((size_t)size, '\0');
  EXPECT_EQ(m->serializeBuffer(&out[0], size), size);
  return out;
}

// A message held for the test's scope: a new empty one unless given.
struct Msg : ZVRef<ZVPKTMessage> {
  Msg() : ZVRef(ZVPKTMessage::createEmpty(NULL)) {}
  explicit Msg(ZVPKTMessage* p) : ZVRef(p) {}
};

// A message parsed from exactly these bytes on the heap, so that a read
// past them is caught by the sanitizer.
int parseExact(ZVPKTMessage* m, const std::string& bytes) {
  std::vector<uint8_t> heap(bytes.begin(), bytes.end());
  return m->parseBuffer(heap.empty() ? NULL : heap.data(), (int)heap.size(), 0);
}

// x on the wire: seven bits a byte, low first.
std::string varint(uint64_t x) {
  std::string out;
  while (x >= 0x80) {
    out += (char)(x | 0x80);
    x >>= 7;
  }
  out += (char)x;
  return out;
}

// The key and value of a UINT: both varints.
std::string uintValue(uint32_t id, uint64_t v) { return varint((uint64_t)id * 8u) + varint(v); }

std::string nestedBomb(int levels) {
  std::string inner = unhexBytes("08 01");  // field 1 UINT 1
  for (int i = 0; i < levels; i++) inner = std::string("\x0d", 1) + varint(inner.size()) + inner;  // field 1 MSG
  return inner;
}

}  // namespace

TEST(ZVPKTMessageWire, ByteVectorsComeOutExactly) {
  Msg a;
  ASSERT_EQ(a->addFieldUInt(1, 300), BRERR_NONE);
  ASSERT_EQ(a->addFieldSInt(2, -2), BRERR_NONE);
  ASSERT_EQ(a->addFieldString(3, "hi"), BRERR_NONE);
  EXPECT_EQ(hexBytes(bytesOf(a.get())), "08 AC 02 11 03 1C 02 68 69");

  Msg outer;
  ZVPKTMessage* inner = ZVPKTMessage::createEmpty(outer.get());
  ASSERT_EQ(inner->addFieldUInt(1, 7), BRERR_NONE);
  ASSERT_EQ(outer->addFieldMessage(5, inner), BRERR_NONE);
  inner->dnref();
  EXPECT_EQ(hexBytes(bytesOf(outer.get())), "2D 02 08 07");

  Msg d;
  ASSERT_EQ(d->setFieldDouble(4, 1.5), BRERR_NONE);
  EXPECT_EQ(hexBytes(bytesOf(d.get())), "22 00 00 00 00 00 00 F8 3F");
  EXPECT_EQ(d->getField(4)->len, 4);

  struct Case {
    uint32_t id;
    ZVPKTDataType_e type;
    uint64_t value;
    const char* bytes;
  } cases[] = {
      {1, ZVPKT_TYPE_UINT, UINT64_MAX, "08 FF FF FF FF FF FF FF FF FF 01"},
      {1, ZVPKT_TYPE_SINT, 0, "09 00"},
      {1, ZVPKT_TYPE_SINT, (uint64_t)-1, "09 01"},
      {1, ZVPKT_TYPE_SINT, 1, "09 02"},
      {1, ZVPKT_TYPE_SINT, (uint64_t)-2, "09 03"},
      {1, ZVPKT_TYPE_SINT, (uint64_t)INT64_MAX, "09 FE FF FF FF FF FF FF FF FF 01"},
      {1, ZVPKT_TYPE_SINT, (uint64_t)INT64_MIN, "09 FF FF FF FF FF FF FF FF FF 01"},
      {536870911, ZVPKT_TYPE_UINT, 5, "F8 FF FF FF 0F 05"},
      {0, ZVPKT_TYPE_UINT, 0, "00 00"},
      {2, ZVPKT_TYPE_FIX, 0x0102030405060708ull, "12 08 07 06 05 04 03 02 01"},
  };
  for (const Case& c : cases) {
    Msg m;
    ZVPKTFieldData_s v;
    v.u = c.value;
    ASSERT_EQ(m->addField(c.id, c.type, 8, v, 0), BRERR_NONE);
    EXPECT_EQ(hexBytes(bytesOf(m.get())), c.bytes) << c.id << " " << c.value;
    Msg back;
    EXPECT_EQ(parseExact(back.get(), unhexBytes(c.bytes)), (int)unhexBytes(c.bytes).size());
    ZVPKTFieldHolder_s* h = back->getField(c.id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(h->data.u, c.value);
  }
}

TEST(ZVPKTMessageWire, ReadsBackWhatItWrites) {
  Msg a;
  ASSERT_EQ(a->addFieldUInt(1, 300), BRERR_NONE);
  ASSERT_EQ(a->addFieldSInt(2, -2), BRERR_NONE);
  ASSERT_EQ(a->addFieldString(3, "hi"), BRERR_NONE);
  ASSERT_EQ(a->setFieldDouble(4, -0.1), BRERR_NONE);
  for (int i = 0; i < 3; i++) ASSERT_EQ(a->addFieldString(6, ("v" + std::to_string(i)).c_str()), BRERR_NONE);
  ZVPKTMessage* inner = ZVPKTMessage::createEmpty(a.get());
  ASSERT_EQ(inner->addFieldUInt(1, 7), BRERR_NONE);
  ASSERT_EQ(a->addFieldMessage(5, inner), BRERR_NONE);
  inner->dnref();
  const std::string wire = bytesOf(a.get());

  Msg b;
  ASSERT_EQ(parseExact(b.get(), wire), (int)wire.size());
  EXPECT_EQ(b->getFieldUInt(1), 300u);
  EXPECT_EQ(b->getFieldSInt(2), -2);
  EXPECT_EQ(b->getFieldDouble(4), -0.1);
  char buf[8];
  EXPECT_EQ(b->getFieldStringN(3, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "hi");
  ASSERT_EQ(b->countField(6), 3);
  for (int i = 0; i < 3; i++) {
    char* p = NULL;
    ASSERT_EQ(b->getFieldStringIdx(6, i, &p), 2);
    EXPECT_EQ(std::string(p, 2), "v" + std::to_string(i));
  }
  ZVPKTMessage* n = b->getFieldMessage(5);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getFieldUInt(1), 7u);
  EXPECT_EQ(b->getField(5)->len, 2);
  n->dnref();
  EXPECT_EQ(b->getFieldUInt(3), 0u);  // a string asked as a number
  EXPECT_EQ(b->getFieldMessage(1), nullptr);
  EXPECT_EQ(b->getFieldStringN(99, buf, sizeof buf), -1);

  // The same through a stream.
  TextSource src(wire, 1);
  Msg c;
  EXPECT_EQ(c->parseStream(&src, 0), (int)wire.size());
  EXPECT_EQ(bytesOf(c.get()), wire);
  FakeSink sink;
  EXPECT_EQ(a->serializeStream(&sink), (int)wire.size());
  EXPECT_EQ(sink.data, wire);
  EXPECT_EQ(a->serializeStream(NULL), (int)wire.size());
}

TEST(ZVPKTMessageWire, WritingOrderFollowsTheBuckets) {
  Msg m;
  for (uint32_t id = 0; id <= 32; id++) ASSERT_EQ(m->addFieldUInt(id, id), BRERR_NONE);
  const std::string w = bytesOf(m.get());
  std::vector<uint32_t> order;
  for (size_t i = 0; i < w.size();) {
    uint32_t key = (unsigned char)w[i];
    size_t k = 1;
    if (key & 0x80) key = (key & 0x7F) | ((uint32_t)(unsigned char)w[i + 1] << 7), k = 2;
    order.push_back(key >> 3);
    i += k + 1;  // values below 0x80 take one byte
  }
  std::vector<uint32_t> want = {32};
  for (uint32_t id = 0; id < 32; id++) want.push_back(id);
  EXPECT_EQ(order, want);

  // set* enters the id again, in front of its bucket.
  Msg s;
  ASSERT_EQ(s->addFieldUInt(1, 1), BRERR_NONE);
  ASSERT_EQ(s->addFieldUInt(33, 2), BRERR_NONE);
  EXPECT_EQ(hexBytes(bytesOf(s.get())), "88 02 02 08 01");
  ASSERT_EQ(s->setFieldUInt(1, 3), BRERR_NONE);
  EXPECT_EQ(hexBytes(bytesOf(s.get())), "08 03 88 02 02");
}

// The reader keeps its own tails; what it builds must be what adding the
// same values one by one builds, after the values already there.
TEST(ZVPKTMessageWire, ReadingAppendsAsAddingDoes) {
  std::vector<std::vector<uint32_t>> cases = {
      {7, 39, 7, 3, 39, 7},           // repeats, one bucket shared
      {0, 0, 0, 0},                   // one id many times
      {1, 33, 65, 97, 1, 33, 2, 34},  // distinct ids in one bucket, then repeated
      {5, 70000, 5, 0x1FFFFFFF, 70000},
  };
  // A large id first, then ids from 0 up past it, then it again: its
  // values stay one list wherever the reader kept its tail.
  std::vector<uint32_t> climb = {5000, 5000};
  for (uint32_t id = 0; id < 6000; id++) climb.push_back(id);
  climb.push_back(5000);
  cases.push_back(climb);
  for (size_t c = 0; c < cases.size(); c++) {
    for (bool stream : {false, true}) {
      Msg want, got;
      for (Msg* m : {&want, &got}) {
        ASSERT_EQ((*m)->addFieldUInt(7, 1), BRERR_NONE);  // present before reading
        ASSERT_EQ((*m)->addFieldUInt(33, 2), BRERR_NONE);
      }
      std::string body;
      for (size_t i = 0; i < cases[c].size(); i++) {
        ASSERT_EQ(want->addFieldUInt(cases[c][i], 100 + i), BRERR_NONE);
        body += uintValue(cases[c][i], 100 + i);
      }
      if (stream) {
        TextSource src(body, 3);
        EXPECT_EQ(got->parseStream(&src, 0), (int)body.size()) << c;
      } else {
        EXPECT_EQ(parseExact(got.get(), body), (int)body.size()) << c;
      }
      EXPECT_EQ(hexBytes(bytesOf(got.get())), hexBytes(bytesOf(want.get()))) << "case " << c << " stream " << stream;
    }
  }
}

// The dump of m as text.
std::string dumpOf(ZVPKTMessage* m) {
  ZVMemStream out(ZVSTREAM_READ | ZVSTREAM_WRITE | ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_OWNED,
                  NULL, 256, NULL);
  EXPECT_EQ(m->dumpMemStream(&out), BRERR_NONE);
  void* data = NULL;
  brsize_t len = 0;
  EXPECT_EQ(out.getBuffer(&data, &len), BRERR_NONE);
  return std::string((const char*)data, len);
}

// Numbers an id repeats are kept packed by the readers: every way of
// looking at them (typed getters, counts, holders, the dump, writing,
// replacing one, clearing) sees what adding them one by one gives, across
// runs, a change of type inside one id and the values already there.
TEST(ZVPKTMessageWire, RepeatedNumbersReadPackedActAsAddedOneByOne) {
  std::string body;
  Msg want;
  ASSERT_EQ(want->addFieldUInt(9, 1000), BRERR_NONE);  // present before reading
  auto add = [&](uint32_t id, ZVPKTDataType_e type, uint64_t v) {
    ZVPKTFieldData_s d;
    d.u = type == ZVPKT_TYPE_SINT ? (uint64_t)(int64_t)v : v;
    ASSERT_EQ(want->addField(id, type, 8, d, 0), BRERR_NONE);
    body += varint((uint64_t)id * 8u + type);
    if (type == ZVPKT_TYPE_FIX) {
      for (int i = 0; i < 8; i++) body += (char)(v >> (8 * i));
    } else {
      body += varint(type == ZVPKT_TYPE_SINT ? (((uint64_t)v << 1) ^ (uint64_t)((int64_t)v >> 63)) : v);
    }
  };
  for (uint64_t i = 0; i < 600; i++) add(9, ZVPKT_TYPE_UINT, i * 3);
  add(9, ZVPKT_TYPE_SINT, (uint64_t)-5);
  add(9, ZVPKT_TYPE_FIX, 0x0102030405060708ull);
  for (uint64_t i = 0; i < 20; i++) add(9, ZVPKT_TYPE_UINT, i);
  for (uint64_t i = 0; i < 300; i++) add(3, ZVPKT_TYPE_SINT, (uint64_t)-(int64_t)i);
  body += varint(4 * 8 + ZVPKT_TYPE_STR) + varint(2) + "hi";
  ASSERT_EQ(want->addFieldStringN(4, "hi", 2), BRERR_NONE);

  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "buffer");
    Msg got;
    ASSERT_EQ(got->addFieldUInt(9, 1000), BRERR_NONE);
    if (stream) {
      TextSource src(body, 7);
      ASSERT_EQ(got->parseStream(&src, 0), (int)body.size());
    } else {
      ASSERT_EQ(parseExact(got.get(), body), (int)body.size());
    }
    EXPECT_EQ(bytesOf(got.get()), bytesOf(want.get()));
    EXPECT_EQ(dumpOf(got.get()), dumpOf(want.get()));
    EXPECT_EQ(got->countField(9), 623);
    EXPECT_EQ(got->countField(3), 300);
    for (int idx : {0, 1, 2, 9, 10, 300, 600, 601, 602, 603, 622, 623}) {
      EXPECT_EQ(got->getFieldUIntIdx(9, idx), want->getFieldUIntIdx(9, idx)) << idx;
      EXPECT_EQ(got->getFieldSIntIdx(9, idx), want->getFieldSIntIdx(9, idx)) << idx;
      EXPECT_EQ(got->getFieldDoubleIdx(9, idx), want->getFieldDoubleIdx(9, idx)) << idx;
    }
    EXPECT_EQ(got->getFieldSIntIdx(3, 299), -299);
    EXPECT_EQ(got->getFieldSIntIdx(3, 300), 0);
    // Holders handed out, then a value replaced and an id cleared.
    ZVPKTFieldHolder_s* h = got->getFieldIdx(9, 500);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, ZVPKT_TYPE_UINT);
    EXPECT_EQ(h->data.u, 499u * 3);
    int n = 0;
    for (ZVPKTFieldHolder_s* v = got->getField(9); v; v = v->next) n++;
    EXPECT_EQ(n, 623);
    for (Msg* m : {&got, &want}) {
      ASSERT_EQ((*m)->setFieldUIntIdx(9, 400, 77), BRERR_NONE);
      ASSERT_EQ((*m)->clearField(3), BRERR_NONE);
    }
    EXPECT_EQ(bytesOf(got.get()), bytesOf(want.get()));
    ASSERT_EQ(want->setFieldUIntIdx(9, 400, 399 * 3), BRERR_NONE);  // back for the next round
    for (uint64_t i = 0; i < 300; i++) ASSERT_EQ(want->addFieldSInt(3, -(int64_t)i), BRERR_NONE);
  }

  // A body of one repeated number: a few bytes of the arena per byte read
  // (a holder each took twenty).
  std::string zeros(1 << 20, '\0');
  Msg z;
  ASSERT_EQ(parseExact(z.get(), zeros), (int)zeros.size());
  EXPECT_EQ(z->countField(0), 1 << 19);
  EXPECT_LE(z->getArena()->getAllocatedSize(), 5u * zeros.size());
}

// Runs of numbers below 2^32 keep 4 bytes a value: a larger number in the
// middle of one, or a run of large ones, keeps every value as it came.
TEST(ZVPKTMessageWire, RepeatedNumbersOfEveryWidthKeepTheirValues) {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 700; i++) {
    if (i % 97 == 5)
      values.push_back((1ull << 32) + i);  // one large inside small ones
    else if (i >= 300 && i < 340)
      values.push_back(UINT64_MAX - i);  // a run of large ones
    else
      values.push_back(i % 3 == 0 ? UINT32_MAX - i : i);
  }
  std::string body;
  Msg want;
  for (uint64_t v : values) {
    body += uintValue(6, v);
    ASSERT_EQ(want->addFieldUInt(6, v), BRERR_NONE);
  }
  for (bool stream : {false, true}) {
    Msg got;
    TextSource src(body, 11);
    ASSERT_EQ(stream ? got->parseStream(&src, 0) : parseExact(got.get(), body), (int)body.size());
    ASSERT_EQ(got->countField(6), (int)values.size());
    for (size_t i = 0; i < values.size(); i++) ASSERT_EQ(got->getFieldUIntIdx(6, (int)i), values[i]) << i << stream;
    EXPECT_EQ(bytesOf(got.get()), bytesOf(want.get())) << stream;
    const ZVPKTFieldHolder_s* h = got->getFieldIdx(6, 305);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->data.u, values[305]);
  }
}

// The one real-time check of this file, with a margin of hundreds: bodies
// that walked a list per value took minutes at these sizes.
TEST(ZVPKTMessageWire, LargeBodiesOfRepeatsOrDistinctIdsReadQuickly) {
  std::string zeros(2 << 20, '\0');
  std::string distinct;
  for (uint32_t id = 0; distinct.size() < (2u << 20); id++) distinct += uintValue(id, 0);
  for (const std::string* body : {&zeros, &distinct}) {
    const auto t0 = std::chrono::steady_clock::now();
    Msg m;
    EXPECT_EQ(parseExact(m.get(), *body), (int)body->size());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(secs, 30.0);
  }
}

// Memory as the kernel counts it, for every shape a peer can send, read
// from a buffer and from a stream: an honest body is read whole, a costly
// one is refused before it holds more than the budget; either way the
// peak stays within the budget of what was read (the reader before took a
// hundred bytes per byte of nested one-value messages).
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer keeps shadow memory several times the size of every byte
// the reader touches (and it is no arena allocator's): there the kernel's
// count measures the sanitizer, so only what was read or refused is checked.
const bool kPeakIsTheReaders = false;
#else
const bool kPeakIsTheReaders = true;
#endif

TEST(ZVPKTMessageWire, EveryShapeStaysWithinItsMemoryBudget) {
  if (!procmem::resetPeak()) GTEST_SKIP() << "no /proc/self/clear_refs";
  const size_t kSize = 4u << 20;
  for (int shape = 0; shape < pktmshapes::kShapes; shape++) {
    const std::string body = pktmshapes::body(shape, kSize);
    const bool honest = shape <= pktmshapes::kDistinctIds;
    for (bool stream : {false, true}) {
      int got = 0;
      const long grew = procmem::peakGrowthInChild(
          [&] {
            Msg m;
            TextSource src(body, 3000);
            return stream ? m->parseStream(&src, 0) : parseExact(m.get(), body);
          },
          &got);
      ASSERT_GE(grew, 0);
      const std::string what = std::string(pktmshapes::name(shape)) + (stream ? " (stream)" : " (buffer)");
      if (honest || got != BRERR_NOSPACE) {
        EXPECT_EQ(got, (int)body.size()) << what;
      }
      if (shape == pktmshapes::kNestedOneValue) {
        EXPECT_EQ(got, BRERR_NOSPACE) << what;
      }
      // The buffer read holds its input besides (a copy on the heap).
      const long budget = (long)ZVPKT_MEM_PER_BYTE * (long)body.size() + ZVPKT_MEM_SLACK + (stream ? 0 : (long)kSize);
      if (kPeakIsTheReaders) {
        EXPECT_LE(grew, budget + (4l << 20)) << what;
      }
      printf("%-28s %6.2f bytes of memory per input byte\n", what.c_str(), (double)grew / (double)body.size());
    }
  }
}

// A list of the smallest maps a reply carries (one key of one letter, a
// value of two characters: 14 bytes an entry) costs a reader more per byte
// than a listing does: the budget leaves room for it (a reader of a
// bucket array and a table per map refused it), from a buffer and from a
// stream.
TEST(ZVPKTMessageWire, ListOfSmallestMapsIsReadWhole) {
  std::string entry;
  pktmshapes::putString(&entry, 0, "map");
  pktmshapes::putString(&entry, 1, "k");
  pktmshapes::putString(&entry, 2, "42");
  std::string one;
  pktmshapes::putVarint(&one, 1 * 8 + 5);
  pktmshapes::putVarint(&one, entry.size());
  one += entry;
  ASSERT_EQ(one.size(), 14u);
  std::string body;
  while (body.size() < (4u << 20)) body += one;
  for (bool stream : {false, true}) {
    Msg m;
    TextSource src(body, 3000);
    ASSERT_EQ(stream ? m->parseStream(&src, 0) : parseExact(m.get(), body), (int)body.size()) << stream;
    EXPECT_EQ(m->countField(1), (int)(body.size() / one.size()));
    ZVRef<ZVPKTMessage> last(m->getFieldMessageIdx(1, m->countField(1) - 1));
    ASSERT_NE(last.get(), nullptr);
    char v[8];
    EXPECT_EQ(last->getFieldStringN(2, v, sizeof v), 2);
    EXPECT_STREQ(v, "42");
  }
}

// Random ids take the reader's hash; the array kept for ids numbered from 0
// up must not grow with them: grown for every id below twice the ids seen,
// it held 16 bytes an id for a few ids, and a body of them held 16 bytes of
// memory per byte instead of 12.  Read whole, and the first ids sent are
// found (a look-up walks a bucket chain of some twenty thousand ids here).
TEST(ZVPKTMessageWire, RandomIdsGrowNoArrayForIdsNeverSent) {
  const std::string body = pktmshapes::body(pktmshapes::kRandomLargeIds, 4u << 20);
  Msg m;
  ASSERT_EQ(parseExact(m.get(), body), (int)body.size());
  int checked = 0;
  for (size_t pos = 0; pos < body.size() && checked < 50; checked++) {
    uint64_t key = 0;
    for (unsigned shift = 0;; shift += 7) {
      const uint8_t c = (uint8_t)body[pos++];
      key |= (uint64_t)(c & 0x7F) << shift;
      if (!(c & 0x80)) break;
    }
    pos++;  // the value, one byte
    ASSERT_EQ(m->getFieldUInt((uint32_t)(key >> 3)), 1u) << (key >> 3);
  }
  EXPECT_EQ(checked, 50);
#if defined(__SANITIZE_ADDRESS__)
  // Its shadow and the redzones of every block count a fifth more.
  return;
#endif
  if (!kPeakIsTheReaders || !procmem::resetPeak()) return;
  int got = 0;
  const long grew = procmem::peakGrowthInChild(
      [&] {
        Msg r;
        TextSource src(body, 3000);
        return r->parseStream(&src, 0);
      },
      &got);
  EXPECT_EQ(got, (int)body.size());
  EXPECT_LE((double)grew / (double)body.size(), 14.0);
}

// The nested messages a reading makes live in the arena they share with
// the root, and each holds it: one kept past its root still reads its
// values (read from a buffer and from a stream).
TEST(ZVPKTMessageWire, NestedMessageKeptPastItsRootStillReads) {
  const std::string body = pktmshapes::listingEntry(7) + pktmshapes::listingEntry(8);
  for (bool stream : {false, true}) {
    ZVPKTMessage* root = ZVPKTMessage::createEmpty(NULL);
    TextSource src(body, 5);
    ASSERT_EQ(stream ? root->parseStream(&src, 0) : parseExact(root, body), (int)body.size());
    ZVRef<ZVPKTMessage> entry(root->getFieldMessageIdx(1, 1));
    root->dnref();
    ASSERT_NE(entry.get(), nullptr);
    char name[16];
    EXPECT_EQ(entry->getFieldStringN(2, name, sizeof name), 7) << stream;
    EXPECT_STREQ(name, "f000008");
    EXPECT_EQ(entry->getFieldStringN(4, name, sizeof name), 2) << stream;
    EXPECT_STREQ(name, "56");
  }
}

// A reply is read in blocks: each read of the stream is a call into the
// HTTP client, and a byte a call made a binary listing eight times slower
// than the same listing as XML.  Bounded by limit, the reader takes no byte
// past it, whatever the stream holds after.
TEST(ZVPKTMessageWire, StreamIsReadInBlocksNeverPastItsLimit) {
  struct CountingSource : TextSource {
    using TextSource::TextSource;
    brssize_t read(void* buf, brsize_t len) override {
      reads++;
      return TextSource::read(buf, len);
    }
    int reads = 0;
  };
  const std::string body = pktmshapes::body(pktmshapes::kListing, 1 << 20);
  CountingSource whole(body);
  Msg m;
  ASSERT_EQ(m->parseStream(&whole, 0), (int)body.size());
  EXPECT_LE(whole.reads, (int)(body.size() / 4096) + 2);

  const std::string first = pktmshapes::listingEntry(0);
  const std::string two = first + pktmshapes::listingEntry(1);
  CountingSource bounded(two);
  Msg b;
  EXPECT_EQ(b->parseStream(&bounded, (int)first.size(), 0), (int)first.size());
  EXPECT_EQ(bounded.pos, first.size());
  EXPECT_EQ(b->countField(1), 1);
}

// A message of many ids finds each through an array by id, made after the
// ids last changed: every change in between is seen by the next look-up.
TEST(ZVPKTMessageValues, LookupsOfManyIdsFollowEveryChange) {
  std::string body;
  for (uint32_t id = 1; id <= 300; id++) body += uintValue(id, id * 10);
  Msg m;
  ASSERT_EQ(parseExact(m.get(), body), (int)body.size());
  for (uint32_t id = 1; id <= 300; id++) ASSERT_EQ(m->getFieldUInt(id), id * 10u) << id;
  EXPECT_EQ(m->hasField(0), 0);
  EXPECT_EQ(m->hasField(301), 0);
  EXPECT_EQ(m->hasField(1u << 20), 0);
  ASSERT_EQ(m->clearField(7), BRERR_NONE);
  EXPECT_EQ(m->hasField(7), 0);
  ASSERT_EQ(m->addFieldUInt(301, 5), BRERR_NONE);
  EXPECT_EQ(m->getFieldUInt(301), 5u);
  ASSERT_EQ(m->setFieldString(8, "eight"), BRERR_NONE);
  EXPECT_EQ(m->getFieldStringN(8, NULL, 0), 5);
  ASSERT_EQ(m->addFieldUInt(7, 70), BRERR_NONE);
  EXPECT_EQ(m->getFieldUInt(7), 70u);
  ASSERT_EQ(m->addFieldUInt(9, 91), BRERR_NONE);  // a second value of an id already there
  EXPECT_EQ(m->countField(9), 2);
  EXPECT_EQ(m->getFieldUIntIdx(9, 1), 91u);
  // Read back from what it writes: the same values.
  const std::string wire = bytesOf(m.get());
  Msg again(ZVPKTMessage::createFromBuffer(wire.data(), (int)wire.size(), 0));
  for (uint32_t id = 1; id <= 301; id++) {
    if (id != 8) {
      EXPECT_EQ(again->getFieldUInt(id), m->getFieldUInt(id)) << id;
    }
  }
}

TEST(ZVPKTMessageValues, ReplacingAndClearing) {
  Msg m;
  ASSERT_EQ(m->addFieldString(1, "a"), BRERR_NONE);
  ASSERT_EQ(m->addFieldString(1, "b"), BRERR_NONE);
  ASSERT_EQ(m->addFieldString(1, "c"), BRERR_NONE);
  EXPECT_EQ(m->setFieldStringIdx(1, 1, "B"), BRERR_NONE);
  EXPECT_EQ(m->setFieldStringIdx(1, 3, "x"), BRERR_INVAL);
  EXPECT_EQ(hexBytes(bytesOf(m.get())), "0C 01 61 0C 01 42 0C 01 63");
  EXPECT_EQ(m->setFieldString(1, NULL), BRERR_NONE);
  EXPECT_EQ(m->countField(1), 1);
  EXPECT_EQ(hexBytes(bytesOf(m.get())), "0C 00");
  EXPECT_EQ(m->clearField(1), BRERR_NONE);
  EXPECT_EQ(m->clearField(1), BRERR_NOENT);
  EXPECT_EQ(m->hasField(1), 0);

  // A nested message is held by reference and let go when replaced.
  ZVPKTMessage* inner = ZVPKTMessage::createEmpty(NULL);
  ASSERT_EQ(inner->addFieldUInt(1, 1), BRERR_NONE);
  ASSERT_EQ(m->setFieldMessage(2, inner), BRERR_NONE);
  EXPECT_EQ(inner->upref(), 3u);
  inner->dnref();
  ASSERT_EQ(m->setFieldUInt(2, 9), BRERR_NONE);
  EXPECT_EQ(inner->dnref(), 0u);

  // Caller memory with the free flag is released when replaced.
  char* owned = strdup("heap");
  ZVPKTFieldData_s d;
  d.p = owned;
  ASSERT_EQ(m->addField(3, ZVPKT_TYPE_STR, 4, d, ZVPKT_FLAG_NOCOPY | ZVPKT_FLAG_FREE), BRERR_NONE);
  EXPECT_EQ(hexBytes(bytesOf(m.get())), "10 09 1C 04 68 65 61 70");
  ASSERT_EQ(m->clearField(3), BRERR_NONE);  // the sanitizer build reports a leak if this does not free
}

TEST(ZVPKTMessageWire, EmptyAndShortInputs) {
  LogCapture log;
  Msg m;
  EXPECT_EQ(m->serializeBuffer(NULL, 0), 0);
  EXPECT_EQ(parseExact(m.get(), ""), 0);
  TextSource empty("");
  EXPECT_EQ(m->parseStream(&empty, 0), 0);
  EXPECT_TRUE(log.contains("Got some bytes but could not parse anything!\n"));

  struct Case {
    const char* name;
    const char* bytes;
    int consumed;
    int fields;
    const char* logline;
  } cases[] = {
      {"unknown types skip their key", "0E 0F 08 01", 4, 1, "Did not recognize type: 6\n"},
      {"string longer than all that is left", "08 01 1C 09 41", 2, 1,
       "Wanted to consume 9 bytes for string, but I only have 3 left!\n"},
      {"message longer than all that is left", "08 01 2D 05 08", 2, 1,
       "Wanted to consume 5 bytes for msg, but I only have 3 left!\n"},
      {"string longer only than what follows its length", "08 01 1C 03 41", 2, 1, NULL},
      {"empty nested message is dropped", "2D 00 08 01", 4, 1, NULL},
      {"nested message of skipped keys only is dropped", "2D 01 0E 08 01", 5, 1, NULL},
      {"truncated key", "08 01 88", 2, 1, NULL},
      {"key beyond 32 bits", "08 01 80 80 80 80 10 01", 2, 1, NULL},
      {"truncated fixed value", "08 01 12 01 02", 2, 1, NULL},
  };
  for (const Case& c : cases) {
    log.clear();
    Msg r;
    EXPECT_EQ(parseExact(r.get(), unhexBytes(c.bytes)), c.consumed) << c.name;
    int fields = 0;
    for (uint32_t id = 0; id < 8; id++) fields += r->countField(id);
    EXPECT_EQ(fields, c.fields) << c.name;
    if (c.logline) {
      EXPECT_TRUE(log.contains(c.logline)) << c.name;
    } else {
      EXPECT_FALSE(log.contains("Wanted to consume")) << c.name;
    }
  }
}

TEST(ZVPKTMessageWire, EveryPrefixIsReadSafely) {
  Msg a;
  ASSERT_EQ(a->addFieldUInt(1, 300), BRERR_NONE);
  ASSERT_EQ(a->addFieldSInt(2, INT64_MIN), BRERR_NONE);
  ASSERT_EQ(a->addFieldString(3, "hello world"), BRERR_NONE);
  ASSERT_EQ(a->setFieldDouble(4, 2.25), BRERR_NONE);
  ZVPKTMessage* inner = ZVPKTMessage::createEmpty(a.get());
  ASSERT_EQ(inner->addFieldString(1, "nested"), BRERR_NONE);
  ASSERT_EQ(inner->addFieldUInt(536870911, UINT64_MAX), BRERR_NONE);
  ASSERT_EQ(a->addFieldMessage(5, inner), BRERR_NONE);
  inner->dnref();
  const std::string wire = bytesOf(a.get());
  for (size_t n = 0; n <= wire.size(); n++) {
    Msg r;
    int used = parseExact(r.get(), wire.substr(0, n));
    EXPECT_LE(used, (int)n);
    EXPECT_GE(used, 0);
    // What was read is a prefix of complete values: it writes back to a prefix.
    std::string again = bytesOf(r.get());
    EXPECT_EQ(again.size(), (size_t)used);
  }
}

TEST(ZVPKTMessageWire, BufferOneByteShortWritesNothingPastIt) {
  Msg a;
  ASSERT_EQ(a->addFieldUInt(1, 300), BRERR_NONE);
  ASSERT_EQ(a->addFieldString(3, "hello"), BRERR_NONE);
  ZVPKTMessage* inner = ZVPKTMessage::createEmpty(a.get());
  ASSERT_EQ(inner->addFieldString(1, "nested"), BRERR_NONE);
  ASSERT_EQ(a->addFieldMessage(5, inner), BRERR_NONE);
  inner->dnref();
  const int size = a->serializeBuffer(NULL, 0);
  for (int room = 0; room < size; room++) {
    std::vector<uint8_t> buf((size_t)room + 16, 0xEE);
    int got = a->serializeBuffer(buf.data(), room);
    EXPECT_LT(got, size) << room;
    for (size_t i = (size_t)room; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << room;
  }
  std::vector<uint8_t> full((size_t)size);
  EXPECT_EQ(a->serializeBuffer(full.data(), size), size);

  // A stream that stops taking bytes ends the writing at the last whole value.
  FakeSink sink;
  sink.fail_after = 4;
  EXPECT_EQ(a->serializeStream(&sink), 3);
}

TEST(ZVPKTMessageWire, NestingBombIsRefused) {
  const std::string ok = nestedBomb(ZVPKT_MAX_DEPTH);
  Msg m;
  EXPECT_EQ(parseExact(m.get(), ok), (int)ok.size());
  const std::string bomb = nestedBomb(500);
  Msg b;
  EXPECT_EQ(parseExact(b.get(), bomb), BRERR_INVAL);
  TextSource src(bomb);
  Msg s;
  EXPECT_EQ(s->parseStream(&src, 0), BRERR_INVAL);
  EXPECT_EQ(ZVPKTMessage::createFromBuffer(bomb.data(), (int)bomb.size(), 0), nullptr);
}

TEST(ZVPKTMessageWire, StreamRefusesLongStringsThatBuffersTake) {
  LogCapture log;
  Msg a;
  std::string big(5000, 'x');
  ASSERT_EQ(a->addFieldStringN(1, big.data(), (int)big.size()), BRERR_NONE);
  ASSERT_EQ(a->addFieldUInt(2, 1), BRERR_NONE);
  const std::string wire = bytesOf(a.get());
  TextSource src(wire);
  Msg s;
  s->parseStream(&src, 0);
  EXPECT_TRUE(log.contains("Cowardly refusing to allocate more than 4k in a shot!\n"));
  EXPECT_EQ(s->hasField(1), 0);
  EXPECT_EQ(s->hasField(2), 0);  // its bytes were not read as keys
  Msg b;
  EXPECT_EQ(parseExact(b.get(), wire), (int)wire.size());
  EXPECT_EQ(b->getFieldStringN(1, NULL, 0), 5000);
}

TEST(ZVPKTMessageCreate, FromBase64) {
  Msg m(ZVPKTMessage::createFromBase64("CKwCEQMcAmhp", -1, 0));  // 08 AC 02 11 03 1C 02 68 69
  ASSERT_NE(m.get(), nullptr);
  EXPECT_EQ(m->getFieldUInt(1), 300u);
  EXPECT_EQ(ZVPKTMessage::createFromBase64("C*wC", -1, 0), nullptr);
  EXPECT_EQ(ZVPKTMessage::createFromBase64("", -1, 0), nullptr);
  std::string tooLong(5600, 'A');  // 4200 bytes
  EXPECT_EQ(ZVPKTMessage::createFromBase64(tooLong.c_str(), -1, 0), nullptr);
}

TEST(ZVPKTMessageDump, LinesAndMasking) {
  Msg m;
  ASSERT_EQ(m->addFieldString(0, "map"), BRERR_NONE);
  ASSERT_EQ(m->addFieldString(1, "valtoken"), BRERR_NONE);
  ASSERT_EQ(m->addFieldString(2, "SECRET-TOKEN-VALUE"), BRERR_NONE);
  ASSERT_EQ(m->addFieldString(3, "name"), BRERR_NONE);
  ASSERT_EQ(m->addFieldString(4, "visible\n"), BRERR_NONE);
  ASSERT_EQ(m->addFieldUInt(5, 255), BRERR_NONE);
  std::string text = dumpOf(m.get());
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("   2    0  STR     18  ****"), std::string::npos) << text;
  EXPECT_NE(text.find("visible\\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   5    0  UINT     8    255 (0xff)\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("+++ HGPKTMESSAGE +++\nFID  IDX  TYPE  SIZE  VALUE\n", 0), 0u) << text;

  LogCapture log;
  brlog_setverbosity(ZVPKT_DUMP_SEVERITY);
  ASSERT_EQ(m->dumpLog("PKT-S", ZVPKT_DUMP_SEVERITY), BRERR_NONE);
  brlog_setverbosity(8);
  bool masked = false;
  for (const LogLine& l : log.lines()) {
    EXPECT_EQ(l.text.find("SECRET"), std::string::npos);
    masked = masked || l.text.find("****") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

TEST(ZVPKTMessageDump, ChainDeeperThanTwentyIsCut) {
  Msg top;
  ZVPKTMessage* cur = top.get();
  std::vector<ZVPKTMessage*> chain;
  for (int depth = 1; depth <= 20; depth++) {
    ZVPKTMessage* c = ZVPKTMessage::createEmpty(cur);
    ASSERT_EQ(c->addFieldUInt(1, (uint64_t)depth), BRERR_NONE);
    chain.push_back(c);
    cur = c;
  }
  for (int i = 19; i >= 0; i--) {
    ZVPKTMessage* parent = i == 0 ? top.get() : chain[(size_t)i - 1];
    ASSERT_EQ(parent->addFieldMessage(2, chain[(size_t)i]), BRERR_NONE);
    chain[(size_t)i]->dnref();
  }
  LogCapture log;
  EXPECT_EQ(top->dumpLog("ZVPKT", BRLOG_SEVERITY_ERROR), BRERR_NOSPACE);
  EXPECT_TRUE(log.contains("---- RECURSION TERMINATED AT 20 DEEP!\n"));
}

// --- an independent codec as the peer ------------------------------------------------

TEST(ZVPKTMessagePeer, PythonCodecReadsOursAndWeReadItsOwn) {
  Msg a;
  ASSERT_EQ(a->addFieldUInt(1, UINT64_MAX), BRERR_NONE);
  ASSERT_EQ(a->addFieldSInt(2, INT64_MIN), BRERR_NONE);
  ASSERT_EQ(a->addFieldSInt(2, INT64_MAX), BRERR_NONE);
  ASSERT_EQ(a->addFieldString(3, "caf\xc3\xa9"), BRERR_NONE);
  ASSERT_EQ(a->setFieldDouble(4, 1.5), BRERR_NONE);
  ZVPKTMessage* inner = ZVPKTMessage::createEmpty(a.get());
  ASSERT_EQ(inner->addFieldString(0, "iter"), BRERR_NONE);
  ASSERT_EQ(a->addFieldMessage(536870911, inner), BRERR_NONE);
  inner->dnref();
  const std::string wire = bytesOf(a.get());
  std::string script =
      pktmPeerPrelude() + "fields = pktm.decode_fields(bytes.fromhex('" + hexBytes(wire) + "'.replace(' ', '')))\n"
      "for f in sorted(fields, key=lambda f: (f[0], f[1])):\n"
      "    print(f[0], f[1], f[2].hex() if isinstance(f[2], bytes) else f[2])\n"
      "peer = pktm.encode_fields([(7, pktm.SINT, -5), (8, pktm.STR, b'ok'), "
      "(9, pktm.MSG, [(1, pktm.UINT, 2**64-1)]), (10, pktm.DOUBLE, 0x3FF8000000000000)])\n"
      "print('PEER', peer.hex())\n";
  std::string out = run_python(script);
  size_t at = out.find("PEER ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, at),
            "1 0 18446744073709551615\n"
            "2 1 -9223372036854775808\n"
            "2 1 9223372036854775807\n"
            "3 4 636166c3a9\n"
            "4 2 4609434218613702656\n"
            "536870911 5 [(0, 4, b'iter')]\n");
  const std::string peer = unhexBytes(out.substr(at + 5));
  Msg b;
  ASSERT_EQ(parseExact(b.get(), peer), (int)peer.size());
  EXPECT_EQ(b->getFieldSInt(7), -5);
  char s[4];
  EXPECT_EQ(b->getFieldStringN(8, s, sizeof s), 2);
  EXPECT_STREQ(s, "ok");
  ZVPKTMessage* n = b->getFieldMessage(9);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->getFieldUInt(1), UINT64_MAX);
  n->dnref();
  EXPECT_EQ(b->getFieldDouble(10), 1.5);
}
