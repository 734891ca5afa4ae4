#include "qxfsopenfile.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "brlog.h"
#include "qxfscore.h"
#include "qxfsstatus.h"
#include "zvmemstream.h"
#include "zvvfs.h"

#define LOGD "QXFSOF"

// ---- QXFSOpenFile --------------------------------------------------------------------

QXFSOpenFile::QXFSOpenFile(IQXFSCore* core, IQXFSHandleNode* node, uint64_t fd, unsigned flags)
    : m_core(core),
      m_fd(fd),
      m_node(node),
      m_stream(NULL),
      m_flags(flags),
      m_stale(0),
      m_readStalled(0),
      m_readingLock(NULL),
      m_readTurn(NULL),
      m_readBusy(0),
      m_readingCall(NULL),
      m_reading(NULL),
      m_mutex(NULL),
      m_openError(BRERR_NONE),
      m_keptError(BRERR_NONE),
      m_changed(0),
      m_countedReader(0),
      m_countedWriter(0) {
  m_mutex = brmutex__make("qxfsopenfile:stream, position");
  m_readingLock = brmutex__make("qxfsopenfile:reading");
  m_readTurn = brcond__make("qxfsopenfile:read turn");
  // Nobody else sees the handle yet; the lock is taken for the rule that
  // the stream changes only under it.
  brmutex__lock(m_mutex);
  m_openError = reopenStreamLocked();
  brmutex__unlock(m_mutex);
  node->upref();
  // A handle without either access bit still takes the node's lock (reads,
  // flushes), so it counts as a reader and keeps the lock in existence.
  m_countedWriter = (flags & QXFSOF_WRITE) != 0;
  m_countedReader = (flags & QXFSOF_READ) != 0 || !m_countedWriter;
  if (node->countHandle(m_countedReader, m_countedWriter))
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "RWLOCK: {%llu} NEW\n", (unsigned long long)node->getNodeID());
  if ((flags & QXFSOF_WRITE) && (flags & QXFSOF_TRUNCATE)) {
    // The first stream truncates; a reopen after a stale mark must not
    // truncate what others wrote since.
    m_flags &= ~(unsigned)QXFSOF_TRUNCATE;
    // A truncation the service never took must not open as if it had.
    if (m_openError == BRERR_NONE) m_openError = syncInternal(0);
    m_changed = 1;
    if (m_openError == BRERR_NONE) touchNode();
  }
}

QXFSOpenFile::~QXFSOpenFile() {
  // A handle closed by its owner answers BRERR_BADSTATE here; one dropped
  // without a close has no one left to tell.
  brerror__discard(close());
  if (m_node->uncountHandle(m_countedReader, m_countedWriter))
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG, "RWLOCK: {%llu} DESTROY\n", (unsigned long long)m_node->getNodeID());
  if (m_node->hasFileID() && m_openError == BRERR_NONE) {
    // What was changed through the node while the file was open for writing
    // reaches the service now.
    IZVMetadataFile* rec = NULL;
    if (m_node->lookupRecord(&rec) == BRERR_NONE) {
      brerror_t err = rec->commitChanges(0);
      if (err < 0)
        __brlog(LOGD, BRLOG_SEVERITY_ERROR, "CLOSE: commit of [%llu] failed %d (%s)\n",
                (unsigned long long)m_node->getNodeID(), (int)err, brerror_tostring(err));
      rec->dnref();
    }
  }
  m_node->dnref();
  brcond__destroy(m_readTurn);
  brmutex__destroy(m_readingLock);
  brmutex__destroy(m_mutex);
}

void* QXFSOpenFile::ifcfor(zvtype_t iid) {
  if (iid == ZVTYPE_IID_IZVSTREAM || iid == ZVTYPE_IID_IZVSEEKABLESTREAM) return static_cast<IQXFSOpenFile*>(this);
  return NULL;
}

IQXFSNode* QXFSOpenFile::getFileNode() {
  m_node->upref();
  return m_node;
}

IZVSeekableStream* QXFSOpenFile::takeStream() {
  if (m_stream != NULL) m_stream->upref();
  return m_stream;
}

void QXFSOpenFile::lockNode(int exclusive, int lock) {
  if (exclusive)
    m_node->lockNodeForWriting(lock);
  else
    m_node->lockNodeForReading(lock);
}

brerror_t QXFSOpenFile::reopenStreamLocked() {
  brmutex__assertHeld(m_mutex);
  IZVSeekableStream* old = m_stream;
  m_stream = NULL;
  broff_t pos = -1;
  const char* name = m_node->getName();
  if (old != NULL) {
    pos = old->seek(0, ZVSTREAM_SEEK_CUR);
    brerror_t closed = old->close();
    if (closed != BRERR_NONE) {
      __brlog(LOGD, BRLOG_SEVERITY_ERROR, "REOPEN: close of the old stream of '%s' failed %d (%s)\n",
              name != NULL ? name : "", (int)closed, brerror_tostring(closed));
      // The upload that failed was this handle's: its writer learns of it
      // at its next flush and close, not from the log alone.
      if (m_keptError == BRERR_NONE) m_keptError = closed;
    }
    old->dnref();
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "REOPEN stream for '%s'\n", name != NULL ? name : "");
  } else {
    __brlog(LOGD, BRLOG_SEVERITY_DEBUG1, "OPEN stream for '%s'\n", name != NULL ? name : "");
  }
  IZVStream* s = NULL;
  if (m_node->getNodeID() == QXFS_STATUSFILE_ID) {
    char* text = NULL;
    unsigned len = 0;
    brerror_t err = qxfsstatus__snapshot(&text, &len);
    if (err != BRERR_NONE) return err;
    IZVMemStream* ms = NULL;
    err = ZVMemStream__new(&ms, NULL, len, ZVMEMSTREAM_ALLOCATE | ZVMEMSTREAM_OWNED | ZVSTREAM_READ | ZVSTREAM_WRITE);
    if (err == BRERR_NONE && ms->write(text, len) != (brssize_t)len) err = BRERR_NOMEM;
    free(text);
    if (err != BRERR_NONE) {
      if (ms != NULL) ms->dnref();
      return err;
    }
    s = ms;
  } else {
    ZVRef<IZVMetadataFile> rec;
    brerror_t err = m_node->lookupRecord(rec.out());
    if (err != BRERR_NONE) return err;
    IZVVFS* vfs = m_node->serviceVFS();
    err = vfs != NULL ? vfs->openStream(rec.get(), m_flags, &s) : BRERR_NOENT;
    rec.reset();
    if (err != BRERR_NONE) return err;
  }
  IZVSeekableStream* ss = NULL;
  brerror_t err = s->getifc(ZVTYPE_IID_IZVSEEKABLESTREAM, (void**)&ss);
  if (err != BRERR_NONE) {
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "OPEN: Substream not seekable!\n");
    brerror__discard(s->close());  // the open already failed; nothing was written through it
    s->dnref();
    return err;
  }
  s->dnref();
  if (pos > 0) {
    broff_t got = ss->seek(pos, ZVSTREAM_SEEK_CUR);
    if (got != pos)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "OPEN: Couldn't restore stream offset! %lld: %lld\n", (long long)pos,
              (long long)got);
  }
  m_stream = ss;
  return BRERR_NONE;
}

brerror_t QXFSOpenFile::reopenStreamIfNeededLocked() {
  brmutex__assertHeld(m_mutex);
  if (!__atomic_load_n(&m_stale, __ATOMIC_SEQ_CST)) return BRERR_NONE;
  __atomic_store_n(&m_stale, 0, __ATOMIC_SEQ_CST);
  return reopenStreamLocked();
}

void QXFSOpenFile::notifyWrote() { __atomic_store_n(&m_stale, 1, __ATOMIC_SEQ_CST); }

brssize_t QXFSOpenFile::read(void* buf, brsize_t len) { return pread(buf, len, -1); }

// Finishes the uploads of the node's other handles, so that a stream
// opened now reads what they wrote.  Called without any handle's mutex.
static void syncOtherHandles(IQXFSHandleNode* node, QXFSOpenFile* self) {
  std::vector<QXFSOpenFile*> others;
  node->collectOpenFiles(self, &others);
  for (QXFSOpenFile* h : others) {
    // A failed upload stays with its handle's stream for that handle's own
    // sync and close.
    brerror_t err = h->sync();
    if (err != BRERR_NONE)
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "READ: upload of fd %llu failed %d (%s)\n",
              (unsigned long long)h->getFileDescriptor(), (int)err, brerror_tostring(err));
    h->dnref();
  }
}

brssize_t QXFSOpenFile::pread(void* buf, brsize_t len, broff_t offset) { return preadFor(buf, len, offset, NULL); }

// offset -1: the stream's read at its position.
brssize_t QXFSOpenFile::preadFor(void* buf, brsize_t len, broff_t offset, QXFSReadCall* call) {
  // The kernel sends several read-ahead requests per read; after one found
  // the transfer stalled, each of the others would wait out the bound again
  // on a service that does not answer.
  if (__atomic_load_n(&m_readStalled, __ATOMIC_SEQ_CST)) return BRERR_TIMEDOUT;
  if (!takeReadTurn(call)) return BRERR_INTR;
  brssize_t n = readInTurn(buf, len, offset);
  giveReadTurn();
  if (n == 0 && offset >= 0 && offset < m_node->getSize()) return endBeforeSize(offset);
  return n;
}

brssize_t QXFSOpenFile::readInTurn(void* buf, brsize_t len, broff_t offset) {
  // Another handle wrote since this one's stream opened: the reopen below
  // must find its bytes on the service.
  if (__atomic_load_n(&m_stale, __ATOMIC_SEQ_CST)) syncOtherHandles(m_node, this);
  brmutex__lock(m_mutex);
  if (m_stream == NULL) {
    brmutex__unlock(m_mutex);
    return BRERR_BADSTATE;
  }
  // A read may come after this handle's own writes: they go out first.
  brerror_t synced = m_stream->sync();
  if (synced != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "READ: flush of fd %llu failed %d (%s)\n", (unsigned long long)m_fd,
            (int)synced, brerror_tostring(synced));
  brerror_t err = reopenStreamIfNeededLocked();
  IZVSeekableStream* s = takeStream();
  if (s == NULL) {
    brmutex__unlock(m_mutex);
    return err != BRERR_NONE ? err : BRERR_BADSTATE;
  }
  lockNode(0, 1);
  brssize_t n = BRERR_INTR;
  if (!setReading(s)) n = offset < 0 ? s->read(buf, len) : s->pread(buf, len, offset);
  setReading(NULL);
  lockNode(0, 0);
  if (n == BRERR_TIMEDOUT) {
    __brlog(LOGD, BRLOG_SEVERITY_ERROR, "READ: transfer of fd %llu made no progress; its reads fail from now on\n",
            (unsigned long long)m_fd);
    __atomic_store_n(&m_readStalled, 1, __ATOMIC_SEQ_CST);
  }
  s->dnref();
  brmutex__unlock(m_mutex);
  return n;
}

brssize_t QXFSOpenFile::endBeforeSize(broff_t offset) {
  // The file may have shrunk elsewhere: the service's record tells an end
  // that is true from content the service lists but will not give.
  refreshNode();
  const int64_t size = m_node->getSize();
  if (offset >= size) return 0;
  __brlog(LOGD, BRLOG_SEVERITY_ERROR, "READ: [%llu] ends at %lld of %lld listed bytes\n",
          (unsigned long long)m_node->getNodeID(), (long long)offset, (long long)size);
  return BRERR_IO;
}

int QXFSOpenFile::takeReadTurn(QXFSReadCall* call) {
  brmutex__lock(m_readingLock);
  while (m_readBusy && (call == NULL || !call->interrupted)) brcond__wait(m_readTurn, m_readingLock);
  int taken = call == NULL || !call->interrupted;
  if (taken) {
    m_readBusy = 1;
    m_readingCall = call;
  }
  brmutex__unlock(m_readingLock);
  return taken;
}

void QXFSOpenFile::giveReadTurn() {
  brmutex__lock(m_readingLock);
  m_readBusy = 0;
  m_readingCall = NULL;
  // Every waiter: an interrupted one among them may be the one woken.
  brcond__broadcast(m_readTurn);
  brmutex__unlock(m_readingLock);
}

int QXFSOpenFile::setReading(IZVSeekableStream* s) {
  IZVReadAbort* h = NULL;
  if (s != NULL && s->getifc(ZVTYPE_IID_IZVREADABORT, (void**)&h) != BRERR_NONE) h = NULL;
  brmutex__lock(m_readingLock);
  IZVReadAbort* old = m_reading;
  m_reading = h;
  int interrupted = m_readingCall != NULL && m_readingCall->interrupted;
  brmutex__unlock(m_readingLock);
  if (old != NULL) old->dnref();
  return interrupted;
}

void QXFSOpenFile::abortRead(QXFSReadCall* call) {
  brmutex__lock(m_readingLock);
  call->interrupted = 1;
  // The read running may be the kernel's read-ahead for this caller: it
  // holds the pages the caller, and anyone opening the file after it, wait
  // for, and no interrupt of its own comes.  Another caller's read is left
  // alone: it would answer EINTR to a caller never signalled.  A call not
  // yet reading is stopped by its flag.
  QXFSReadCall* running = m_readingCall;
  if (m_reading != NULL && running != NULL &&
      (running == call || (call->caller != 0 && running->caller == call->caller)))
    m_reading->abortRead();
  brcond__broadcast(m_readTurn);
  brmutex__unlock(m_readingLock);
}

brssize_t QXFSOpenFile::write(const void* data, brsize_t len) { return pwrite(data, len, -1); }

brssize_t QXFSOpenFile::pwrite(const void* data, brsize_t len, broff_t offset) {
  brmutex__lock(m_mutex);
  IZVSeekableStream* s = takeStream();
  if (s == NULL) {
    brmutex__unlock(m_mutex);
    return BRERR_BADSTATE;
  }
  lockNode(1, 1);
  broff_t pos = offset < 0 ? s->seek(0, ZVSTREAM_SEEK_CUR) : offset;
  brssize_t n = offset < 0 ? s->write(data, len) : s->pwrite(data, len, offset);
  std::vector<QXFSOpenFile*> others;
  if (n > 0) m_changed = 1;
  if (n >= 0) m_node->notifyWroteSelfLocked(this, n, pos, &others);
  lockNode(1, 0);
  s->dnref();
  brmutex__unlock(m_mutex);
  for (QXFSOpenFile* h : others) h->dnref();
  if (n > 0) touchNode();
  // The file-system layer retries a positioned write whose connection broke.
  if (offset >= 0 && (n == BRERR_CONNRESET || n == BRERR_CONNABORTED)) return BRERR_TRYAGAIN;
  return n;
}

broff_t QXFSOpenFile::seek(broff_t offset, int whence) {
  brmutex__lock(m_mutex);
  broff_t r = m_stream != NULL ? m_stream->seek(offset, whence) : (broff_t)BRERR_BADSTATE;
  brmutex__unlock(m_mutex);
  return r;
}

brerror_t QXFSOpenFile::syncStreamLocked() {
  brmutex__assertHeld(m_mutex);
  if (m_stream == NULL) return BRERR_BADSTATE;
  brerror_t err = m_stream->sync();
  return err != BRERR_NONE ? err : m_keptError;
}

brerror_t QXFSOpenFile::syncInternal(int locked) {
  if (locked) {
    brmutex__assertHeld(m_mutex);
    return syncStreamLocked();
  }
  brmutex__lock(m_mutex);
  int writer = m_stream != NULL && (m_flags & QXFSOF_WRITE) != 0;
  if (writer) lockNode(1, 1);
  brerror_t err = syncStreamLocked();
  if (writer) lockNode(1, 0);
  brmutex__unlock(m_mutex);
  // A refused upload leaves on the service what it held before: the size
  // shown is the service's again.
  if (err != BRERR_NONE && writer) refreshNode();
  return err;
}

void QXFSOpenFile::touchNode() {
  // The handle counts as a writer, so the time is only kept: it goes to the
  // service after the content, with the commit of the handle's flush (close)
  // or release.
  brerror_t err = m_node->setModifiedTime((int64_t)brthread__getnowtime());
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "TOUCH: modified time of [%llu] not kept %d (%s)\n",
            (unsigned long long)m_node->getNodeID(), (int)err, brerror_tostring(err));
}

void QXFSOpenFile::refreshNode() {
  brerror_t err = m_node->refreshRecord(m_countedWriter);
  if (err != BRERR_NONE)
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "REFRESH: record of [%llu] not fetched %d (%s)\n",
            (unsigned long long)m_node->getNodeID(), (int)err, brerror_tostring(err));
}

brerror_t QXFSOpenFile::sync() {
  brerror_t err = syncInternal(0);
  // close() ends with this flush; the release follows only later, so the
  // writer's time goes to the service here, after its content.
  if (err == BRERR_NONE && m_countedWriter && m_node->hasFileID()) err = m_node->commitRecord();
  return err;
}

int64_t QXFSOpenFile::sendTo(IZVStream* dst, broff_t len) {
  brmutex__lock(m_mutex);
  if (m_stream == NULL) {
    brmutex__unlock(m_mutex);
    return BRERR_BADSTATE;
  }
  brerror_t err = reopenStreamIfNeededLocked();
  IZVSeekableStream* s = takeStream();
  int64_t r = s != NULL ? s->sendTo(dst, len) : (err != BRERR_NONE ? err : BRERR_BADSTATE);
  if (s != NULL) s->dnref();
  brmutex__unlock(m_mutex);
  return r;
}

brerror_t QXFSOpenFile::close() {
  brmutex__lock(m_mutex);
  IZVSeekableStream* s = m_stream;
  if (s == NULL) {
    brmutex__unlock(m_mutex);
    return BRERR_BADSTATE;
  }
  const brerror_t synced = s->sync();
  m_stream = NULL;
  // A handle opened outside the core's table (or taken out by a shutdown)
  // is not there: nothing to release.
  brerror__discard(m_core->releaseOpenFileInternal(m_fd));
  brerror_t err = s->close();
  if (err == BRERR_NONE) err = synced;
  if (err == BRERR_NONE) err = m_keptError;
  s->dnref();
  const int changed = m_changed;
  brmutex__unlock(m_mutex);
  // The writer is done: from now on the node shows what the service holds,
  // be it shorter than what was written before or left as it was by a
  // failed upload.
  if (m_countedWriter && (changed || err != BRERR_NONE)) refreshNode();
  return err;
}

// ---- QXFSOpenDirectory ----------------------------------------------------------------

QXFSOpenDirectory::QXFSOpenDirectory(IQXFSCore* core, uint64_t fd, IQXFSHandleNode* node, IZVIter* iter,
                                     int64_t modTime)
    : m_core(core),
      m_fd(fd),
      m_node(node),
      m_putBack(NULL),
      m_iter(iter),
      m_start(core->now()),
      m_dropped(node->namesDropped()),
      m_offset(0),
      m_modTime(modTime) {
  core->upref();
  node->upref();
  if (iter != NULL) iter->upref();
}

QXFSOpenDirectory::~QXFSOpenDirectory() {
  if (m_putBack != NULL) m_putBack->dnref();
  if (m_iter != NULL) m_iter->dnref();
  m_node->dnref();
  m_core->dnref();
}

IQXFSNode* QXFSOpenDirectory::getDirectoryNode() {
  m_node->upref();
  return m_node;
}

brerror_t QXFSOpenDirectory::takePutBack(IQXFSNode** out) {
  if (m_putBack == NULL) return BRERR_NOENT;
  if (out != NULL)
    *out = m_putBack;
  else
    m_putBack->dnref();
  m_putBack = NULL;
  m_offset++;
  return BRERR_NONE;
}

brerror_t QXFSOpenDirectory::getNextChildNode(IQXFSNode** out) {
  if (takePutBack(out) == BRERR_NONE) return BRERR_NONE;
  if (m_iter == NULL) return BRERR_RANGE;
  for (;;) {
    zvtype_t type = ZVTYPE_IID_IZVMETADATAFILE;
    ZVRef<IZVMetadataFile> rec;
    brerror_t err = m_iter->getNext(&type, (void**)rec.out());
    if (err != BRERR_NONE) {
      int64_t now = m_core->now();
      // Only a quick listing that reached its normal end with all its names
      // still cached counts as a picture of the folder: one cut by an error
      // would answer its missing names as absent.
      if (err == BRERR_RANGE && now - m_start < QXFSCACHE_FRESHLIST_MS && m_node->namesDropped() == m_dropped)
        m_node->setLastCompleteListing(now);
      return err;
    }
    const char* name = rec->getFileName();
    if (name == NULL || name[0] == 0) {
      const QXFSFileKey& k = m_node->fileKey();
      __brlog(LOGD, BRLOG_SEVERITY_WARNING, "ITER: Skipping nameless file %s:%s:%s:%s\n", k.deviceid, k.serviceid,
              k.fileid, rec->getID() != NULL ? rec->getID() : "");
      continue;
    }
    IQXFSNode* child = NULL;
    err = m_node->addListedChild(&child, rec.get());
    rec.reset();
    if (err != BRERR_NONE) return err;
    if (out != NULL)
      *out = child;
    else
      child->dnref();
    m_offset++;
    return BRERR_NONE;
  }
}

int QXFSOpenDirectory::getManyNextChildNodes(IQXFSNode** out, int n) {
  if (n <= 0) return BRERR_RANGE;
  int got = 0;
  brerror_t first = BRERR_NONE;
  for (; got < n; got++) {
    brerror_t err = getNextChildNode(out != NULL ? &out[got] : NULL);
    if (err != BRERR_NONE) {
      first = err;
      break;
    }
  }
  return got > 0 ? got : first;
}

brerror_t QXFSOpenDirectory::reputChildNode(IQXFSNode* node) {
  if (m_putBack != NULL) {
    __brlog(LOGD, BRLOG_SEVERITY_WARNING, "Putting a second node while we still had one not Supported\n");
    return BRERR_BUSY;
  }
  node->upref();
  m_putBack = node;
  return BRERR_NONE;
}

brerror_t QXFSOpenDirectory::rewind() { return m_node->rewindOpenDirectory(this); }

void QXFSOpenDirectory::resetWithNewIter(IZVIter* iter, int64_t modTime) {
  if (m_putBack != NULL) m_putBack->dnref();
  m_putBack = NULL;
  if (iter != NULL) iter->upref();
  if (m_iter != NULL) m_iter->dnref();
  m_iter = iter;
  m_start = m_core->now();
  m_dropped = m_node->namesDropped();
  m_offset = 0;
  m_modTime = modTime;
}

QXFSOpenDirectoryStatic::QXFSOpenDirectoryStatic(IQXFSCore* core, uint64_t fd, IQXFSHandleNode* node,
                                                 std::vector<uint64_t> ids)
    : QXFSOpenDirectory(core, fd, node, NULL, 0), m_ids(std::move(ids)), m_pos(0) {}

brerror_t QXFSOpenDirectoryStatic::getNextChildNode(IQXFSNode** out) {
  if (takePutBack(out) == BRERR_NONE) return BRERR_NONE;
  while (m_pos < m_ids.size()) {
    IQXFSNode* n = m_core->getNodeByID(m_ids[m_pos++]);
    if (n == NULL) continue;
    if (out != NULL)
      *out = n;
    else
      n->dnref();
    m_offset++;
    return BRERR_NONE;
  }
  return BRERR_RANGE;
}

void QXFSOpenDirectoryStatic::resetWithNewList(std::vector<uint64_t> ids) {
  if (m_putBack != NULL) m_putBack->dnref();
  m_putBack = NULL;
  m_ids = std::move(ids);
  m_pos = 0;
  m_start = m_core->now();
  m_offset = 0;
}
