/*
 * Checks a tracked allocator by comparing its process-wide counters with exact expected values.
 * Each test starts from a fixture that expects no live blocks and zeroes the running totals and
 * peaks, then allocates, resizes, copies or frees through the tracking calls and reads the
 * counters through a snapshot taken under the allocator's lock. The same counters are also watched
 * while zlib and libpng allocate through the allocator's hooks, and while eight threads use it at
 * once. Since the counters are global, a test must free what it allocates before it ends.
 */
#include "brmalloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pyoracle.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRMALLOC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRMALLOC_TEST_ASAN 1
#endif
#endif

namespace {

// A copy of the global counters. snapshot() fills it by position, so the order of the members must
// match the order of its initialiser.
struct Counters {
  int64_t totallocs, totfrees;
  uint32_t nallocs, nmaxallocs, totbytes, maxbytes;
};

// Holding the lock across the whole copy makes the six values belong to one moment. The
// expectations then work on the copy, without the lock.
Counters snapshot() {
  brmalloc_alloc__lock();
  Counters c{g_brmalloc_ntotallocs, g_brmalloc_ntotfrees, g_brmalloc_nallocs,
             g_brmalloc_nmaxallocs, g_brmalloc_totbytes, g_brmalloc_maxbytes};
  brmalloc_alloc__unlock();
  return c;
}

// The maxima are process-wide high-water marks; start each test from a clean
// slate so that the expectations below are absolute.
class BrMalloc : public ::testing::Test {
 protected:
  void SetUp() override {
    brmalloc_alloc__lock();
    ASSERT_EQ(g_brmalloc_nallocs, 0u) << "a previous test leaked tracked blocks";
    // Only the totals and the peaks are reset by hand. The live block and byte counts describe
    // blocks still in use, so they may reach zero only through frees.
    g_brmalloc_ntotallocs = g_brmalloc_ntotfrees = 0;
    g_brmalloc_nmaxallocs = g_brmalloc_maxbytes = 0;
    brmalloc_alloc__unlock();
  }
};

}  // namespace

TEST_F(BrMalloc, CountersFollowAllocationsAndFrees) {
  void* a = brmalloc_alloc_track(10, __FILE__, __LINE__);
  void* b = brmalloc_alloc_track(20, __FILE__, __LINE__);
  void* c = brmalloc_alloc_track(30, __FILE__, __LINE__);
  ASSERT_TRUE(a && b && c);
  brmalloc_free_track(b, __FILE__, __LINE__);
  // With the 20-byte block gone, 10 + 30 = 40 bytes remain in 2 blocks, while the peaks stay at 3
  // blocks and 60 bytes.
  Counters k = snapshot();
  EXPECT_EQ(k.nallocs, 2u);
  EXPECT_EQ(k.totbytes, 40u);
  EXPECT_EQ(k.nmaxallocs, 3u);
  EXPECT_EQ(k.maxbytes, 60u);
  EXPECT_EQ(k.totallocs, 3);
  EXPECT_EQ(k.totfrees, 1);
  brmalloc_free_track(a, __FILE__, __LINE__);
  brmalloc_free_track(c, __FILE__, __LINE__);
  k = snapshot();
  EXPECT_EQ(k.nallocs, 0u);
  EXPECT_EQ(k.totbytes, 0u);
  EXPECT_EQ(k.maxbytes, 60u);
}

TEST_F(BrMalloc, HeaderCarriesSizeAndLiveMarker) {
  uint8_t* p = (uint8_t*)brmalloc_alloc_track(77, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  // The header lies directly before the caller's pointer: the size 16 bytes back, the marker 12
  // bytes back. memcpy reads them without alignment or aliasing assumptions.
  uint32_t size, marker;
  memcpy(&size, p - 16, 4);
  memcpy(&marker, p - 12, 4);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(marker, 0x42726D58u);
  brmalloc_free_track(p, __FILE__, __LINE__);
}

TEST_F(BrMalloc, ZeroByteBlockIsValid) {
  void* p = brmalloc_alloc_track(0, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  // A block of no bytes still counts as one live block, so it has to be freed like the others.
  EXPECT_EQ(snapshot().nallocs, 1u);
  brmalloc_free_track(p, __FILE__, __LINE__);
  EXPECT_EQ(snapshot().nallocs, 0u);
  // Freeing NULL does nothing and is not counted: the total stays at the one real free.
  brmalloc_free_track(NULL, __FILE__, __LINE__);
  EXPECT_EQ(snapshot().totfrees, 1);
}

TEST_F(BrMalloc, ForeignPointerIsReportedAndNotFreed) {
  // A pointer into the middle of our own buffer: the 16 bytes before it are
  // readable and carry no live marker.
  std::vector<uint8_t> buf(64, 0xAB);
  testing::internal::CaptureStderr();
  brmalloc_free_track(buf.data() + 32, "caller.cpp", 42);
  // Resizing takes the same check as freeing, and gives NULL for a pointer without the marker.
  void* r = brmalloc_realloc_track(buf.data() + 32, 8, "caller.cpp", 43);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);
  char want[128];
  // The pointer is printed with the same %p as in the message, so the comparison does not depend
  // on how the platform writes pointers.
  snprintf(want, sizeof want, "WARNING: POINTER NOT ALLOCATED: %p -- caller.cpp:42!\n",
           (void*)(buf.data() + 32));
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_NE(err.find("caller.cpp:43!"), std::string::npos) << err;
  Counters k = snapshot();
  // A rejected pointer must leave the counters alone, or the live count would drift from the
  // blocks really in use.
  EXPECT_EQ(k.totfrees, 0);
  EXPECT_EQ(k.nallocs, 0u);
}

TEST_F(BrMalloc, DoubleFreeIsReportedOnce) {
#ifdef BRMALLOC_TEST_ASAN
  GTEST_SKIP() << "reading a freed header is what the sanitizer forbids";
#else
  void* p = brmalloc_alloc_track(24, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  brmalloc_free_track(p, __FILE__, __LINE__);
  // Taken after the valid free, so that equal values later show that the rejected second call
  // changed nothing.
  const Counters after_first = snapshot();
  testing::internal::CaptureStderr();
  brmalloc_free_track(p, "twice.cpp", 7);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("POINTER NOT ALLOCATED"), std::string::npos);
  const Counters k = snapshot();
  EXPECT_EQ(k.totfrees, after_first.totfrees);
  EXPECT_EQ(k.nallocs, after_first.nallocs);
  EXPECT_EQ(k.totbytes, after_first.totbytes);
#endif
}

TEST_F(BrMalloc, ReallocKeepsPrefixAndCountsNoFree) {
  char* p = (char*)brmalloc_alloc_track(10, __FILE__, __LINE__);
  ASSERT_NE(p, nullptr);
  memcpy(p, "0123456789", 10);
  char* q = (char*)brmalloc_realloc_track(p, 4, __FILE__, __LINE__);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q, 4), "0123");
  // A resize counts as one more allocation but not as a free: 2 allocations, 0 frees and 1 live
  // block. So total allocations minus total frees is not the live count once a block has been
  // resized.
  Counters k = snapshot();
  EXPECT_EQ(k.totbytes, 4u);
  EXPECT_EQ(k.nallocs, 1u);
  EXPECT_EQ(k.totfrees, 0);
  EXPECT_EQ(k.totallocs, 2);

  char* r = (char*)brmalloc_realloc_track(q, 1000, __FILE__, __LINE__);
  ASSERT_NE(r, nullptr);
  // Only four bytes can be compared, because the shrink to 4 already gave up the rest of the
  // original ten.
  EXPECT_EQ(std::string(r, 4), "0123");
  EXPECT_EQ(snapshot().totbytes, 1000u);
  brmalloc_free_track(r, __FILE__, __LINE__);

  // Resizing NULL acts as a plain allocation.
  void* n = brmalloc_realloc_track(NULL, 5, __FILE__, __LINE__);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(snapshot().totbytes, 5u);
  brmalloc_free_track(n, __FILE__, __LINE__);
}

TEST_F(BrMalloc, CopiesAndClearedBlocks) {
  unsigned char* z = (unsigned char*)brmalloc_calloc_track(7, 9);
  ASSERT_NE(z, nullptr);
  // 7 elements of 9 bytes make 63 bytes, and each must read as zero.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(z[i], 0) << i;
  EXPECT_EQ(snapshot().totbytes, 63u);
  brmalloc_free_track(z, __FILE__, __LINE__);

  char* s = brmalloc_strdup_track("hello");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "hello");
  // Five letters and the terminator.
  EXPECT_EQ(snapshot().totbytes, 6u);
  brmalloc_free_track(s, __FILE__, __LINE__);

  // The zeros inside the data show that the copy goes by the given length and does not stop at a
  // terminator.
  const unsigned char bytes[5] = {1, 0, 2, 0, 3};
  void* m = brmalloc_memdup_track(bytes, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(memcmp(m, bytes, 5), 0);
  brmalloc_free_track(m, __FILE__, __LINE__);
}

// The count given to strndup is the room for the copy including its terminator, so the block takes
// the smaller of that count and the string length plus one. For "abcdef", 100 gives a 7-byte block
// with the full text, and 6 gives a 6-byte block with "abcde". A count of zero or less gives no
// block.
TEST_F(BrMalloc, StrndupStaysInsideItsBlockAndTerminates) {
  struct Case {
    const char* s;
    int n;
    const char* want;  // NULL: no block
    uint32_t block;
  } cases[] = {
      {"abcdef", 100, "abcdef", 7}, {"abcdef", 7, "abcdef", 7}, {"abcdef", 6, "abcde", 6},
      {"abcdef", 1, "", 1},         {"", 5, "", 1},             {"abc", 0, NULL, 0},
      {"abc", -3, NULL, 0},
  };
  for (const Case& c : cases) {
    char* p = brmalloc_strndup_track(c.s, c.n);
    if (c.want == NULL) {
      EXPECT_EQ(p, nullptr) << c.s << " " << c.n;
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.want) << c.s << " " << c.n;
    // The total equals this one block because each case frees its copy before the next begins.
    EXPECT_EQ(snapshot().totbytes, c.block) << c.s << " " << c.n;
    brmalloc_free_track(p, __FILE__, __LINE__);
  }
}

TEST_F(BrMalloc, WrappingProductsGiveNull) {
  EXPECT_EQ(brmalloc_calloc_track(0x10000, 0x10000), nullptr);
  EXPECT_EQ(brmalloc_calloc_track(0x80000000u, 2), nullptr);
  // In 32 bits, 0x10001 * 0x10000 wraps to 0x10000, a believable size far below the one asked for.
  // The two products above wrap to 0, which would otherwise pass as a valid empty block.
  EXPECT_EQ(brmalloc__zalloc(Z_NULL, 0x10001, 0x10000), nullptr);
  // The cast comes before the addition, so the sum is formed in libpng's size type and not in 32
  // bits.
  EXPECT_EQ(brmalloc__png_malloc(NULL, (png_alloc_size_t)UINT32_MAX + 1), nullptr);
  EXPECT_EQ(snapshot().totallocs, 0);
  // A product that is truly zero is no overflow and still gives a block.
  void* ok = brmalloc_calloc_track(0, 0x7fffffff);
  ASSERT_NE(ok, nullptr);
  brmalloc_free_track(ok, __FILE__, __LINE__);
}

TEST_F(BrMalloc, ZlibRoundTripOfOneMegabyteReturnsCountersToZero) {
  std::vector<unsigned char> in(1 << 20);
  // The fixed seed gives the same input on each run. Sixteen different letters keep it
  // compressible without making it trivial.
  std::mt19937 rng(7);
  for (size_t i = 0; i < in.size(); ++i) in[i] = (unsigned char)((rng() % 16) + 'a');

  z_stream d;
  memset(&d, 0, sizeof d);
  // Binding must follow the memset, which would wipe the hooks, and precede deflateInit2, which
  // already allocates through them.
  brmalloc__zbind(&d);
  // Window bits of 31 are 15 for the largest window plus 16 for a gzip wrapper. The inflate side
  // passes the same value.
  ASSERT_EQ(deflateInit2(&d, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_GT(snapshot().nallocs, 0u);
  // deflateBound gives room for the worst case, so that a single call with Z_FINISH can complete
  // the stream.
  std::vector<unsigned char> gz(deflateBound(&d, in.size()));
  d.next_in = in.data();
  d.avail_in = (uInt)in.size();
  d.next_out = gz.data();
  d.avail_out = (uInt)gz.size();
  ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
  gz.resize(d.total_out);
  const uint32_t peak_deflate = snapshot().maxbytes;
  EXPECT_GT(peak_deflate, 100000u);  // deflate's window and hash tables
  ASSERT_EQ(deflateEnd(&d), Z_OK);
  EXPECT_EQ(snapshot().nallocs, 0u);
  EXPECT_EQ(snapshot().totbytes, 0u);

  z_stream f;
  memset(&f, 0, sizeof f);
  brmalloc__zbind(&f);
  ASSERT_EQ(inflateInit2(&f, 31), Z_OK);
  std::vector<unsigned char> out(in.size());
  f.next_in = gz.data();
  f.avail_in = (uInt)gz.size();
  f.next_out = out.data();
  f.avail_out = (uInt)out.size();
  ASSERT_EQ(inflate(&f, Z_FINISH), Z_STREAM_END);
  EXPECT_GT(snapshot().nallocs, 0u);
  ASSERT_EQ(inflateEnd(&f), Z_OK);
  EXPECT_EQ(out, in);

  const Counters k = snapshot();
  EXPECT_EQ(k.nallocs, 0u);
  EXPECT_EQ(k.totbytes, 0u);
  EXPECT_EQ(k.totallocs, k.totfrees);
  // Keeps the equality above from passing as 0 == 0 if zlib never reached the hooks.
  EXPECT_GT(k.totallocs, 2);
}

namespace {

// The encoded image and the read position that png_read moves forward.
struct PngSource {
  std::vector<unsigned char> data;
  size_t pos = 0;
};

void png_read(png_structp png, png_bytep out, png_size_t len) {
  PngSource* src = (PngSource*)png_get_io_ptr(png);
  // libpng expects exactly the bytes it asked for. png_error does not return, so a short source
  // never reaches the copy below.
  if (src->pos + len > src->data.size()) png_error(png, "short read");
  memcpy(out, src->data.data() + src->pos, len);
  src->pos += len;
}

// libpng's error handler must not return, so it jumps back to the setjmp in the test with the
// value 1.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_warn(png_structp, png_const_charp) {}

}  // namespace

TEST_F(BrMalloc, LibpngDecodeGoesThroughTheCounters) {
  // Python writes the image with its own zlib; the pixels are a known ramp.
  const std::string hex = run_python(R"(
import struct, zlib
w, h = 37, 23
raw = b''.join(b'\x00' + bytes(((x * 7 + y * 3) & 255 for x in range(w))) for y in range(h))
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
print(png.hex())
)");
  PngSource src;
  // Two hex digits make one byte. A last character without a partner, such as the newline from
  // print, is left out by the i + 1 bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    src.data.push_back((unsigned char)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  ASSERT_GT(src.data.size(), 50u);

  png_structp png = brmalloc__png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, png_fail, png_warn);
  ASSERT_NE(png, nullptr);
  EXPECT_GT(snapshot().nallocs, 0u) << "the read structure itself is tracked";
  png_infop info = png_create_info_struct(png);
  ASSERT_NE(info, nullptr);
  std::vector<unsigned char> pixels(37 * 23);
  std::vector<png_bytep> rows(23);
  for (int y = 0; y < 23; ++y) rows[y] = pixels.data() + y * 37;
  // Volatile because it is changed after setjmp and read after a possible longjmp, where an
  // ordinary local could hold an indeterminate value.
  volatile bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &src, png_read);
    png_read_info(png, info);
    png_read_image(png, rows.data());
    png_read_end(png, NULL);
    ok = true;
  }
  const Counters during = snapshot();
  // The structures are released before the result is asserted, so that a failed decode does not
  // leave tracked blocks to the next test.
  png_destroy_read_struct(&png, &info, NULL);
  ASSERT_TRUE(ok);
  // The same ramp as in the Python script, cut to a byte: at x 36, y 22 the sum 318 becomes 62.
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) ASSERT_EQ(pixels[y * 37 + x], (x * 7 + y * 3) & 255);
  EXPECT_GT(during.totallocs, 2);
  const Counters k = snapshot();
  EXPECT_EQ(k.nallocs, 0u);
  EXPECT_EQ(k.totbytes, 0u);
  EXPECT_EQ(k.totallocs, k.totfrees);
}

TEST_F(BrMalloc, CountersStayExactUnderThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      std::vector<void*> held;
      for (int i = 0; i < 5000; ++i) {
        // Sizes run from 0 to 103, so blocks of no bytes are part of the mix.
        held.push_back(brmalloc_alloc_track((unsigned)(i % 97 + t), __FILE__, __LINE__));
        // A thread reaches 17 held blocks before it gives back its oldest, hence the peak of at
        // most 8 * 17 = 136 checked below.
        if (held.size() > 16) {
          brmalloc_free_track(held.front(), __FILE__, __LINE__);
          held.erase(held.begin());
        }
      }
      for (void* p : held) brmalloc_free_track(p, __FILE__, __LINE__);
    });
  for (std::thread& th : threads) th.join();
  const Counters k = snapshot();
  // 8 threads times 5000 allocations. An update lost between threads would show as a different
  // total.
  EXPECT_EQ(k.totallocs, 40000);
  EXPECT_EQ(k.totfrees, 40000);
  EXPECT_EQ(k.nallocs, 0u);
  EXPECT_EQ(k.totbytes, 0u);
  EXPECT_LE(k.nmaxallocs, 8u * 17u);
}
