#include "kestrunesock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "brlog.h"
#include "brthread.h"
#include "kestruneipc.h"

namespace {

const char kDomain[] = "APPSOCK";
const char kOK[] = "ok\n";
const char kRefused[] = "refused\n";

const struct {
  const char* word;
  kestrunesock_verb_e verb;
} kVerbs[] = {
    {"reopen", KESTRUNESOCK_REOPEN},
    {"showPreferences", KESTRUNESOCK_SHOWPREFERENCES},
    {"quit", KESTRUNESOCK_QUIT},
    {"import", KESTRUNESOCK_IMPORT},
};

// A file address on one line: the importer reads nothing else.
bool is_file_url(const std::string& u) {
  if (u.compare(0, 7, "file://") != 0 || u.size() == 7) return false;
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The socket's address and file, after the folder passed its checks.
BR_MUST_CHECK brerror_t locate(brsockaddr_s* addr, std::string* path) {
  brsockaddr_s a;
  memset(&a, 0, sizeof(a));
  a.family = BRSOCKET_FAMILY_LOCAL;
  kestrunesock__socketName(a.name, sizeof(a.name));
  char file[sizeof(((struct sockaddr_un*)0)->sun_path)];
  const brerror_t rc = kestruneipc__socketPath(a.name, file, sizeof(file));
  if (rc != BRERR_NONE) return rc;
  *addr = a;
  *path = file;
  return BRERR_NONE;
}

// A connected socket to the listener at addr: BRERR_NOENT when nothing listens
// there (no file, or a file nobody accepts on), BRERR_NOTAUTH for a refused
// file or peer.
BR_MUST_CHECK brerror_t connect_to(brsocket_t* out, const brsockaddr_s& addr, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return BRERR_NOENT;
  brerror_t s = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  if (s < 0) return s;
  brerror_t rc = brsocket_connect(s, &addr);
  if (rc != BRERR_NONE) {
    brerror__discard(brsocket_close(s));  // best effort: the failed socket is dropped
    return rc == BRERR_NOTAUTH ? rc : BRERR_NOENT;
  }
  *out = s;
  return BRERR_NONE;
}

// Waits until s is readable or the deadline passes: 1 readable, 0 late,
// else the poll's error.
BR_MUST_CHECK brerror_t wait_readable(brsocket_t s, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - brthread__getticks();
    if (left <= 0) return 0;
    brpollfd_s p = {s, BRSOCKET_POLL_IN, 0};
    brerror_t n = brsocket_poll(&p, 1, (int)left);
    if (n != BRERR_INTR) return n;
  }
}

// Everything the peer sends until it shuts its side, at most max bytes:
// 0, BRERR_TIMEDOUT late, BRERR_INVAL too long, or the read's error.
BR_MUST_CHECK brerror_t read_all(std::string* out, brsocket_t s, size_t max, int64_t deadline) {
  std::string got;
  char buf[4096];
  for (;;) {
    brerror_t w = wait_readable(s, deadline);
    if (w == 0) return BRERR_TIMEDOUT;
    if (w < 0) return w;
    brerror_t n = brsocket_recv(s, buf, sizeof(buf), 0);
    if (n == BRERR_TIMEDOUT) continue;  // a wake without data
    if (n < 0) return n;
    if (n == 0) break;
    if (got.size() + (size_t)n > max) return BRERR_INVAL;
    got.append(buf, (size_t)n);
  }
  *out = got;
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t send_all(brsocket_t s, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    brerror_t n = brsocket_send(s, text.data() + at, (unsigned)(text.size() - at), 0);
    if (n == BRERR_INTR) continue;
    if (n <= 0) return n < 0 ? n : BRERR_NOCONN;
    at += (size_t)n;
  }
  return BRERR_NONE;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

void kestrunesock__socketName(char* buf, unsigned size) {
  kestruneipc__localName(buf, size, "KESTRUNE_APP_SOCKET", "xqxapp");
}

brerror_t kestrunesock__encode(std::string* out, const kestrunesock_request_s& req) {
  const char* word = NULL;
  for (const auto& v : kVerbs)
    if (v.verb == req.verb) word = v.word;
  if (word == NULL) return BRERR_INVAL;
  if ((req.verb == KESTRUNESOCK_IMPORT) == req.urls.empty()) return BRERR_INVAL;
  std::string text = std::string(word) + "\n";
  for (const std::string& u : req.urls) {
    if (!is_file_url(u)) return BRERR_INVAL;
    text += u + "\n";
  }
  if (text.size() > KESTRUNESOCK_MAX_REQUEST) return BRERR_INVAL;
  *out = text;
  return BRERR_NONE;
}

brerror_t kestrunesock__parse(kestrunesock_request_s* out, const char* text, size_t len) {
  if (len > KESTRUNESOCK_MAX_REQUEST) return BRERR_INVAL;
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < len) {
    const char* nl = (const char*)memchr(text + at, '\n', len - at);
    size_t end = nl ? (size_t)(nl - text) : len;
    if (end > at) lines.emplace_back(text + at, end - at);
    at = end + 1;
  }
  if (lines.empty()) return BRERR_INVAL;
  kestrunesock_request_s req;
  bool known = false;
  for (const auto& v : kVerbs)
    if (lines[0] == v.word) {
      req.verb = v.verb;
      known = true;
    }
  if (!known) return BRERR_INVAL;
  for (size_t i = 1; i < lines.size(); i++) {
    if (!is_file_url(lines[i])) return BRERR_INVAL;
    req.urls.push_back(lines[i]);
  }
  if ((req.verb == KESTRUNESOCK_IMPORT) == req.urls.empty()) return BRERR_INVAL;
  *out = req;
  return BRERR_NONE;
}

brerror_t kestrunesock__fileURL(std::string* out, const char* path) {
  if (path == NULL || *path == '\0') return BRERR_INVAL;
  char* real = realpath(path, NULL);
  if (real == NULL) return brposix__maperrno(errno);
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char* p = (const unsigned char*)real; *p; p++) {
    if (unreserved(*p)) {
      url += (char)*p;
    } else {
      url += '%';
      url += hex[*p >> 4];
      url += hex[*p & 15];
    }
  }
  free(real);
  *out = url;
  return BRERR_NONE;
}

brerror_t kestrunesock__send(const kestrunesock_request_s& req) {
  std::string text;
  brerror_t rc = kestrunesock__encode(&text, req);
  if (rc != BRERR_NONE) return rc;
  brsockaddr_s addr;
  std::string path;
  rc = locate(&addr, &path);
  if (rc != BRERR_NONE) return rc;
  brsocket_t s = BRSOCKET_INVALID;
  rc = connect_to(&s, addr, path);
  if (rc != BRERR_NONE) return rc;
  rc = send_all(s, text);
  if (rc == BRERR_NONE) rc = brsocket_shutdown(s, BRSOCKET_SHUT_WR);
  std::string answer;
  if (rc == BRERR_NONE) rc = read_all(&answer, s, 64, brthread__getticks() + KESTRUNESOCK_ANSWER_MS);
  brerror__discard(brsocket_close(s));  // best effort: the answer is already read
  if (rc != BRERR_NONE) return rc;
  if (answer == kOK) return BRERR_NONE;
  if (answer.empty()) return BRERR_CONNRESET;
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "The application refused the request\n");
  return BRERR_UNSPECIFIED;
}

// The socket bound at addr and listening.
BR_MUST_CHECK static brerror_t bind_listen(brsocket_t* out, const brsockaddr_s& addr) {
  brerror_t s = brsocket(BRSOCKET_FAMILY_LOCAL, BRSOCKET_TYPE_STREAM, 0);
  if (s < 0) return s;
  int on = 1;
  brerror_t rc = brsocket_bind(s, &addr, sizeof(addr));
  if (rc == BRERR_NONE) rc = brsocket_listen(s, 8);
  if (rc == BRERR_NONE) rc = brsocket_setsockopt(s, BRSOCKET_LEVEL_SOCKET, BRSOCKET_OPT_NONBLOCK, &on, sizeof(on));
  if (rc != BRERR_NONE) {
    brerror__discard(brsocket_close(s));  // best effort: the failed socket is dropped
    return rc;
  }
  *out = s;
  return BRERR_NONE;
}

// The lock on "<socket>.lock" that makes this process the one application
// of the name, held from the listen to the unlisten (or the process's end).
// A socket file alone cannot say whether its maker is gone or has bound and
// not yet listened; the lock can, so two starts never both take the name.
static int g_nameLock = -1;

BR_MUST_CHECK static brerror_t lock_name(const std::string& path) {
  if (g_nameLock >= 0) return BRERR_NONE;
  const std::string lockPath = path + ".lock";
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return brposix__maperrno(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    return err == EWOULDBLOCK ? BRERR_EXISTS : brposix__maperrno(err);
  }
  g_nameLock = fd;
  return BRERR_NONE;
}

static void unlock_name() {
  if (g_nameLock < 0) return;
  // The file stays: removing it would let a later start lock a new file
  // while another still holds the old one.
  close(g_nameLock);
  g_nameLock = -1;
}

brerror_t kestrunesock__listen(brsocket_t* out) {
  brsockaddr_s addr;
  std::string path;
  brerror_t rc = locate(&addr, &path);
  if (rc != BRERR_NONE) return rc;
  const bool held = g_nameLock >= 0;
  rc = lock_name(path);
  if (rc != BRERR_NONE) return rc;  // another application has the name, maybe still starting
  brsocket_t s = BRSOCKET_INVALID;
  if (bind_listen(&s, addr) != BRERR_NONE) {
    brsocket_t other = BRSOCKET_INVALID;
    rc = connect_to(&other, addr, path);
    if (rc == BRERR_NONE) {
      // This process's own listener, or one that never took the lock: the
      // lock goes with the name it failed to take.
      brerror__discard(brsocket_close(other));  // best effort: the stale listener is dropped
      rc = BRERR_EXISTS;
    } else if (rc != BRERR_NOTAUTH) {
      // Nothing listens: with the name locked, the file is of an application
      // that ended without its clean-up.
      rc = unlink(path.c_str()) != 0 && errno != ENOENT ? brposix__maperrno(errno) : bind_listen(&s, addr);
    }
    if (rc != BRERR_NONE) {
      if (!held) unlock_name();
      return rc;
    }
  }
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "Listening on '%s'\n", path.c_str());
  *out = s;
  return BRERR_NONE;
}

void kestrunesock__unlisten(brsocket_t listener) {
  brsockaddr_s addr;
  std::string path;
  if (listener == BRSOCKET_INVALID) return;
  brerror__discard(brsocket_close(listener));  // best effort: the listener is going away
  if (locate(&addr, &path) == BRERR_NONE && unlink(path.c_str()) != 0 && errno != ENOENT)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Can't remove '%s': %s\n", path.c_str(), strerror(errno));
  unlock_name();
}

brerror_t kestrunesock__serveOne(kestrunesock_request_s* out, brsocket_t listener) {
  brerror_t s = brsocket_accept(listener, NULL, NULL);
  if (s < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? BRERR_TIMEDOUT : BRERR_UNSPECIFIED;
  uint32_t uid = 0;
  brerror_t rc = brsocket_getpeeruid(s, &uid);
  if (rc == BRERR_NONE && uid != geteuid()) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Refusing a request of uid %u\n", (unsigned)uid);
    rc = BRERR_NOTAUTH;
  }
  if (rc != BRERR_NONE) {
    brerror__discard(brsocket_close(s));  // best effort: the failed socket is dropped
    return rc;
  }
  std::string text;
  rc = read_all(&text, s, KESTRUNESOCK_MAX_REQUEST, brthread__getticks() + KESTRUNESOCK_WAIT_MS);
  kestrunesock_request_s req;
  if (rc == BRERR_NONE) rc = kestrunesock__parse(&req, text.data(), text.size());
  // The peer learns the outcome; one that already left is no fault of ours.
  brerror_t sent = send_all(s, rc == BRERR_NONE ? kOK : kRefused);
  if (sent != BRERR_NONE)
    __brlog(kDomain, BRLOG_SEVERITY_INFO, "The requester left before the answer: %d (%s)\n", sent,
            brerror_tostring(sent));
  brerror__discard(brsocket_close(s));  // best effort: the answer is sent or the peer is gone
  if (rc != BRERR_NONE) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "Request refused: %d (%s)\n", rc, brerror_tostring(rc));
    return rc;
  }
  *out = req;
  return BRERR_NONE;
}
