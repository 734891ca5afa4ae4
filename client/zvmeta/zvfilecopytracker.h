// zvfilecopytracker: the shared progress record of a file or tree copy and
// the manager that keeps such records by id.
//
// A copy (the tree copy engine, a VFS push) reports bytes into a tracker
// through IZVVFSProgressTracker; whoever started the copy polls the same
// tracker for the counts, the sizes and the name of the file in progress,
// and sets its cancel flag, which the copy polls through IZVVFSOpCanceller.
// The tracker answers both interfaces and one flag lies behind them: a
// cancel set through either side is seen on both.
//
// Copied size counts only growth: per file id, a report adds what its done
// value passed the highest done already counted for that file, so repeated
// or shrinking reports add nothing and a new file id counts from 0 again.
//
// Thread rules: the tracker's mutex guards the ids, the file name, the last
// done and total and the bytes counted for the current file; the four
// counters change atomically without it; the two flags are plain 32-bit
// stores read by the copying thread.  The manager's mutex guards its tree.
//
// getifc of the tracker and of the manager refuses an unknown id with BRERR_UNSUPPORTED,
// unlike the BRERR_NOENT of other objects: the copy engine tells
// "no such side" apart by it.  Log domain "ZVFCT".
#ifndef ZVFILECOPYTRACKER_H
#define ZVFILECOPYTRACKER_H

#include <stdint.h>

#include "brrbtree.h"
#include "brthread.h"
#include "zvvfs.h"

// Sizes of the text fields, terminator included; longer texts are cut.
#define ZVFILECOPYTRACKER_IDSIZE 32
#define ZVFILECOPYTRACKER_NAMESIZE 384
// A tracker not asked for by the manager for longer than this is dropped
// by the next getTrackerForID.
#define ZVFILECOPYTRACKER_IDLE_MS 180000

// The tracker as its owner sees it.  Operation order is part of the
// contract (subclasses lay out against it).
class IZVFileCopyTracker : public IZVVFSProgressTracker {
 public:
  // IZVVFSProgressTracker:
  //   recordProgressEvent(fileId, done, total): a fileId that differs from
  //   the current one (or NULL) restarts the bytes counted for the current
  //   file; a given fileId, cut to 31 characters, becomes the current one and
  //   the first ever reported is also kept as the first file id.  done >= 0
  //   becomes the last done and grows the copied size by what it exceeds
  //   the counted bytes (never shrinks it); total >= 0 becomes the last
  //   total.  0.
  //   getProgressStatus(fileId, &done, &total): the last done and total
  //   (fileId is not looked at; either pointer may be NULL).  0.

  // Copies the file name, cut to size-1 bytes and terminated; 0 (nothing
  // written when buf is NULL or size < 1).
  BR_MUST_CHECK virtual brerror_t getFileName(char* buf, int size) = 0;
  // Keeps at most 383 bytes of name (NULL empties it); 0.
  BR_MUST_CHECK virtual brerror_t setFileName(const char* name) = 0;
  virtual int isFinished() = 0;
  BR_MUST_CHECK virtual brerror_t setFinished(int finished) = 0;
  virtual int getFileCount() = 0;
  BR_MUST_CHECK virtual brerror_t incFileCount(int n) = 0;
  virtual int getFileIndex() = 0;
  BR_MUST_CHECK virtual brerror_t incFileIndex(int n) = 0;
  virtual int64_t getTotalSize() = 0;
  BR_MUST_CHECK virtual brerror_t incTotalSize(int64_t n) = 0;
  virtual int64_t getCopiedSize() = 0;
  BR_MUST_CHECK virtual brerror_t incCopiedSize(int64_t n) = 0;

 protected:
  ~IZVFileCopyTracker() {}
};

// The plain tracker.  getifc: IZVObj (0x10000000) and
// IZVVFSProgressTracker (0x10000055) give the tracker itself, 0x10000056
// its canceller side, each with a new reference; other ids BRERR_UNSUPPORTED.
// Subclasses (the import task's) extend it; ifcfor may be widened.
class ZVFileCopyTracker : public ZVObjBase<IZVFileCopyTracker, IZVVFSOpCanceller> {
 public:
  ZVFileCopyTracker();

  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override;

  BR_MUST_CHECK brerror_t recordProgressEvent(const char* fileId, int64_t done, int64_t total) override;
  BR_MUST_CHECK brerror_t getProgressStatus(const char* fileId, int64_t* done, int64_t* total) override;
  BR_MUST_CHECK brerror_t getFileName(char* buf, int size) override;
  BR_MUST_CHECK brerror_t setFileName(const char* name) override;
  int isFinished() override;
  BR_MUST_CHECK brerror_t setFinished(int finished) override;
  int getFileCount() override;
  BR_MUST_CHECK brerror_t incFileCount(int n) override;
  int getFileIndex() override;
  BR_MUST_CHECK brerror_t incFileIndex(int n) override;
  int64_t getTotalSize() override;
  BR_MUST_CHECK brerror_t incTotalSize(int64_t n) override;
  int64_t getCopiedSize() override;
  BR_MUST_CHECK brerror_t incCopiedSize(int64_t n) override;
  // The one cancel flag, for the owner and for IZVVFSOpCanceller alike.
  int isCancelling() override;
  BR_MUST_CHECK brerror_t setCancelling(int cancelling) override;

  // The first file id ever reported and the current one (empty texts until
  // a report names one), copied into buf as getFileName does; 0.
  BR_MUST_CHECK brerror_t getFirstFileID(char* buf, int size);
  BR_MUST_CHECK brerror_t getCurrentFileID(char* buf, int size);
  // The manager's key (empty for a tracker made by ZVFileCopyTracker__new).
  const char* getTrackerID() const { return m_trackerId; }

 protected:
  ~ZVFileCopyTracker() override;
  void* ifcfor(zvtype_t iid) override;

 private:
  friend class ZVFileCopyTrackerManager;
  BR_MUST_CHECK brerror_t copyText(const char* src, char* buf, int size);

  int64_t m_lastUse;  // wall-clock ms; written and read under the manager's mutex
  brmutex_s m_mutex;
  char m_firstFileId[ZVFILECOPYTRACKER_IDSIZE];
  char m_currentFileId[ZVFILECOPYTRACKER_IDSIZE];
  char m_trackerId[ZVFILECOPYTRACKER_IDSIZE];
  char m_fileName[ZVFILECOPYTRACKER_NAMESIZE];
  int64_t m_counted;  // bytes of the current file already in m_copied
  int64_t m_lastDone;
  int64_t m_lastTotal;
  int m_finished;
  int m_cancelling;
  int m_fileCount;
  int m_fileIndex;
  int64_t m_totalSize;
  int64_t m_copiedSize;
};

// A new tracker, every field zero or empty, count 1, in *out; 0.
BR_MUST_CHECK brerror_t ZVFileCopyTracker__new(IZVFileCopyTracker** out);

// Trackers by id.
class IZVFileCopyTrackerManager : public IZVObj {
 public:
  // The tracker kept under id (cut to 31 characters; NULL is the empty
  // id), created when missing, with a new reference in *out; its last use
  // becomes now.  Then every tracker idle for more than 180000 ms is
  // dropped from the manager (a holder keeps its own reference).  0.
  BR_MUST_CHECK virtual brerror_t getTrackerForID(IZVFileCopyTracker** out, const char* id) = 0;

 protected:
  ~IZVFileCopyTrackerManager() {}
};

// The manager's wall clock (milliseconds since 1970); tests drive it.
typedef int64_t (*zvfct_clock_t)(void* ctx);

// getifc answers only IZVObj; other ids BRERR_UNSUPPORTED.  Logs "@@@@ CONSTRUCTING %p\n"
// when made and "@@@@ DESTROYING %p\n" when its last reference goes (both
// severity 19), then releases every tracker it keeps.
class ZVFileCopyTrackerManager final : public ZVObjBase<IZVFileCopyTrackerManager> {
 public:
  BR_MUST_CHECK brerror_t getifc(zvtype_t iid, void** out) override;
  BR_MUST_CHECK brerror_t getTrackerForID(IZVFileCopyTracker** out, const char* id) override;
  // Replaces the clock (default brthread__getnowtime); NULL restores it.
  // Set before the manager is shared.
  void setClock(zvfct_clock_t fn, void* ctx);
  // How many trackers the manager keeps.
  int trackerCount();

 private:
  BR_MUST_CHECK friend brerror_t ZVFileCopyTrackerManager__new(IZVFileCopyTrackerManager** out);
  ZVFileCopyTrackerManager();
  ~ZVFileCopyTrackerManager() override;
  void* ifcfor(zvtype_t) override { return NULL; }
  void sweep(int64_t now);

  brmutex_s* m_mutex;
  brrbtree_s* m_tree;  // key: the tracker's m_trackerId; data: a counted tracker
  zvfct_clock_t m_clock;
  void* m_clockCtx;
};

// A new empty manager, count 1, in *out; 0, or BRERR_NOMEM without memory (*out
// untouched).
BR_MUST_CHECK brerror_t ZVFileCopyTrackerManager__new(IZVFileCopyTrackerManager** out);

#endif
