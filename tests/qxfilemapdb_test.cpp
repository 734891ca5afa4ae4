#include "qxfilemapdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdoracle.h"
#include "logcapture.h"
#include "testsupport.h"

namespace {

// What the sqlite3 shell prints for sql on the file at path.
std::string shell(const std::string& path, const std::string& sql) {
  return run_command("sqlite3 '" + path + "' \"" + sql + "\" 2>&1");
}

QXFileMapDB* open_db(const std::string& path) {
  QXFileMapDB* db = nullptr;
  EXPECT_EQ(qxfilemapdb__open(&db, path.c_str(), "t1"), BRERR_NONE);
  return db;
}

// A new database holding one row: "a", time 1, size 2.  NULL when either fails.
QXFileMapDB* open_with_row_a(const std::string& path) {
  QXFileMapDB* db = open_db(path);
  if (db == nullptr) return nullptr;
  VQFileMapNode* row = new VQFileMapNode("a", 1, 2, NULL, NULL);
  const brerror_t rc = qxfilemapdb__put(db, row);
  row->dnref();
  EXPECT_EQ(rc, BRERR_NONE);
  if (rc == BRERR_NONE) return db;
  qxfilemapdb__close(db, 0);
  return nullptr;
}

// Rows as older files may hold them: "d" twice (5, 6 then 7, 8) and "n"
// with NULL times.
const char kOlderRows[] =
    "INSERT INTO filedb VALUES ('d','5','6',NULL,NULL); INSERT INTO filedb VALUES ('d','7','8',NULL,NULL); "
    "INSERT INTO filedb VALUES ('n',NULL,NULL,'f',NULL); ";

// A new database file at path holding what sql inserts, written by the shell.
void file_with_rows(const std::string& path, const std::string& sql) {
  qxfilemapdb__close(open_db(path), 0);
  EXPECT_EQ(shell(path, sql), "");
}

}  // namespace

TEST(QXFileMapDB, NamesSchemaAndMode) {
  ScratchFolder dir("qxfmdb");
  EXPECT_EQ(qxfilemapdb__pathFor(dir.path().c_str(), "a/b+c/+"), dir.path() + "/VQFileMap_a-b_c-_.db");
  EXPECT_EQ(qxfilemapdb__jsonPathFor(dir.path().c_str(), "a/b+c"), dir.path() + "/VQFileMap_a-b_c");
  std::string path = qxfilemapdb__pathFor(dir.path().c_str(), "t1");
  QXFileMapDB* db = open_db(path);
  ASSERT_NE(db, nullptr);
  qxfilemapdb__close(db, 0);
  // The table exactly as older versions made it, the index beside it, and
  // the table of half-made service files, which they leave alone.
  EXPECT_EQ(shell(path, ".schema"),
            "CREATE TABLE filedb (  f_id VARCHAR(255),   f_modTime VARCHAR(255),   f_fileSize VARCHAR(255),   "
            "f_fileID VARCHAR(255) DEFAULT NULL,  f_updateID VARCHAR(255) DEFAULT NULL);\n"
            "CREATE INDEX filedb_f_id ON filedb (f_id);\n"
            "CREATE TABLE leftover (l_deviceID VARCHAR(255), l_serviceID VARCHAR(255), l_fileID VARCHAR(255));\n"
            "CREATE TABLE sending (s_deviceID VARCHAR(255), s_serviceID VARCHAR(255), s_parentID VARCHAR(255), s_name "
            "TEXT, s_id VARCHAR(255), s_modTime VARCHAR(255), s_fileSize VARCHAR(255));\n");
  EXPECT_NE(shell(path, "EXPLAIN QUERY PLAN SELECT * FROM filedb WHERE f_id = 'x'").find("USING INDEX"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Half-made files kept for a later run: a file an older version made gains
// the table and keeps its rows; texts go in as values, whatever they hold.
TEST(QXFileMapDB, LeftoversRoundTrip) {
  ScratchFolder dir("qxfmdb");
  std::string path = dir.at("old.db");
  EXPECT_EQ(shell(path, "CREATE TABLE filedb (f_id VARCHAR(255), f_modTime VARCHAR(255), f_fileSize VARCHAR(255), "
                        "f_fileID VARCHAR(255) DEFAULT NULL, f_updateID VARCHAR(255) DEFAULT NULL); " +
                            std::string(kOlderRows)),
            "");
  QXFileMapDB* db = nullptr;
  ASSERT_EQ(qxfilemapdb__open(&db, path.c_str(), "t"), BRERR_NONE);
  std::vector<qxfilemapdb__leftover_t> got = {{"x", "y", "z"}};
  ASSERT_EQ(qxfilemapdb__leftovers(db, &got), BRERR_NONE);
  EXPECT_TRUE(got.empty());
  const qxfilemapdb__leftover_t rows[] = {
      {"dev", "svc", "41"}, {"dev", "other", "41"}, {"d'); DROP TABLE filedb; --", "s", "7"}};
  for (const auto& r : rows) EXPECT_EQ(qxfilemapdb__putLeftover(db, r), BRERR_NONE);
  EXPECT_EQ(qxfilemapdb__putLeftover(db, {"dev", "svc", ""}), BRERR_INVAL);
  EXPECT_EQ(shell(path, "SELECT l_deviceID, l_serviceID, l_fileID FROM leftover ORDER BY rowid"),
            "dev|svc|41\ndev|other|41\nd'); DROP TABLE filedb; --|s|7\n");
  // Removal names the service too: the same id elsewhere stays.
  EXPECT_EQ(qxfilemapdb__removeLeftover(db, rows[0]), BRERR_NONE);
  ASSERT_EQ(qxfilemapdb__leftovers(db, &got), BRERR_NONE);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].serviceid + "/" + got[0].fileid, "other/41");
  EXPECT_EQ(got[1].deviceid, rows[2].deviceid);
  qxfilemapdb__close(db, 0);
  EXPECT_EQ(shell(path, "SELECT count(*) FROM filedb"), "3\n");
  EXPECT_EQ(qxfilemapdb__leftovers(nullptr, &got), BRERR_INVAL);
}

// The file a run is sending: stored as given (a name SQL would read is only
// text), read back in order, removed by its place and name only.
TEST(QXFileMapDB, SendingRowsRoundTrip) {
  ScratchFolder dir("qxfmdb");
  std::string path = dir.at("s.db");
  QXFileMapDB* db = open_db(path);
  ASSERT_NE(db, nullptr);
  std::vector<qxfilemapdb__sending_t> got;
  ASSERT_EQ(qxfilemapdb__sendings(db, &got), BRERR_NONE);
  EXPECT_TRUE(got.empty());
  const qxfilemapdb__sending_t rows[] = {{"dev", "svc", "0", "a.bin", "idA", 1500000000123LL, 6291456},
                                         {"dev", "svc", "12", "x'); DROP TABLE filedb; --", "idB", 7, 0}};
  for (const auto& r : rows) EXPECT_EQ(qxfilemapdb__putSending(db, r), BRERR_NONE);
  EXPECT_EQ(qxfilemapdb__putSending(db, {"dev", "svc", "0", "", "idC", 1, 1}), BRERR_INVAL);
  EXPECT_EQ(shell(path, "SELECT s_parentID, s_name, s_id, s_modTime, s_fileSize FROM sending ORDER BY rowid"),
            "0|a.bin|idA|1500000000123|6291456\n12|x'); DROP TABLE filedb; --|idB|7|0\n");
  EXPECT_EQ(qxfilemapdb__removeSending(db, {"dev", "svc", "12", "a.bin", "", 0, 0}), BRERR_NONE);
  ASSERT_EQ(qxfilemapdb__sendings(db, &got), BRERR_NONE);
  ASSERT_EQ(got.size(), 2u) << "another folder's name stays";
  EXPECT_EQ(got[0].mtime, 1500000000123LL);
  EXPECT_EQ(got[0].size, 6291456);
  EXPECT_EQ(qxfilemapdb__removeSending(db, rows[0]), BRERR_NONE);
  ASSERT_EQ(qxfilemapdb__sendings(db, &got), BRERR_NONE);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, rows[1].name);
  qxfilemapdb__close(db, 0);
}

TEST(QXFileMapDB, RowsRoundTripWithAwkwardTexts) {
  ScratchFolder dir("qxfmdb");
  std::string path = dir.at("m.db");
  QXFileMapDB* db = open_db(path);
  ASSERT_NE(db, nullptr);
  const char* hostile = "x'); DROP TABLE filedb; --\"";
  VQFileMapNode* file = new VQFileMapNode(hostile, 1700000000123LL, 42, NULL, NULL);
  VQFileMapNode* folder = new VQFileMapNode("F+/=", 0, 0, "svc'id", NULL);
  EXPECT_EQ(qxfilemapdb__put(db, file), BRERR_NONE);
  EXPECT_EQ(qxfilemapdb__put(db, folder), BRERR_NONE);
  VQFileMapNode* got = nullptr;
  ASSERT_EQ(qxfilemapdb__find(db, hostile, &got), BRERR_NONE);
  EXPECT_EQ(got->mtime, 1700000000123LL);
  EXPECT_EQ(got->size, 42);
  EXPECT_EQ(got->getFileID(), nullptr);
  EXPECT_EQ(got->getUpdateID(), nullptr);
  got->dnref();
  ASSERT_EQ(qxfilemapdb__find(db, "F+/=", &got), BRERR_NONE);
  EXPECT_STREQ(got->getFileID(), "svc'id");
  got->dnref();
  EXPECT_EQ(qxfilemapdb__find(db, "nope", &got), BRERR_NOENT);
  EXPECT_EQ(qxfilemapdb__find(db, nullptr, &got), BRERR_INVAL);
  EXPECT_EQ(qxfilemapdb__put(db, nullptr), BRERR_INVAL);
  EXPECT_EQ(qxfilemapdb__remove(nullptr, "x"), BRERR_INVAL);
  // Texts as the sqlite3 shell sees them: decimal texts, NULL where absent.
  EXPECT_EQ(shell(path, "SELECT f_modTime, f_fileSize, quote(f_fileID), quote(f_updateID) FROM filedb ORDER BY rowid"),
            "1700000000123|42|NULL|NULL\n0|0|'svc''id'|NULL\n");
  EXPECT_EQ(qxfilemapdb__remove(db, hostile), BRERR_NONE);
  EXPECT_EQ(qxfilemapdb__find(db, hostile, &got), BRERR_NOENT);
  EXPECT_EQ(shell(path, "SELECT count(*) FROM filedb"), "1\n");
  file->dnref();
  folder->dnref();
  qxfilemapdb__close(db, 0);
}

// Older files may hold one id twice: the first row in row order decides.
// Both look-ups give the same answer, and the times alone leave their
// outputs untouched on failure.
TEST(QXFileMapDB, FirstRowWins) {
  ScratchFolder dir("qxfmdb");
  std::string path = dir.at("m.db");
  file_with_rows(path, kOlderRows);
  QXFileMapDB* db = open_db(path);
  struct Case {
    const char* id;
    brerror_t rc;
    int64_t mtime, size;
  };
  const std::vector<Case> cases = {
      {"d", BRERR_NONE, 5, 6},
      {"n", BRERR_NONE, -1, -1},
      {"nope", BRERR_NOENT, 0, 0},
      {nullptr, BRERR_INVAL, 0, 0},
  };
  for (const Case& c : cases) {
    const char* what = c.id ? c.id : "(null)";
    VQFileMapNode* got = nullptr;
    ASSERT_EQ(qxfilemapdb__find(db, c.id, &got), c.rc) << what;
    if (got) {
      EXPECT_EQ(got->mtime, c.mtime) << what;
      EXPECT_EQ(got->size, c.size) << what;
      got->dnref();
    }
    int64_t mtime = 33, size = 44;
    ASSERT_EQ(qxfilemapdb__findTimes(db, c.id, &mtime, &size), c.rc) << what;
    EXPECT_EQ(mtime, c.rc == BRERR_NONE ? c.mtime : 33) << what;
    EXPECT_EQ(size, c.rc == BRERR_NONE ? c.size : 44) << what;
  }
  int64_t mtime = 0, size = 0;
  EXPECT_EQ(qxfilemapdb__findTimes(nullptr, "d", &mtime, &size), BRERR_INVAL);
  qxfilemapdb__close(db, 0);
}

// A run's copy answers as the file does, through the run's own writes
// (first row wins, removal, a row put back); it holds no lock, and an
// outside write is seen once the copy is dropped.  The oracle is a second
// connection to the same file, which has no copy.
TEST(QXFileMapDB, RunCopyAnswersAsTheFile) {
  ScratchFolder dir("qxfmdb");
  std::string path = dir.at("m.db");
  // More rows than the smallest copy holds; ids past 32 bytes are kept
  // apart from the short ones.
  file_with_rows(path, std::string(kOlderRows) +
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                           "INSERT INTO filedb SELECT CASE WHEN i % 2 THEN 'r' || i ELSE 'long-' || i || "
                           "hex(zeroblob(20)) END, i, i * 2, NULL, NULL FROM n;");
  const std::string longId = "long-2000" + std::string(40, '0'), longPut = std::string(50, 'p');
  QXFileMapDB* db = open_db(path);
  QXFileMapDB* file = open_db(path);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(qxfilemapdb__copyTimes(db), BRERR_NONE);
  auto put = [&](const char* id, int64_t mtime, int64_t size) {
    VQFileMapNode* row = new VQFileMapNode(id, mtime, size, NULL, NULL);
    EXPECT_EQ(qxfilemapdb__put(db, row), BRERR_NONE) << id;
    row->dnref();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"copied", [] {}},
      {"new rows", [&] { put("x", 3, 4); put(longPut.c_str(), 5, 6); }},
      {"second row of an id", [&] { put("d", 9, 9); }},
      {"removed", [&] { EXPECT_EQ(qxfilemapdb__remove(db, "d"), BRERR_NONE); }},
      {"put back", [&] { put("d", 11, 12); }},
      {"long ids",
       [&] {
         EXPECT_EQ(qxfilemapdb__remove(db, longId.c_str()), BRERR_NONE);
         put(longPut.c_str(), 7, 8);
       }},
      {"removed twice",
       [&] {
         EXPECT_EQ(qxfilemapdb__remove(db, "x"), BRERR_NONE);
         put("x", 1, 1);
         EXPECT_EQ(qxfilemapdb__remove(db, "x"), BRERR_NONE);
       }},
  };
  for (const Step& s : steps) {
    s.change();
    for (const char* id : {"d", "n", "x", "nope", "r1", "r2999", "r3001", longId.c_str(), longPut.c_str()}) {
      int64_t want[2] = {33, 44}, got[2] = {33, 44};
      const brerror_t rc = qxfilemapdb__findTimes(file, id, &want[0], &want[1]);
      qxfilemapdb__endRead(file);
      ASSERT_EQ(qxfilemapdb__findTimes(db, id, &got[0], &got[1]), rc) << s.what << ": " << id;
      EXPECT_EQ(got[0], want[0]) << s.what << ": " << id;
      EXPECT_EQ(got[1], want[1]) << s.what << ": " << id;
    }
    EXPECT_EQ(shell(path, "BEGIN EXCLUSIVE; COMMIT;"), "") << s.what << ": the copy holds no lock";
  }
  // A first run starts from an empty copy and adds every file it sends.
  const std::string empty = dir.at("e.db");
  QXFileMapDB* first = open_db(empty);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(qxfilemapdb__copyTimes(first), BRERR_NONE);
  const int files = 1100;  // past two growths
  for (int i = 0; i < files; i++) {
    VQFileMapNode* row = new VQFileMapNode(("f" + std::to_string(i)).c_str(), i, i, NULL, NULL);
    ASSERT_EQ(qxfilemapdb__put(first, row), BRERR_NONE);
    row->dnref();
  }
  for (int i = 0; i <= files; i++) {
    int64_t mtime = -5, size = -5;
    ASSERT_EQ(qxfilemapdb__findTimes(first, ("f" + std::to_string(i)).c_str(), &mtime, &size),
              i < files ? BRERR_NONE : BRERR_NOENT) << i;
    EXPECT_EQ(mtime, i < files ? i : -5) << i;
  }
  qxfilemapdb__close(first, 0);

  int64_t mtime = 0, size = 0;
  ASSERT_EQ(shell(path, "INSERT INTO filedb VALUES ('o','1','2',NULL,NULL)"), "");
  EXPECT_EQ(qxfilemapdb__findTimes(db, "o", &mtime, &size), BRERR_NOENT) << "the copy is the run's";
  qxfilemapdb__dropTimes(db);
  EXPECT_EQ(qxfilemapdb__findTimes(db, "o", &mtime, &size), BRERR_NONE) << "dropped";
  EXPECT_EQ(mtime, 1);
  qxfilemapdb__endRead(db);

  // A copy that cannot be read is none: look-ups go on asking the file.
  ASSERT_EQ(shell(path, "ALTER TABLE filedb RENAME TO gone"), "");
  EXPECT_EQ(qxfilemapdb__copyTimes(db), BRERR_UNSPECIFIED);
  EXPECT_EQ(qxfilemapdb__findTimes(db, "o", &mtime, &size), BRERR_NOENT);
  EXPECT_EQ(qxfilemapdb__copyTimes(nullptr), BRERR_INVAL);
  qxfilemapdb__close(file, 0);
  qxfilemapdb__close(db, 0);
}

// Look-ups share a read transaction, which holds the file's shared lock:
// an outside writer (the shell waits for no lock) gets in only once it
// ended.  Writes end it first and are committed at once.
TEST(QXFileMapDB, LookUpsHoldTheLockOnlyUntilAWriteOrTheirEnd) {
  struct Case {
    const char* what;
    int lookups;
    std::function<void(QXFileMapDB*)> then;
    bool outsideWrites;
    const char* rows;  // f_id in row order afterwards
  };
  VQFileMapNode* added = new VQFileMapNode("b", 3, 4, NULL, NULL);
  const std::vector<Case> cases = {
      {"look-ups alone", 1, [](QXFileMapDB*) {}, false, "a\n"},
      {"ended", 1, [](QXFileMapDB* db) { qxfilemapdb__endRead(db); }, true, "a\n"},
      {"put", 1, [&](QXFileMapDB* db) { EXPECT_EQ(qxfilemapdb__put(db, added), BRERR_NONE); }, true, "a\nb\n"},
      {"remove", 1, [](QXFileMapDB* db) { EXPECT_EQ(qxfilemapdb__remove(db, "a"), BRERR_NONE); }, true, ""},
      {"1023 look-ups", 1023, [](QXFileMapDB*) {}, false, "a\n"},
      {"1024 look-ups", 1024, [](QXFileMapDB*) {}, true, "a\n"},
      {"1025 look-ups", 1025, [](QXFileMapDB*) {}, false, "a\n"},
  };
  for (const Case& c : cases) {
    ScratchFolder dir("qxfmdb");
    std::string path = dir.at("m.db");
    QXFileMapDB* db = open_with_row_a(path);
    ASSERT_NE(db, nullptr);
    // Both kinds of look-up, found and not, count alike.
    for (int i = 0; i < c.lookups; i++) {
      const char* id = i % 2 ? "a" : "absent";
      const brerror_t want = i % 2 ? BRERR_NONE : BRERR_NOENT;
      VQFileMapNode* got = nullptr;
      int64_t mtime = 0, size = 0;
      if (i % 4 < 2) {
        ASSERT_EQ(qxfilemapdb__find(db, id, &got), want);
      } else {
        ASSERT_EQ(qxfilemapdb__findTimes(db, id, &mtime, &size), want);
      }
      if (got) got->dnref();
    }
    c.then(db);
    EXPECT_EQ(shell(path, "SELECT f_id FROM filedb ORDER BY rowid"), c.rows) << c.what;
    std::string out = shell(path, "BEGIN EXCLUSIVE; COMMIT;");
    EXPECT_EQ(out.empty(), c.outsideWrites) << c.what << ": " << out;
    if (!c.outsideWrites) {
      EXPECT_NE(out.find("locked"), std::string::npos) << c.what << ": " << out;
    }
    qxfilemapdb__close(db, 0);
    EXPECT_EQ(shell(path, "BEGIN EXCLUSIVE; COMMIT;"), "") << c.what << ": closed";
  }
  added->dnref();
}

// The task keeps the file open, with its page cache, between runs while an
// outside writer may grow or shrink it: a look-up after the end of a read
// sees what the writer left, never stale pages.
TEST(QXFileMapDB, LookUpsSeeOutsideWritesThatGrowOrShrinkTheFile) {
  ScratchFolder dir("qxfmdb");
  std::string path = dir.at("m.db");
  QXFileMapDB* db = open_with_row_a(path);
  ASSERT_NE(db, nullptr);
  struct Step {
    const char* what;
    const char* sql;
    const char* id;
    brerror_t found;
    int64_t mtime;
  };
  const std::vector<Step> steps = {
      {"unchanged", "", "a", BRERR_NONE, 1},
      {"grown", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                "INSERT INTO filedb SELECT 'r' || i, i, 7, NULL, NULL FROM n; UPDATE filedb SET f_modTime = '9' "
                "WHERE f_id = 'a';",
       "r19999", BRERR_NONE, 19999},
      {"grown, old row changed", "", "a", BRERR_NONE, 9},
      {"shrunk", "DELETE FROM filedb WHERE f_id <> 'a'; VACUUM;", "r19999", BRERR_NOENT, 0},
      {"shrunk, row kept", "", "a", BRERR_NONE, 9},
  };
  struct stat st;
  off_t small = 0;
  for (const Step& s : steps) {
    qxfilemapdb__endRead(db);
    if (s.sql[0]) {
      EXPECT_EQ(shell(path, s.sql), "") << s.what;
    }
    VQFileMapNode* got = nullptr;
    ASSERT_EQ(qxfilemapdb__find(db, s.id, &got), s.found) << s.what;
    if (got) {
      EXPECT_EQ(got->mtime, s.mtime) << s.what;
      got->dnref();
    }
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (small == 0) small = st.st_size;
  }
  EXPECT_EQ(st.st_size, small) << "VACUUM gave the file its first size back";
  qxfilemapdb__close(db, 0);
}

TEST(QXFileMapDB, MigrationAddsMissingIdsOnce) {
  ScratchFolder dir("qxfmdb");
  std::string json = qxfilemapdb__jsonPathFor(dir.path().c_str(), "t1");
  ASSERT_TRUE(dir.touch("VQFileMap_t1",
                        "{\"files\":[{\"id\":\"a\",\"modTime\":\"100\",\"fileSize\":\"0x10\"},"
                        "{\"id\":\"b\",\"modTime\":\"200\",\"fileSize\":\"20\",\"fileID\":\"F9\"},"
                        "{\"id\":\"c\",\"modTime\":\"300\"}]}"));
  std::string path = qxfilemapdb__pathFor(dir.path().c_str(), "t1");
  for (int start = 0; start < 2; start++) {
    QXFileMapDB* db = open_db(path);
    EXPECT_EQ(qxfilemapdb__migrateJSON(db, json.c_str()), start == 0 ? 2 : 0) << "start " << start;
    // A second start only looks rows up; the task then waits for its first
    // run without holding the file.
    EXPECT_EQ(shell(path, "BEGIN EXCLUSIVE; COMMIT;"), "") << "start " << start;
    qxfilemapdb__close(db, 0);
  }
  EXPECT_EQ(shell(path, "SELECT f_id, f_modTime, f_fileSize, quote(f_fileID) FROM filedb ORDER BY rowid"),
            "a|100|16|NULL\nb|200|20|'F9'\n");
  struct stat st;
  EXPECT_EQ(stat(json.c_str(), &st), 0) << "the older file stays";
  QXFileMapDB* db = open_db(path);
  EXPECT_EQ(qxfilemapdb__migrateJSON(db, dir.at("absent").c_str()), 0);
  qxfilemapdb__close(db, 0);
}

TEST(QXFileMapDB, UnlinkRemovesOnlyItsOwnFile) {
  ScratchFolder dir("qxfmdb");
  std::string star = qxfilemapdb__pathFor(dir.path().c_str(), "*");
  std::string other = qxfilemapdb__pathFor(dir.path().c_str(), "other");
  qxfilemapdb__close(open_db(other), 0);
  qxfilemapdb__close(open_db(star), 1);
  struct stat st;
  EXPECT_NE(stat(star.c_str(), &st), 0);
  EXPECT_EQ(stat(other.c_str(), &st), 0) << "a '*' in an id is no pattern";
}

TEST(QXFileMapDB, UnreadableFileIsReportedNotRebuilt) {
  ScratchFolder dir("qxfmdb");
  std::string garbage(4096, 'x');
  ASSERT_TRUE(dir.touch("bad.db", garbage));
  LogCapture logs;
  QXFileMapDB* db = nullptr;
  EXPECT_EQ(qxfilemapdb__open(&db, dir.at("bad.db").c_str(), "t1"), BRERR_UNSPECIFIED);
  EXPECT_EQ(db, nullptr);
  EXPECT_TRUE(logs.contains("SQLERR:"));
  struct stat st;
  ASSERT_EQ(stat(dir.at("bad.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4096) << "left as it was";
}
