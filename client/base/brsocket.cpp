/*
 * Puts Linux sockets behind a fixed 64-byte address record and one integer result that holds
 * either a count or descriptor, or an error code. Records are turned into platform addresses for
 * bind, connect and sendto, and back again after accept, recvfrom and the name queries. Local
 * names pass through a mutex-guarded folder table that decides which file they stand for. Text
 * becomes a record by dotted parsing, by finding a local socket file or by a blocking name lookup.
 * A local connect checks the file's owner first and the peer's uid afterwards; a non-blocking
 * internet connect may still be under way on return, and brsocket_connect_complete reports its
 * outcome.
 */
#include "brsocket.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "brlog.h"
#include "brthread.h"

// Counts name lookups, including those that fail, since it is raised before the resolver is
// called. It changes atomically because lookups may run on several threads.
int64_t g_brsocket_ndns = 0;

// The conversions below copy whole records and clear them by size, so the layout is pinned here.
// The name shares its bytes with port and address: a record holds one or the other, and family
// tells which.
static_assert(sizeof(brsockaddr_s) == 64, "address record is 64 bytes");
static_assert(offsetof(brsockaddr_s, port) == 2, "port follows family");
static_assert(offsetof(brsockaddr_s, addr) == 4, "address follows port");
static_assert(offsetof(brsockaddr_s, name) == 2, "local name overlays port and address");
// The record's event bits are the POSIX values, so they pass through as-is.
static_assert(POLLIN == 0x1 && POLLPRI == 0x2 && POLLOUT == 0x4 && POLLERR == 0x8 &&
                  POLLHUP == 0x10 && POLLNVAL == 0x20,
              "poll bits are the POSIX values");

namespace {

const char kDomain[] = "BRSOCK";
const size_t kGatherMax = 4096;
// Up to this many entries are polled without touching the heap; 512 pollfd records of 8 bytes take
// 4 KiB of stack.
const unsigned kPollStackEntries = 512;
const int kReadvStackBuffers = 256;
const int kStackText = 4096;
// A local connect is a hand-over inside the kernel; this only bounds a
// listener that never accepts.
const int kLocalConnectWaitMs = 5000;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// An internet address is printed as ip and port, any other family by its number, and a NULL
// address is left out. The error text is passed in because errno and resolver errors have separate
// message tables.
void log_failure(const char* op, const struct sockaddr* addr, int err, const char* text) {
  if (addr != NULL && addr->sa_family == AF_INET) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)addr;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof(ip));
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed [%s]: {%s:%u} %d: %s!\n", op, ip,
            (unsigned)ntohs(in->sin_port), err, text);
  } else if (addr != NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed [%s]: {%d} %d: %s!\n", op, addr->sa_family,
            err, text);
  } else {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed [%s]: %d: %s!\n", op, err, text);
  }
}

void log_errno(const char* op, const struct sockaddr* addr, int err) {
  char text[128];
  // The GNU strerror_r returns the message and may not use the buffer at all, so its result is
  // passed on and not the array.
  log_failure(op, addr, err, strerror_r(err, text, sizeof(text)));
}

// Logs (unless the call merely would block) and maps the saved error number.
BR_MUST_CHECK brerror_t fail(const char* op, const struct sockaddr* addr, int err) {
  // On a non-blocking socket "would block" is an everyday answer; logging it would flood the log.
  // The caller still gets it, as BRERR_TIMEDOUT from the mapping.
  if (!would_block(err)) log_errno(op, addr, err);
  return brposix__maperrno(err);
}

// -1 marks a family this module does not offer; brsocket turns it into BRERR_INVAL before any
// system call.
int platform_family(int family) {
  if (family == BRSOCKET_FAMILY_INET) return AF_INET;
  if (family == BRSOCKET_FAMILY_LOCAL) return AF_UNIX;
  return -1;
}

// Names given a private folder of their own (brsocket__setlocalfolder).
const int kMaxLocalFolders = 8;
// The size of sun_path includes the terminating zero, so a path may have at most kSunPath - 1
// characters.
const size_t kSunPath = sizeof(((struct sockaddr_un*)0)->sun_path);
struct LocalFolder {
  char name[BRSOCKADDR_NAME_MAX + 1];
  char folder[kSunPath];
};
LocalFolder s_folders[kMaxLocalFolders];
int s_nfolders = 0;
// Guards s_folders and s_nfolders. Entries 0 to s_nfolders - 1 are in use and hold distinct names.
pthread_mutex_t s_foldermtx = PTHREAD_MUTEX_INITIALIZER;

// The caller must hold s_foldermtx, and the index is good only while it is held: a removal moves
// the last entry into the freed slot.
int find_folder(const char* name, size_t namelen) {
  for (int i = 0; i < s_nfolders; i++)
    if (strlen(s_folders[i].name) == namelen && memcmp(s_folders[i].name, name, namelen) == 0) return i;
  return -1;
}

// The file of a local socket name into path (kSunPath bytes): its folder
// when one was given, else BRSOCKET_LOCAL_DIR + name cut to 61 characters
// in all.
void local_path(char* path, const char* name, size_t namelen) {
  pthread_mutex_lock(&s_foldermtx);
  int i = find_folder(name, namelen);
  if (i >= 0) {
    // Registration made sure the whole path fits; were it ever cut, it could
    // name another socket, so a cut path is left empty and fails.
    if (snprintf(path, kSunPath, "%s/%s", s_folders[i].folder, s_folders[i].name) >= (int)kSunPath) path[0] = '\0';
    pthread_mutex_unlock(&s_foldermtx);
    return;
  }
  pthread_mutex_unlock(&s_foldermtx);
  size_t dir = sizeof(BRSOCKET_LOCAL_DIR) - 1;
  memcpy(path, BRSOCKET_LOCAL_DIR, dir);
  // The directory counts towards the limit. With a 5-character directory and a limit of 61, a name
  // of 60 characters is cut to 56.
  if (namelen > BRSOCKADDR_NAME_MAX - dir) namelen = BRSOCKADDR_NAME_MAX - dir;
  memcpy(path + dir, name, namelen);
  path[dir + namelen] = '\0';
}

// The name whose file path is, when path lies in the folder given to it.
bool folder_name(const char* path, size_t plen, brsockaddr_s* out) {
  bool found = false;
  pthread_mutex_lock(&s_foldermtx);
  for (int i = 0; i < s_nfolders && !found; i++) {
    size_t flen = strlen(s_folders[i].folder), nlen = strlen(s_folders[i].name);
    // The length is compared first, which keeps the memcmp calls inside the path and makes the
    // match exact. For folder "/run/x" and name "ab" the path must have 6 + 1 + 2 = 9 characters.
    if (plen != flen + 1 + nlen || memcmp(path, s_folders[i].folder, flen) != 0 || path[flen] != '/' ||
        memcmp(path + flen + 1, s_folders[i].name, nlen) != 0)
      continue;
    // No terminator is written: the caller has cleared the record beforehand, and a registered
    // name is short enough to leave a zero behind it.
    memcpy(out->name, s_folders[i].name, nlen);
    found = true;
  }
  pthread_mutex_unlock(&s_foldermtx);
  return found;
}

// /tmp is writable by everyone: only a socket file of our own (or root's)
// may carry our session token.
BR_MUST_CHECK brerror_t check_local_file(const char* path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link fails the socket test below instead of
  // being followed to its target.
  if (lstat(path, &st) != 0) {
    int err = errno;
    log_errno("connect", NULL, err);
    return brposix__maperrno(err);
  }
  if (!S_ISSOCK(st.st_mode)) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Refusing local socket [%s]: not a socket\n", path);
    return BRERR_NOTAUTH;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Refusing local socket [%s]: owned by uid %u\n", path,
            (unsigned)st.st_uid);
    return BRERR_NOTAUTH;
  }
  return BRERR_NONE;
}

// The listener's credentials are fixed when it listens; a peer of another
// user is cut off before the caller can send anything.
BR_MUST_CHECK brerror_t check_local_peer(brsocket_t s) {
  uint32_t uid = 0;
  // The uid comes from the kernel, not from the peer's data. On refusal the socket is shut down
  // but its descriptor stays open, so the caller still has to close it.
  brerror_t r = brsocket_getpeeruid(s, &uid);
  if (r != BRERR_NONE) {
    shutdown(s, SHUT_RDWR);
    return r;
  }
  if (uid != geteuid() && uid != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Refusing local peer: uid %u\n", (unsigned)uid);
    shutdown(s, SHUT_RDWR);
    return BRERR_NOTAUTH;
  }
  return BRERR_NONE;
}

// Asks the kernel for the domain, because callers of brsocket_connect_complete pass only a
// descriptor and no address.
bool is_local_socket(brsocket_t s) {
  int domain = 0;
  socklen_t len = sizeof(domain);
  return getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

// The module's option numbers to the platform's; false for an unknown pair
// and for the BSD receive options Linux has no equivalent of.
bool map_option(int level, int opt, int* plevel, int* popt) {
  // Option numbers are looked up within their level, so the same number may mean different things
  // at two levels. BRSOCKET_OPT_NONBLOCK is not listed: the callers handle it earlier through
  // fcntl.
  if (level == BRSOCKET_LEVEL_SOCKET) {
    *plevel = SOL_SOCKET;
    switch (opt) {
      case BRSOCKET_OPT_REUSEADDR: *popt = SO_REUSEADDR; return true;
      case BRSOCKET_OPT_REUSEPORT: *popt = SO_REUSEPORT; return true;
      case BRSOCKET_OPT_SNDBUF: *popt = SO_SNDBUF; return true;
      case BRSOCKET_OPT_RCVBUF: *popt = SO_RCVBUF; return true;
    }
    return false;
  }
  if (level == BRSOCKET_LEVEL_TCP) {
    *plevel = IPPROTO_TCP;
    if (opt == BRSOCKET_OPT_NODELAY) {
      *popt = TCP_NODELAY;
      return true;
    }
    return false;
  }
  if (level == BRSOCKET_LEVEL_IP) {
    *plevel = IPPROTO_IP;
    switch (opt) {
      case BRSOCKET_OPT_MULTICAST_IF: *popt = IP_MULTICAST_IF; return true;
      case BRSOCKET_OPT_MULTICAST_TTL: *popt = IP_MULTICAST_TTL; return true;
      case BRSOCKET_OPT_MULTICAST_LOOP: *popt = IP_MULTICAST_LOOP; return true;
      case BRSOCKET_OPT_ADD_MEMBERSHIP: *popt = IP_ADD_MEMBERSHIP; return true;
      case BRSOCKET_OPT_DROP_MEMBERSHIP: *popt = IP_DROP_MEMBERSHIP; return true;
    }
    return false;
  }
  return false;
}

BR_MUST_CHECK brerror_t set_nonblock(brsocket_t s, int on) {
  int fl = fcntl(s, F_GETFL);
  if (fl < 0) return fail("fcntl(F_GETFL)", NULL, errno);
  // Starts from the current flags so that the other status flags survive; when the bit already has
  // the wanted value the second fcntl is left out.
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (want != fl && fcntl(s, F_SETFL, want) != 0) return fail("fcntl(F_SETFL)", NULL, errno);
  return BRERR_NONE;
}

// oct is in reading order, which is network order, so its bytes are copied as they stand. Only the
// port, given as a plain number, needs htons.
void fill_inet(brsockaddr_s* out, const uint8_t oct[4], unsigned port) {
  memset(out, 0, sizeof(*out));
  out->family = BRSOCKET_FAMILY_INET;
  out->port = htons((uint16_t)port);
  uint32_t a;
  memcpy(&a, oct, 4);
  out->addr = a;
}

// Reads "a.b.c.d" with an optional ":port"; false on any violation.
bool parse_dotted(const char* t, int count, uint8_t oct[4], unsigned* port) {
  int i = 0;
  for (int k = 0; k < 4; k++) {
    if (i >= count || !isdigit((unsigned char)t[i])) return false;
    unsigned v = 0;
    while (i < count && isdigit((unsigned char)t[i])) {
      v = v * 10 + (unsigned)(t[i] - '0');
      // Checked after every digit, so a long run of digits is refused long before v could
      // overflow.
      if (v > 255) return false;
      i++;
    }
    oct[k] = (uint8_t)v;
    if (k < 3) {
      if (i >= count || t[i] != '.') return false;
      i++;
    }
  }
  *port = 0;
  if (i < count && t[i] == ':') {
    i++;
    unsigned v = 0;
    while (i < count && isdigit((unsigned char)t[i])) {
      v = v * 10 + (unsigned)(t[i] - '0');
      // For "70000" v reaches 7000, then 70000, and the parse fails here.
      if (v > 65535) return false;
      i++;
    }
    *port = v;
  }
  return true;
}

// "host[:port]": the port is used when it is 1 to 65535, else 0.
BR_MUST_CHECK brerror_t lookup_name(const char* text, int count, brsockaddr_s* out) {
  char stack[kStackText];
  // One byte is kept for the terminator: 4095 characters still fit the stack buffer, 4096 go to
  // the heap.
  char* name = count < kStackText ? stack : (char*)malloc((size_t)count + 1);
  if (name == NULL) return BRERR_NOMEM;
  memcpy(name, text, (size_t)count);
  name[count] = '\0';
  unsigned port = 0;
  // The text is cut at the last colon even when what follows is no usable port: "host:99999" looks
  // up "host" and gives port 0.
  char* colon = strrchr(name, ':');
  if (colon != NULL) {
    *colon = '\0';
    char* end = NULL;
    errno = 0;
    long v = strtol(colon + 1, &end, 10);
    // end must have moved and must stand at the terminator, which rejects "host:" and "host:80x";
    // errno catches numbers too large for a long.
    if (errno == 0 && end != colon + 1 && *end == '\0' && v >= 1 && v <= 65535) port = (unsigned)v;
  }
  brthread__atomicinc64(&g_brsocket_ndns);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // The record has room for an IPv4 address only, so the resolver is asked for nothing else.
  hints.ai_family = AF_INET;
  struct addrinfo* res = NULL;
  int code = getaddrinfo(name, NULL, &hints, &res);
  brerror_t r = BRERR_NOENT;
  if (code != 0) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed name lookup [%s]: %d: %s!\n", name, code,
            gai_strerror(code));
    r = brposix__mapgaierrno(code);
  } else {
    for (struct addrinfo* ai = res; ai != NULL; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      const struct sockaddr_in* in = (const struct sockaddr_in*)ai->ai_addr;
      // The first IPv4 result wins; the rest of the list is ignored.
      fill_inet(out, (const uint8_t*)&in->sin_addr, port);
      r = BRERR_NONE;
      break;
    }
    freeaddrinfo(res);
  }
  if (name != stack) free(name);
  return r;
}

// A local name is only taken as one when its file is there; a missing file
// ends the parse unless the text reads like a dotted host name.
BR_MUST_CHECK brerror_t parse_local(const char* text, int count, brsockaddr_s* out, bool* done) {
  const char* name = text + 4;
  // strnlen stops at a zero byte inside the counted text, so the name never runs past count and
  // never holds a zero.
  size_t namelen = strnlen(name, (size_t)count - 4);
  *done = true;
  // The name is a file under /tmp, never a path that leaves it.
  if (memchr(name, '/', namelen) != NULL) return BRERR_INVAL;
  // The file looked for is the one a connect to the record reaches: the
  // record keeps 61 characters and its path fewer, so a longer name is
  // checked under the path it is cut to, never under the full name.
  brsockaddr_s a;
  memset(&a, 0, sizeof(a));
  a.family = BRSOCKET_FAMILY_LOCAL;
  memcpy(a.name, name, namelen < BRSOCKADDR_NAME_MAX ? namelen : BRSOCKADDR_NAME_MAX);
  struct sockaddr_storage ss;
  socklen_t sl;
  const brerror_t made = brsocket_brsockaddr_to_nsa(&a, &ss, &sl);
  if (made != BRERR_NONE) return made;
  struct stat st;
  // *out is written only on this path, so a failed parse leaves the caller's record alone.
  if (lstat(((struct sockaddr_un*)&ss)->sun_path, &st) == 0) {
    *out = a;
    return BRERR_NONE;
  }
  const char* dot = NULL;
  for (int i = 0; i < count; i++)
    if (text[i] == '.') dot = text + i;
  // Without a dot the text cannot be a dotted host name, and the missing file is the answer.
  if (dot == NULL) return BRERR_NOENT;
  const char* p = dot + 1;
  while (p < text + count && isdigit((unsigned char)*p)) p++;
  // Digits, or nothing, after the last dot also count as a local name, so "xqxl.a.12" ends as
  // BRERR_NOENT. "xqxl.example.com" does not, and the caller goes on to a name lookup.
  if (p == text + count) return BRERR_NOENT;
  *done = false;
  return BRERR_NONE;
}

}  // namespace

// --- errors --------------------------------------------------------------------

brerror_t brposix__maperrno(int errnum) {
  // EWOULDBLOCK equals EAGAIN on Linux, so a non-blocking call with nothing to do reports
  // BRERR_TIMEDOUT. Numbers without a case, ECONNREFUSED among them, become BRERR_UNSPECIFIED.
  switch (errnum) {
    case ENOENT: return BRERR_NOENT;
    case EINTR: return BRERR_INTR;
    case EIO: return BRERR_IO;
    case ENOMEM: return BRERR_NOMEM;
    case EACCES: return BRERR_NOTAUTH;
    case EFAULT: return BRERR_FAULT;
    case EEXIST: return BRERR_EXISTS;
    case ENOTDIR: return BRERR_INVAL;
    case EFBIG:
    case ENOSPC: return BRERR_NOSPACE;
    case EPIPE: return BRERR_NOCONN;
    case EAGAIN: return BRERR_TIMEDOUT;
    case ECONNABORTED: return BRERR_CONNABORTED;
    case ECONNRESET: return BRERR_CONNRESET;
    case ENAMETOOLONG: return BRERR_NAMETOOLONG;
    case ENOTEMPTY: return BRERR_NOTEMPTY;
  }
  return BRERR_UNSPECIFIED;
}

// Resolver codes are a number range of their own and must not be passed to brposix__maperrno.
brerror_t brposix__mapgaierrno(int code) {
  switch (code) {
    case EAI_AGAIN: return BRERR_TRYAGAIN;
    case EAI_BADFLAGS:
    case EAI_FAMILY:
    case EAI_SERVICE:
    case EAI_SOCKTYPE: return BRERR_INVAL;
    case EAI_FAIL: return BRERR_FAULT;
    case EAI_MEMORY: return BRERR_NOMEM;
    case EAI_NONAME: return BRERR_NOENT;
    case EAI_OVERFLOW: return BRERR_NAMETOOLONG;
  }
  return BRERR_UNSPECIFIED;
}

void brsocket__errorprint(const char* op, const struct sockaddr* addr) {
  // Saved first, because the calls made while logging may change errno.
  int err = errno;
  log_errno(op, addr, err);
}

void brsocket__herrorprint(const char* op, const struct sockaddr* addr) {
  // The older resolver calls report through h_errno, with its own texts from hstrerror;
  // brposix__mapgaierrno does not apply to these numbers.
  int err = h_errno;
  log_failure(op, addr, err, hstrerror(err));
}

// --- creation and connection -------------------------------------------------

BR_MUST_CHECK brerror_t brsocket(int family, int type, int protocol) {
  int af = platform_family(family);
  // Any type other than stream and datagram is refused here, so no raw socket can be opened
  // through this function.
  int st = type == BRSOCKET_TYPE_STREAM ? SOCK_STREAM : type == BRSOCKET_TYPE_DGRAM ? SOCK_DGRAM : -1;
  if (af < 0 || st < 0) return BRERR_INVAL;
  // Linux has no SO_NOSIGPIPE: every send of this module passes MSG_NOSIGNAL.
  int fd = socket(af, st | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    brsocket__errorprint("socket", NULL);
    return BRERR_UNSPECIFIED;
  }
  // The descriptor travels in the same integer as the error codes, so a caller has to tell the two
  // apart before using it.
  return fd;
}

BR_MUST_CHECK brerror_t brsocket_close(brsocket_t s) {
  close(s);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_shutdown(brsocket_t s, int how) {
  // Every value other than the two single directions closes both.
  int h = how == BRSOCKET_SHUT_WR ? SHUT_WR : how == BRSOCKET_SHUT_RD ? SHUT_RD : SHUT_RDWR;
  shutdown(s, h);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_bind(brsocket_t s, const brsockaddr_s* addr, brsocklen_t len) {
  (void)len;
  struct sockaddr_storage ss;
  socklen_t sl;
  if (brsocket_brsockaddr_to_nsa(addr, &ss, &sl) != BRERR_NONE) return BRERR_UNSPECIFIED;
  // Linux creates the socket file with the socket inode's mode less the
  // umask, so the file is born 0600 and never open to other users.
  if (addr->family == BRSOCKET_FAMILY_LOCAL && fchmod(s, S_IRUSR | S_IWUSR) != 0)
    return fail("bind", (struct sockaddr*)&ss, errno);
  // A socket file already at that path makes bind fail with EADDRINUSE, which the mapping reports
  // as BRERR_UNSPECIFIED. Nothing in this function removes such a file.
  if (bind(s, (struct sockaddr*)&ss, sl) != 0) return fail("bind", (struct sockaddr*)&ss, errno);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_listen(brsocket_t s, int backlog) {
  if (listen(s, backlog) != 0) return fail("listen", NULL, errno);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_accept(brsocket_t s, brsockaddr_s* peer, brsocklen_t* len) {
  struct sockaddr_storage ss;
  // An unnamed local peer fills in the family and no path. The cleared record then reads as an
  // empty path, not as leftover stack bytes.
  memset(&ss, 0, sizeof(ss));
  socklen_t sl = sizeof(ss);
  int fd = accept4(s, (struct sockaddr*)&ss, &sl, SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Every failure returns the same code, also when no connection is waiting; only the log tells
    // them apart.
    if (!would_block(err)) log_errno("accept", NULL, err);
    return BRERR_UNSPECIFIED;
  }
  // A peer of a family the record cannot hold is refused rather than
  // handed over with the caller's address left as it was.
  brsockaddr_s a;
  if (brsocket_sockaddr_to_brsockaddr((struct sockaddr*)&ss, &a) != BRERR_NONE) {
    close(fd);
    return BRERR_UNSPECIFIED;
  }
  // Both outputs are written only once the connection is certain to be returned.
  if (peer != NULL) *peer = a;
  if (len != NULL) *len = sizeof(brsockaddr_s);
  return fd;
}

BR_MUST_CHECK brerror_t brsocket_connect(brsocket_t s, const brsockaddr_s* addr) {
  struct sockaddr_storage ss;
  socklen_t sl;
  if (brsocket_brsockaddr_to_nsa(addr, &ss, &sl) != BRERR_NONE) return BRERR_UNSPECIFIED;
  bool local = addr->family == BRSOCKET_FAMILY_LOCAL;
  if (local) {
    // Runs before connect, so a file with the wrong type or owner is never connected to.
    brerror_t r = check_local_file(((struct sockaddr_un*)&ss)->sun_path);
    if (r != BRERR_NONE) return r;
  }
  if (connect(s, (struct sockaddr*)&ss, sl) != 0) {
    int err = errno;
    // EINPROGRESS means a non-blocking connect has started. For an internet address this returns
    // BRERR_NONE with the outcome still open, and the caller learns it from
    // brsocket_connect_complete.
    if (err != EINPROGRESS) return fail("connect", (struct sockaddr*)&ss, err);
    // A local connect still under way is finished here: success is never
    // returned for a local peer that has not passed its check.
    if (local) return brsocket_connect_complete(s, kLocalConnectWaitMs);
    return BRERR_NONE;
  }
  return local ? check_local_peer(s) : BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_connect_async(brsocket_t s, const brsockaddr_s* addr, brsocklen_t len) {
  (void)len;
  return brsocket_connect(s, addr);
}

BR_MUST_CHECK brerror_t brsocket_connect_complete(brsocket_t s, int timeout_ms) {
  // A negative timeout skips the wait, for callers that already know the socket is writable; zero
  // polls once without waiting.
  if (timeout_ms >= 0) {
    struct pollfd p;
    p.fd = s;
    p.events = POLLOUT;
    p.revents = 0;
    int n = poll(&p, 1, timeout_ms);
    if (n < 0) return fail("connect_complete", NULL, errno);
    if (n == 0) return BRERR_TIMEDOUT;
  }
  // poll also reports a failed connect as ready, so only SO_ERROR tells success from failure.
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail("connect_complete", NULL, errno);
  if (err != 0 || len != sizeof(err)) {
    log_errno("connect_complete", NULL, err);
    return BRERR_NOCONN;
  }
  // Every completion of a local connect checks the peer again: a refused
  // peer stays refused however often the caller asks.
  return is_local_socket(s) ? check_local_peer(s) : BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_getpeeruid(brsocket_t s, uint32_t* uid) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail("getsockopt", NULL, errno);
  *uid = (uint32_t)cred.uid;
  return BRERR_NONE;
}

// The kernel recorded this pid at connect or listen time. The process may have ended since and its
// number may belong to another one.
BR_MUST_CHECK brerror_t brsocket_getpeerpid(brsocket_t s, int32_t* pid) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail("getsockopt", NULL, errno);
  *pid = (int32_t)cred.pid;
  return BRERR_NONE;
}

// --- data ----------------------------------------------------------------------

BR_MUST_CHECK brerror_t brsocket_send(brsocket_t s, const void* buf, unsigned len, int flags) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
  // default end the process; with it the call fails with EPIPE, mapped to BRERR_NOCONN. Fewer
  // bytes than len may be taken, and the result says how many.
  ssize_t n = send(s, buf, len, flags | MSG_NOSIGNAL);
  if (n < 0) return fail("send", NULL, errno);
  return (brerror_t)n;
}

BR_MUST_CHECK brerror_t brsocket_recv(brsocket_t s, void* buf, unsigned len, int flags) {
  ssize_t n = recv(s, buf, len, flags);
  // Zero is not an error: on a stream it means the peer has finished sending.
  if (n < 0) return fail("recv", NULL, errno);
  return (brerror_t)n;
}

BR_MUST_CHECK brerror_t brsocket_sendto(brsocket_t s, const void* buf, unsigned len, int flags,
                          const brsockaddr_s* to, brsocklen_t tolen) {
  (void)tolen;
  struct sockaddr_storage ss;
  socklen_t sl = 0;
  // With to NULL the system gets no address and length 0, which sends to the connected peer.
  if (to != NULL && brsocket_brsockaddr_to_nsa(to, &ss, &sl) != BRERR_NONE) return BRERR_UNSPECIFIED;
  const struct sockaddr* sa = to != NULL ? (const struct sockaddr*)&ss : NULL;
  ssize_t n = sendto(s, buf, len, flags | MSG_NOSIGNAL, sa, sl);
  if (n < 0) return fail("sendto", sa, errno);
  return (brerror_t)n;
}

BR_MUST_CHECK brerror_t brsocket_recvfrom(brsocket_t s, void* buf, unsigned len, int flags, brsockaddr_s* from,
                            brsocklen_t* fromlen) {
  struct sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  socklen_t sl = sizeof(ss);
  ssize_t n = recvfrom(s, buf, len, flags, (struct sockaddr*)&ss, &sl);
  if (n < 0) return fail("recvfrom", NULL, errno);
  if (from != NULL) {
    // Converted into a local record first, so from keeps its old value when the conversion fails.
    brsockaddr_s a;
    if (brsocket_sockaddr_to_brsockaddr((struct sockaddr*)&ss, &a) != BRERR_NONE) return BRERR_UNSPECIFIED;
    *from = a;
  }
  if (fromlen != NULL) *fromlen = sizeof(brsockaddr_s);
  return (brerror_t)n;
}

BR_MUST_CHECK brerror_t brsocket_writev(brsocket_t s, const brvector_s* vec, int n) {
  // The buffers are joined so that they leave in one send, at most 4096 bytes a call. Buffers of
  // 3000 and 2000 bytes put 3000 and then 1096 into the block; the caller must send the remainder,
  // going by the returned count.
  char block[kGatherMax];
  // Lengths stay unsigned: a buffer of 2 GiB or more must still meet the cap.
  size_t total = 0;
  for (int i = 0; i < n && total < kGatherMax; i++) {
    size_t take = vec[i].len;
    if (take > kGatherMax - total) take = kGatherMax - total;
    memcpy(block + total, vec[i].data, take);
    total += take;
  }
  ssize_t w = send(s, block, total, MSG_NOSIGNAL);
  if (w < 0) return brposix__maperrno(errno);
  return (brerror_t)w;
}

BR_MUST_CHECK brerror_t brsocket_readv(brsocket_t s, const brvector_s* vec, int n) {
  struct iovec stack[kReadvStackBuffers] = {};
  // Up to 256 buffers are described on the stack. A larger count needs a heap array, and a failed
  // allocation returns before anything is read.
  bool heap = n > kReadvStackBuffers;
  struct iovec* iov = heap ? (struct iovec*)malloc(sizeof(*iov) * (size_t)n) : stack;
  if (iov == NULL) return BRERR_NOMEM;
  for (int i = 0; i < n; i++) {
    iov[i].iov_base = vec[i].data;
    iov[i].iov_len = vec[i].len;
  }
  ssize_t r = readv(s, iov, n);
  // Saved before free, which may change errno.
  int err = errno;
  if (heap) free(iov);
  if (r < 0) {
    log_errno("readv", NULL, err);
    return brposix__maperrno(err);
  }
  return (brerror_t)r;
}

// --- readiness -------------------------------------------------------------------

BR_MUST_CHECK brerror_t brsocket_poll(brpollfd_s* fds, unsigned n, int timeout_ms) {
  struct pollfd stack[kPollStackEntries];
  // An allocation is made only above 512 entries, and p != stack below decides whether there is
  // something to free.
  struct pollfd* p = n <= kPollStackEntries ? stack : (struct pollfd*)malloc(sizeof(*p) * n);
  if (p == NULL) return BRERR_NOMEM;
  const short asked = POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP;
  for (unsigned i = 0; i < n; i++) {
    // The record's descriptor is narrowed to 32 bits, so one whose low 32 bits are all ones
    // becomes -1, an entry that poll skips.
    p[i].fd = (int)(uint32_t)fds[i].fd;
    p[i].events = (short)(fds[i].events & asked);
    p[i].revents = 0;
  }
  int r = poll(p, n, timeout_ms);
  int err = errno;
  if (r > 0) {
    // Results are added to revents with OR and never cleared here, so the caller must zero the
    // field before a new wait. POLLNVAL can be reported though it cannot be asked for.
    for (unsigned i = 0; i < n; i++)
      if (p[i].revents != 0) fds[i].revents |= (uint16_t)(p[i].revents & (asked | POLLNVAL));
  }
  if (p != stack) free(p);
  if (r < 0) {
    // A signal cutting the wait short is ordinary, so it is returned without a log line.
    if (err == EINTR) return BRERR_INTR;
    log_errno("poll", NULL, err);
    return brposix__maperrno(err);
  }
  return r;
}

// SIOCOUTQ gives the bytes still in the send queue; on TCP that includes data sent but not yet
// acknowledged. *out is set only on success.
BR_MUST_CHECK brerror_t brsocket_unsent(brsocket_t s, int* out) {
  int queued = 0;
  if (ioctl((int)(uint32_t)s, SIOCOUTQ, &queued) != 0) return brposix__maperrno(errno);
  *out = queued;
  return BRERR_NONE;
}

// --- options and names -----------------------------------------------------------

BR_MUST_CHECK brerror_t brsocket_setsockopt(brsocket_t s, int level, int opt, const void* value,
                              brsocklen_t len) {
  // Non-blocking mode is a descriptor flag on Linux and not a socket option, so it has to leave
  // before the table look-up. The value must be an int; any non-zero number turns it on.
  if (level == BRSOCKET_LEVEL_SOCKET && opt == BRSOCKET_OPT_NONBLOCK) {
    BRASSERT(len == sizeof(int));
    return set_nonblock(s, *(const int*)value);
  }
  int plevel, popt;
  if (!map_option(level, opt, &plevel, &popt)) return BRERR_NOENT;
  if (setsockopt(s, plevel, popt, value, len) != 0) return fail("setsockopt", NULL, errno);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_getsockopt(brsocket_t s, int level, int opt, void* value, brsocklen_t* len) {
  if (level == BRSOCKET_LEVEL_SOCKET && opt == BRSOCKET_OPT_NONBLOCK) {
    BRASSERT(*len == sizeof(int));
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return fail("fcntl(F_GETFL)", NULL, errno);
    *(int*)value = (fl & O_NONBLOCK) ? 1 : 0;
    return BRERR_NONE;
  }
  int plevel, popt;
  if (!map_option(level, opt, &plevel, &popt)) return BRERR_NOENT;
  // *len carries the buffer size in and the stored size out; it is left alone when the call fails.
  socklen_t sl = *len;
  if (getsockopt(s, plevel, popt, value, &sl) != 0) return fail("getsockopt", NULL, errno);
  *len = sl;
  return BRERR_NONE;
}

BR_MUST_CHECK static brerror_t name_of(brsocket_t s, brsockaddr_s* out, brsocklen_t* len, bool peer) {
  struct sockaddr_storage ss;
  // Cleared for the same reason as in brsocket_accept: an unbound local socket has a family and no
  // path.
  memset(&ss, 0, sizeof(ss));
  socklen_t sl = sizeof(ss);
  int r = peer ? getpeername(s, (struct sockaddr*)&ss, &sl) : getsockname(s, (struct sockaddr*)&ss, &sl);
  if (r != 0) return fail(peer ? "getpeername" : "getsockname", NULL, errno);
  brsockaddr_s a;
  if (brsocket_sockaddr_to_brsockaddr((struct sockaddr*)&ss, &a) != BRERR_NONE) return BRERR_UNSPECIFIED;
  *out = a;
  if (len != NULL) *len = sizeof(brsockaddr_s);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_getsockname(brsocket_t s, brsockaddr_s* out, brsocklen_t* len) {
  return name_of(s, out, len, false);
}

BR_MUST_CHECK brerror_t brsocket_getpeername(brsocket_t s, brsockaddr_s* out, brsocklen_t* len) {
  return name_of(s, out, len, true);
}

BR_MUST_CHECK brerror_t brsocket_ntoa(const brsockaddr_s* addr, brsocklen_t len, char* buf, unsigned size) {
  (void)len;
  if (addr->family != BRSOCKET_FAMILY_INET) return BRERR_INVAL;
  // The address is in network order, so its bytes in memory are already the four numbers from left
  // to right on any machine.
  uint32_t a = addr->addr;
  const uint8_t* o = (const uint8_t*)&a;
  unsigned port = ntohs(addr->port);
  char text[32];  // "255.255.255.255:65535"
  const int n = port != 0 ? snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", o[0], o[1], o[2], o[3], port)
                          : snprintf(text, sizeof(text), "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
  // A caller advances by the result, so it never exceeds what was written.
  if ((unsigned)n >= size) return BRERR_NOSPACE;
  memcpy(buf, text, (size_t)n + 1);
  return n;
}

BR_MUST_CHECK brerror_t brsocket_gethostname(const brsockaddr_s* addr, brsocklen_t len, char* buf,
                               unsigned size) {
  (void)len;
  struct sockaddr_storage ss;
  socklen_t sl;
  // Unlike its neighbours this function answers failure with 0, the length of no name, and not
  // with an error code.
  if (brsocket_brsockaddr_to_nsa(addr, &ss, &sl) != BRERR_NONE) return 0;
  // With no flags set, an address without a known name comes back in numeric form and still counts
  // as success.
  if (getnameinfo((struct sockaddr*)&ss, sl, buf, size, NULL, 0, 0) != 0) return 0;
  return (brerror_t)strlen(buf);
}

BR_MUST_CHECK brerror_t brsocket_parseip(const char* text, brsockaddr_s* out, brsocklen_t* len) {
  return brsocket_parseipN(text, -1, out, len);
}

BR_MUST_CHECK brerror_t brsocket_parseipN(const char* text, int count, brsockaddr_s* out, brsocklen_t* len) {
  if (count < 0) count = (int)strlen(text);
  if (count == 0) {
    // Empty text yields a cleared record. A caller may pass a shorter length, and then no more
    // than that many bytes are touched.
    size_t n = sizeof(*out);
    if (len != NULL && *len < n) n = *len;
    memset(out, 0, n);
    return BRERR_NONE;
  }
  const char* scheme = (const char*)memmem(text, (size_t)count, "://", 3);
  if (scheme != NULL) {
    count -= (int)(scheme + 3 - text);
    text = scheme + 3;
  }
  if (count >= 4 && memcmp(text, "xqxl", 4) == 0) {
    bool done = false;
    brerror_t r = parse_local(text, count, out, &done);
    // done stays false only when no such file exists and the text could be a host name; that case
    // goes to the resolver.
    if (done) return r;
    return lookup_name(text, count, out);
  }
  if (count == 0 || !isdigit((unsigned char)text[0])) return lookup_name(text, count, out);
  // The leading run of hex digits decides the form: a colon behind it means IPv6, a dot may mean a
  // dotted address, and anything else, as in "3com-host", is a name to look up.
  int i = 0;
  while (i < count && isxdigit((unsigned char)text[i])) i++;
  if (i < count && text[i] == ':') return BRERR_INVAL;  // IPv6 literals are not supported
  if (i >= count || text[i] != '.') return lookup_name(text, count, out);
  if (text[0] == '0') return BRERR_INVAL;
  uint8_t oct[4];
  unsigned port;
  if (!parse_dotted(text, count, oct, &port)) return lookup_name(text, count, out);
  fill_inet(out, oct, port);
  return BRERR_NONE;
}

BR_MUST_CHECK brerror_t brsocket_sockaddr_to_brsockaddr(const struct sockaddr* sa, brsockaddr_s* out) {
  if (sa->sa_family == AF_INET) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)sa;
    memset(out, 0, sizeof(*out));
    out->family = BRSOCKET_FAMILY_INET;
    // Port and address stay in network order in the record, so no conversion is needed in either
    // direction.
    out->port = in->sin_port;
    out->addr = in->sin_addr.s_addr;
    return BRERR_NONE;
  }
  if (sa->sa_family == AF_UNIX) {
    const struct sockaddr_un* un = (const struct sockaddr_un*)sa;
    memset(out, 0, sizeof(*out));
    out->family = BRSOCKET_FAMILY_LOCAL;
    // sun_path need not end in a zero byte when it is full, so the length is bounded by the array.
    size_t plen = strnlen(un->sun_path, sizeof(un->sun_path));
    size_t dir = sizeof(BRSOCKET_LOCAL_DIR) - 1;
    // Folders given to a name are tried first. A path in neither such a folder nor
    // BRSOCKET_LOCAL_DIR still converts, but with an empty name.
    if (folder_name(un->sun_path, plen, out)) return BRERR_NONE;
    if (plen > dir && memcmp(un->sun_path, BRSOCKET_LOCAL_DIR, dir) == 0) {
      size_t n = plen - dir;
      if (n > BRSOCKADDR_NAME_MAX) n = BRSOCKADDR_NAME_MAX;
      memcpy(out->name, un->sun_path + dir, n);
    }
    return BRERR_NONE;
  }
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to convert sockaddr family %d!\n", sa->sa_family);
  return BRERR_UNSPECIFIED;
}

BR_MUST_CHECK brerror_t brsocket_brsockaddr_to_nsa(const brsockaddr_s* addr, struct sockaddr_storage* out,
                                     socklen_t* outlen) {
  if (addr->family == BRSOCKET_FAMILY_INET) {
    struct sockaddr_in* in = (struct sockaddr_in*)out;
    memset(in, 0, sizeof(*in));
    in->sin_family = AF_INET;
    in->sin_port = addr->port;
    in->sin_addr.s_addr = addr->addr;
    *outlen = sizeof(*in);
    return BRERR_NONE;
  }
  if (addr->family == BRSOCKET_FAMILY_LOCAL) {
    struct sockaddr_un* un = (struct sockaddr_un*)out;
    memset(un, 0, sizeof(*un));
    un->sun_family = AF_UNIX;
    // Under /tmp the platform path holds at most 61 characters: "/tmp/" and
    // 56 of the name.
    local_path(un->sun_path, addr->name, strnlen(addr->name, BRSOCKADDR_NAME_MAX));
    *outlen = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(un->sun_path) + 1);
    return BRERR_NONE;
  }
  return BRERR_UNSPECIFIED;
}

brerror_t brsocket__setlocalfolder(const char* name, const char* folder) {
  size_t nlen = name ? strlen(name) : 0;
  // A slash would let the name point outside its folder, and a longer name would not fit the
  // record. Both are rejected before the lock is taken.
  if (nlen == 0 || nlen > BRSOCKADDR_NAME_MAX || strchr(name, '/') != NULL) return BRERR_INVAL;
  size_t flen = 0;
  if (folder != NULL) {
    if (folder[0] != '/') return BRERR_INVAL;
    flen = strlen(folder);
    while (flen > 1 && folder[flen - 1] == '/') flen--;
    if (flen == 1) flen = 0;  // the root itself: "/" + name
    // One for the slash and, through >=, one for the terminator. With a 108-byte sun_path, folder
    // and name may have 106 characters together.
    if (flen + 1 + nlen >= kSunPath) return BRERR_NAMETOOLONG;
  }
  brerror_t r = BRERR_NONE;
  pthread_mutex_lock(&s_foldermtx);
  int i = find_folder(name, nlen);
  if (folder == NULL) {
    // The last entry fills the gap, so the used entries stay contiguous; their order may change.
    // Removing a name that is not there succeeds and changes nothing.
    if (i >= 0) s_folders[i] = s_folders[--s_nfolders];
  } else {
    // A full table refuses new names only; a name already registered can still be given another
    // folder.
    if (i < 0 && s_nfolders == kMaxLocalFolders) r = BRERR_TOOMANY;
    if (r == BRERR_NONE) {
      if (i < 0) i = s_nfolders++;
      memcpy(s_folders[i].name, name, nlen + 1);
      // folder may have trailing slashes beyond flen, so just flen bytes are copied and the
      // terminator is set by hand. For "/run/x//" flen is 6.
      memcpy(s_folders[i].folder, folder, flen);
      s_folders[i].folder[flen] = '\0';
    }
  }
  pthread_mutex_unlock(&s_foldermtx);
  return r;
}
