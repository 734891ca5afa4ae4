// brsocket: the one layer over the operating system's socket calls.
//
// Sockets are plain descriptors; addresses travel as brsockaddr_s, a record
// that holds either an IPv4 address or the name of a local (unix-domain)
// stream socket whose file is "/tmp/" followed by the name (or a private
// folder given to that name, brsocket__setlocalfolder).  Every failure is
// a brerror_t, with the error number mapped by brposix__maperrno, the one
// errno table the file, stream and process modules share.
//
// House rules kept here for the whole system: every socket is created (or
// accepted) close-on-exec, and no write to a closed peer raises SIGPIPE (the
// sends carry MSG_NOSIGNAL).  Local sockets live in the shared /tmp, so a
// connect checks the socket file and the peer's credentials before any byte
// is exchanged, and a bound local socket's file is created readable and
// writable by its owner only.
#ifndef BRSOCKET_H
#define BRSOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "brerror.h"

typedef int brsocket_t;
typedef uint32_t brsocklen_t;

#define BRSOCKET_INVALID (-1)

enum {
  BRSOCKET_FAMILY_LOCAL = 1,
  BRSOCKET_FAMILY_INET = 2,
};
enum {
  BRSOCKET_TYPE_STREAM = 1,
  BRSOCKET_TYPE_DGRAM = 2,
};
enum {
  BRSOCKET_SHUT_RD = 1,
  BRSOCKET_SHUT_WR = 2,
  BRSOCKET_SHUT_RDWR = 3,
};
enum {
  BRSOCKET_LEVEL_IP = 0,
  BRSOCKET_LEVEL_TCP = 6,
  BRSOCKET_LEVEL_SOCKET = 0xffff,
};
enum {
  // level BRSOCKET_LEVEL_SOCKET
  BRSOCKET_OPT_REUSEADDR = 4,
  BRSOCKET_OPT_REUSEPORT = 512,
  BRSOCKET_OPT_SNDBUF = 4097,
  BRSOCKET_OPT_RCVBUF = 4098,
  BRSOCKET_OPT_NONBLOCK = 4099,  // int 0 or 1: the descriptor's O_NONBLOCK
  // level BRSOCKET_LEVEL_TCP
  BRSOCKET_OPT_NODELAY = 1,
  // level BRSOCKET_LEVEL_IP
  BRSOCKET_OPT_MULTICAST_IF = 9,
  BRSOCKET_OPT_MULTICAST_TTL = 10,
  BRSOCKET_OPT_MULTICAST_LOOP = 11,
  BRSOCKET_OPT_ADD_MEMBERSHIP = 12,
  BRSOCKET_OPT_DROP_MEMBERSHIP = 13,
  BRSOCKET_OPT_RECVIF = 24,       // no Linux equivalent: refused with BRERR_NOENT
  BRSOCKET_OPT_RECVDSTADDR = 25,  // no Linux equivalent: refused with BRERR_NOENT
};

// Longest local socket name kept in an address (the record holds 62 bytes).
#define BRSOCKADDR_NAME_MAX 61
// The directory every local socket name lives under.
#define BRSOCKET_LOCAL_DIR "/tmp/"

// A socket address.  The IPv4 fields and the local name overlay each other
// right after family; port and address are in network byte order.
struct brsockaddr_s {
  uint16_t family;  // BRSOCKET_FAMILY_INET, BRSOCKET_FAMILY_LOCAL, or 0 (empty)
  union {
    struct __attribute__((packed)) {
      uint16_t port;
      uint32_t addr;
      uint8_t filler[56];
    };
    char name[BRSOCKADDR_NAME_MAX + 1];
  };
};
typedef brsockaddr_s brsockaddr_t;

// One buffer of a gather write or scatter read.
struct brvector_s {
  void* data;
  uint32_t len;
};

// One entry of brsocket_poll; the event bits are the POSIX poll values,
// named here so that callers need not include the system's header.
enum {
  BRSOCKET_POLL_IN = 0x1,
  BRSOCKET_POLL_PRI = 0x2,
  BRSOCKET_POLL_OUT = 0x4,
  BRSOCKET_POLL_ERR = 0x8,
  BRSOCKET_POLL_HUP = 0x10,
  BRSOCKET_POLL_NVAL = 0x20,
};
struct brpollfd_s {
  intptr_t fd;  // the low 32 bits are the socket
  uint16_t events;
  uint16_t revents;
};

// Host-name look-ups made so far (shown as "Num DNS Queries").
extern int64_t g_brsocket_ndns;

// --- errors --------------------------------------------------------------------

// An error number as a brerror_t: ENOENT BRERR_NOENT, EINTR BRERR_INTR, EIO BRERR_IO,
// ENOMEM BRERR_NOMEM, EACCES BRERR_NOTAUTH, EFAULT BRERR_FAULT, EEXIST BRERR_EXISTS,
// ENOTDIR BRERR_INVAL, EFBIG/ENOSPC BRERR_NOSPACE, EPIPE BRERR_NOCONN, EAGAIN
// BRERR_TIMEDOUT, ECONNABORTED BRERR_CONNABORTED, ECONNRESET BRERR_CONNRESET,
// ENAMETOOLONG BRERR_NAMETOOLONG, ENOTEMPTY BRERR_NOTEMPTY, anything else BRERR_UNSPECIFIED.
BR_MUST_CHECK brerror_t brposix__maperrno(int errnum);
// A getaddrinfo code as a brerror_t: EAI_AGAIN BRERR_TRYAGAIN; EAI_BADFLAGS, EAI_FAMILY,
// EAI_SERVICE, EAI_SOCKTYPE BRERR_INVAL; EAI_FAIL BRERR_FAULT; EAI_MEMORY BRERR_NOMEM;
// EAI_NONAME BRERR_NOENT; EAI_OVERFLOW BRERR_NAMETOOLONG; anything else BRERR_UNSPECIFIED.
BR_MUST_CHECK brerror_t brposix__mapgaierrno(int code);
// Log "Failed [op]: ..." under "BRSOCK" with the current errno (and the
// address when given).  The resolver form logs h_errno and its text.
void brsocket__errorprint(const char* op, const struct sockaddr* addr);
void brsocket__herrorprint(const char* op, const struct sockaddr* addr);

// --- creation and connection -------------------------------------------------

// A new close-on-exec socket; family BRSOCKET_FAMILY_INET or _LOCAL, type
// BRSOCKET_TYPE_STREAM or _DGRAM, else BRERR_INVAL.  Returns the descriptor, or BRERR_UNSPECIFIED
// (logged "socket") when the system refuses.
BR_MUST_CHECK brerror_t brsocket(int family, int type, int protocol);
// Both always return 0; shutdown takes BRSOCKET_SHUT_WR, _RD, anything else
// is both directions.
BR_MUST_CHECK brerror_t brsocket_close(brsocket_t s);
BR_MUST_CHECK brerror_t brsocket_shutdown(brsocket_t s, int how);
// Binds to addr (BRERR_UNSPECIFIED without a call for an empty or unknown family).  A local
// socket's file is created with mode 0600 whatever the umask.
BR_MUST_CHECK brerror_t brsocket_bind(brsocket_t s, const brsockaddr_s* addr, brsocklen_t len);
BR_MUST_CHECK brerror_t brsocket_listen(brsocket_t s, int backlog);
// Accepts one connection as a close-on-exec descriptor; *peer gets the peer
// address and *len its size (either may be NULL).  Returns the descriptor or
// BRERR_UNSPECIFIED (logged unless the call would block; the error number is not mapped).
// A peer of a family the record cannot hold is closed: BRERR_UNSPECIFIED, logged by the
// conversion, *peer untouched.
BR_MUST_CHECK brerror_t brsocket_accept(brsocket_t s, brsockaddr_s* peer, brsocklen_t* len);
// Connects; a connect still in progress on a non-blocking socket is 0.
// For a local address the socket file must be a socket owned by the caller
// (or root), else BRERR_NOTAUTH without a connect; missing file BRERR_NOENT.  Once connected the
// peer's credentials must be the caller's uid (or root), else BRERR_NOTAUTH and the
// socket is shut.  A local connect is never 0 before that check passed: one
// still in progress is finished here (at most 5 s) and checked.
BR_MUST_CHECK brerror_t brsocket_connect(brsocket_t s, const brsockaddr_s* addr);
BR_MUST_CHECK brerror_t brsocket_connect_async(brsocket_t s, const brsockaddr_s* addr, brsocklen_t len);
// Finishes a non-blocking connect: with timeout_ms >= 0 waits that long for
// writability (BRERR_TIMEDOUT when it does not come); then reads SO_ERROR: 0 when
// connected, BRERR_NOCONN (logged) when the connect failed.  A negative timeout skips
// the wait.  A local peer's credentials are checked as in brsocket_connect,
// on every call: a refused peer gives BRERR_NOTAUTH each time.
BR_MUST_CHECK brerror_t brsocket_connect_complete(brsocket_t s, int timeout_ms);
// The uid the peer of a connected local socket ran under when it connected
// (or listened).  Returns 0, or the mapped error with *uid untouched.
BR_MUST_CHECK brerror_t brsocket_getpeeruid(brsocket_t s, uint32_t* uid);
// The process id of that peer, as the kernel recorded it at the same time.
// Returns 0, or the mapped error with *pid untouched.
BR_MUST_CHECK brerror_t brsocket_getpeerpid(brsocket_t s, int32_t* pid);

// --- data ----------------------------------------------------------------------
// Each returns the byte count, 0 when the peer has closed, or a mapped error
// (BRERR_TIMEDOUT when a non-blocking socket would block, BRERR_NOCONN for a closed peer).

BR_MUST_CHECK brerror_t brsocket_send(brsocket_t s, const void* buf, unsigned len, int flags);
BR_MUST_CHECK brerror_t brsocket_recv(brsocket_t s, void* buf, unsigned len, int flags);
BR_MUST_CHECK brerror_t brsocket_sendto(brsocket_t s, const void* buf, unsigned len, int flags,
                          const brsockaddr_s* to, brsocklen_t tolen);
// *from gets the sender (either out may be NULL).  A sender of a family the
// record cannot hold gives BRERR_UNSPECIFIED (logged) with *from untouched; the datagram is
// consumed.
BR_MUST_CHECK brerror_t brsocket_recvfrom(brsocket_t s, void* buf, unsigned len, int flags, brsockaddr_s* from,
                            brsocklen_t* fromlen);
// Gathers at most 4096 bytes of the buffers, in order, into one send; the
// caller sends any rest with further calls.  Logs nothing.
BR_MUST_CHECK brerror_t brsocket_writev(brsocket_t s, const brvector_s* vec, int n);
// One scatter read into the buffers in order.
BR_MUST_CHECK brerror_t brsocket_readv(brsocket_t s, const brvector_s* vec, int n);

// --- readiness -------------------------------------------------------------------

// Waits as poll(2) (timeout -1 forever, 0 just look).  Returns the number of
// ready entries, 0 on time-out, BRERR_INTR when interrupted, or another mapped
// error (logged "poll").  Returned bits are OR-ed into revents only when the
// result is 1 or more; callers clear them beforehand.
BR_MUST_CHECK brerror_t brsocket_poll(brpollfd_s* fds, unsigned n, int timeout_ms);
// The bytes sent on a stream socket that its peer has not yet acknowledged
// (the send queue) in *out: a sender watches its peer take a body by it.
// Returns 0, or the mapped error of ioctl(2) with *out untouched (a closed or
// non-stream socket).  Logs nothing.
BR_MUST_CHECK brerror_t brsocket_unsent(brsocket_t s, int* out);

// --- options and names -----------------------------------------------------------

// Over the BRSOCKET_OPT_ table; any other level or option is BRERR_NOENT without a
// system call.  BRSOCKET_OPT_NONBLOCK takes an int of length 4.
BR_MUST_CHECK brerror_t brsocket_setsockopt(brsocket_t s, int level, int opt, const void* value,
                              brsocklen_t len);
BR_MUST_CHECK brerror_t brsocket_getsockopt(brsocket_t s, int level, int opt, void* value, brsocklen_t* len);
// The own or the peer address; BRERR_UNSPECIFIED for a family other than IPv4 or local.
BR_MUST_CHECK brerror_t brsocket_getsockname(brsocket_t s, brsockaddr_s* out, brsocklen_t* len);
BR_MUST_CHECK brerror_t brsocket_getpeername(brsocket_t s, brsockaddr_s* out, brsocklen_t* len);
// "a.b.c.d", or "a.b.c.d:port" when the port is non-zero; returns the length
// written (without the terminator); BRERR_NOSPACE with buf untouched when the text and
// its terminator do not fit in size bytes; BRERR_INVAL for a family other than IPv4.
BR_MUST_CHECK brerror_t brsocket_ntoa(const brsockaddr_s* addr, brsocklen_t len, char* buf, unsigned size);
// Reverse look-up into buf (the numeric form when the address has no name).
// Returns the text's length, or 0 when it fails.
BR_MUST_CHECK brerror_t brsocket_gethostname(const brsockaddr_s* addr, brsocklen_t len, char* buf,
                               unsigned size);

// Address text to address: an optional "scheme://", then "xqxl" and a local
// socket name, a dotted IPv4 address with an optional ":port", or a host name
// with an optional ":port" (looked up, IPv4 only).  count < 0 reads to the
// terminator; count 0 gives an all-zero address of *len bytes.  Returns 0,
// BRERR_NOENT for a local name whose file is missing (and whose text does not look
// like a host name), BRERR_INVAL for a dotted text starting with '0' or an IPv6
// literal, or the resolver's mapped error.  *len is never written.
BR_MUST_CHECK brerror_t brsocket_parseip(const char* text, brsockaddr_s* out, brsocklen_t* len);
BR_MUST_CHECK brerror_t brsocket_parseipN(const char* text, int count, brsockaddr_s* out, brsocklen_t* len);

// System address to record: IPv4 or a unix-domain path (a name's own folder
// and the name, or "/tmp/" and the rest as the name; any other path an
// empty name).  Another family logs and is BRERR_UNSPECIFIED.
BR_MUST_CHECK brerror_t brsocket_sockaddr_to_brsockaddr(const struct sockaddr* sa, brsockaddr_s* out);
// Record to system address: IPv4, or the name's own folder and the name, or "/tmp/" and
// the name cut to 61 characters in all.  Another family is BRERR_UNSPECIFIED without
// logging.
BR_MUST_CHECK brerror_t brsocket_brsockaddr_to_nsa(const brsockaddr_s* addr, struct sockaddr_storage* out,
                                     socklen_t* outlen);

// Puts the local socket called name in folder (an absolute path; trailing
// '/' ignored) instead of BRSOCKET_LOCAL_DIR, for the whole process: bind,
// connect, parse and both conversions then use "folder/name", never cut.
// The caller has made sure the folder is private to the user.  A NULL
// folder puts the name back under BRSOCKET_LOCAL_DIR; other names are not
// affected.  Returns 0; BRERR_INVAL for an empty name, one holding '/' or longer
// than 61 characters, or a relative folder; BRERR_NAMETOOLONG when "folder/name" does not
// fit the platform's 107-character path; BRERR_TOOMANY when 8 names already have a
// folder.  Nothing changes on failure.
BR_MUST_CHECK brerror_t brsocket__setlocalfolder(const char* name, const char* folder);

#endif
