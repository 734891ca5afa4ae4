// qxfilemapdb: an auto-import's record of every file and folder it has sent,
// so that a later run sends only what is new or changed.
//
// One SQLite file per task, "VQFileMap_<id>.db" ('/' and '+' of the id
// become '-' and '_'), with one fixed table "filedb" (f_id, f_modTime,
// f_fileSize, f_fileID, f_updateID; texts) that older versions also read,
// plus an index on f_id: without it every look-up scans the table and a run
// over N files costs N^2.  A second table "leftover" (l_deviceID,
// l_serviceID, l_fileID) lists half-made service files a run could not
// remove, for the next run; older versions leave it alone.  A third,
// "sending", names the file a run is sending (below).  A look-up uses the first matching row in row
// order.  Values are always bound as parameters, never pasted into SQL.
// Files are created 0600.  Not thread-safe: the task serialises calls under
// its mutex.  Log lines go to "AIMPORT", tagged with the task id.
#ifndef QXFILEMAPDB_H
#define QXFILEMAPDB_H

#include <stdint.h>

#include <string>
#include <vector>

#include "brerror.h"
#include "zvobj.h"

// One row in memory.  Texts are owned; fileid and updateid may be NULL.
// getifc answers only IZVObj.
class VQFileMapNode final : public ZVObjBase<IZVObj> {
 public:
  VQFileMapNode(const char* id, int64_t mtime, int64_t size, const char* fileid, const char* updateid);
  const char* getID() const { return m_id.c_str(); }
  const char* getFileID() const { return m_hasFileID ? m_fileid.c_str() : NULL; }
  const char* getUpdateID() const { return m_hasUpdateID ? m_updateid.c_str() : NULL; }
  void setFileID(const char* fileid);
  int64_t mtime;  // -1 unknown
  int64_t size;   // -1 unknown

 private:
  void* ifcfor(zvtype_t) override { return NULL; }
  std::string m_id, m_fileid, m_updateid;
  bool m_hasFileID, m_hasUpdateID;
};

struct QXFileMapDB;

// The folder inside the user's caches folder that holds the databases.
#define QXFILEMAPDB_CACHE_FOLDER "com.kestrune.Backup"
// That folder's path into *out (made 0700 when missing).  0; BRERR_NOTAUTH (logged
// "Refusing databases folder") when a link, something not a folder or another
// user's folder stands in its place; the caches folder's error otherwise.
// *out is untouched on failure.
BR_MUST_CHECK brerror_t qxfilemapdb__folder(std::string* out);
// The database file name of a task in folder.
std::string qxfilemapdb__pathFor(const char* folder, const char* taskid);
// The older JSON file of a task in folder (same name, no extension).
std::string qxfilemapdb__jsonPathFor(const char* folder, const char* taskid);

// Opens (creating it 0600) the database at path with a 60 s busy time-out
// and makes the table and the index.  0; BRERR_UNSPECIFIED when it cannot be opened or a
// statement fails (logged with the SQLite codes; a corrupt file is reported
// "Database Corruption Detected -- Not Rebuilding!" and left as it is).
// tag (the task id) is copied for the log lines.
BR_MUST_CHECK brerror_t qxfilemapdb__open(QXFileMapDB** out, const char* path, const char* tag);
// Closes db; with unlinkfile also deletes its file (one plain unlink of the
// exact path, never a pattern).  NULL is ignored.
void qxfilemapdb__close(QXFileMapDB* db, int unlinkfile);
const char* qxfilemapdb__path(const QXFileMapDB* db);

// The first row of id as a new node.  0; BRERR_NOENT no row (or the query failed);
// BRERR_INVAL no database or no id.  Look-ups in a row share one read transaction,
// which holds a shared lock on the file (other processes read it, but
// cannot write it) until the 1024th look-up, a failed one, a write, close
// or qxfilemapdb__endRead.
BR_MUST_CHECK brerror_t qxfilemapdb__find(QXFileMapDB* db, const char* id, VQFileMapNode** out);
// The time and size of id's first row (-1 where NULL), as find gives them,
// without making a node: a run over unchanged files needs no more.  Same
// results and the same shared read transaction as find, or from the run's
// copy (qxfilemapdb__copyTimes) when there is one; both untouched on
// failure.
BR_MUST_CHECK brerror_t qxfilemapdb__findTimes(QXFileMapDB* db, const char* id, int64_t* mtime, int64_t* size);
// Copies the time and size of every id's first row into memory for a run:
// findTimes answers from the copy, without SQLite or its lock, until
// qxfilemapdb__dropTimes or close, and put and remove keep it in step.
// Writes by other processes meanwhile are not seen.  It takes 80 to 100
// bytes a row.  0; BRERR_UNSPECIFIED the rows could not be read (logged): no copy, and
// findTimes goes on asking the file; BRERR_INVAL no database.  A copy made before
// is replaced.
BR_MUST_CHECK brerror_t qxfilemapdb__copyTimes(QXFileMapDB* db);
// Frees the copy; findTimes asks the file again.  NULL or none: nothing.
void qxfilemapdb__dropTimes(QXFileMapDB* db);
// Ends the look-ups' read transaction, dropping the lock: callers end it
// before they wait (a send) and when a run ends.  NULL or none open: nothing.
// When it cannot be ended (logged), the next look-up, write or end tries
// again.
void qxfilemapdb__endRead(QXFileMapDB* db);
// Adds a row for node (f_fileID only when it has one), committed at once.
// 0; BRERR_UNSPECIFIED the statement failed, or the look-ups' read transaction could not
// be ended (the row would not have been committed); BRERR_INVAL no database or node.
BR_MUST_CHECK brerror_t qxfilemapdb__put(QXFileMapDB* db, const VQFileMapNode* node);
// Deletes every row of id, committed at once.  0; BRERR_NOENT the statement failed
// (or, as for put, the read transaction could not be ended); BRERR_INVAL no
// database or id.
BR_MUST_CHECK brerror_t qxfilemapdb__remove(QXFileMapDB* db, const char* id);
// A half-made service file kept for a later run to remove.
struct qxfilemapdb__leftover_t {
  std::string deviceid, serviceid, fileid;
};
// Adds a leftover row, committed at once.  0; BRERR_UNSPECIFIED the statement failed (or
// the read transaction could not be ended); BRERR_INVAL no database or an empty id.
BR_MUST_CHECK brerror_t qxfilemapdb__putLeftover(QXFileMapDB* db, const qxfilemapdb__leftover_t& leftover);
// Deletes the leftover rows of that file, committed at once.  0; BRERR_UNSPECIFIED the
// statement failed; BRERR_INVAL no database.
BR_MUST_CHECK brerror_t qxfilemapdb__removeLeftover(QXFileMapDB* db, const qxfilemapdb__leftover_t& leftover);
// Every leftover row, in row order, into *out (replaced).  0; BRERR_UNSPECIFIED the rows
// could not be read (*out untouched); BRERR_INVAL no database.
BR_MUST_CHECK brerror_t qxfilemapdb__leftovers(QXFileMapDB* db, std::vector<qxfilemapdb__leftover_t>* out);

// The file a run is sending, recorded before its service file is created
// and dropped when its upload has ended either way: a run after a kill
// (nothing of ours ran) finds there the name it may have left half-made.
struct qxfilemapdb__sending_t {
  std::string deviceid, serviceid;
  std::string parentid;  // the service folder ("0": the root)
  std::string name;      // the service file's name
  std::string id;        // the local entry's id (its filedb key)
  int64_t mtime, size;   // the local file's, as sent (-1 unknown)
};
// Adds a row, committed at once.  0; BRERR_UNSPECIFIED the statement failed (or the
// read transaction could not be ended); BRERR_INVAL no database or no name.
BR_MUST_CHECK brerror_t qxfilemapdb__putSending(QXFileMapDB* db, const qxfilemapdb__sending_t& sending);
// Deletes the rows of that device, service, folder and name, committed at
// once.  0; BRERR_UNSPECIFIED the statement failed; BRERR_INVAL no database.
BR_MUST_CHECK brerror_t qxfilemapdb__removeSending(QXFileMapDB* db, const qxfilemapdb__sending_t& sending);
// Every row with a name, in row order, into *out (replaced).  0; BRERR_UNSPECIFIED
// the rows could not be read (*out untouched); BRERR_INVAL no database.
BR_MUST_CHECK brerror_t qxfilemapdb__sendings(QXFileMapDB* db, std::vector<qxfilemapdb__sending_t>* out);

// Reads the older JSON file {"files":[{"id","modTime","fileSize","fileID"}]}
// when it exists and adds the rows whose id is not present yet (the file is
// kept, so a second start adds nothing).  Returns how many were added; the
// look-ups' read transaction is ended before it returns.
int qxfilemapdb__migrateJSON(QXFileMapDB* db, const char* jsonpath);

#endif
