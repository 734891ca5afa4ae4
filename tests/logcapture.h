// A process sink for tests: formats every line it receives into a list.
#ifndef TESTS_LOGCAPTURE_H
#define TESTS_LOGCAPTURE_H

#include <stdio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "brlog.h"
#include "testsupport.h"  // log_to_stderr for death tests

struct LogLine {
  std::string domain;
  unsigned severity;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() { brlog__addSink(&LogCapture::sink, this); }
  // Refused only when a later capture replaced this one; then nothing of
  // this capture is called any more.
  ~LogCapture() { brerror__discard(brlog__removeSink(&LogCapture::sink, this)); }

  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mu_);
    return holds(needle);
  }
  // Waits until a line holding needle has come (now or before), at most
  // seconds: an event to wait on where another thread logs what it does.
  // false on time-out.
  bool waitFor(const std::string& needle, int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return holds(needle); });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

  static void sink(void* data, const char* domain, brlog_severity_e severity, const char* fmt,
                   va_list args) {
    LogCapture* self = static_cast<LogCapture*>(data);
    char buf[4096];
    vsnprintf(buf, sizeof(buf), fmt, args);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.push_back({domain, severity, buf});
    self->cv_.notify_all();
  }

 private:
  bool holds(const std::string& needle) const {
    for (const LogLine& l : lines_)
      if (l.text.find(needle) != std::string::npos) return true;
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

#endif
