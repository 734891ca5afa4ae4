// qxfsopenfile: open files and folder cursors of the drive.  Every open of a
// file gets a handle (QXFSOpenFile) owning one seekable stream onto the
// file's content; every open of a folder a cursor (QXFSOpenDirectory, or
// QXFSOpenDirectoryStatic for the drive's own folders).  The core keeps them
// in its tables under a handle number.
//
// When one handle writes, every other handle of the same file is marked
// stale; a stale handle reopens its stream at its old position before its
// next read (not before a write), so it reads what was written.  Reads hold
// the node's reader/writer lock shared, writes and a writer's flushes hold
// it exclusive.  Lock order: a read waits for the handle's read turn
// holding no lock, then takes the handle's mutex "qxfsopenfile:stream,
// position", then the node's lock, then the core's locks.
// "qxfsopenfile:reading", which guards the turn, is taken alone or inside
// the handle's mutex; inside it only an interrupt's abort of the running
// read is called.
//
// A handle counts as a reader of its node when opened for reading, or with
// neither access bit (so the node's lock outlives every handle that may take
// it), and as a writer when opened for writing.
//
// Log domain "QXFSOF".
#ifndef QXFSOPENFILE_H
#define QXFSOPENFILE_H

#include <stdint.h>

#include <vector>

#include "brthread.h"
#include "zviter.h"
#include "zvobj.h"
#include "zvstream.h"

class IQXFSCore;
class IQXFSHandleNode;
class IQXFSNode;
class QXFSOpenDirectoryStatic;

// Open flags (as the file-system layer builds them; the whole set goes to
// the VFS when the stream is opened).
#define QXFSOF_READ ZVSTREAM_READ
#define QXFSOF_WRITE ZVSTREAM_WRITE
#define QXFSOF_CREATE ZVSTREAM_CREATE
#define QXFSOF_TRUNCATE ZVSTREAM_TRUNCATE
#define QXFSOF_EXCLUSIVE ZVSTREAM_EXCLUSIVE

// One read request of the kernel, as its interrupt finds it: the request's
// own interrupt ends this read wherever it waits, and the read-ahead the
// kernel sent for the same caller, but no other caller's read.
struct QXFSReadCall {
  uint64_t fh;
  int64_t caller;   // the calling thread's id as the kernel gave it; 0: unknown
  int interrupted;  // set by the interrupt, under the handle's reading lock
};

// A file handle: the seekable-stream operations, then its number and node.
class IQXFSOpenFile : public IZVSeekableStream {
 public:
  // pread for the kernel's read request call (NULL: none): BRERR_INTR once
  // abortRead(call) came, also while the read waited for its turn.  The
  // handle's reads run one at a time.
  BR_MUST_CHECK virtual brssize_t preadFor(void* buf, brsize_t len, broff_t offset, QXFSReadCall* call) = 0;
  // From any thread, without the handle's locks: marks call interrupted.
  // Its read ends at once answering BRERR_INTR: one in progress has its
  // connection cut, one waiting for its turn stops waiting, and one not
  // begun does not begin.  A read in progress for another request of the
  // same caller (the kernel's read-ahead, which no interrupt reaches) is
  // cut too; other callers' reads on the handle go on.
  virtual void abortRead(QXFSReadCall* call) = 0;
  virtual uint64_t getFileDescriptor() = 0;
  // New reference.
  virtual IQXFSNode* getFileNode() = 0;

 protected:
  ~IQXFSOpenFile() {}
};

// A folder cursor.  Used by one thread at a time.
class IQXFSOpenDirectory : public IZVObj {
 public:
  virtual uint64_t getDirectoryDescriptor() = 0;
  // The next child with a new reference: 0; BRERR_RANGE at the end; or the
  // listing's error.
  BR_MUST_CHECK virtual brerror_t getNextChildNode(IQXFSNode** out) = 0;
  // Up to n children into out[0..] (out NULL: consumed, not handed out): the
  // number fetched when at least 1, else the first error (BRERR_RANGE also
  // for n <= 0).
  virtual int getManyNextChildNodes(IQXFSNode** out, int n) = 0;
  // New reference.
  virtual IQXFSNode* getDirectoryNode() = 0;
  // Keeps one node to hand out again first: 0, or BRERR_BUSY (logged) when
  // one is already kept, which stays.
  BR_MUST_CHECK virtual brerror_t reputChildNode(IQXFSNode* node) = 0;
  BR_MUST_CHECK virtual brerror_t rewind() = 0;

 protected:
  ~IQXFSOpenDirectory() {}
};

class QXFSOpenFile final : public ZVObjBase<IQXFSOpenFile> {
 public:
  // Opens the stream (node 3: a snapshot of the status text), counts the
  // handle on the node and creates the node's lock when it is the first;
  // with write and truncate together, the truncation goes to this first
  // stream only.  openError() tells whether the stream opened and, with
  // truncate, whether the truncation was flushed (its failure, if not).
  QXFSOpenFile(IQXFSCore* core, IQXFSHandleNode* node, uint64_t fd, unsigned flags);

  BR_MUST_CHECK brssize_t read(void* buf, brsize_t len) override;
  BR_MUST_CHECK brssize_t write(const void* data, brsize_t len) override;
  broff_t seek(broff_t offset, int whence) override;
  BR_MUST_CHECK brerror_t sync() override;
  // Flushes, takes the handle out of the core's table and closes the
  // stream: the close's failure, else the flush's, else a kept failure (the
  // handle is gone either way); BRERR_BADSTATE when already closed.  A
  // writer that wrote, truncated or failed then has the node's record
  // fetched again from the service.
  BR_MUST_CHECK brerror_t close() override;
  int64_t sendTo(IZVStream* dst, broff_t len) override;
  // The bytes read; 0 at the end of the file; BRERR_IO when the content
  // ends before the size the service lists for it (asked again first, as
  // the file may have shrunk elsewhere); or the stream's failure.  Once a
  // read of this handle timed out (the transfer made no progress within the
  // connection's bound), every later read answers BRERR_TIMEDOUT at once:
  // reopen the file to try again.
  BR_MUST_CHECK brssize_t pread(void* buf, brsize_t len, broff_t offset) override;
  BR_MUST_CHECK brssize_t preadFor(void* buf, brsize_t len, broff_t offset, QXFSReadCall* call) override;
  // As write; a connection reset or abort is answered as BRERR_TRYAGAIN.
  BR_MUST_CHECK brssize_t pwrite(const void* data, brsize_t len, broff_t offset) override;
  uint64_t getFileDescriptor() override { return m_fd; }
  IQXFSNode* getFileNode() override;

  BR_MUST_CHECK brerror_t openError() const { return m_openError; }
  IQXFSHandleNode* node() { return m_node; }
  unsigned flags() const { return m_flags; }
  // Flushes the stream: its failure, else the failure of an upload of an
  // earlier stream of this handle (kept until the close), else 0.  locked 0
  // takes the handle mutex and, for a writer, the node's write lock (and a
  // writer's failure has the node's record fetched again); 1: the caller
  // holds them.
  BR_MUST_CHECK brerror_t syncInternal(int locked);
  // Marks the handle stale (a plain flag the handle reads under its mutex).
  void notifyWrote();
  brmutex_s* mutex() { return m_mutex; }
  void abortRead(QXFSReadCall* call) override;

 private:
  // Waits until no other read of the handle runs and takes the turn for
  // call: 1, or 0 (nothing taken) when call was interrupted first.
  int takeReadTurn(QXFSReadCall* call);
  void giveReadTurn();
  // The read of pread with the turn held.
  BR_MUST_CHECK brssize_t readInTurn(void* buf, brsize_t len, broff_t offset);
  // Publishes the stream of the read about to run (NULL: the read is over);
  // 1 when the turn's call was interrupted (the read must not run).
  int setReading(IZVSeekableStream* s);
  ~QXFSOpenFile() override;
  void* ifcfor(zvtype_t iid) override;
  BR_MUST_CHECK brerror_t reopenStreamLocked() BR_REQUIRES(m_mutex);
  BR_MUST_CHECK brerror_t syncStreamLocked() BR_REQUIRES(m_mutex);
  // The answer of a read that met the end of the content at offset: 0 when
  // the service's record ends there too, else BRERR_IO.
  BR_MUST_CHECK brssize_t endBeforeSize(broff_t offset);
  // Has the core fetch the node's record again; a failure is logged.
  void refreshNode();
  // A write or truncation changed the file: the node's modified time
  // becomes now.  A failure is logged.
  void touchNode();
  BR_MUST_CHECK brerror_t reopenStreamIfNeededLocked() BR_REQUIRES(m_mutex);
  IZVSeekableStream* takeStream() BR_REQUIRES(m_mutex);  // the stream with a reference, or NULL
  void lockNode(int exclusive, int lock);

  IQXFSCore* m_core;
  uint64_t m_fd;
  IQXFSHandleNode* m_node;
  IZVSeekableStream* m_stream BR_GUARDED_BY(m_mutex);
  unsigned m_flags;
  int m_stale BR_GUARDED_BY(m_mutex);
  int m_readStalled;  // a read found the transfer stalled: later reads fail at once
  // The read turn: taken before the mutex, so a read waiting behind one
  // stuck on the service stays interruptible.  Under m_readingLock, which
  // is taken alone or inside m_mutex: whether a read holds the turn, its
  // call, and its stream once running (a reference, or NULL).
  brmutex_s* m_readingLock;
  brcond_s* m_readTurn;  // signalled when the turn is given back or a call interrupted
  int m_readBusy BR_GUARDED_BY(m_readingLock);
  QXFSReadCall* m_readingCall BR_GUARDED_BY(m_readingLock);
  IZVReadAbort* m_reading BR_GUARDED_BY(m_readingLock);
  brmutex_s* m_mutex;
  brerror_t m_openError;
  brerror_t m_keptError BR_GUARDED_BY(m_mutex);  // a closed stream's upload failure
  int m_changed BR_GUARDED_BY(m_mutex);          // written or truncated through this handle
  int m_countedReader;
  int m_countedWriter;
};

class QXFSOpenDirectory : public ZVObjBase<IQXFSOpenDirectory> {
 public:
  // Takes references on core, node and iter.
  QXFSOpenDirectory(IQXFSCore* core, uint64_t fd, IQXFSHandleNode* node, IZVIter* iter, int64_t modTime);

  uint64_t getDirectoryDescriptor() override { return m_fd; }
  BR_MUST_CHECK brerror_t getNextChildNode(IQXFSNode** out) override;
  int getManyNextChildNodes(IQXFSNode** out, int n) override;
  IQXFSNode* getDirectoryNode() override;
  BR_MUST_CHECK brerror_t reputChildNode(IQXFSNode* node) override;
  BR_MUST_CHECK brerror_t rewind() override;

  int getCurOffset() const { return m_offset; }
  int64_t getOrigModTime() const { return m_modTime; }
  // A new listing from the start.
  void resetWithNewIter(IZVIter* iter, int64_t modTime);
  // The cursor as a cursor over a fixed list of ids, borrowed; NULL for a
  // listing's cursor.
  virtual QXFSOpenDirectoryStatic* staticCursor() { return NULL; }

 protected:
  ~QXFSOpenDirectory() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  BR_MUST_CHECK brerror_t takePutBack(IQXFSNode** out);

  IQXFSCore* m_core;
  uint64_t m_fd;
  IQXFSHandleNode* m_node;
  IQXFSNode* m_putBack;
  IZVIter* m_iter;
  int64_t m_start;
  int m_dropped;  // the folder's dropped-name count when the listing started
  int m_offset;
  int64_t m_modTime;
};

class QXFSOpenDirectoryStatic final : public QXFSOpenDirectory {
 public:
  // Takes the snapshot of child ids.
  QXFSOpenDirectoryStatic(IQXFSCore* core, uint64_t fd, IQXFSHandleNode* node, std::vector<uint64_t> ids);
  BR_MUST_CHECK brerror_t getNextChildNode(IQXFSNode** out) override;
  QXFSOpenDirectoryStatic* staticCursor() override { return this; }
  // A new snapshot from the start.
  void resetWithNewList(std::vector<uint64_t> ids);

 private:
  std::vector<uint64_t> m_ids;
  size_t m_pos;
};

#endif
