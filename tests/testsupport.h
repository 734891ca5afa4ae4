// Helpers that several test files share: a verbosity guard, a file reader, a
// scratch file and a scratch folder, a builder of folder chains deeper than
// any path buffer, and a child process in namespaces of its own.
#ifndef TESTS_TESTSUPPORT_H
#define TESTS_TESTSUPPORT_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>

#include "brlog.h"

// Whether this binary is built with a sanitizer: such builds run several
// times slower, so the tests that hold a wall-clock bound widen it there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kInstrumentedBuild = true;
#else
const bool kInstrumentedBuild = false;
#endif

// Sets the process verbosity for one scope and puts the old one back.
class Verbosity {
 public:
  explicit Verbosity(int v) : old_(brlog_getverbosity()) { brlog_setverbosity(v); }
  ~Verbosity() { brlog_setverbosity(old_); }
  Verbosity(const Verbosity&) = delete;
  Verbosity& operator=(const Verbosity&) = delete;

 private:
  int old_;
};

// Sets or clears an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvScope() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
};

// The whole content of a file; missing when it cannot be opened (a test that
// must tell an empty file from an absent one passes a marker).
inline std::string read_whole_file(const std::string& path, const std::string& missing = "") {
  std::ifstream f(path, std::ios::binary);
  if (!f) return missing;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The state letter of a process or thread from its /proc stat file ('R',
// 'S', 'T', 'Z', ...), or 0 once it is gone.
inline char proc_state(const std::string& statPath) {
  std::string stat = read_whole_file(statPath);
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Whether pid has ended: gone, or a zombie nobody reaped yet (an orphan's
// new parent may be slow to).
inline bool process_ended(pid_t pid) {
  const char state = proc_state("/proc/" + std::to_string(pid) + "/stat");
  return state == 0 || state == 'Z';
}

// The end of text, at most max bytes, from the start of a line where one
// begins in it.
inline std::string text_tail(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t from = text.find('\n', text.size() - max);
  return text.substr(from == std::string::npos ? text.size() - max : from + 1);
}

// A file under /tmp holding the given bytes, its name ending in suffix (a
// tool that goes by the extension needs one), removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes, const std::string& suffix = "") {
    std::string name = "/tmp/kestrune_test_XXXXXX" + suffix;
    int fd = mkstemps(&name[0], (int)suffix.size());
    if (fd < 0) return;
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
      if (n <= 0) break;
      off += (size_t)n;
    }
    close(fd);
    // A short file would hand the test other bytes than it asked for.
    if (off < bytes.size()) {
      unlink(name.c_str());
      return;
    }
    path_ = name;
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // False when the file could not be made (path() is then empty).
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends every log line to standard error as "DOMAIN: text", where a death
// test reads the abort's text ("<function>:<line>   .ABORTING.").
inline void log_to_stderr() {
  brlog__addSink(
      [](void*, const char* domain, brlog_severity_e, const char* fmt, va_list args) {
        fprintf(stderr, "%s: ", domain);
        vfprintf(stderr, fmt, args);
      },
      nullptr);
}

// A private folder under /tmp for one test.  Removed with everything in it,
// folders a test made read-only included, without following links.
class ScratchFolder {
 public:
  // prefix names the folder ("/tmp/<prefix>XXXXXX"); with resolve the path
  // is the real one (no link on the way), as a walker reports it.
  explicit ScratchFolder(const char* prefix, bool resolve = false) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) return;
    path_ = tmpl;
    if (resolve) {
      char* real = realpath(tmpl.c_str(), nullptr);
      if (real != nullptr) path_ = real;
      free(real);
    }
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    chmod(path_.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }
  // Writes content into the file rel; false when it cannot be created.
  bool touch(const std::string& rel, const std::string& content = "x") const {
    FILE* f = fopen(at(rel).c_str(), "w");
    if (f == nullptr) return false;
    fputs(content.c_str(), f);
    fclose(f);
    return true;
  }

 private:
  std::string path_;
};

// Makes levels nested folders, each called name, inside the folder top,
// relative to open descriptors so that the kernel's own path limit is no
// obstacle.  Returns a descriptor of the deepest folder (the caller closes
// it), or -1 when a step failed.
inline int make_deep_folders(const std::string& top, const std::string& name, int levels) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < levels; ++i) {
    const int next = mkdirat(fd, name.c_str(), 0755) == 0
                         ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    close(fd);
    fd = next;
  }
  return fd;
}

// Runs check in a forked child after unshare(nsflags) and the shell commands
// of setup (may be empty); check returns the faults it found ("" for none).
// Skips when the namespaces cannot be made or setup fails.
inline void in_child_namespace(int nsflags, const std::string& setup, const std::function<std::string()>& check) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    FAIL() << "fork: " << strerror(errno);
  }
  if (pid == 0) {
    close(fds[0]);
    if (unshare(nsflags) != 0) _exit(77);
    if (!setup.empty() && system(setup.c_str()) != 0) _exit(77);
    std::string out = check();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t k;
  while ((k = read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, (size_t)k);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid) << strerror(errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs namespaces (0x" << std::hex << nsflags << ")";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, "");
}

#endif
