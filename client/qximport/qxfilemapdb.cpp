#include "qxfilemapdb.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "brlog.h"
#include "brstr.h"
#include "pffolders.h"
#include "zvjson.h"
#include "zvmap.h"
#include "zvserialize.h"

static const char kDomain[] = "AIMPORT";
static const brlog_severity_e kDetail = BRLOG_SEVERITY_DEBUG1;

static const char kCreate[] =
    "CREATE TABLE IF NOT EXISTS filedb (  f_id VARCHAR(255),   f_modTime VARCHAR(255),   f_fileSize VARCHAR(255),   "
    "f_fileID VARCHAR(255) DEFAULT NULL,  f_updateID VARCHAR(255) DEFAULT NULL)";
static const char kIndex[] = "CREATE INDEX IF NOT EXISTS filedb_f_id ON filedb (f_id)";
static const char kCreateLeftover[] =
    "CREATE TABLE IF NOT EXISTS leftover (l_deviceID VARCHAR(255), l_serviceID VARCHAR(255), l_fileID VARCHAR(255))";
static const char kCreateSending[] =
    "CREATE TABLE IF NOT EXISTS sending (s_deviceID VARCHAR(255), s_serviceID VARCHAR(255), s_parentID VARCHAR(255), "
    "s_name TEXT, s_id VARCHAR(255), s_modTime VARCHAR(255), s_fileSize VARCHAR(255))";
static const char kSelect[] =
    "SELECT f_modTime, f_fileSize, f_fileID, f_updateID FROM filedb WHERE f_id = ?1 ORDER BY rowid LIMIT 1";
static const char kInsert[] = "INSERT INTO filedb (f_id, f_modTime, f_fileSize, f_fileID) VALUES (?1, ?2, ?3, ?4)";
static const char kDelete[] = "DELETE FROM filedb WHERE f_id = ?1";

// Look-ups in a row share one read transaction: outside one, each SELECT
// takes and drops the file lock and checks for a journal (eight system
// calls), which made a run over unchanged files cost more than its walk.
// The bound keeps outside writers from waiting on a long walk.
static const int kReadsPerTransaction = 1024;

namespace {

// A run's copy of every id's time and size.  A run looks each file of the
// tree up twice, in random key order (the ids are digests); in SQLite that
// is two B-tree descents with a string comparison at every step, which
// grew faster than the tree once the pages outgrew the processor's caches.
// Open addressing: a look-up touches a slot and then one row, a cache line
// that holds the id itself when it is short (as digests are).
class TimesCopy {
 public:
  bool find(const char* id, int64_t* mtime, int64_t* size) const {
    const size_t len = strlen(id);
    const Row* r = lookup(id, len, hashOf(id, len));
    if (r == NULL || !r->live) return false;
    *mtime = r->mtime;
    *size = r->size;
    return true;
  }
  // A row added for id: it answers only when id has no live row, since the
  // first row of an id wins.
  void add(const char* id, int64_t mtime, int64_t size) {
    const size_t len = strlen(id);
    const uint64_t h = hashOf(id, len);
    Row* r = lookup(id, len, h);
    if (r == NULL) {
      if ((m_rows.size() + 1) * 2 > m_slots.size()) grow();
      m_rows.emplace_back();
      r = &m_rows.back();
      r->hash = h;
      r->len = len;
      if (len <= sizeof r->key.text) {
        memcpy(r->key.text, id, len);
      } else {
        r->key.offset = m_longKeys.size();
        m_longKeys.append(id, len);
      }
      place(m_rows.size() - 1);
    } else if (r->live) {
      return;
    }
    r->mtime = mtime;
    r->size = size;
    r->live = true;
  }
  // Every row of id deleted; its entry stays, dead, for a later add.
  void erase(const char* id) {
    const size_t len = strlen(id);
    Row* r = lookup(id, len, hashOf(id, len));
    if (r != NULL) r->live = false;
  }
  // Room for `rows` ids without growing, which would copy the rows and
  // place them all again.
  void reserve(size_t rows) {
    size_t slots = 1024;
    while (slots < rows * 2) slots *= 2;
    m_rows.reserve(rows);
    if (slots > m_slots.size()) {
      m_slots.assign(slots, Slot{0, 0});
      for (size_t row = 0; row < m_rows.size(); row++) place(row);
    }
  }
  // No rows, and the memory given back: an idle task keeps none of it.
  void clear() {
    std::vector<Row>().swap(m_rows);
    std::string().swap(m_longKeys);
    std::vector<Slot>().swap(m_slots);
  }

 private:
  struct alignas(64) Row {
    int64_t mtime, size;
    uint64_t hash;
    size_t len;
    bool live;
    union {
      char text[32];  // ids of up to 32 bytes
      size_t offset;  // longer ones, in m_longKeys
    } key;
  };
  // The upper half of the hash beside the row's index + 1 (0: free), so
  // that a probe past other ids rarely reads their rows.
  struct Slot {
    uint32_t tag, row;
  };
  static uint64_t hashOf(const char* id, size_t len) { return std::hash<std::string_view>()({id, len}); }
  const char* keyOf(const Row& r) const {
    return r.len <= sizeof r.key.text ? r.key.text : m_longKeys.data() + r.key.offset;
  }
  Row* lookup(const char* id, size_t len, uint64_t h) const {
    if (m_slots.empty()) return NULL;
    const size_t mask = m_slots.size() - 1;
    for (size_t i = h & mask; m_slots[i].row != 0; i = (i + 1) & mask) {
      if (m_slots[i].tag != (uint32_t)(h >> 32)) continue;
      const Row& r = m_rows[m_slots[i].row - 1];
      if (r.hash == h && r.len == len && memcmp(keyOf(r), id, len) == 0) return const_cast<Row*>(&r);
    }
    return NULL;
  }
  // Slots stay at most half full, so that every probe ends at a free slot
  // soon.
  void place(size_t row) {
    const uint64_t h = m_rows[row].hash;
    const size_t mask = m_slots.size() - 1;
    size_t i = h & mask;
    while (m_slots[i].row != 0) i = (i + 1) & mask;
    m_slots[i] = Slot{(uint32_t)(h >> 32), (uint32_t)(row + 1)};
  }
  void grow() {
    m_slots.assign(m_slots.empty() ? 1024 : m_slots.size() * 2, Slot{0, 0});
    for (size_t row = 0; row < m_rows.size(); row++) place(row);
  }
  std::vector<Row> m_rows;
  std::string m_longKeys;
  std::vector<Slot> m_slots;
};

}  // namespace

struct QXFileMapDB {
  sqlite3* handle = NULL;
  std::string path;
  std::string tag;
  // Prepared once: a run looks up every file of the tree.
  sqlite3_stmt* select = NULL;
  sqlite3_stmt* insert = NULL;
  sqlite3_stmt* remove = NULL;
  sqlite3_stmt* begin = NULL;
  sqlite3_stmt* commit = NULL;
  int reads = 0;  // look-ups in the open read transaction; 0 none open
  TimesCopy times;  // the run's copy, when hasTimes
  bool hasTimes = false;
};

VQFileMapNode::VQFileMapNode(const char* id, int64_t mt, int64_t sz, const char* fileid, const char* updateid)
    : mtime(mt), size(sz), m_id(id != NULL ? id : ""), m_hasFileID(fileid != NULL), m_hasUpdateID(updateid != NULL) {
  if (fileid != NULL) m_fileid = fileid;
  if (updateid != NULL) m_updateid = updateid;
}

void VQFileMapNode::setFileID(const char* fileid) {
  m_hasFileID = fileid != NULL;
  m_fileid = fileid != NULL ? fileid : "";
}

static std::string file_name(const char* taskid) {
  std::string name = taskid != NULL ? taskid : "";
  for (char& c : name) {
    if (c == '/') c = '-';
    else if (c == '+') c = '_';
  }
  return name;
}

brerror_t qxfilemapdb__folder(std::string* out) {
  char caches[1024];
  brerror_t rc = pffolders__getCachesFolder(caches, sizeof caches);
  if (rc != BRERR_NONE) return rc;
  std::string folder = std::string(caches) + "/" QXFILEMAPDB_CACHE_FOLDER;
  rc = pffolders__makePrivateDirs(folder.c_str());
  if (rc == BRERR_INVAL || rc == BRERR_NOTAUTH) {
    // A link or another's folder in its place would carry our records
    // elsewhere: refused, and said.
    __brlog(kDomain, BRLOG_SEVERITY_ERROR, "Refusing databases folder '%s': a link, not a folder or not ours\n",
            folder.c_str());
    return BRERR_NOTAUTH;
  }
  if (rc != BRERR_NONE) return rc;
  *out = folder;
  return BRERR_NONE;
}

std::string qxfilemapdb__pathFor(const char* folder, const char* taskid) {
  return std::string(folder) + "/VQFileMap_" + file_name(taskid) + ".db";
}

std::string qxfilemapdb__jsonPathFor(const char* folder, const char* taskid) {
  return std::string(folder) + "/VQFileMap_" + file_name(taskid);
}

static void log_error(QXFileMapDB* db) {
  int code = sqlite3_errcode(db->handle);
  __brlog(kDomain, BRLOG_SEVERITY_WARNING, "SQLERR:  %d 0x%x %s\n", code, sqlite3_extended_errcode(db->handle),
          sqlite3_errmsg(db->handle));
  if (code == SQLITE_CORRUPT)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "SQLERR:  Database Corruption Detected -- Not Rebuilding!\n");
}

static bool prepare(QXFileMapDB* db, const char* sql, sqlite3_stmt** out) {
  if (sqlite3_prepare_v2(db->handle, sql, -1, out, NULL) == SQLITE_OK) return true;
  log_error(db);
  return false;
}

brerror_t qxfilemapdb__open(QXFileMapDB** out, const char* path, const char* tag) {
  QXFileMapDB* db = new QXFileMapDB;
  db->path = path;
  db->tag = tag != NULL ? tag : "";
  // SQLite makes new files by the umask; the record of a user's files is
  // theirs alone, and journals copy the database file's mode.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) close(fd);
  // No connection mutex: callers serialise every call (the task's mutex),
  // and a run's look-ups would otherwise take and drop it several times each.
  int rc = sqlite3_open_v2(
      path, &db->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, NULL);
  if (db->handle == NULL || rc != SQLITE_OK) {
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "DB Open [%s] Failed\n", path);
    if (db->handle != NULL) log_error(db);
    qxfilemapdb__close(db, 0);
    return BRERR_UNSPECIFIED;
  }
  sqlite3_busy_timeout(db->handle, 60000);
  bool ok = sqlite3_exec(db->handle, kCreate, NULL, NULL, NULL) == SQLITE_OK &&
            sqlite3_exec(db->handle, kIndex, NULL, NULL, NULL) == SQLITE_OK &&
            sqlite3_exec(db->handle, kCreateLeftover, NULL, NULL, NULL) == SQLITE_OK &&
            sqlite3_exec(db->handle, kCreateSending, NULL, NULL, NULL) == SQLITE_OK;
  if (!ok) log_error(db);
  ok = ok && prepare(db, kSelect, &db->select) && prepare(db, kInsert, &db->insert) &&
       prepare(db, kDelete, &db->remove) && prepare(db, "BEGIN", &db->begin) && prepare(db, "COMMIT", &db->commit);
  if (!ok) {
    qxfilemapdb__close(db, 0);
    return BRERR_UNSPECIFIED;
  }
  *out = db;
  return BRERR_NONE;
}

void qxfilemapdb__close(QXFileMapDB* db, int unlinkfile) {
  if (db == NULL) return;
  qxfilemapdb__endRead(db);
  sqlite3_finalize(db->begin);
  sqlite3_finalize(db->commit);
  sqlite3_finalize(db->select);
  sqlite3_finalize(db->insert);
  sqlite3_finalize(db->remove);
  if (db->handle != NULL && sqlite3_close(db->handle) != SQLITE_OK) log_error(db);
  if (unlinkfile && unlink(db->path.c_str()) != 0 && errno != ENOENT)
    __brlog(kDomain, BRLOG_SEVERITY_WARNING, "[%s]Cannot unlink DB: '%s': %d\n", db->tag.c_str(), db->path.c_str(),
            errno);
  delete db;
}

const char* qxfilemapdb__path(const QXFileMapDB* db) { return db->path.c_str(); }

// Ends the read transaction; true when none is left open.  The connection
// opens no other transaction (writes commit on their own), so any open one
// is ours, whatever the count says: an end that failed before is tried
// again here rather than left holding the file lock for good.
static bool end_read(QXFileMapDB* db) {
  db->reads = 0;
  if (sqlite3_get_autocommit(db->handle)) return true;
  int rc = sqlite3_step(db->commit);
  sqlite3_reset(db->commit);
  if (rc == SQLITE_DONE) return true;
  log_error(db);
  if (sqlite3_exec(db->handle, "ROLLBACK", NULL, NULL, NULL) != SQLITE_OK) log_error(db);
  return sqlite3_get_autocommit(db->handle) != 0;
}

void qxfilemapdb__endRead(QXFileMapDB* db) {
  if (db != NULL && db->handle != NULL) end_read(db);
}

// Opens the shared read transaction unless one is open; without it (BEGIN
// refused) each look-up is its own transaction, as SQLite does by itself.
static void begin_read(QXFileMapDB* db) {
  if (db->reads > 0 || !end_read(db)) return;
  int rc = sqlite3_step(db->begin);
  sqlite3_reset(db->begin);
  if (rc == SQLITE_DONE) db->reads = 1;
  else log_error(db);
}

// Binds text (NULL as SQL NULL) to parameter i.  A reset keeps the values
// bound before, so a statement run after a failed bind would use the last
// row's values: the caller must not run it then.
static bool bind(sqlite3_stmt* st, int i, const char* text) {
  int rc = text != NULL ? sqlite3_bind_text(st, i, text, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(st, i);
  return rc == SQLITE_OK;
}

static const char* or_null(const char* s) { return s != NULL ? s : "(NULL)"; }

// A decimal text column, or -1 when it is NULL.
static int64_t column_number(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t != NULL ? brstrtoll((const char*)t, NULL, 0) : -1;
}

static const char* column_or_null(sqlite3_stmt* st, int i) { return (const char*)sqlite3_column_text(st, i); }

// Ends the read transaction after a failed look-up (it may hold a lock it
// could not widen) or its last allowed one.
static void count_read(QXFileMapDB* db, bool failed) {
  if (failed || (db->reads > 0 && ++db->reads > kReadsPerTransaction)) qxfilemapdb__endRead(db);
}

// Runs the look-up of id: true with the select on its first row, to be
// read and then handed to end_select; false (logged, the statement reset)
// when there is none.
static bool start_select(QXFileMapDB* db, const char* id) {
  begin_read(db);
  sqlite3_stmt* st = db->select;
  sqlite3_reset(st);
  int rc = bind(st, 1, id) ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) log_error(db);
  sqlite3_reset(st);
  count_read(db, rc != SQLITE_DONE);
  __brlog(kDomain, kDetail, "[%s]Not found in DB: '%s'\n", db->tag.c_str(), id);
  return false;
}

static void end_select(QXFileMapDB* db) {
  sqlite3_reset(db->select);
  count_read(db, false);
}

brerror_t qxfilemapdb__find(QXFileMapDB* db, const char* id, VQFileMapNode** out) {
  if (db == NULL || id == NULL) return BRERR_INVAL;
  if (!start_select(db, id)) return BRERR_NOENT;
  sqlite3_stmt* st = db->select;
  VQFileMapNode* node = new VQFileMapNode(id, column_number(st, 0), column_number(st, 1), column_or_null(st, 2),
                                          column_or_null(st, 3));
  end_select(db);
  __brlog(kDomain, kDetail, "[%s]Found in DB: '%s' --> '%s',%lld,%lld,'%s','%s'\n", db->tag.c_str(), id, id,
          (long long)node->mtime, (long long)node->size, or_null(node->getFileID()), or_null(node->getUpdateID()));
  *out = node;
  return BRERR_NONE;
}

brerror_t qxfilemapdb__findTimes(QXFileMapDB* db, const char* id, int64_t* mtime, int64_t* size) {
  if (db == NULL || id == NULL) return BRERR_INVAL;
  if (db->hasTimes) return db->times.find(id, mtime, size) ? BRERR_NONE : BRERR_NOENT;
  if (!start_select(db, id)) return BRERR_NOENT;
  const int64_t mt = column_number(db->select, 0), sz = column_number(db->select, 1);
  end_select(db);
  __brlog(kDomain, kDetail, "[%s]Found in DB: '%s' --> %lld,%lld\n", db->tag.c_str(), id, (long long)mt,
          (long long)sz);
  *mtime = mt;
  *size = sz;
  return BRERR_NONE;
}

brerror_t qxfilemapdb__copyTimes(QXFileMapDB* db) {
  if (db == NULL) return BRERR_INVAL;
  qxfilemapdb__dropTimes(db);
  sqlite3_stmt* st = NULL;
  if (!end_read(db) || !prepare(db, "SELECT count(*) FROM filedb", &st)) return BRERR_UNSPECIFIED;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) db->times.reserve((size_t)sqlite3_column_int64(st, 0));
  else log_error(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return BRERR_UNSPECIFIED;
  // Row order, so that an id's first row is the one kept.
  if (!prepare(db, "SELECT f_id, f_modTime, f_fileSize FROM filedb ORDER BY rowid", &st)) return BRERR_UNSPECIFIED;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* id = column_or_null(st, 0);
    if (id != NULL) db->times.add(id, column_number(st, 1), column_number(st, 2));
  }
  if (rc != SQLITE_DONE) log_error(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    db->times.clear();
    return BRERR_UNSPECIFIED;
  }
  db->hasTimes = true;
  return BRERR_NONE;
}

void qxfilemapdb__dropTimes(QXFileMapDB* db) {
  if (db == NULL) return;
  db->hasTimes = false;
  db->times.clear();
}

BR_MUST_CHECK static brerror_t insert_row(QXFileMapDB* db, const char* id, int64_t mtime, int64_t size, const char* fileid) {
  char mt[24], sz[24];
  snprintf(mt, sizeof mt, "%lld", (long long)mtime);
  snprintf(sz, sizeof sz, "%lld", (long long)size);
  // Each write commits on its own, as it did before look-ups were grouped:
  // a row stands once its file went up.  Inside a transaction that cannot
  // be ended it would not, so it is not made.
  if (!end_read(db)) return BRERR_UNSPECIFIED;
  sqlite3_stmt* st = db->insert;
  sqlite3_reset(st);
  bool bound = bind(st, 1, id) && bind(st, 2, mt) && bind(st, 3, sz) && bind(st, 4, fileid);
  int rc = bound ? sqlite3_step(st) : SQLITE_ERROR;
  sqlite3_reset(st);
  if (rc != SQLITE_DONE) {
    log_error(db);
    return BRERR_UNSPECIFIED;
  }
  if (db->hasTimes) db->times.add(id, mtime, size);
  return BRERR_NONE;
}

brerror_t qxfilemapdb__put(QXFileMapDB* db, const VQFileMapNode* node) {
  if (db == NULL || node == NULL) return BRERR_INVAL;
  brerror_t r = insert_row(db, node->getID(), node->mtime, node->size, node->getFileID());
  __brlog(kDomain, kDetail,
          r == BRERR_NONE ? "[%s]Inserted into DB: '%s',%lld,%lld,'%s','%s'\n"
                          : "[%s]Failed inserting into DB: '%s',%lld,%lld,'%s','%s'\n",
          db->tag.c_str(), node->getID(), (long long)node->mtime, (long long)node->size, or_null(node->getFileID()),
          or_null(node->getUpdateID()));
  return r;
}

brerror_t qxfilemapdb__remove(QXFileMapDB* db, const char* id) {
  if (db == NULL || id == NULL) return BRERR_INVAL;
  int rc = SQLITE_ERROR;
  if (end_read(db)) {
    sqlite3_stmt* st = db->remove;
    sqlite3_reset(st);
    rc = bind(st, 1, id) ? sqlite3_step(st) : SQLITE_ERROR;
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) log_error(db);
    else if (db->hasTimes) db->times.erase(id);
  }
  if (rc != SQLITE_DONE) {
    __brlog(kDomain, kDetail, "[%s]Not removed from DB: '%s'\n", db->tag.c_str(), id);
    return BRERR_NOENT;
  }
  __brlog(kDomain, kDetail, "[%s]Removed from DB: '%s'\n", db->tag.c_str(), id);
  return BRERR_NONE;
}

static bool read_file(const char* path, std::vector<char>* out) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return false;
  // On the heap: tasks are made on library threads with small stacks.
  std::vector<char> buf(65536);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out->insert(out->end(), buf.data(), buf.data() + n);
  fclose(f);
  return true;
}

int qxfilemapdb__migrateJSON(QXFileMapDB* db, const char* jsonpath) {
  std::vector<char> text;
  if (db == NULL || !read_file(jsonpath, &text)) return 0;
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]*** migrateJSONFileMap {\n", db->tag.c_str());
  ZVMap* root = NULL;
  int added = 0;
  zvtype_t t = ZVTYPE_IID_IZVITER;
  void* v = NULL;
  if (!text.empty() && ZVJSON__parseBuffer(&root, text.data(), (unsigned)text.size()) >= 0 && root != NULL &&
      root->getAtKey("files", &t, &v) == BRERR_NONE) {
    IZVIter* files = static_cast<IZVIter*>(v);
    zvtype_t et = ZVTYPE_OWN;
    void* ev = NULL;
    while (files->getNext(&et, &ev) == BRERR_NONE) {
      void* m = NULL;
      if (!zvtype__isplain(et) && ev != NULL) {
        IZVObj* o = ZVRPCSerialize__asObj(et, ev);
        if (o->getifc(ZVTYPE_IID_IZVMAP, &m) == BRERR_NONE) {
          IZVMap* map = static_cast<IZVMap*>(m);
          const char* id = IZVMap__getStringAtKey(map, "id");
          const char* mt = IZVMap__getStringAtKey(map, "modTime");
          const char* sz = IZVMap__getStringAtKey(map, "fileSize");
          const char* fid = IZVMap__getStringAtKey(map, "fileID");
          __brlog(kDomain, kDetail, "[%s]*** [%s] [%s] [%s] [%s]\n", db->tag.c_str(), or_null(id), or_null(mt),
                  or_null(sz), fid != NULL ? fid : "NULL");
          VQFileMapNode* have = NULL;
          // Only ids not present: the file stays, and every start reads it.
          if (id != NULL && mt != NULL && sz != NULL) {
            if (qxfilemapdb__find(db, id, &have) == BRERR_NONE) {
              have->dnref();
            } else if (insert_row(db, id, brstrtoll(mt, NULL, 0), brstrtoll(sz, NULL, 0), fid) == BRERR_NONE) {
              added++;
            }
          }
          map->dnref();
        }
        o->dnref();
      }
      et = ZVTYPE_OWN;
    }
    files->dnref();
  }
  if (root != NULL) root->dnref();
  // The task waits idle for its first run next: it holds no lock meanwhile.
  qxfilemapdb__endRead(db);
  __brlog(kDomain, BRLOG_SEVERITY_INFO, "[%s]*** }\n", db->tag.c_str());
  return added;
}

// ---- leftovers ----------------------------------------------------------------------------

// Runs sql with texts bound to ?1.. in order, committed on its own (rare
// writes: a prepared statement of their own is not worth keeping).
BR_MUST_CHECK static brerror_t write_texts(QXFileMapDB* db, const char* sql, std::initializer_list<const char*> texts) {
  sqlite3_stmt* st = NULL;
  if (!end_read(db) || !prepare(db, sql, &st)) return BRERR_UNSPECIFIED;
  bool bound = true;
  int at = 1;
  for (const char* text : texts) bound = bound && bind(st, at++, text);
  int rc = bound ? sqlite3_step(st) : SQLITE_ERROR;
  if (rc != SQLITE_DONE) log_error(db);
  sqlite3_finalize(st);
  return rc == SQLITE_DONE ? BRERR_NONE : BRERR_UNSPECIFIED;
}

brerror_t qxfilemapdb__putLeftover(QXFileMapDB* db, const qxfilemapdb__leftover_t& leftover) {
  if (db == NULL || leftover.fileid.empty()) return BRERR_INVAL;
  brerror_t r = write_texts(db, "INSERT INTO leftover (l_deviceID, l_serviceID, l_fileID) VALUES (?1, ?2, ?3)",
                            {leftover.deviceid.c_str(), leftover.serviceid.c_str(), leftover.fileid.c_str()});
  __brlog(kDomain, kDetail, r == BRERR_NONE ? "[%s]Leftover kept: '%s'\n" : "[%s]Leftover not kept: '%s'\n",
          db->tag.c_str(), leftover.fileid.c_str());
  return r;
}

brerror_t qxfilemapdb__removeLeftover(QXFileMapDB* db, const qxfilemapdb__leftover_t& leftover) {
  if (db == NULL) return BRERR_INVAL;
  return write_texts(db, "DELETE FROM leftover WHERE l_deviceID = ?1 AND l_serviceID = ?2 AND l_fileID = ?3",
                     {leftover.deviceid.c_str(), leftover.serviceid.c_str(), leftover.fileid.c_str()});
}

brerror_t qxfilemapdb__leftovers(QXFileMapDB* db, std::vector<qxfilemapdb__leftover_t>* out) {
  if (db == NULL) return BRERR_INVAL;
  sqlite3_stmt* st = NULL;
  if (!end_read(db) || !prepare(db, "SELECT l_deviceID, l_serviceID, l_fileID FROM leftover ORDER BY rowid", &st))
    return BRERR_UNSPECIFIED;
  std::vector<qxfilemapdb__leftover_t> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* d = column_or_null(st, 0);
    const char* sv = column_or_null(st, 1);
    const char* f = column_or_null(st, 2);
    if (f != NULL) rows.push_back({d != NULL ? d : "", sv != NULL ? sv : "", f});
  }
  if (rc != SQLITE_DONE) log_error(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return BRERR_UNSPECIFIED;
  out->swap(rows);
  return BRERR_NONE;
}

// ---- the file being sent ---------------------------------------------------------------

brerror_t qxfilemapdb__putSending(QXFileMapDB* db, const qxfilemapdb__sending_t& sending) {
  if (db == NULL || sending.name.empty()) return BRERR_INVAL;
  const std::string mtime = std::to_string((long long)sending.mtime), size = std::to_string((long long)sending.size);
  return write_texts(db,
                     "INSERT INTO sending (s_deviceID, s_serviceID, s_parentID, s_name, s_id, s_modTime, s_fileSize) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     {sending.deviceid.c_str(), sending.serviceid.c_str(), sending.parentid.c_str(),
                      sending.name.c_str(), sending.id.c_str(), mtime.c_str(), size.c_str()});
}

brerror_t qxfilemapdb__removeSending(QXFileMapDB* db, const qxfilemapdb__sending_t& sending) {
  if (db == NULL) return BRERR_INVAL;
  return write_texts(db,
                     "DELETE FROM sending WHERE s_deviceID = ?1 AND s_serviceID = ?2 AND s_parentID = ?3 AND s_name = ?4",
                     {sending.deviceid.c_str(), sending.serviceid.c_str(), sending.parentid.c_str(),
                      sending.name.c_str()});
}

brerror_t qxfilemapdb__sendings(QXFileMapDB* db, std::vector<qxfilemapdb__sending_t>* out) {
  if (db == NULL) return BRERR_INVAL;
  sqlite3_stmt* st = NULL;
  if (!end_read(db) || !prepare(db,
                                "SELECT s_deviceID, s_serviceID, s_parentID, s_name, s_id, s_modTime, s_fileSize "
                                "FROM sending ORDER BY rowid",
                                &st))
    return BRERR_UNSPECIFIED;
  std::vector<qxfilemapdb__sending_t> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const char* t[5];
    for (int i = 0; i < 5; i++) t[i] = column_or_null(st, i);
    if (t[3] == NULL || t[3][0] == '\0') continue;
    rows.push_back({t[0] ? t[0] : "", t[1] ? t[1] : "", t[2] ? t[2] : "0", t[3], t[4] ? t[4] : "",
                    column_number(st, 5), column_number(st, 6)});
  }
  if (rc != SQLITE_DONE) log_error(db);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return BRERR_UNSPECIFIED;
  out->swap(rows);
  return BRERR_NONE;
}
