// Helpers for the task engine's tests: a properties store of the test's own
// in a scratch folder, file URLs, and threads that read a task while it runs.
#ifndef TESTS_QXTESTHELPERS_H
#define TESTS_QXTESTHELPERS_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxclienttask.h"
#include "pfprefs.h"
#include "qximport.h"
#include "zvevent.h"
#include "zvproperties.h"
#include "zvurl.h"

// The seed of a test's random choices: $KESTRUNE_TEST_SEED when set (to
// repeat a failed run), else a fresh one; printed either way.
inline unsigned test_seed() {
  const char* given = getenv("KESTRUNE_TEST_SEED");
  const unsigned seed = given != NULL ? (unsigned)strtoul(given, NULL, 10) : std::random_device{}();
  printf("seed %u (KESTRUNE_TEST_SEED=%u repeats it)\n", seed, seed);
  fflush(stdout);
  return seed;
}

// The task's error records, in order: each one's code and what the
// service answered.
struct ErrorRecord {
  brerror_t code;
  QXClientTaskFault answer;
};
inline std::vector<ErrorRecord> errorRecords(IQXClientTask* t) {
  std::vector<ErrorRecord> records;
  IZVIter* it = NULL;
  if (t->iterateTaskErrors(&it) != BRERR_NONE) return records;
  zvtype_t type = ZVTYPE_IID_IZVOBJ;
  void* o = NULL;
  while (it->getNext(&type, &o) == BRERR_NONE) {
    IQXClientTaskError* e = static_cast<IQXClientTaskError*>(static_cast<IZVObj*>(o));
    records.push_back({e->getErrorCode(), e->getErrorFault()});
    e->dnref();
    type = ZVTYPE_IID_IZVOBJ;
  }
  it->dnref();
  return records;
}

// The codes of the task's error records, in order.
inline std::vector<brerror_t> errorCodes(IQXClientTask* t) {
  std::vector<brerror_t> codes;
  for (const ErrorRecord& r : errorRecords(t)) codes.push_back(r.code);
  return codes;
}

// The code of the task's first error record, 0 without one.
inline brerror_t firstErrorCode(IQXClientTask* t) {
  const std::vector<brerror_t> codes = errorCodes(t);
  return codes.empty() ? BRERR_NONE : codes[0];
}

// A thread that rewrites path in place (500 KB at its start and 500 KB
// 3 MB on, random bytes) whenever sending() says its content is under way,
// 20 ms apart: once, or, with always, until stop().  What a file changed
// while it is sent looks like to its sender.
class InPlaceRewriter {
 public:
  InPlaceRewriter(const std::string& path, bool always, unsigned seed, std::function<bool()> sending)
      : before_(contents(path)), thread_([=] {
          std::mt19937 rng(seed);
          std::string block(500000, '\0');
          bool wrote = false;
          while (!stop_.load() && !(wrote && !always)) {
            if (!sending()) {
              usleep(2000);
              continue;
            }
            for (char& ch : block) ch = (char)(rng() >> 24);
            const int fd = open(path.c_str(), O_WRONLY);
            if (fd < 0) break;
            wrote = pwrite(fd, block.data(), block.size(), 0) == (ssize_t)block.size() &&
                    pwrite(fd, block.data(), block.size(), 3 << 20) == (ssize_t)block.size();
            close(fd);
            usleep(20000);
          }
        }) {}
  ~InPlaceRewriter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // What path held before its first rewrite.  A send that had read the
  // whole file before the rewrite (the socket's buffers take megabytes at
  // once) rightly leaves this on the service: whole, not torn.
  const std::string& before() const { return before_; }

 private:
  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string before_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The two ways of the rewriter: once (the file is sent again), always (it
// fails as changed).
struct RewriteCase {
  const char* name;
  bool always;
};
inline const RewriteCase kRewriteCases[] = {{"once", false}, {"always", true}};

// The names in folder (none when it is missing), without "." and "..".
inline std::set<std::string> file_names(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(d);
  return names;
}

// This test program's own path, to run one of its disabled tests as a
// child process that a test kills.
inline std::string self_exe() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, (size_t)n) : std::string();
}

// Writes size pseudo-random bytes of rng to path; whether it could.
inline bool write_random_file(const std::string& path, size_t size, std::mt19937& rng) {
  std::string data(size, '\0');
  for (char& c : data) c = (char)(rng() >> 24);
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), (std::streamsize)data.size());
  return (bool)out;
}

inline IZVURL* fileURL(const std::string& path) {
  IZVURL* u = NULL;
  EXPECT_EQ(ZVURL__newFileURL(&u, path.c_str()), BRERR_NONE);
  return u;
}

// Points the task engine's default service URL at url (the emulated
// service's API URL); an empty url clears both service URLs.
inline void setServiceURL(const std::string& url) {
  IZVURL* api = NULL;
  if (!url.empty()) {
    EXPECT_EQ(ZVURL__newFromString(&api, url.c_str()), BRERR_NONE);
  }
  zvsvcurl__set(api, NULL);
  if (api != NULL) api->dnref();
}

// Four threads that read what the pages read of a task (counters, state,
// progress and error snapshots, a field) until stop() joins them, so that
// ThreadSanitizer sees those reads race with the run.
class TaskReaders {
 public:
  explicit TaskReaders(QXClientTask* t) {
    for (int i = 0; i < 4; i++) threads_.emplace_back([this, t] { readUntilStopped(t); });
  }
  ~TaskReaders() { stop(); }
  void stop() {
    stop_ = true;
    for (std::thread& r : threads_) r.join();
    threads_.clear();
  }

 private:
  void readUntilStopped(QXClientTask* t) {
    while (!stop_.load()) {
      (void)t->getTaskErrorCount();
      (void)t->getTaskErrorMask();
      (void)t->getTaskState();
      IQXClientTaskProgress* p = NULL;
      if (t->getTaskCurrentProgress(&p) == BRERR_NONE) p->dnref();
      IZVIter* e = NULL;
      if (t->iterateTaskErrors(&e) == BRERR_NONE) e->dnref();
      char buf[64];
      t->getSerializableField(6, buf, sizeof buf);
    }
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Installs a store over a scratch folder (with the given defaults, may be
// NULL) as the process instance; removes both at the end.
class PrefsScope {
 public:
  explicit PrefsScope(const char* const* defaults) {
    char tmpl[] = "/tmp/qxtask_prefs_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KESTRUNE_PREFS_DIR", dir_.c_str(), 1);
    EXPECT_EQ(ZVPropertiesMacOS__new(&store_, kDomain, defaults), BRERR_NONE);
  }
  ~PrefsScope() {
    if (store_) store_->dnref();
    EXPECT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
    brerror__discard(ZVEvent__shutdown());  // BRERR_BADSTATE where the test started no bus
    unsetenv("KESTRUNE_PREFS_DIR");
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  ZVProperties* store() { return store_; }
  // Makes every write to the store fail while reads go on: a folder where
  // the writers' lock file belongs cannot be opened for writing, not even
  // by root (for whom permissions would not stop a write).
  void blockWrites(bool blocked) {
    std::string path;
    const pfprefs_scope_e scope = geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER;
    ASSERT_EQ(pfprefs__filePath(kDomain, scope, &path), BRERR_NONE);
    path += ".lock";
    if (blocked) {
      unlink(path.c_str());
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    } else {
      ASSERT_EQ(rmdir(path.c_str()), 0) << path;
    }
  }
  // The stored text of key, or "<absent>".
  std::string get(const char* key) {
    brerror_t need = store_->getProperty(key, NULL, 0);
    if (need < 0) return "<absent>";
    std::string buf((size_t)need + 1, '\0');
    brerror_t n = store_->getProperty(key, &buf[0], (unsigned)buf.size());
    if (n < 0) return "<absent>";
    buf.resize((size_t)n);
    return buf;
  }

 private:
  static constexpr const char* kDomain = "com.kestrune.TaskTest";
  std::string dir_;
  ZVProperties* store_ = NULL;
};

#endif
