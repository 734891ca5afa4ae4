// Memory stream: growth, copy-on-grow, write-through, seeks and puts.
#include "zvmemstream.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "logcapture.h"
#include "streamfakes.h"

namespace {

// Copies the written bytes by explicit length, so zero bytes survive and the result stays valid
// when a later write moves the buffer.
std::string contents(ZVMemStream& m) {
  void* data = NULL;
  brsize_t len = 0;
  EXPECT_EQ(m.getBuffer(&data, &len), BRERR_NONE);
  return std::string(static_cast<char*>(data), len);
}

// Called here on a write-only stream. On a read/write one the last seek would leave the read
// position at the written length, not where it stood.
brsize_t capacity(ZVMemStream& m) {
  // whence 3 counts from the capacity; for a write-only stream the written
  // length moves, so it is put back.
  brsize_t len = 0;
  EXPECT_EQ(m.getBuffer(NULL, &len), BRERR_NONE);
  broff_t cap = m.seek(0, ZVSTREAM_SEEK_END);
  m.seek(len, ZVSTREAM_SEEK_SET);
  return (brsize_t)cap;
}

}  // namespace

TEST(ZVMemStream, OwnedGrowingDocument) {
  ZVMemStream* m = new ZVMemStream(0x70003, NULL, 16, NULL);
  std::string data(40, 'q');
  for (int i = 0; i < 40; i++) data[i] = (char)('a' + i % 26);
  EXPECT_EQ(m->write(data.data(), 40), 40);
  EXPECT_EQ(m->seek(0, ZVSTREAM_SEEK_END), 56);  // 40 + the 16-byte step
  // The seek to the end moved the read position to 56, past the 40 written bytes, so it must go
  // back before the read. The written length stayed 40.
  m->seek(0, ZVSTREAM_SEEK_SET);
  char buf[64];
  EXPECT_EQ(m->read(buf, sizeof buf), 40);
  EXPECT_EQ(std::string(buf, 40), data);
  EXPECT_EQ(m->read(buf, sizeof buf), 0);
  EXPECT_EQ(contents(*m), data);
  m->dnref();
}

TEST(ZVMemStream, ZeroStepGrowsToExactlyTheWrittenLength) {
  ZVMemStream m(0x70002, NULL, 0, NULL);
  std::string all;
  // With no spare step the capacities run 1, 8, 108, 111. Each piece is filled with its own digit
  // ('1', '7', '0', '3'), so one lost or misplaced by a growth shows in the final compare.
  for (int n : {1, 7, 100, 3}) {
    std::string piece(n, (char)('0' + n % 10));
    EXPECT_EQ(m.write(piece.data(), n), n);
    all += piece;
    EXPECT_EQ(capacity(m), all.size());
  }
  EXPECT_EQ(contents(m), all);
}

TEST(ZVMemStream, FixedBufferTakesWhatFits) {
  char arr[8];
  ZVMemStream m(ZVSTREAM_WRITE, arr, sizeof arr, NULL);
  // Ten bytes are offered to eight, so the write is cut short and returns 8. Once full, a fixed
  // buffer answers 0 and not an error code, so a loop over short writes must stop at 0.
  EXPECT_EQ(m.write("0123456789", 10), 8);
  EXPECT_EQ(m.write("x", 1), 0);
  EXPECT_EQ(std::string(arr, 8), "01234567");
  EXPECT_EQ(m.read(arr, 1), BRERR_INVAL);
}

TEST(ZVMemStream, CopyOnGrowLeavesTheCallersArrayAlone) {
  char arr[8];
  memset(arr, '.', sizeof arr);
  {
    ZVMemStream m(ZVSTREAM_WRITE | ZVMEMSTREAM_GROW | ZVMEMSTREAM_COPYONGROW, arr, sizeof arr,
                  NULL);
    EXPECT_EQ(m.write("abcdef", 6), 6);
    void* data = NULL;
    EXPECT_EQ(m.getBuffer(&data, NULL), BRERR_NONE);
    EXPECT_EQ(data, (void*)arr);
    // 6 + 6 = 12 exceeds the 8 bytes of arr, so this write moves the stream to a heap copy.
    EXPECT_EQ(m.write("ghijkl", 6), 6);
    EXPECT_EQ(m.getBuffer(&data, NULL), BRERR_NONE);
    EXPECT_NE(data, (void*)arr);
    EXPECT_EQ(contents(m), "abcdefghijkl");
    EXPECT_EQ(m.write("mn", 2), 2);
    EXPECT_EQ(contents(m), "abcdefghijklmn");
  }  // the stream owns only the heap copy; freeing arr would crash here
  // The two dots show that the growing write did not fill the rest of arr before moving to the
  // heap.
  EXPECT_EQ(std::string(arr, 8), "abcdef..");
}

TEST(ZVMemStream, ReadOnlyOverAFilledBuffer) {
  char data[100];
  for (int i = 0; i < 100; i++) data[i] = (char)i;
  ZVMemStream m(ZVSTREAM_READ, data, sizeof data, NULL);
  char buf[128];
  EXPECT_EQ(m.read(buf, sizeof buf), 100);
  EXPECT_EQ(memcmp(buf, data, 100), 0);
  EXPECT_EQ(m.read(buf, sizeof buf), 0);
  EXPECT_EQ(m.seek(0, ZVSTREAM_SEEK_END), 100);
  EXPECT_EQ(m.seek(-10, ZVSTREAM_SEEK_END), 90);
  EXPECT_EQ(m.read(buf, sizeof buf), 10);
  EXPECT_EQ(m.write("x", 1), BRERR_INVAL);
  EXPECT_EQ(m.puts("x"), BRERR_INVAL);
  brsize_t len = 0;
  EXPECT_EQ(m.getBuffer(NULL, &len), BRERR_NONE);
  EXPECT_EQ(len, 100u);
}

TEST(ZVMemStream, WriteOnlySeekMovesTheWrittenLength) {
  ZVMemStream m(0x70002, NULL, 64, NULL);
  EXPECT_EQ(m.write("0123456789", 10), 10);
  EXPECT_EQ(m.seek(0, ZVSTREAM_SEEK_CUR), 10);
  // A write-only stream has one position, which is also its written length. Seeking from 10 back
  // to 4 cuts the contents to "0123", and the next write continues from there.
  EXPECT_EQ(m.seek(4, ZVSTREAM_SEEK_SET), 4);
  EXPECT_EQ(contents(m), "0123");
  EXPECT_EQ(m.write("xy", 2), 2);
  EXPECT_EQ(contents(m), "0123xy");
}

TEST(ZVMemStream, ReadWriteSeekMovesOnlyTheReadPosition) {
  ZVMemStream m(0x70003, NULL, 32, NULL);
  EXPECT_EQ(m.puts("hello world"), 11);
  {
    LogCapture log;
    brlog_setverbosity(16);
    EXPECT_EQ(m.seek(6, ZVSTREAM_SEEK_SET), 6);
    brlog_setverbosity(8);
    EXPECT_TRUE(log.contains("Stream is read/write -- just seeking read pointer from 0 to 6"));
  }
  char buf[16];
  EXPECT_EQ(m.read(buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  // pwrite on such a stream appends at the written length.
  EXPECT_EQ(m.pwrite("!", 1, 0), 1);
  EXPECT_EQ(contents(m), "hello world!");
  // The read began at 6 and took 5 bytes, so the position is 11. The appended "!" raised the
  // written length to 12 without moving it.
  EXPECT_EQ(m.seek(0, ZVSTREAM_SEEK_CUR), 11);
  {
    LogCapture log;
    EXPECT_EQ(m.seek(2, 9), 2);
    EXPECT_TRUE(log.contains("Invalid whence: 9 -- Setting to SEEK_SET"));
  }
}

// Positions beyond the data or the buffer never lead a read or write
// outside it (the sanitizer build checks the memory side).
TEST(ZVMemStream, SeeksPastTheDataStayInsideTheBuffer) {
  char data[16] = "0123456789abcde";
  ZVMemStream ro(ZVSTREAM_READ, data, 16, NULL);
  EXPECT_EQ(ro.seek(1000, ZVSTREAM_SEEK_SET), 16);
  char buf[32];
  EXPECT_EQ(ro.read(buf, sizeof buf), 0);
  EXPECT_EQ(ro.seek(-1000, ZVSTREAM_SEEK_CUR), 0);
  EXPECT_EQ(ro.read(buf, 4), 4);
  // 2^33 has no bits in its low 32, so a position narrowed to 32 bits before the limit check would
  // become 0. The expected 16 rules that out.
  EXPECT_EQ(ro.seek((broff_t)1 << 33, ZVSTREAM_SEEK_SET), 16);

  char arr[8];
  ZVMemStream wo(ZVSTREAM_WRITE, arr, sizeof arr, NULL);
  // The limited seek also sets the written length to 8, so the fixed buffer counts as full and the
  // write below takes nothing.
  EXPECT_EQ(wo.seek(100, ZVSTREAM_SEEK_SET), 8);
  brsize_t len = 0;
  EXPECT_EQ(wo.getBuffer(NULL, &len), BRERR_NONE);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(wo.write("x", 1), 0);

  ZVMemStream rw(0x70003, NULL, 8, NULL);
  EXPECT_EQ(rw.write("abc", 3), 3);
  rw.seek(5, ZVSTREAM_SEEK_SET);  // inside the capacity, beyond the data
  // At a position past the data read gives 0, while pread with an offset past the data gives
  // BRERR_INVAL. Neither pread moves the position, which is still 5 at the end.
  EXPECT_EQ(rw.read(buf, sizeof buf), 0);
  EXPECT_EQ(rw.pread(buf, 2, 1), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_EQ(rw.pread(buf, 2, 100), BRERR_INVAL);
  EXPECT_EQ(rw.seek(0, ZVSTREAM_SEEK_CUR), 5);

  // A grown write-only stream zero-fills what a seek skipped.
  ZVMemStream grow(0x70002, NULL, 4, NULL);
  EXPECT_EQ(grow.write("ab", 2), 2);
  // The first write left a capacity of 2 + 4 = 6, so position 4 is reachable and becomes the
  // written length.
  grow.seek(4, ZVSTREAM_SEEK_SET);
  EXPECT_EQ(grow.write("cd", 2), 2);
  EXPECT_EQ(contents(grow), std::string("ab\0\0cd", 6));
}

TEST(ZVMemStream, FailedGrowthIsReported) {
  ZVMemStream m(0x70002, NULL, 16, NULL);
  EXPECT_EQ(m.write("abc", 3), 3);
  // In 32 bits 3 + 0xFFFFFFF0 + 16 wraps to 3, which would look as if the data already fitted. The
  // source has four bytes, so a copy of that length would run far outside it.
  const char small[4] = "xyz";
  // Far beyond what a 32-bit buffer can hold: nothing may be copied.
  EXPECT_EQ(m.write(small, 0xFFFFFFF0u), BRERR_NOMEM);
  EXPECT_EQ(contents(m), "abc");
  EXPECT_EQ(m.write("d", 1), 1);
  EXPECT_EQ(contents(m), "abcd");
}

TEST(ZVMemStream, PreadAndPwriteKeepThePosition) {
  char data[] = "0123456789";
  ZVMemStream ro(ZVSTREAM_READ, data, 10, NULL);
  ro.seek(3, ZVSTREAM_SEEK_SET);
  char buf[4];
  EXPECT_EQ(ro.pread(buf, 4, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(ro.seek(0, ZVSTREAM_SEEK_CUR), 3);
  EXPECT_EQ(ro.pread(buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(ro.seek(0, ZVSTREAM_SEEK_CUR), 3);

  ZVMemStream wo(0x70002, NULL, 16, NULL);
  EXPECT_EQ(wo.write("abcdef", 6), 6);
  // On a write-only stream pwrite overwrites at the given offset and the length stays 6; a
  // read/write stream appends instead, as the test of its seeks shows.
  EXPECT_EQ(wo.pwrite("XY", 2, 2), 2);
  EXPECT_EQ(contents(wo), "abXYef");
}

TEST(ZVMemStream, WriteThroughPassesOnWhenFull) {
  FakeSink child;
  {
    char arr[4096];
    ZVMemStream m(ZVSTREAM_WRITE | ZVMEMSTREAM_WRITETHROUGH, arr, sizeof arr, &child);
    EXPECT_EQ(child.refs, 2u);
    std::string small(1000, 's');
    for (int i = 0; i < 4; i++) EXPECT_EQ(m.write(small.data(), 1000), 1000);
    EXPECT_TRUE(child.calls.empty());
    std::string big(10000, 'B');
    // 4000 bytes are waiting and 96 are free. The stream sends the 4000 first, which keeps the
    // order, then hands over the 10000 in one piece without topping up the buffer.
    EXPECT_EQ(m.write(big.data(), 10000), 10000);
    EXPECT_EQ(child.calls, (std::vector<brsize_t>{4000, 10000}));
    EXPECT_EQ(m.write("tail", 4), 4);
    EXPECT_EQ(m.write("x", 0), 0);  // a zero-length write flushes
    EXPECT_EQ(child.calls.back(), 4u);
    EXPECT_EQ(m.write("end", 3), 3);
    EXPECT_EQ(child.data, std::string(4000, 's') + big + "tail");
  }  // destruction sends the rest and releases the child without closing it
  EXPECT_EQ(child.data.substr(child.data.size() - 3), "end");
  EXPECT_EQ(child.refs, 1u);
  EXPECT_EQ(child.closes, 0);
  EXPECT_EQ(child.syncs, 0);
}

TEST(ZVMemStream, WriteThroughRetriesNothingNowAndFollowsShortWrites) {
  FakeSink child;
  child.script = {BRERR_TIMEDOUT, BRERR_TIMEDOUT};
  child.max_piece = 3;
  char arr[8];
  ZVMemStream m(ZVSTREAM_WRITE | ZVMEMSTREAM_WRITETHROUGH, arr, sizeof arr, &child);
  EXPECT_EQ(m.write("abcdef", 6), 6);
  // Each refused call is tried again. The child takes at most 3 bytes a call, so six bytes need
  // two more calls, and the result counts all six.
  EXPECT_EQ(m.flushStream(), 6);
  EXPECT_EQ(child.data, "abcdef");
  EXPECT_EQ(child.calls.size(), 4u);  // two refusals, then 3 + 3
  EXPECT_EQ(m.flushStream(), 0);
}

TEST(ZVMemStream, SyncReportsChildFailures) {
  FakeSink child;
  child.fail_after = 0;
  child.fail_code = BRERR_NOCONN;
  char arr[16];
  ZVMemStream m(ZVSTREAM_WRITE | ZVMEMSTREAM_WRITETHROUGH, arr, sizeof arr, &child);
  EXPECT_EQ(m.write("abc", 3), 3);
  // The flush fails, yet the sync still reaches the child, and the flush's error is the one
  // reported.
  EXPECT_EQ(m.sync(), BRERR_NOCONN);
  EXPECT_EQ(child.syncs, 1);
  EXPECT_EQ(contents(m), "abc");  // kept for a later try
  child.fail_after = -1;
  child.sync_result = BRERR_IO;
  EXPECT_EQ(m.sync(), BRERR_IO);
  EXPECT_EQ(child.data, "abc");
  child.sync_result = 0;
  EXPECT_EQ(m.sync(), 0);
  EXPECT_EQ(m.write(NULL, 0), 0);

  ZVMemStream alone(0x70003, NULL, 8, NULL);
  EXPECT_EQ(alone.sync(), 0);
  EXPECT_EQ(alone.close(), 0);
  EXPECT_EQ(alone.write("still", 5), 5);
}

TEST(ZVMemStream, PutsFormats) {
  ZVMemStream m(0x70002, NULL, 4, NULL);
  EXPECT_EQ(m.puts((const char*)NULL), 6);
  EXPECT_EQ(m.puts(-5), 2);
  EXPECT_EQ(m.puts(' '), 2);  // a char is a number here
  // The buffer holds "(null)-532" here, 32 being the code of the space. The reset empties it so
  // that the second round can be compared as a whole.
  m.resetStream();
  EXPECT_EQ(m.puts((const char*)NULL), 6);
  EXPECT_EQ(m.puts(-5), 2);
  EXPECT_EQ(m.puts(" "), 1);
  EXPECT_EQ(m.puts(4294967295u), 10);
  EXPECT_EQ(m.puts(" "), 1);
  // INT64_MIN has no positive counterpart in int64_t, so formatting it by negating first would
  // overflow. Nineteen digits and the sign make 20.
  EXPECT_EQ(m.puts((int64_t)INT64_MIN), 20);
  EXPECT_EQ(m.puts(" "), 1);
  EXPECT_EQ(m.puts((uint64_t)UINT64_MAX), 20);
  EXPECT_EQ(contents(m), "(null)-5 4294967295 -9223372036854775808 18446744073709551615");
  m.resetStream();
  EXPECT_EQ(contents(m), "");
}

TEST(ZVMemStream, FactoryInterfacesAndSendTo) {
  IZVMemStream* m = (IZVMemStream*)0x1;
  EXPECT_EQ(ZVMemStream__new(&m, NULL, 16, 0x70000), BRERR_INVAL);
  EXPECT_EQ(m, (IZVMemStream*)0x1);
  ASSERT_EQ(ZVMemStream__new(&m, NULL, 16, 0x70003), 0);
  void* p = (void*)0x1;
  EXPECT_EQ(m->getifc(ZVTYPE_IID_IZVFILESTREAM, &p), BRERR_NOENT);
  EXPECT_EQ(p, (void*)0x1);
  IZVSeekableStream* s = NULL;
  ASSERT_EQ(m->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, (void**)&s), 0);
  EXPECT_EQ((void*)s, (void*)m);
  EXPECT_EQ(s->dnref(), 1u);
  std::string data(300000, 'z');
  EXPECT_EQ(m->write(data.data(), data.size()), (brssize_t)data.size());
  FakeSink dst;
  // -1 asks for everything from the read position, which the write left at 0.
  EXPECT_EQ(m->sendTo(&dst, -1), 300000);
  EXPECT_EQ(dst.data, data);
  m->dnref();

  // Allocated but not owned: the buffer outlives the stream.
  ASSERT_EQ(ZVMemStream__new(&m, NULL, 8, 0x60002), 0);
  EXPECT_EQ(m->puts("kept beyond the stream"), 22);
  void* buf = NULL;
  brsize_t len = 0;
  EXPECT_EQ(m->getBuffer(&buf, &len), BRERR_NONE);
  m->dnref();
  EXPECT_EQ(std::string((char*)buf, len), "kept beyond the stream");
  // The buffer now belongs to the test, which has to free it.
  free(buf);
}
