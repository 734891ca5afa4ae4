// kestrunefs: mounts the user's storage services as one FUSE volume and
// serves it until the volume is unmounted or the process is told to stop.
#define FUSE_USE_VERSION 26
#include <errno.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "brdebug.h"
#include "brhttp.h"
#include "brhttp_ssl.h"
#include "brlog.h"
#include "brnetif.h"
#include "brthread.h"
#include "brutil.h"
#include "qxfsapp.h"
#include "qxfscache.h"
#include "qxfsoptions.h"
#include "qxfssettings.h"
#include "zvfile.h"
#include "zvfork.h"
#include "zvfuse.h"
#include "zvfusehidden.h"
#include "zvfuseops.h"
#include "zvhttpconnpool.h"
#include "zvlogsink.h"
#include "zvproperties.h"
#include "zvurl.h"
#include "zvversion.h"

extern char** environ;

namespace {

const char* kDom = "ZVFUSE";
const double kTimeout = 1.0;

ZVFUSECtx g_ctx;

ZVFUSECtx* ctx(fuse_req_t req) { return (ZVFUSECtx*)fuse_req_userdata(req); }

struct fuse_entry_param entryOf(const struct stat& st) {
  struct fuse_entry_param p = {};
  p.ino = st.st_ino;
  p.generation = 1;
  p.attr = st;
  p.attr_timeout = kTimeout;
  p.entry_timeout = kTimeout;
  return p;
}

void replyEntry(fuse_req_t req, int e, const struct stat& st) {
  if (e != 0) {
    fuse_reply_err(req, e);
    return;
  }
  struct fuse_entry_param p = entryOf(st);
  fuse_reply_entry(req, &p);
}

void replyAttr(fuse_req_t req, int e, const struct stat& st) {
  if (e != 0)
    fuse_reply_err(req, e);
  else
    fuse_reply_attr(req, &st, kTimeout);
}

// A request that waits on the service.  The kernel's interrupt (its caller
// got a signal) is answered EINTR at once while the work goes on to its own
// bound; whichever answer comes first is the only one sent.  Take the
// context before: once the interrupt answered, req is gone.
class Interruptible {
 public:
  // An interrupt that came before the request reached us is delivered by
  // the registration itself, inside libfuse's hold on the request: an answer
  // sent there would free the request under that hold.  It is answered here,
  // once the registration let go.
  explicit Interruptible(fuse_req_t req) : req_(req) {
    fuse_req_interrupt_func(req, onInterrupt, this);
    std::lock_guard<std::mutex> g(lock_);
    registered_ = true;
    if (early_) {
      answered_ = true;
      fuse_reply_err(req, EINTR);
    }
  }
  // True when the interrupt answered already: the work need not start.
  bool interrupted() {
    std::lock_guard<std::mutex> g(lock_);
    return answered_;
  }
  // True when the work's answer is to be sent: from then on no interrupt
  // answers req.  False when the interrupt answered (req is gone, and a
  // handle the work opened is the work's to release).  Called once.
  bool claim() {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (answered_) return false;
      claimed_ = true;
    }
    // Waits out an interrupt being handled now (libfuse holds the request's
    // lock through it), so none runs on this object after it is gone.
    fuse_req_interrupt_func(req_, NULL, NULL);
    return true;
  }

 private:
  static void onInterrupt(fuse_req_t req, void* data) {
    Interruptible* self = (Interruptible*)data;
    std::lock_guard<std::mutex> g(self->lock_);
    if (self->claimed_ || self->answered_) return;
    if (!self->registered_) {
      self->early_ = true;
      return;
    }
    self->answered_ = true;
    fuse_reply_err(req, EINTR);
  }

  fuse_req_t req_;
  std::mutex lock_;
  bool registered_ = false;  // the registration returned
  bool early_ = false;       // interrupted before it did
  bool answered_ = false;    // EINTR was sent
  bool claimed_ = false;     // the work answers
};

// The stall bound in milliseconds, set once before the first request.
int g_stallMs = 30000;

// An operation's service calls share one stall bound from the operation's
// start: a call after one that waited out the bound fails at once, so an
// operation making several calls (a create is a create and an upload's
// start) does not wait beyond it.  The writes, flushes and syncs of a
// transfer keep their own bounds: a transfer's progress decides those.
class CallBound {
 public:
  CallBound() : was_(BRHTTP__setCallDeadline(brthread__getticks() + g_stallMs)) {}
  ~CallBound() { BRHTTP__setCallDeadline(was_); }
  CallBound(const CallBound&) = delete;
  CallBound& operator=(const CallBound&) = delete;

 private:
  int64_t was_;
};

// Request buffers up to 4096 bytes stay on the stack.
struct Buf {
  char small[4096];
  char* p;
  explicit Buf(size_t n) : p(n <= sizeof(small) ? small : (char*)malloc(n)) {}
  ~Buf() {
    if (p != small) free(p);
  }
};

// ---- The device channel ---------------------------------------------------------
//
// libfuse 2 reads the device in 132 KiB buffers and never offers the
// kernel larger requests, so every read and write of a large file crosses
// the device 128 KiB at a time, a round trip each.  This channel reads in
// buffers of kMaxRequest and, when the kernel offers it, lets requests
// carry that much (the init answer's max_pages); otherwise it reads and
// writes the device as libfuse's own channel does.

const size_t kMaxRequest = ZVFUSE_MAX_REQUEST;

struct Chan {
  const char* mountpoint;
  uint64_t initUnique;  // the INIT request's id, 0 once answered
  bool bigPages;        // the kernel takes max_pages
};
Chan g_chan = {NULL, 0, false};

// The kernel reads ahead of a sequential reader only as far as its
// device's setting allows (128 KiB by default; the init answer may only
// lower it, and sets it when the kernel takes the answer): as far as one
// request carries, where this process may set it (as root).  Found through
// the mount's device numbers.
void widenReadAhead(const char* mp) {
  char mountpoint[4096];
  if (realpath(mp, mountpoint) == NULL) return;
  FILE* f = fopen("/proc/self/mountinfo", "r");
  if (f == NULL) return;
  char line[4096];
  unsigned major = 0, minor = 0;
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != NULL) {
    char dev[64], point[4096];
    if (sscanf(line, "%*u %*u %63s %*s %4095s", dev, point) == 2 && strcmp(point, mountpoint) == 0)
      found = sscanf(dev, "%u:%u", &major, &minor) == 2;
  }
  fclose(f);
  if (!found) return;
  char path[96];
  snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", major, minor);
  FILE* ra = fopen(path, "w");
  if (ra == NULL) return;  // not ours to change: the kernel's default stays
  fprintf(ra, "%zu\n", kMaxRequest / 1024);
  if (fclose(ra) != 0) __brlog(kDom, BRLOG_SEVERITY_INFO, "read-ahead of %s stays as it was\n", mp);
}

int chanReceive(struct fuse_chan** chp, char* buf, size_t size) {
  struct fuse_chan* ch = *chp;
  struct fuse_session* se = fuse_chan_session(ch);
  for (;;) {
    const ssize_t res = read(fuse_chan_fd(ch), buf, size);
    const int err = errno;
    if (fuse_session_exited(se)) return 0;
    if (res < 0) {
      if (err == ENOENT) continue;  // the request was interrupted: safe to read again
      if (err == ENODEV) {          // unmounted
        fuse_session_exit(se);
        return 0;
      }
      if (err != EINTR && err != EAGAIN) perror("fuse: reading device");
      return -err;
    }
    if ((size_t)res < sizeof(struct fuse_in_header)) {
      fprintf(stderr, "short read on fuse device\n");
      return -EIO;
    }
    const struct fuse_in_header* in = (const struct fuse_in_header*)buf;
    if (in->opcode == FUSE_INIT && (size_t)res >= sizeof(*in) + offsetof(struct fuse_init_in, flags2)) {
      const struct fuse_init_in* init = (const struct fuse_init_in*)(in + 1);
      g_chan.initUnique = in->unique;
      g_chan.bigPages = (init->flags & FUSE_MAX_PAGES) != 0;
    }
    return (int)res;
  }
}

int chanWrite(struct fuse_chan* ch, const struct iovec* iov, size_t count) {
  if (writev(fuse_chan_fd(ch), iov, (int)count) >= 0) return 0;
  const int err = errno;
  // ENOENT: the request was interrupted meanwhile.
  if (!fuse_session_exited(fuse_chan_session(ch)) && err != ENOENT) perror("fuse: writing device");
  return -err;
}

// The INIT answer, taken to its full length with max_pages set.
int chanSendInit(struct fuse_chan* ch, const struct iovec* iov, size_t count) {
  struct fuse_out_header out = *(const struct fuse_out_header*)iov[0].iov_base;
  struct fuse_init_out init = {};
  memcpy(&init, iov[1].iov_base, std::min(iov[1].iov_len, sizeof(init)));
  init.flags |= FUSE_MAX_PAGES;
  init.max_pages = (uint16_t)(kMaxRequest / 4096);
  out.len = (uint32_t)(sizeof(out) + sizeof(init));
  struct iovec whole[2] = {{&out, sizeof(out)}, {&init, sizeof(init)}};
  (void)count;
  return chanWrite(ch, whole, 2);
}

int chanSend(struct fuse_chan* ch, const struct iovec iov[], size_t count) {
  if (iov == NULL) return 0;
  const struct fuse_out_header* out = (const struct fuse_out_header*)iov[0].iov_base;
  if (g_chan.initUnique != 0 && out->unique == g_chan.initUnique) {
    g_chan.initUnique = 0;
    if (g_chan.bigPages && out->error == 0 && count == 2) {
      const int rc = chanSendInit(ch, iov, count);
      if (rc == 0) widenReadAhead(g_chan.mountpoint);
      return rc;
    }
  }
  return chanWrite(ch, iov, count);
}

// The device stays the mount's channel's, which closes it.
void chanDestroy(struct fuse_chan*) {}

struct fuse_chan_ops g_chanOps = {chanReceive, chanSend, chanDestroy};

void op_init(void*, struct fuse_conn_info* conn) {
  // max_write is left as libfuse derives it from the channel's buffer (a
  // page less): larger than the buffer, the kernel would refuse every read
  // of the device.
  conn->want |= (conn->capable & FUSE_CAP_BIG_WRITES);
  conn->want |= (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC);
  // A file's download is one sequential stream: read-ahead requests arriving
  // out of order would each abandon it and open another from their offset.
  conn->async_read = 0;
}
void op_destroy(void*) {}
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct stat st = {};
  int e = w.interrupted() ? EINTR : ZVFUSE__lookup(c, parent, name, &st);
  if (w.claim()) replyEntry(req, e, st);
}
void op_forget(fuse_req_t req, fuse_ino_t ino, unsigned long nlookup) {
  __brlog(kDom, BRLOG_SEVERITY_DEBUG2, "    -- FORGET nodeid: %lu nlookup: %lu\n", (unsigned long)ino, nlookup);
  fuse_reply_none(req);
}
void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct stat st = {};
  int e = w.interrupted() ? EINTR : ZVFUSE__getattr(c, ino, &st);
  if (w.claim()) replyAttr(req, e, st);
}
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info*) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct stat st = {};
  int e = w.interrupted() ? EINTR : ZVFUSE__setattr(c, ino, attr, to_set, &st);
  if (w.claim()) replyAttr(req, e, st);
}
void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct stat st = {};
  int e = w.interrupted() ? EINTR : ZVFUSE__mknod(c, parent, name, mode, &st);
  if (w.claim()) replyEntry(req, e, st);
}
void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct stat st = {};
  int e = w.interrupted() ? EINTR : ZVFUSE__mkdir(c, parent, name, &st);
  if (w.claim()) replyEntry(req, e, st);
}
void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  int e = w.interrupted() ? EINTR : ZVFUSE__unlink(c, parent, name);
  if (w.claim()) fuse_reply_err(req, e);
}
void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  int e = w.interrupted() ? EINTR : ZVFUSE__rmdir(c, parent, name);
  if (w.claim()) fuse_reply_err(req, e);
}
void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t np, const char* nn) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  int e = w.interrupted() ? EINTR : ZVFUSE__rename(c, parent, name, np, nn);
  if (w.claim()) fuse_reply_err(req, e);
}
void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  uint64_t fh = 0;
  int e = w.interrupted() ? EINTR : ZVFUSE__open(c, ino, fi->flags, &fh);
  if (!w.claim()) {
    // The caller was told EINTR: nobody will close this handle.
    if (e == 0) ZVFUSE__release(c, ino, fh);
    return;
  }
  if (e != 0) {
    fuse_reply_err(req, e);
    return;
  }
  fi->fh = fh;
  if (fuse_reply_open(req, fi) == -ENOENT) ZVFUSE__release(c, ino, fh);
}
// The kernel's interrupt of a read (the reader got a signal): it ends that
// request's read only, as the handle's other requests (the kernel's
// read-ahead) may be the ones reading.
void onReadInterrupt(fuse_req_t req, void* data) { ZVFUSE__interruptRead(ctx(req), (QXFSReadCall*)data); }

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  Buf b(size);
  if (b.p == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  // Until answered, a read the kernel has sent holds its reader even against
  // SIGKILL: an interrupt must end it.  One that came before the read began
  // (the kernel's next read-ahead request of a reader being stopped) is
  // delivered by the registration and marks the call, so the read does not
  // begin.
  QXFSReadCall call = {fi->fh, (int64_t)fuse_req_ctx(req)->pid, 0};
  fuse_req_interrupt_func(req, onReadInterrupt, &call);
  long n = ZVFUSE__read(ctx(req), ino, fi->fh, b.p, size, off, &call);
  // Waits out an interrupt being handled now (libfuse holds the request's
  // lock through it): none may reach call once it is gone.
  fuse_req_interrupt_func(req, NULL, NULL);
  if (n < 0 && fuse_req_interrupted(req)) n = -EINTR;
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_buf(req, b.p, (size_t)n);
}
void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
  ZVFUSECtx* c = ctx(req);
  Interruptible w(req);
  long n = w.interrupted() ? -EINTR : ZVFUSE__write(c, fi->fh, buf, size, off);
  if (!w.claim()) return;
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_write(req, (size_t)n);
}
void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  ZVFUSECtx* c = ctx(req);
  Interruptible w(req);
  int e = w.interrupted() ? EINTR : ZVFUSE__flush(c, ino, fi->fh);
  if (w.claim()) fuse_reply_err(req, e);
}
void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  fuse_reply_err(req, ZVFUSE__release(ctx(req), ino, fi->fh));
}
void op_fsync(fuse_req_t req, fuse_ino_t ino, int, struct fuse_file_info* fi) {
  ZVFUSECtx* c = ctx(req);
  Interruptible w(req);
  int e = w.interrupted() ? EINTR : ZVFUSE__fsync(c, ino, fi->fh);
  if (w.claim()) fuse_reply_err(req, e);
}
void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  uint64_t fh = 0;
  int e = w.interrupted() ? EINTR : ZVFUSE__opendir(c, ino, &fh);
  if (!w.claim()) {
    if (e == 0) ZVFUSE__releasedir(c, fh);  // nobody will close it
    return;
  }
  if (e != 0) {
    fuse_reply_err(req, e);
    return;
  }
  fi->fh = fh;
  if (fuse_reply_open(req, fi) == -ENOENT) ZVFUSE__releasedir(c, fh);
}
void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  Buf b(size);
  if (b.p == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  long n = w.interrupted() ? -EINTR : ZVFUSE__readdir(c, fi->fh, off, b.p, size);
  if (!w.claim()) return;
  if (n < 0)
    fuse_reply_err(req, (int)-n);
  else
    fuse_reply_buf(req, b.p, (size_t)n);
}
void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  fuse_reply_err(req, ZVFUSE__releasedir(ctx(req), fi->fh));
}
void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*) { fuse_reply_err(req, 0); }
void op_statfs(fuse_req_t req, fuse_ino_t) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct statvfs s;
  int e = w.interrupted() ? EINTR : ZVFUSE__statfs(c, &s);
  if (!w.claim()) return;
  if (e != 0)
    fuse_reply_err(req, e);
  else
    fuse_reply_statfs(req, &s);
}
void op_access(fuse_req_t req, fuse_ino_t ino, int mask) { fuse_reply_err(req, ZVFUSE__access(ctx(req), ino, mask)); }
void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  ZVFUSECtx* c = ctx(req);
  CallBound bound;
  Interruptible w(req);
  struct stat st = {};
  uint64_t fh = 0;
  int e = w.interrupted() ? EINTR : ZVFUSE__create(c, parent, name, mode, fi->flags, &st, &fh);
  if (!w.claim()) {
    // The caller was told EINTR: nobody will close this handle.
    if (e == 0) ZVFUSE__release(c, st.st_ino, fh);
    return;
  }
  if (e != 0) {
    fuse_reply_err(req, e);
    return;
  }
  fi->fh = fh;
  struct fuse_entry_param p = entryOf(st);
  if (fuse_reply_create(req, &p, fi) == -ENOENT) ZVFUSE__release(c, st.st_ino, fh);
}
void op_nosys(fuse_req_t req) { fuse_reply_err(req, ENOSYS); }
void op_readlink(fuse_req_t req, fuse_ino_t) { op_nosys(req); }
void op_symlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { op_nosys(req); }
void op_link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { op_nosys(req); }

struct fuse_lowlevel_ops makeOps() {
  struct fuse_lowlevel_ops o = {};
  o.init = op_init;
  o.destroy = op_destroy;
  o.lookup = op_lookup;
  o.forget = op_forget;
  o.getattr = op_getattr;
  o.setattr = op_setattr;
  o.readlink = op_readlink;
  o.mknod = op_mknod;
  o.mkdir = op_mkdir;
  o.unlink = op_unlink;
  o.rmdir = op_rmdir;
  o.symlink = op_symlink;
  o.rename = op_rename;
  o.link = op_link;
  o.open = op_open;
  o.read = op_read;
  o.write = op_write;
  o.flush = op_flush;
  o.release = op_release;
  o.fsync = op_fsync;
  o.opendir = op_opendir;
  o.readdir = op_readdir;
  o.releasedir = op_releasedir;
  o.fsyncdir = op_fsyncdir;
  o.statfs = op_statfs;
  o.access = op_access;
  o.create = op_create;
  // No lock handlers: the kernel then keeps record locks (fcntl, lockf) and
  // flock itself, for the processes of this machine, as the README says.
  return o;
}

// A preference in whole seconds, 1 to 3600, in milliseconds: dfltMs when
// it is absent, and when it is anything else (logged).
int prefSecondsMs(const char* key, int dfltMs) {
  char text[16];
  if (qxfssettings__pref(key, text, sizeof text) != BRERR_NONE) return dfltMs;
  char* end = NULL;
  long v = strtol(text, &end, 10);
  if (end != text && *end == '\0' && v > 0 && v <= 3600) return (int)(v * 1000);
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "Ignoring %s '%s'\n", key, text);
  return dfltMs;
}

// How long a connection may go without progress, read from "stalltimeout"
// (seconds, 30 by default).  A service that accepts requests but stops
// answering then fails the reader's call in that time, not in the minutes a
// longer socket time-out would hold a reader the kernel cannot interrupt.
int stallTimeoutMs() {
  return prefSecondsMs("stalltimeout", 30000);
}

unsigned long prefNumber(const char* key, unsigned long dflt) {
  char v[64];
  if (qxfssettings__pref(key, v, sizeof(v)) != BRERR_NONE) return dflt;
  return strtoul(v, NULL, 0);
}

BR_MUST_CHECK brerror_t sysinit(const QXFSOptions_s& o, ZVProperties** props) {
  if (!o.skipDeviceIDs.empty()) g_skipDeviceIDs = strdup(o.skipDeviceIDs.c_str());
  g_skipLocal = o.skipLocal ? 1 : 0;
  brerror_t err = ZVPropertiesMacOS__new(props, QXFSSETTINGS_PREF_DOMAIN, NULL);
  if (err != BRERR_NONE) return err;
  g_prop = *props;
  zvlogsink__setLogSeverity((int)prefNumber("logseverity", 8));
  err = zvlogsink__init("kestrunefs", "kestrunefs.log", NULL, 0x8);
  if (err != BRERR_NONE) fprintf(stderr, "WARNING: no log file: %d\n", err);
  brdebug__setReportStyle((unsigned)prefNumber("debug_reportstyle", 0), (unsigned)prefNumber("debug_reportlevel", 32));
  qxfssettings__readService();
  // Only tests shorten these, to see a renamed service outlast both.
  g_refreshIntervalMs = prefSecondsMs("refreshinterval", QXFSSETTINGS_REFRESH_MS);
  g_nameExpiryMs = prefSecondsMs("nameexpiry", QXFSCACHE_EXPIRE_MS);
  const char* stars = "**********************************************\n";
  for (int i = 0; i < 3; i++) __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "%s", stars);
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "Application Started [VERSION '%s' '%s']\n", g_swVersion, g_protoVersion);
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "Property mode:\n");
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "  SVCURL:       %s\n", g_svcurl);
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "  SVCURLSECURE: %s\n", ZVURI__text(g_zvsvcurl__secure).c_str());
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "  SVCFILEURL:   %s\n", g_svcfileurl);
  brnetif__logInterfaces(BRLOG_SEVERITY_INFO);
  ZVHTTPConnPool* pool = new ZVHTTPConnPool(NULL, stallTimeoutMs(), 64);
  // Once the service let one exchange wait out the bound, every call after
  // it fails at once (listings answer from what the drive holds) until the
  // service answers again, instead of each waiting the bound in its turn:
  // the kernel holds a folder's lock across a create, so the calls it
  // queues behind one in that folder would wait a bound each.  A quarter
  // bound is what a call waits for the first probe, long enough for a
  // service that withheld one answer but is alive to show so.
  pool->holdStalledHosts(1000, stallTimeoutMs() / 4);
  g_stallMs = stallTimeoutMs();
  g_pool = pool;
  return BRERR_NONE;
}

void sysdeinit(ZVProperties* props) {
  const char* stars = "**********************************************\n";
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "Application Gracefully exiting...\n");
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "%s", stars);
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "%s", stars);
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "\n");
  __brlog("QXFSAP", BRLOG_SEVERITY_INFO, "\n");
  brerror__discard(zvlogsink__destroy());  // the process is ending; the log is gone with it
  g_prop = NULL;
  brerror__discard(ZVProperties__setInstance(NULL));  // clearing the instance returns 0
  if (props != NULL) props->dnref();
  brutil_wipe(g_password, sizeof(g_password));
}

BR_MUST_CHECK brerror_t signIn(const QXFSOptions_s& o, IQXFSApp** app) {
  const char* tok = o.token.empty() ? NULL : o.token.c_str();
  const char* dev = o.deviceid.empty() ? NULL : o.deviceid.c_str();
  const char* svc = o.serviceid.empty() ? NULL : o.serviceid.c_str();
  const char* user = o.user.empty() ? NULL : o.user.c_str();
  const char* pw = o.havePassword ? o.password.c_str() : NULL;
  if (tok != NULL) {
    if (dev != NULL && svc != NULL) return QXFSApp__newForService(app, tok, dev, svc);
    if (dev != NULL) return QXFSApp__newForDevice(app, tok, dev);
    if (o.justshares) return QXFSApp__newJustShares(app, tok);
    return QXFSApp__newWithToken(app, tok, NULL);
  }
  if (dev != NULL && svc != NULL) return QXFSApp__newForServiceUser(app, user, pw, dev, svc);
  if (o.justshares) return QXFSApp__newJustSharesUser(app, user, pw);
  return QXFSApp__new(app, user, pw, NULL);
}

// A stale FUSE mount (its server gone) answers ENOTCONN; detach it so the
// new mount can take its place.
void detachDeadMount(const char* path) {
  struct stat st;
  if (stat(path, &st) == 0 || errno != ENOTCONN) return;
  __brlog(kDom, BRLOG_SEVERITY_WARNING, "Detaching dead mount at '%s'\n", path);
  if (umount2(path, MNT_DETACH) == 0) return;
  // Through the programs' one spawn: the helper runs set-user-id and gets
  // none of the drive's descriptors.
  const char* argv[] = {"fusermount", "-u", "-z", path, NULL};
  zvfork_spawn_s plan;
  plan.argv = argv;
  plan.searchPath = true;
  plan.fds[0] = ZVFORK_FD_DEVNULL;
  int pid = 0;
  if (zvfork__spawn(plan, &pid) != BRERR_NONE) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Cannot start fusermount to detach '%s'\n", path);
    return;
  }
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "fusermount could not detach '%s' (status 0x%x)\n", path, status);
}

// The mount point must be a real folder of this user (never a symlink that
// would redirect the mount, nor someone else's folder).
int checkMountPoint(const char* path) {
  detachDeadMount(path);
  if (ZVFile__createDirectory(path, ZVFILE_MKDIR_PARENTS) != BRERR_NONE) {
    // reported by the checks below
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    fprintf(stderr, "ERROR: Mount point '%s' unusable: %s\n", path, strerror(errno));
    return -1;
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "ERROR: Mount point '%s' is not a folder\n", path);
    return -1;
  }
  if (st.st_uid != geteuid()) {
    fprintf(stderr, "ERROR: Mount point '%s' does not belong to this user\n", path);
    return -1;
  }
  return 0;
}

void stopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGHUP);
}

// Called with the stop signals held in every thread (see main).
int serve(const QXFSOptions_s& o, const char* argv0, IQXFSApp* app) {
  const char* mp = o.mountpoint.c_str();
  if (checkMountPoint(mp) != 0) return 1;
  sigset_t stops, pending;
  stopSignals(&stops);
  sigpending(&pending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&pending, sig) == 1) return 0;  // asked to stop while signing in
  std::string mopts = QXFSOptions__linuxMountOptions(o.fuseopts);
  char* fargv[] = {(char*)argv0, (char*)"-o", (char*)mopts.c_str(), NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
  struct fuse_chan* ch = fuse_mount(mp, &args);
  fuse_opt_free_args(&args);  // the mount copies what it keeps
  if (ch == NULL) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Mount failed!\n");
    return 1;
  }
  int rc = 1;
  g_ctx.app = app;
  g_ctx.noTrashes = o.noTrashes;
  g_ctx.volicon = o.volicon.empty() ? NULL : o.volicon.c_str();
  g_ctx.voliconstat = o.voliconstat;
  // A write retried longer than the stall bound would outlast it: a retry
  // the service refuses at once (its host held as stalled) comes again
  // until the window ends.
  g_ctx.writeRetryMs = g_stallMs;
  struct fuse_lowlevel_ops ops = makeOps();
  char* largv[] = {(char*)argv0, NULL};
  struct fuse_args largs = FUSE_ARGS_INIT(1, largv);
  struct fuse_session* se = fuse_lowlevel_new(&largs, &ops, sizeof(ops), &g_ctx);
  fuse_opt_free_args(&largs);
  if (se == NULL) {
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Failed to create low level!\n");
  } else {
    if (fuse_set_signal_handlers(se) == -1) {
      __brlog(kDom, BRLOG_SEVERITY_WARNING, "Failed to set signal handlers!\n");
    } else {
      // Only this thread takes them: the loop waits here, and a signal
      // handled on another thread would leave it waiting.
      pthread_sigmask(SIG_UNBLOCK, &stops, NULL);
      // Falls back to libfuse's own channel where a channel cannot be made.
      g_chan.mountpoint = mp;
      struct fuse_chan* big = fuse_chan_new(&g_chanOps, fuse_chan_fd(ch), kMaxRequest + 2 * 4096, &g_chan);
      fuse_session_add_chan(se, big != NULL ? big : ch);
      int r = fuse_session_loop_mt(se);
      rc = r < 0 ? 1 : r;
      __brlog(kDom, BRLOG_SEVERITY_INFO, "Fuse loop exited: %d\n", r);
      pthread_sigmask(SIG_BLOCK, &stops, NULL);
      fuse_remove_signal_handlers(se);
      fuse_session_remove_chan(big != NULL ? big : ch);
      if (big != NULL) fuse_chan_destroy(big);
    }
    fuse_session_destroy(se);
  }
  fuse_unmount(mp, ch);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  umask(022);
  // Held from the start so that every thread the service code starts
  // inherits the hold: a stop signal must reach the loop's thread once the
  // drive is mounted, never end the process with the volume still mounted.
  sigset_t stops;
  stopSignals(&stops);
  pthread_sigmask(SIG_BLOCK, &stops, NULL);
  QXFSOptions_s o;
  brerror_t perr = QXFSOptions__parse(&o, argc, argv);
  if (o.exitNow) {
    fputs(o.printed.c_str(), stdout);
    return 0;
  }
  fputs(o.warnings.c_str(), stderr);
  if (perr != BRERR_NONE) {
    fprintf(stderr, "ERROR: Failed to read the token: %d!\n", perr);
    return 6;
  }
  // Without it every secure request fails; the log says why.
  brerror_t tls = BRHTTPSSL__register("/etc/ssl/kestrune_ca.pem", "/etc/ssl/certs");
  if (tls != BRERR_NONE)
    __brlog(kDom, BRLOG_SEVERITY_WARNING, "Secure connections unavailable: %d (%s)\n", tls, brerror_tostring(tls));
  BRHTTP__setDefaultUserAgent(" DRIVEAPP");
  ZVProperties* props = NULL;
  brerror_t err = sysinit(o, &props);
  if (err != BRERR_NONE) {
    fprintf(stderr, "ERROR: Failed to initialize system: %d!\n", err);
    brerror__discard(BRHTTPSSL__unregister());  // BRERR_NOENT when it never registered, warned above
    BRHTTP__setDefaultUserAgent(NULL);
    return 5;
  }
  int rc = 6;
  IQXFSApp* app = NULL;
  err = signIn(o, &app);
  if (!o.token.empty()) brutil_wipe(&o.token[0], o.token.size());
  if (!o.password.empty()) brutil_wipe(&o.password[0], o.password.size());
  if (err != BRERR_NONE || app == NULL) {
    fprintf(stderr, "ERROR: Failed to connect to server: %d!\n", err);
  } else {
    err = app->start();
    // Copies a drive that ended early left hidden go back or go, before the
    // volume shows their folders.
    if (err == BRERR_NONE) ZVFUSE__settleHidden(app);
    rc = err != BRERR_NONE ? 6 : serve(o, argv[0], app);
    if (err != BRERR_NONE) fprintf(stderr, "ERROR: Failed to connect to server: %d!\n", err);
    app->shutdownNow();
    app->dnref();
  }
  sysdeinit(props);
  brerror__discard(BRHTTPSSL__unregister());  // BRERR_NOENT when it never registered, warned above
  BRHTTP__setDefaultUserAgent(NULL);
  return rc;
}
