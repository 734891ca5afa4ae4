#include "zvvfs2copy.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "brlog.h"
#include "zvstream.h"

static const char* kDomain = "COPY";

namespace {

class ZVVFS2Copy;

// One performCopy: everything it copies, referenced for as long as it runs.
class ZVVFS2CopyTask : public ZVObjBase<IZVObj> {
 public:
  ZVVFS2CopyTask(ZVVFS2Copy* copy, const char* name, IZVVFS2* srcVFS, IZVVFSFile* src, IZVVFS2* dstVFS,
                 IZVVFSFile* dstParent);
  BR_MUST_CHECK brerror_t run();

  IZVFileCopyTracker* tracker() const;
  IZVVFSOpCanceller* canceller() const;
  IZVVFSFile* streaming = NULL;  // borrowed, set while a resource is pumped
  int64_t streamedBefore = 0;    // bytes of that file streamed in earlier resources

 protected:
  ~ZVVFS2CopyTask() override;
  void* ifcfor(zvtype_t) override { return NULL; }

 private:
  void count(IZVVFSFile* file, int depth);
  BR_MUST_CHECK brerror_t copyLocal(IZVVFSFile* file, IZVVFSFile* dstParent, int depth);
  BR_MUST_CHECK brerror_t copyFull(IZVVFSFile* file, IZVVFSFile* dstParent, int depth);
  BR_MUST_CHECK brerror_t copyResources(IZVVFSFile* file, IZVVFSFile* created);
  BR_MUST_CHECK brerror_t copyResource(IZVVFSFile* file, IZVVFSResource* src, IZVVFSFile* created, IZVVFSResourceType_e type);
  bool cancelling() const;

  ZVVFS2Copy* copy_;
  char* name_;
  IZVVFS2* srcVFS_;
  IZVVFSFile* src_;
  IZVVFS2* dstVFS_;
  IZVVFSFile* dstParent_;
};

class ZVVFS2Copy : public ZVObjBase<IZVVFS2Copy> {
 public:
  explicit ZVVFS2Copy(IZVFileCopyTracker* tracker) : tracker_(tracker), canceller_(NULL) {
    if (tracker_ == NULL) return;
    tracker_->upref();
    void* side = NULL;
    if (tracker_->getifc(ZVTYPE_IID_IZVVFSOPCANCELLER, &side) == BRERR_NONE) {
      canceller_ = static_cast<IZVVFSOpCanceller*>(side);
    }
  }

  BR_MUST_CHECK brerror_t performCopy(brtp_s* pool, const char* name, IZVVFS2* srcVFS, IZVVFSFile* src, IZVVFS2* dstVFS,
                        IZVVFSFile* dstParent) override {
    if (srcVFS == NULL || src == NULL || dstVFS == NULL || dstParent == NULL) return BRERR_NOENT;
    ZVVFS2CopyTask* task = new ZVVFS2CopyTask(this, name, srcVFS, src, dstVFS, dstParent);
    if (pool == NULL) {
      brerror_t err = task->run();
      task->dnref();
      return err;
    }
    brerror_t err = brtp__dowork_cleanup(pool, &ZVVFS2Copy::runQueued, &ZVVFS2Copy::dropQueued, task);
    if (err != BRERR_NONE) task->dnref();
    return err;
  }

  IZVFileCopyTracker* tracker_;
  IZVVFSOpCanceller* canceller_;

 protected:
  ~ZVVFS2Copy() override {
    if (canceller_ != NULL) canceller_->dnref();
    if (tracker_ != NULL) tracker_->dnref();
  }
  void* ifcfor(zvtype_t) override { return NULL; }

 private:
  static void runQueued(void* arg) {
    ZVVFS2CopyTask* task = static_cast<ZVVFS2CopyTask*>(arg);
    brerror__discard(task->run());  // each failure is logged where it happens; the tracker shows the end
    task->dnref();
  }
  static void dropQueued(void* arg) { static_cast<ZVVFS2CopyTask*>(arg)->dnref(); }
};

ZVVFS2CopyTask::ZVVFS2CopyTask(ZVVFS2Copy* copy, const char* name, IZVVFS2* srcVFS, IZVVFSFile* src,
                               IZVVFS2* dstVFS, IZVVFSFile* dstParent)
    : copy_(copy),
      name_(name != NULL ? strdup(name) : NULL),
      srcVFS_(srcVFS),
      src_(src),
      dstVFS_(dstVFS),
      dstParent_(dstParent) {
  copy_->upref();
  srcVFS_->upref();
  src_->upref();
  dstVFS_->upref();
  dstParent_->upref();
}

ZVVFS2CopyTask::~ZVVFS2CopyTask() {
  dstParent_->dnref();
  dstVFS_->dnref();
  src_->dnref();
  srcVFS_->dnref();
  copy_->dnref();
  free(name_);
}

IZVFileCopyTracker* ZVVFS2CopyTask::tracker() const { return copy_->tracker_; }
IZVVFSOpCanceller* ZVVFS2CopyTask::canceller() const { return copy_->canceller_; }
bool ZVVFS2CopyTask::cancelling() const { return canceller() != NULL && canceller()->isCancelling(); }

// Reports each written block; a cancel stops the pump, whose short count
// then fails the resource.
static int update_copy_tracker(ZVStreamSendToInfo_s* info) {
  ZVVFS2CopyTask* task = static_cast<ZVVFS2CopyTask*>(info->context);
  if (task->tracker() == NULL) return 0;
  if (task->canceller() != NULL && task->canceller()->isCancelling()) return BRERR_CANCELED;
  if (task->streaming == NULL) return 0;
  // Progress only: always 0.
  const int64_t done = info->written + task->streamedBefore;
  brerror__discard(task->tracker()->recordProgressEvent(task->streaming->getID(), done, -1));
  return 0;
}

static bool same_vfs(IZVVFS2* a, IZVVFS2* b) {
  if (a == b) return true;
  const char* ia = a->getVFSID();
  const char* ib = b->getVFSID();
  return ia != NULL && ib != NULL && strcmp(ia, ib) == 0;
}

brerror_t ZVVFS2CopyTask::run() {
  count(src_, 0);
  brerror_t err;
  if (same_vfs(srcVFS_, dstVFS_)) {
    err = copyLocal(src_, dstParent_, 0);
    if (err == BRERR_UNSUPPORTED || err == BRERR_NOTIMPL) err = copyFull(src_, dstParent_, 0);
  } else {
    err = copyFull(src_, dstParent_, 0);
  }
  if (tracker() != NULL) brerror__discard(tracker()->setFinished(1));  // progress counters: always 0
  return err;
}

// Calls fn(child) for each child of folder until one answers non-zero; that
// answer, the listing's failure (at its start or part way), or 0.  A listing
// that broke off must not pass for a complete folder.
template <class Fn>
BR_MUST_CHECK static brerror_t each_child(IZVVFSFile* folder, Fn fn) {
  IZVIter* it = NULL;
  brerror_t err = folder->iterateChildren(&it, 0, NULL, NULL, 0, -1);
  if (err != BRERR_NONE) return err;
  if (it == NULL) return BRERR_NONE;
  IZVVFSFile* child = NULL;
  brerror_t next = BRERR_RANGE;
  while (err == BRERR_NONE && (next = IZVVFSFile__nextChild(it, &child)) == BRERR_NONE) {
    err = fn(child);
    child->dnref();
  }
  it->dnref();
  if (err != BRERR_NONE || next == BRERR_RANGE) return err;
  const char* name = folder->getFileName();
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to list children: [%d] %s (%s)\n", next, name != NULL ? name : "",
          brerror_tostring(next));
  return next;
}

static bool is_folder(IZVVFSFile* file) { return file->getFileType() != ZVVFS2_FILE; }

// The sizes of the resources a copy streams: every one of a file, all but
// the primary content of a folder.  Unknown (negative) sizes add nothing.
static int64_t resource_bytes(IZVVFSFile* file) {
  int64_t sum = 0;
  for (int t = is_folder(file) ? 1 : 0; t < ZVVFS2_RES_COUNT; t++) {
    IZVVFSResource* res = NULL;
    if (file->getResource((IZVVFSResourceType_e)t, &res) != BRERR_NONE) continue;
    int64_t size = res->getResourceSize();
    if (size > 0) sum += size;
    res->dnref();
  }
  return sum;
}

void ZVVFS2CopyTask::count(IZVVFSFile* file, int depth) {
  if (depth > ZVVFS2COPY_COUNTDEPTH || tracker() == NULL) return;
  if (is_folder(file)) {
    // Only the estimate of the total; a failed listing is logged.
    brerror__discard(each_child(file, [&](IZVVFSFile* child) {
      count(child, depth + 1);
      return BRERR_NONE;
    }));
    return;
  }
  // Progress only: the tracker's counters and name always take the value.
  brerror__discard(tracker()->incTotalSize(resource_bytes(file)));
  brerror__discard(tracker()->incFileCount(1));
}

BR_MUST_CHECK static brerror_t too_deep(IZVVFSFile* file) {
  const char* name = file->getFileName();
  __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Tree deeper than %d levels, not copied: %s\n", ZVVFS2COPY_MAXDEPTH,
          name != NULL ? name : "");
  return BRERR_INVAL;
}

brerror_t ZVVFS2CopyTask::copyLocal(IZVVFSFile* file, IZVVFSFile* dstParent, int depth) {
  if (depth >= ZVVFS2COPY_MAXDEPTH) return too_deep(file);
  int64_t sum = is_folder(file) ? 0 : resource_bytes(file);
  if (sum > 0 && tracker() != NULL) {
    // Progress only: the tracker's counters and name always take the value.
    brerror__discard(tracker()->setFileName(file->getFileName()));
    brerror__discard(tracker()->recordProgressEvent(file->getID(), 0, sum));
  }
  if (cancelling()) return BRERR_CANCELED;
  IZVVFSFile* copied = NULL;
  brerror_t err = srcVFS_->copyFile(file, dstParent, NULL, 0, &copied);
  if (err != BRERR_NONE) {
    const char* name = file->getFileName();
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to copy to dest file: [%d] %s (%s)\n", err, name != NULL ? name : "",
            brerror_tostring(err));
    if (copied != NULL) copied->dnref();
    return err;
  }
  if (sum > 0 && tracker() != NULL) brerror__discard(tracker()->recordProgressEvent(file->getID(), sum, -1));
  if (is_folder(file)) {
    if (copied != NULL) {
      err = each_child(file, [&](IZVVFSFile* child) { return copyLocal(child, copied, depth + 1); });
    }
  } else if (tracker() != NULL) {
    brerror__discard(tracker()->incFileIndex(1));
  }
  if (copied != NULL) copied->dnref();
  return err;
}

// The source's properties for the creation; a file whose name the
// destination already holds is sent with "overwrite" = "1".
static IZVMap* creation_props(IZVVFSFile* file, IZVVFSFile* dstParent, const char* name) {
  IZVMap* props = NULL;
  if (file->getProperties(&props) != BRERR_NONE) return NULL;
  if (props == NULL || is_folder(file) || dstParent->getNamedChild(name, NULL) != BRERR_NONE) return props;
  void* map = NULL;
  if (props->getifc(ZVTYPE_IID_ZVMAP, &map) == BRERR_NONE) {
    // Without it the create meets the name and fails, which is reported.
    brerror__discard(static_cast<ZVMap*>(static_cast<IZVMap*>(map))->setAtKey("overwrite", "1", 0));
    static_cast<IZVMap*>(map)->dnref();
  }
  return props;
}

brerror_t ZVVFS2CopyTask::copyFull(IZVVFSFile* file, IZVVFSFile* dstParent, int depth) {
  if (depth >= ZVVFS2COPY_MAXDEPTH) return too_deep(file);
  const char* name = file->getFileName();
  if (name == NULL) return BRERR_NOENT;
  IZVMap* props = creation_props(file, dstParent, name);
  // The root of a service is "." to its VFS; its copy is named after the VFS.
  const char* id = file->getID();
  if (file == src_ && id != NULL && strcmp(id, "0") == 0 && strcmp(name, ".") == 0) {
    const char* vfsName = srcVFS_->getVFSName();
    if (vfsName != NULL) name = vfsName;
  }
  IZVVFSFile* created = NULL;
  brerror_t err = dstVFS_->createFile(dstParent, name, file->getFileType(), props, &created);
  if (props != NULL) props->dnref();
  if (err != BRERR_NONE || created == NULL) {
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to create dest file: [%d] %s (%s)\n", err, name,
            brerror_tostring(err));
    if (created != NULL) created->dnref();
    return err != BRERR_NONE ? err : BRERR_NOENT;
  }
  if (is_folder(file)) {
    err = each_child(file, [&](IZVVFSFile* child) { return copyFull(child, created, depth + 1); });
  }
  if (err == BRERR_NONE) err = copyResources(file, created);
  if (!is_folder(file) && tracker() != NULL) brerror__discard(tracker()->incFileIndex(1));
  created->dnref();
  return err;
}

brerror_t ZVVFS2CopyTask::copyResources(IZVVFSFile* file, IZVVFSFile* created) {
  int64_t sum = resource_bytes(file);
  if (sum > 0 && tracker() != NULL) {
    // Progress only: the tracker's counters and name always take the value.
    brerror__discard(tracker()->setFileName(file->getFileName()));
    brerror__discard(tracker()->recordProgressEvent(file->getID(), 0, sum));
  }
  streamedBefore = 0;
  brerror_t err = BRERR_NONE;
  for (int t = is_folder(file) ? 1 : 0; t < ZVVFS2_RES_COUNT; t++) {
    IZVVFSResource* res = NULL;
    if (file->getResource((IZVVFSResourceType_e)t, &res) != BRERR_NONE) continue;
    brerror_t one = copyResource(file, res, created, (IZVVFSResourceType_e)t);
    if (one != BRERR_NONE) err = one;
    res->dnref();
  }
  return err;
}

// A store that keeps its own facts refuses them (BRERR_READONLY).
static void copy_resource_facts(IZVVFSResource* from, IZVVFSResource* to, bool withSize) {
  brerror__discard(to->setResourceMimeType(from->getResourceMimeType()));
  if (withSize) brerror__discard(to->setResourceSize(from->getResourceSize()));
  brerror__discard(to->setResourceCreationTime(from->getResourceCreationTime()));
  brerror__discard(to->setResourceModifiedTime(from->getResourceModifiedTime()));
}

// Streams one resource; a resource whose destination cannot be made or
// opened is left out without an error.
brerror_t ZVVFS2CopyTask::copyResource(IZVVFSFile* file, IZVVFSResource* src, IZVVFSFile* created,
                                       IZVVFSResourceType_e type) {
  IZVVFSResource* dst = NULL;
  if (created->createResource(type, &dst) != BRERR_NONE || dst == NULL) return BRERR_NONE;
  copy_resource_facts(src, dst, true);
  IZVStream* in = NULL;
  IZVStream* out = NULL;
  brerror_t err = BRERR_NONE;
  if (src->openStream(ZVSTREAM_READ, NULL, &in) == BRERR_NONE &&
      dst->openStream(ZVSTREAM_WRITE | ZVSTREAM_CREATE, "purpose=import", &out) == BRERR_NONE) {
    streaming = file;
    int64_t moved = ZVStream__sendToHelper(in, out, -1, update_copy_tracker, this);
    streaming = NULL;
    // A rendition's size is often unknown (-1): the store made up its facts.
    // A pump that ran to the end of such a stream is complete.
    int64_t size = src->getResourceSize();
    if (moved == size || (size < 0 && moved >= 0)) {
      __brlog(kDomain, BRLOG_SEVERITY_DEBUG, "Copied %lld bytes!\n", (long long)moved);
      streamedBefore += moved;
    } else {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Attempted inter-vfs copy of %lld bytes, but only copied %lld bytes\n",
              (long long)size, (long long)moved);
      err = moved < 0 ? (brerror_t)moved : BRERR_NOCONN;
    }
  }
  if (in != NULL) {
    brerror__discard(in->close());  // only read: nothing to lose
    in->dnref();
  }
  if (out != NULL) {
    // A store may only commit what was written when the stream closes.
    brerror_t closed = out->close();
    if (err == BRERR_NONE && closed != BRERR_NONE) {
      __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Failed to finish dest resource: [%d (%s)]\n", closed,
              brerror_tostring(closed));
      err = closed;
    }
    out->dnref();
  }
  // Writing may have changed the destination's facts: set them once more.
  if (err == BRERR_NONE) copy_resource_facts(src, dst, false);
  dst->dnref();
  return err;
}

}  // namespace

brerror_t ZVVFS2Copy__new(IZVVFS2Copy** out, IZVFileCopyTracker* tracker) {
  *out = new ZVVFS2Copy(tracker);
  return BRERR_NONE;
}
