// Gzip writer: output checked with the gzip tool as an independent decoder.
#include "zvstreamdeflate.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include "brmalloc.h"
#include "logcapture.h"
#include "streamfakes.h"

namespace {

struct GzipResult {
  bool test_ok;
  std::string decoded;
};

// Hands the bytes to gzip -t and gzip -dc through a file.
GzipResult gunzip(const std::string& gz) {
  // mkstemp replaces the six X characters in place, so the template has to be a writable array.
  char path[] = "/tmp/zvdeflate_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, gz.data(), gz.size()), (ssize_t)gz.size());
  close(fd);
  GzipResult r;
  // The exit status of gzip -t covers the checksum and length stored after the data, so a
  // truncated member fails here even when gzip -dc still yields its first bytes.
  r.test_ok = system(("gzip -t < " + std::string(path)).c_str()) == 0;
  FILE* p = popen(("gzip -dc < " + std::string(path)).c_str(), "r");
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.decoded.append(buf, n);
  pclose(p);
  unlink(path);
  return r;
}

std::string text(size_t n) {
  std::string s;
  std::mt19937 rng(7);
  static const char* words[] = {"stream ", "member ", "deflate ", "window ", "child\n", "byte "};
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

// Random bytes from a fixed seed hardly compress, so the writer has to pass on about as much as it
// was given, and a failure can be repeated.
std::string noise(size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(11);
  for (auto& c : s) c = (char)rng();
  return s;
}

}  // namespace

TEST(ZVDeflateWriter, OneMemberThatGzipDecodes) {
  struct {
    const char* name;
    std::string input;
    // Must not be 0, or the write loop would never advance. The empty case uses 1 and makes no
    // write at all, so sync alone has to produce its member.
    size_t piece;      // bytes per write
    size_t max_child;  // bytes the child takes per write, 0 all
  } cases[] = {
      {"text, one write", text(100000), 100000, 0},
      {"text, small writes", text(100000), 333, 0},
      {"noise, child takes 1000 at a time", noise(300000), 65536, 1000},
      {"empty", "", 1, 0},
  };
  for (auto& c : cases) {
    FakeSink child;
    child.max_piece = c.max_child;
    const uint32_t tracked_before = g_brmalloc_nallocs;
    IZVStream* w = NULL;
    ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), 0);
    ASSERT_NE(w, nullptr);
    // zlib's state lives in tracked blocks while the writer does.
    EXPECT_GT(g_brmalloc_nallocs, tracked_before) << c.name;
    for (size_t off = 0; off < c.input.size(); off += c.piece) {
      // The last write may be shorter: 100000 bytes in pieces of 333 make 300 full writes and one
      // of 100.
      size_t n = std::min(c.piece, c.input.size() - off);
      EXPECT_EQ(w->write(c.input.data() + off, n), (brssize_t)n) << c.name;
    }
    EXPECT_EQ(w->sync(), 0) << c.name;
    ASSERT_GE(child.data.size(), 10u);
    EXPECT_EQ((unsigned char)child.data[0], 0x1f);
    EXPECT_EQ((unsigned char)child.data[1], 0x8b);
    EXPECT_EQ(child.data[2], 8);
    // Decoded before the writer is released, which shows that sync by itself ends the member.
    GzipResult g = gunzip(child.data);
    EXPECT_TRUE(g.test_ok) << c.name;
    EXPECT_TRUE(g.decoded == c.input) << c.name;
    w->dnref();
    EXPECT_EQ(g_brmalloc_nallocs, tracked_before) << c.name;
  }
}

TEST(ZVDeflateWriter, WritesAfterSyncAreRefused) {
  FakeSink child;
  IZVStream* w = NULL;
  ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), BRERR_NONE);
  EXPECT_EQ(w->write("hello", 5), 5);
  EXPECT_EQ(w->sync(), 0);
  EXPECT_EQ(child.syncs, 1);
  size_t before = child.data.size();
  {
    LogCapture log;
    EXPECT_EQ(w->write("more", 4), BRERR_RANGE);
    EXPECT_TRUE(log.contains("Stream Error from zlib! Did we already sync!?"));
  }
  EXPECT_EQ(child.data.size(), before);
  // The second sync succeeds without reaching the child, whose count stays at 1.
  EXPECT_EQ(w->sync(), 0);
  EXPECT_EQ(child.syncs, 1);
  EXPECT_EQ(w->close(), 0);
  EXPECT_EQ(w->close(), 0);
  EXPECT_EQ(child.closes, 1);
  w->dnref();
  // The one reference left is the fake's own; the writer has given back what it took.
  EXPECT_EQ(child.refs, 1u);
  EXPECT_EQ(gunzip(child.data).decoded, "hello");
}

TEST(ZVDeflateWriter, CloseOrReleaseCompletesTheMember) {
  for (bool by_close : {true, false}) {
    FakeSink child;
    // An error from the child's close shows that close passes the code on. The release path
    // returns a reference count and could not report one.
    child.close_result = by_close ? BRERR_IO : 0;
    IZVStream* w = NULL;
    ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), BRERR_NONE);
    EXPECT_EQ(w->write("abc", 3), 3);
    EXPECT_EQ(w->write("", 0), 0);
    if (by_close) {
      EXPECT_EQ(w->close(), BRERR_IO);  // the child's close result
      EXPECT_EQ(w->close(), 0);
    }
    // In the second pass nobody called close, so dropping the last reference has to finish the
    // member and close the child; in the first it must not close the child again.
    EXPECT_EQ(w->dnref(), 0u);
    EXPECT_EQ(child.closes, 1);
    EXPECT_EQ(child.syncs, 0);
    EXPECT_EQ(child.refs, 1u);
    GzipResult g = gunzip(child.data);
    EXPECT_TRUE(g.test_ok);
    EXPECT_EQ(g.decoded, "abc");
  }
}

TEST(ZVDeflateWriter, ZeroLengthWriteSendsNothing) {
  FakeSink child;
  IZVStream* w = NULL;
  ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), BRERR_NONE);
  EXPECT_EQ(w->write("", 0), 0);
  // Even the gzip header waits for data or a finish, so the child sees no call.
  EXPECT_TRUE(child.calls.empty());
  w->dnref();
}

TEST(ZVDeflateWriter, ChildFailures) {
  FakeSink child;
  // The limit counts bytes already taken, so at 0 the very first write fails.
  child.fail_after = 0;
  child.fail_code = BRERR_NOCONN;
  IZVStream* w = NULL;
  ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), BRERR_NONE);
  std::string big = noise(100000);  // incompressible: output appears at once
  {
    LogCapture log;
    EXPECT_EQ(w->write(big.data(), big.size()), BRERR_NOCONN);
    EXPECT_TRUE(log.contains("Error writing to child stream: -10!"));
  }
  EXPECT_EQ(w->sync(), BRERR_NOCONN);
  EXPECT_EQ(child.syncs, 0);
  EXPECT_EQ(w->sync(), 0);  // marked synced: no second finish
  w->dnref();
  EXPECT_EQ(child.closes, 1);
}

// A small body stays in the compressor until close: a child that fails then
// leaves a truncated member, which close must not report as success.
TEST(ZVDeflateWriter, CloseReportsAFinishThatCouldNotBeWritten) {
  FakeSink child;
  IZVStream* w = NULL;
  ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), BRERR_NONE);
  ASSERT_NE(w, nullptr);
  const std::string body = text(100);
  EXPECT_EQ(w->write(body.data(), body.size()), (brssize_t)body.size());
  child.fail_after = (long long)child.data.size();  // from now on every write fails
  child.fail_code = BRERR_NOCONN;
  {
    LogCapture log;
    // The finish error comes back even though the child is still closed; the second close reports
    // success because nothing is repeated.
    EXPECT_EQ(w->close(), BRERR_NOCONN);
  }
  EXPECT_EQ(child.closes, 1);
  EXPECT_EQ(w->close(), BRERR_NONE);
  w->dnref();
}

TEST(ZVDeflateWriter, RefusesWhatAWriterCannotDo) {
  FakeSink child;
  IZVStream* w = NULL;
  ASSERT_EQ(ZVStreamDeflate__newWriter(&w, &child), BRERR_NONE);
  char buf[4];
  EXPECT_EQ(w->read(buf, 4), BRERR_INVAL);
  EXPECT_EQ(w->seek(0, ZVSTREAM_SEEK_SET), BRERR_INVAL);
  EXPECT_EQ(w->sendTo(&child, 4), BRERR_INVAL);
  // A marker that is never dereferenced: a refused getifc has to leave the output as it was.
  void* p = (void*)0x1;
  EXPECT_EQ(w->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, &p), BRERR_NOENT);
  EXPECT_EQ(p, (void*)0x1);
  IZVStream* s = NULL;
  ASSERT_EQ(w->getifc(ZVTYPE_IID_IZVSTREAM, (void**)&s), 0);
  // getifc added a reference, so the writer is still held once after this release.
  EXPECT_EQ(s->dnref(), 1u);
  w->dnref();
}
