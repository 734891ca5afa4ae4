// Scripted streams for tests: a source that hands out its bytes in chosen
// pieces (with errors in between) and a sink that records every write and can
// take short pieces or fail.
#ifndef TESTS_STREAMFAKES_H
#define TESTS_STREAMFAKES_H

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "zvstream.h"

class FakeStreamBase : public IZVStream {
 public:
  unsigned upref() override { return ++refs; }
  unsigned dnref() override { return --refs; }  // lives on the test's stack
  brerror_t getifc(zvtype_t iid, void** out) override {
    if (iid != ZVTYPE_IID_IZVOBJ && iid != ZVTYPE_IID_IZVSTREAM) return BRERR_NOENT;
    upref();
    *out = static_cast<IZVStream*>(this);
    return BRERR_NONE;
  }
  brssize_t read(void*, brsize_t) override { return BRERR_INVAL; }
  brssize_t write(const void*, brsize_t) override { return BRERR_INVAL; }
  broff_t seek(broff_t, int) override { return BRERR_UNSUPPORTED; }
  brerror_t sync() override {
    syncs++;
    return sync_result;
  }
  brerror_t close() override {
    closes++;
    return close_result;
  }
  int64_t sendTo(IZVStream* dst, broff_t len) override { return ZVStream__sendTo(this, dst, len); }

  unsigned refs = 1;
  int syncs = 0;
  int closes = 0;
  brerror_t sync_result = 0;
  brerror_t close_result = 0;

 protected:
  ~FakeStreamBase() {}
};

// Reads follow the script: a positive entry hands out up to that many bytes
// of data (capped by the caller's len), a negative entry is returned as an
// error.  When the script is empty, reads take whatever is asked.
class FakeSource : public FakeStreamBase {
 public:
  explicit FakeSource(std::string d) : data(std::move(d)) {}
  brssize_t read(void* buf, brsize_t len) override {
    asked.push_back(len);
    int step = -1;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
      if (step < 0) return step;
    }
    size_t n = data.size() - pos;
    if (n > len) n = len;
    if (step >= 0 && n > (size_t)step) n = step;
    memcpy(buf, data.data() + pos, n);
    pos += n;
    return (brssize_t)n;
  }
  std::string data;
  size_t pos = 0;
  std::deque<int> script;
  std::vector<brsize_t> asked;
};

// Reads a text it does not own, at most step bytes a read (0: as much as is
// asked); once it is used up every read returns at_end (0: end of stream).
class TextSource : public FakeStreamBase {
 public:
  TextSource(const char* d, size_t n, size_t step = 0, brerror_t at_end = 0)
      : data(d), size(n), step(step), at_end(at_end) {}
  explicit TextSource(const std::string& d, size_t step = 0, brerror_t at_end = 0)
      : TextSource(d.data(), d.size(), step, at_end) {}
  brssize_t read(void* buf, brsize_t len) override {
    if (pos == size) return at_end;
    size_t n = size - pos;
    if (n > len) n = len;
    if (step > 0 && n > step) n = step;
    memcpy(buf, data + pos, n);
    pos += n;
    return (brssize_t)n;
  }
  const char* data;
  size_t size;
  size_t step;
  brerror_t at_end;
  size_t pos = 0;
};

// Takes at most max_piece bytes per write; fails with fail_code once
// fail_after bytes were taken (fail_after < 0: never); answers the queued
// codes in script before taking anything.
class FakeSink : public FakeStreamBase {
 public:
  brssize_t write(const void* p, brsize_t len) override {
    calls.push_back(len);
    if (!script.empty()) {
      int r = script.front();
      script.pop_front();
      if (r < 0) return r;
    }
    if (fail_after >= 0 && (long long)data.size() >= fail_after) return fail_code;
    size_t n = len;
    if (max_piece > 0 && n > max_piece) n = max_piece;
    data.append(static_cast<const char*>(p), n);
    return (brssize_t)n;
  }
  std::string data;
  std::vector<brsize_t> calls;
  std::deque<int> script;
  size_t max_piece = 0;
  long long fail_after = -1;
  brerror_t fail_code = BRERR_IO;
};

#endif
