/*
 * Exercises the ZVFile__ functions on the real file system and compares the results with fixed
 * tables or with answers obtained from Python and coreutils. Pure string work (MIME lookup, safe
 * names, splitting) runs as plain table-driven tests, while path, directory and stat work runs on
 * the ScratchDir fixture, whose folder is new for each test. Output buffers are often prefilled
 * with a marker, so that a failed call can be shown to leave them alone and a short buffer not to
 * be overrun. Several tests change state of the whole process, namely the umask, the log
 * verbosity, an environment variable and the current properties instance, and put it back
 * afterwards because later tests run in the same process.
 */
#include "zvfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "logcapture.h"
#include "pyoracle.h"
#include "testsupport.h"
#include "zvevent.h"
#include "zvproperties.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder per test, removed without following links.
class ScratchDir : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on to create or
  // delete files under an empty root.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
  }
  std::string at(const std::string& rel) const { return scratch_.at(rel); }
  // ASSERT_TRUE returns from this helper only, not from the calling test. The failure is still
  // recorded, but the caller runs on without the file.
  void touch(const std::string& rel, const std::string& content = "x") {
    ASSERT_TRUE(scratch_.touch(rel, content)) << rel;
  }
  ScratchFolder scratch_{"zvfile_test_"};
  // lstat looks at the name itself, so a dangling link counts as existing. With stat, the checks
  // that a link was removed would pass even while the link was still there.
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  std::string root_;
};

// Python's print ends its output with a newline, which has to go before the text can be compared
// with a path.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// ---- MIME table -------------------------------------------------------------

TEST(ZVFileMime, TableRowsInOrder) {
  // Order is part of what is checked, because the lookups answer with the first matching row.
  // Swapping the two "aac" rows, for instance, would change the type reported for that extension
  // from audio/mp4a-latm to audio/aac.
  const ZVFile_mime_s want[] = {
      {"audio/mpeg", "mp3"},
      {"audio/mpg", "mp3"},
      {"audio/x-ms-wma", "wma"},
      {"audio/x-wav", "wav"},
      {"audio/mp4", "m4a"},
      {"audio/mp4a-latm", "aac"},
      {"audio/aac", "aac"},
      {"audio/x-matroska", "mka"},
      {"image/jpeg", "jpg"},
      {"image/jpeg", "jpeg"},
      {"image/jpg", "jpg"},
      {"image/jpg", "jpeg"},
      {"image/png", "png"},
      {"image/gif", "gif"},
      {"image/bmp", "bmp"},
      {"video/mpeg", "mpg"},
      {"video/mpeg", "mpeg"},
      {"video/mpeg", "vob"},
      {"video/mpeg", "mts"},
      {"video/mpeg", "m2t"},
      {"video/mpeg", "m2ts"},
      {"video/MP2T", "ts"},
      {"video/x-ms-wmv", "wmv"},
      {"video/quicktime", "mov"},
      {"video/mp4", "mp4"},
      {"video/mp4", "m4v"},
      {"video/avi", "avi"},
      {"video/mp4", "3gp"},
      {"video/x-matroska", "mkv"},
      {"text/plain", "txt"},
      {"text/html", "html"},
      {"text/html", "htm"},
      {"text/xml", "xml"},
      {"text/css", "css"},
      {"image/x-icon", "ico"},
      {"text/javascript", "js"},
      {"application/pdf", "pdf"},
      {"application/vnd.apple.mpegurl", "m3u8"},
      {"application/vnd.ms-excel", "xls"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"application/msword", "doc"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
  };
  // Ties this copy to the 44 used as the loop bound here and in the next test. A row added to the
  // table has to be added here, and all three places raised together.
  static_assert(sizeof want / sizeof want[0] == 44, "44 rows");
  for (int i = 0; i < 44; ++i) {
    EXPECT_STREQ(ZVFile__mimeTable[i].mime, want[i].mime) << "row " << i + 1;
    EXPECT_STREQ(ZVFile__mimeTable[i].ext, want[i].ext) << "row " << i + 1;
  }
}

TEST(ZVFileMime, FirstMatchWinsBothWays) {
  // For every row, the lookups answer with the first row that has the key.
  for (int i = 0; i < 44; ++i) {
    const ZVFile_mime_s& row = ZVFile__mimeTable[i];
    // Both indexes start at the row itself and move at most once, to the earliest earlier match,
    // since the "== i" test fails after the first move. For the row image/jpg, jpeg (index 11)
    // first_ext becomes 9 and first_mime becomes 10, so the expected answers are "image/jpeg" and
    // "jpg".
    int first_ext = i, first_mime = i;
    for (int j = 0; j < i; ++j) {
      if (strcasecmp(ZVFile__mimeTable[j].ext, row.ext) == 0 && first_ext == i) first_ext = j;
      if (strcasecmp(ZVFile__mimeTable[j].mime, row.mime) == 0 && first_mime == i) first_mime = j;
    }
    EXPECT_STREQ(ZVFile__mimeForExt(row.ext), ZVFile__mimeTable[first_ext].mime) << row.ext;
    EXPECT_STREQ(ZVFile__extForMime(row.mime), ZVFile__mimeTable[first_mime].ext) << row.mime;
  }
  // Case is ignored, and an unknown, empty or null extension gets the generic
  // application/octet-stream, so callers of this direction can rely on a non-null string for such
  // input.
  struct {
    const char* ext;
    const char* mime;
  } by_ext[] = {
      {"mp3", "audio/mpeg"},  {"MP3", "audio/mpeg"}, {"jpg", "image/jpeg"},
      {"JpEg", "image/jpeg"}, {"aac", "audio/mp4a-latm"}, {"ts", "video/MP2T"},
      {"gz", "application/octet-stream"}, {"", "application/octet-stream"},
      {NULL, "application/octet-stream"},
  };
  for (const auto& c : by_ext)
    EXPECT_STREQ(ZVFile__mimeForExt(c.ext), c.mime) << (c.ext ? c.ext : "(null)");
  // The reverse lookup has no fallback: an unknown, empty or null type gives a null pointer, which
  // a caller must test for before using the extension.
  struct {
    const char* mime;
    const char* ext;
  } by_mime[] = {
      {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},   {"video/mpeg", "mpg"},
      {"video/mp4", "mp4"},  {"text/html", "html"},  {"VIDEO/mp2t", "ts"},
      {"audio/aac", "aac"},  {"image/webp", NULL},   {"", NULL},
      {NULL, NULL},
  };
  for (const auto& c : by_mime) {
    const char* got = ZVFile__extForMime(c.mime);
    if (c.ext == NULL)
      EXPECT_EQ(got, nullptr) << (c.mime ? c.mime : "(null)");
    else
      EXPECT_STREQ(got, c.ext) << c.mime;
  }
}

TEST(ZVFileMime, FileNames) {
  // Only the text after the last dot of the last path component counts. "archive.tar.gz" is looked
  // up as "gz", which has no row, and "/movies.mp4/notes" has its dot in a folder name, so both
  // get the generic type. A name that is nothing but an extension, such as ".mp3", still matches.
  struct {
    const char* name;
    const char* mime;
  } cases[] = {
      {"IMG_0001.JPG", "image/jpeg"},
      {"/music/Song.MP3", "audio/mpeg"},
      {"clip.m2ts", "video/mpeg"},
      {"sheet.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".mp3", "audio/mpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"/photos.d/README", "application/octet-stream"},
      {"/movies.mp4/notes", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {NULL, "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(ZVFile__mimeForFileName(c.name), c.mime) << (c.name ? c.name : "(null)");
}

// ---- Safe names -------------------------------------------------------------

TEST(ZVFileSafeName, Table) {
  // The size includes the terminator. "a\xC3\xA9" needs 1 + 2 + 1 = 4 bytes, so size 4 keeps it
  // whole, while size 3 has room for one byte of the two-byte letter and therefore yields just
  // "a".
  struct Case {
    const char* src;
    int size;
    const char* want;
  } cases[] = {
      {"a:b?c", 64, "a_b_c"},
      {"\" * / : < > ? \\ |", 64, "_ _ _ _ _ _ _ _ _"},
      {"plain-name.txt", 64, "plain-name.txt"},
      {"caf\xC3\xA9.jpg", 64, "caf\xC3\xA9.jpg"},            // two-byte letter kept
      {"\xE2\x82\xAC:\xF0\x9F\x98\x80", 64, "\xE2\x82\xAC_\xF0\x9F\x98\x80"},
      // A lead byte does not carry a separator along with it.
      {"a\xC3/b", 64, "a\xC3_b"},
      {"\xE2\x82/..", 64, "\xE2\x82_.."},
      {"\xF0\\x", 64, "\xF0_x"},
      // A lead byte at the end does not read past the terminator.
      {"ab\xE2", 64, "ab\xE2"},
      {"\xFC", 64, "\xFC"},
      // A stray continuation byte is kept (ISO Latin-1 guess).
      {"\xA9x", 64, "\xA9x"},
      // Always terminated within size, never half a character.
      {"abcdef", 4, "abc"},
      {"abc", 4, "abc"},
      {"a\xC3\xA9", 3, "a"},
      {"a\xC3\xA9", 4, "a\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 6, "\xE2\x82\xAC"},
      {"xyz", 1, ""},
      {"", 8, ""},
  };
  for (const Case& c : cases) {
    // Eight '#' bytes follow the size passed to the call, so a write past the end lands in memory
    // the test owns and is found by the loop below.
    std::vector<char> buf((size_t)c.size + 8, '#');
    // Shortening the name is not reported: the return value is 0 for the cut rows as well. A
    // caller that cares has to compare lengths itself.
    EXPECT_EQ(ZVFile__makeSafeFilename(c.src, buf.data(), c.size), 0);
    EXPECT_STREQ(buf.data(), c.want) << c.src;
    for (size_t i = (size_t)c.size; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], '#') << "wrote beyond size for " << c.src;
  }
  // With size 0 there is no room even for a terminator, so the buffer must stay as it was while
  // the call still returns 0.
  char untouched = '#';
  EXPECT_EQ(ZVFile__makeSafeFilename("abc", &untouched, 0), 0);
  EXPECT_EQ(untouched, '#');
}

TEST(ZVFileSafeName, StrayContinuationIsLogged) {
  LogCapture log;
  char out[16];
  EXPECT_EQ(ZVFile__makeSafeFilename("\xA9", out, sizeof out), BRERR_NONE);
  bool found = false;
  // Domain, severity and text must all match on a single line. Other lines may be logged as well,
  // so the search does not depend on position.
  for (const LogLine& l : log.lines())
    if (l.domain == "UTF8" && l.severity == 2 &&
        l.text == "Invalid UTF-8 Sequence -- Assuming ISO Latin-1 string??? -- 0xa9!")
      found = true;
  EXPECT_TRUE(found);
}

// ---- Splitting --------------------------------------------------------------

TEST(ZVFileSplit, TokenizeAndPathTables) {
  // The separator that occurs first in the text is the one used for the whole of it; the others
  // are then ordinary characters. Thus "x,y;z" splits at the comma into "x" and "y;z", and
  // "a/b\\c" keeps its backslash. Runs of the separator, and those at either end, produce no empty
  // pieces, and pieces beyond max are dropped, so "/a/b/c/d" with max 2 gives "a" and "b".
  struct Case {
    const char* text;
    const char* seps;  // NULL: breakPathApart
    int max;
    std::vector<std::string> want;
  } cases[] = {
      {"/a//b/c", NULL, 8, {"a", "b", "c"}},
      {"a\\b/c", NULL, 8, {"a", "b/c"}},
      {"a/b\\c", NULL, 8, {"a", "b\\c"}},
      {"\\\\server\\share\\dir", NULL, 8, {"server", "share", "dir"}},
      {"/a/b/c/d", NULL, 2, {"a", "b"}},
      {"", NULL, 8, {}},
      {"///", NULL, 8, {}},
      {"name", NULL, 8, {"name"}},
      {"trailing/", NULL, 8, {"trailing"}},
      {"x,y;z", ",;", 8, {"x", "y;z"}},
      {"x;y,z", ",;", 8, {"x", "y,z"}},
      {",,x,,y,", ",;", 8, {"x", "y"}},
      {"a b  c", " ", 8, {"a", "b", "c"}},
      {"abc", ",", 8, {"abc"}},
      {"a,b,c", ",", 0, {}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // The splitters need a writable copy: the pieces point into the text and compare equal as C
    // strings, so terminators have to replace separators there. The buffer must therefore outlive
    // the pieces.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char* parts[8] = {};
    const int n = c.seps == NULL ? ZVFile__breakPathApart(buf.data(), parts, c.max)
                                 : ZVFile__tokenizeString(buf.data(), parts, c.max, c.seps);
    // Has to be fatal, because the loop below indexes both parts and want with n.
    ASSERT_EQ(n, (int)c.want.size()) << c.text;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(parts[i], c.want[i]) << c.text << " piece " << i;
      EXPECT_GE(parts[i], buf.data());  // pieces live in the text itself
      EXPECT_LT(parts[i], buf.data() + buf.size());
    }
  }
}

TEST(ZVFileSplit, SpaceFileIds) {
  // The id is divided at its first underscore, so "a_b_7" gives the space "a" and the number 0, as
  // "b_7" does not start with a digit. The size must cover the space name and its terminator:
  // "abc" fits in 4 bytes and fails with BRERR_NOSPACE in 3. An id without an underscore is
  // invalid, but nothing after the underscore is accepted and counts as 0.
  struct Case {
    const char* id;
    int size;
    brerror_t rc;
    const char* space;
    unsigned number;
  } cases[] = {
      {"abc_42", 16, 0, "abc", 42},
      {"abc_42", 4, 0, "abc", 42},
      {"abc_42", 3, BRERR_NOSPACE, NULL, 0},
      {"abc", 16, BRERR_INVAL, NULL, 0},
      {"a_b_7", 16, 0, "a", 0},
      {"_9", 1, 0, "", 9},
      {"s_4294967295", 16, 0, "s", 4294967295u},
      {"s_", 16, 0, "s", 0},
  };
  for (const Case& c : cases) {
    char space[16];
    // The '#' fill and the 12345 below are markers: on an error neither output may have been
    // written, not even in part.
    memset(space, '#', sizeof space);
    unsigned number = 12345;
    EXPECT_EQ(ZVFile__parseSpaceFileID(c.id, space, c.size, &number), c.rc) << c.id;
    if (c.rc == 0) {
      EXPECT_STREQ(space, c.space) << c.id;
      EXPECT_EQ(number, c.number) << c.id;
    } else {
      EXPECT_EQ(space[0], '#') << c.id;
      EXPECT_EQ(number, 12345u) << c.id;
    }
  }
  // Both outputs are optional, so a caller can use the function merely to check an id.
  EXPECT_EQ(ZVFile__parseSpaceFileID("abc_42", NULL, 4, NULL), 0);
}

TEST(ZVFileSplit, TrailingSlash) {
  // The finished text, slash and terminator included, must fit in size. "/tmp" needs 4 + 1 + 1 = 6
  // bytes and fails with 5, and "/tmp/" also needs 6 although nothing is appended. An empty string
  // is refused whatever the room, so it never turns into "/". On failure the text stays unchanged.
  struct Case {
    const char* in;
    int size;
    brerror_t rc;
    const char* out;
  } cases[] = {
      {"/tmp", 6, 0, "/tmp/"},    {"/tmp", 5, BRERR_NOSPACE, "/tmp"},
      {"/tmp/", 6, 0, "/tmp/"},   {"", 6, BRERR_NOSPACE, ""},
      {"/tmp/", 5, BRERR_NOSPACE, "/tmp/"}, {"a", 3, 0, "a/"},
      {"/", 2, 0, "/"},
  };
  for (const Case& c : cases) {
    // Larger than the sizes passed in, so the text always fits here and it is the size argument
    // alone that decides the outcome.
    char buf[16];
    snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_EQ(ZVFile__checkTrailingSlash(buf, c.size), c.rc) << c.in << " " << c.size;
    EXPECT_STREQ(buf, c.out) << c.in << " " << c.size;
  }
}

// ---- Paths ------------------------------------------------------------------

TEST_F(ScratchDir, FullPathNamesMatchPython) {
  ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("real/sub").c_str(), 0755), 0);
  touch("real/sub/f.txt");
  ASSERT_EQ(symlink("real/sub", at("ln").c_str()), 0);
  // "ln/.." is the telling input: the link is resolved before the "..", giving "real". Plain text
  // editing would cancel the two components and give the scratch root instead.
  const std::vector<std::string> inputs = {at("ln/f.txt"), at("real/./sub/../sub/f.txt"),
                                           at("ln/.."), root_ + "//real//sub/"};
  for (const std::string& in : inputs) {
    // The path is pasted into a single-quoted Python string, so the names used here must not
    // contain a quote or a backslash.
    const std::string want = trim(run_python("import os\nprint(os.path.realpath('" + in + "'))"));
    char out[4096];
    ASSERT_EQ(ZVFile__getFullPathName(in.c_str(), out, sizeof out), 0) << in;
    EXPECT_EQ(out, want) << in;
    char out2[4096];
    ASSERT_EQ(ZVFile__canonicalizePath(in.c_str(), out2, sizeof out2), 0);
    EXPECT_STREQ(out2, out);
  }
  // A short buffer cuts the result and the call still returns 0. Seven characters plus the
  // terminator fit, which leaves "/tmp/zv"; the expectation therefore depends on the scratch
  // folder lying directly under /tmp and on its "zvfile_test_" prefix.
  char small[8];
  ASSERT_EQ(ZVFile__getFullPathName(at("ln/f.txt").c_str(), small, sizeof small), 0);
  EXPECT_EQ(std::string(small), std::string("/tmp/zv"));
  // Resolution needs an existing path. When it fails, the caller's buffer keeps its old content.
  char keep[8] = "keep";
  EXPECT_EQ(ZVFile__getFullPathName(at("missing/x").c_str(), keep, sizeof keep), BRERR_INVAL);
  EXPECT_STREQ(keep, "keep");
}

// ---- Directories ------------------------------------------------------------

TEST_F(ScratchDir, CreateDirectoryWithParents) {
  const std::string deep = at("x/y/z");
  EXPECT_EQ(ZVFile__createDirectory(deep.c_str(), ZVFILE_MKDIR_PARENTS), 0);
  for (const char* d : {"x", "x/y", "x/y/z"}) {
    struct stat st;
    ASSERT_EQ(stat(at(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
  }
  LogCapture log;
  // The message below is looked for with the verbosity at 32. The old value is saved and restored
  // so that later tests do not inherit it.
  const int verbosity = brlog_getverbosity();
  brlog_setverbosity(32);
  // A folder that is already there is a success for the caller, even though the log line begins
  // with "ERROR".
  EXPECT_EQ(ZVFile__createDirectory(deep.c_str(), ZVFILE_MKDIR_PARENTS), 0);
  brlog_setverbosity(verbosity);
  EXPECT_TRUE(log.contains("ERROR: Can't create directory, exists: " + deep + "\n"));

  // Doubled slashes, "." and ".." and a trailing '/' are canonicalised first.
  EXPECT_EQ(ZVFile__createDirectory((root_ + "//p/./q/../r/s/").c_str(), ZVFILE_MKDIR_PARENTS), 0);
  EXPECT_TRUE(fs::is_directory(at("p/r/s")));
  // The ".." must be cancelled before folders are made: walking the raw path one component at a
  // time would leave "p/q" behind.
  EXPECT_FALSE(fs::exists(at("p/q")));
  // The first ".." cancels "a" and the second has nothing left to cancel, so the path climbs above
  // its start and is refused. An empty path, on the next line, is accepted and returns 0.
  EXPECT_EQ(ZVFile__createDirectory("a/../../b", ZVFILE_MKDIR_PARENTS), BRERR_INVAL);
  EXPECT_EQ(ZVFile__createDirectory("", ZVFILE_MKDIR_PARENTS), 0);
}

TEST_F(ScratchDir, CreateDirectoryWithoutParentsAndModes) {
  LogCapture log;
  // Without the parents flag a missing parent is an error. The logged text carries the mode in
  // octal, 0777 by default, and errno 2, which is ENOENT.
  EXPECT_EQ(ZVFile__createDirectory(at("none/child").c_str(), 0), BRERR_NOENT);
  EXPECT_TRUE(log.contains("ERROR: Can't create directory [" + at("none/child") + ":0777]: 2 "));

  // The umask would otherwise clear bits from the requested mode and the exact comparisons below
  // would depend on the environment. The calls up to the restore are checked with EXPECT, which
  // does not return early, so the restore is reached even when one of them fails.
  const mode_t old = umask(0);
  // The mode travels in the upper 16 bits of the flags and counts only together with
  // ZVFILE_MKDIR_MODEBITS.
  EXPECT_EQ(ZVFile__createDirectory(at("m700").c_str(), ZVFILE_MKDIR_MODEBITS | (0700 << 16)), 0);
  EXPECT_EQ(ZVFile__createDirectory(at("m777").c_str(), 0), 0);
  // Without the mode flag the bits in the upper half are ignored.
  EXPECT_EQ(ZVFile__createDirectory(at("mign").c_str(), 0700 << 16), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(at("m700").c_str(), &st), 0);
  // st_mode also holds the file type; the mask keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(at("m777").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  ASSERT_EQ(stat(at("mign").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  // An existing file counts as existing.
  touch("file");
  // Success here does not prove that the path is a folder, so a caller that goes on to put files
  // in it may still fail.
  EXPECT_EQ(ZVFile__createDirectory(at("file").c_str(), 0), 0);
}

TEST_F(ScratchDir, UnlinkLiteralNamesBeforePatterns) {
  // "a*" is a legal file name that, read as a pattern, also matches "ab" and "abc". "b" matches
  // neither way and shows that nothing else is removed.
  for (const char* f : {"a*", "ab", "abc", "b"}) touch(f);
  LogCapture log;
  EXPECT_EQ(ZVFile__unlink(at("a*").c_str()), 0);
  EXPECT_TRUE(log.contains(" ZVFile__unlink invoked with path: " + at("a*") + "\n"));
  EXPECT_FALSE(exists(at("a*")));
  EXPECT_TRUE(exists(at("ab")));
  EXPECT_TRUE(exists(at("abc")));

  // No file is literally called "a*" any more: now it is a pattern.
  EXPECT_EQ(ZVFile__unlink(at("a*").c_str()), 0);
  EXPECT_FALSE(exists(at("ab")));
  EXPECT_FALSE(exists(at("abc")));
  EXPECT_TRUE(exists(at("b")));

  // A pattern without a match reports the same error as a plain name that does not exist.
  EXPECT_EQ(ZVFile__unlink(at("zz*").c_str()), BRERR_NOENT);
  EXPECT_EQ(ZVFile__unlink(at("missing").c_str()), BRERR_NOENT);
  EXPECT_EQ(ZVFile__unlink(at("b").c_str()), 0);
  EXPECT_FALSE(exists(at("b")));

  // A dangling link is a name of its own and goes, its target untouched.
  ASSERT_EQ(symlink("nowhere", at("dl").c_str()), 0);
  EXPECT_EQ(ZVFile__unlink(at("dl").c_str()), 0);
  EXPECT_FALSE(exists(at("dl")));
}

TEST_F(ScratchDir, RmdirWithoutRecursionNeedsAnEmptyFolder) {
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  touch("d/f");
  // The refusal must come without side effects, so the file inside is checked afterwards. Removing
  // that file is all it takes for the same call to succeed.
  EXPECT_EQ(ZVFile__rmdir(at("d").c_str(), 0), BRERR_NOTEMPTY);
  EXPECT_TRUE(exists(at("d/f")));
  ASSERT_EQ(unlink(at("d/f").c_str()), 0);
  EXPECT_EQ(ZVFile__rmdir(at("d").c_str(), 0), 0);
  EXPECT_EQ(ZVFile__rmdir(at("d").c_str(), 0), BRERR_NOENT);
}

TEST_F(ScratchDir, RecursiveRemovalStaysInsideTheTree) {
  // outside/ and ab/ lie next to the tree "a*"; the tree holds links to
  // both, a file named "a*" and files whose names match outside paths when
  // read as patterns.
  ASSERT_EQ(mkdir(at("outside").c_str(), 0755), 0);
  touch("outside/keep.txt");
  ASSERT_EQ(mkdir(at("ab").c_str(), 0755), 0);
  touch("ab/x");
  touch("ab/a*");
  touch("abc");
  const std::string tree = at("a*");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  touch("a*/x");
  touch("a*/a*");
  touch("a*/ab");
  ASSERT_EQ(mkdir(at("a*/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("a*/sub/deeper").c_str(), 0755), 0);
  touch("a*/sub/deeper/f");
  // Dot files have to be listed and removed too, otherwise "sub" would not be empty and neither it
  // nor the tree could be removed.
  touch("a*/sub/.hidden");
  // Must be removed as a link. Descending through it would delete "outside/keep.txt".
  ASSERT_EQ(symlink(at("outside").c_str(), at("a*/to_outside").c_str()), 0);
  ASSERT_EQ(symlink("../ab", at("a*/sub/to_ab").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("a*/dangling").c_str()), 0);

  EXPECT_EQ(ZVFile__rmdir(tree.c_str(), ZVFILE_RMDIR_RECURSIVE), 0);
  // Since a folder can be removed only when empty, this one check shows that the links, the
  // dangling one included, the hidden file and the nested folders are all gone.
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(at("outside/keep.txt")));
  EXPECT_TRUE(exists(at("ab/x")));
  EXPECT_TRUE(exists(at("ab/a*")));
  EXPECT_TRUE(exists(at("abc")));
}

TEST_F(ScratchDir, RecursiveRemovalRefusesALinkAsTheTree) {
  ASSERT_EQ(mkdir(at("target").c_str(), 0755), 0);
  touch("target/keep");
  ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
  // Refused outright: neither the link nor what it points to may be removed. Only the last
  // component is treated this way, as the second half of the test shows.
  EXPECT_EQ(ZVFile__rmdir(at("link").c_str(), ZVFILE_RMDIR_RECURSIVE), BRERR_INVAL);
  EXPECT_TRUE(exists(at("target/keep")));
  EXPECT_TRUE(exists(at("link")));
  // A link above the tree is resolved like any other path component.
  ASSERT_EQ(mkdir(at("target/inner").c_str(), 0755), 0);
  touch("target/inner/f");
  EXPECT_EQ(ZVFile__rmdir(at("link/inner").c_str(), ZVFILE_RMDIR_RECURSIVE), 0);
  EXPECT_FALSE(exists(at("target/inner")));
  EXPECT_TRUE(exists(at("target/keep")));
  EXPECT_EQ(ZVFile__rmdir(at("missing").c_str(), ZVFILE_RMDIR_RECURSIVE), BRERR_NOENT);
}

TEST_F(ScratchDir, RecursiveRemovalSkipsPathsThatDoNotFit) {
  // Build a chain of folders deeper than the 4128-byte path buffer, relative
  // to open descriptors so that the kernel's own path limit is no obstacle.
  const std::string name(200, 'n');
  ASSERT_EQ(mkdir(at("deep").c_str(), 0755), 0);
  // 25 names of 200 bytes, each with a slash, come to 25 * 201 = 5025 bytes, well over the 4128 of
  // the buffer, so the removal runs out of room part of the way down.
  const int fd = make_deep_folders(at("deep"), name, 25);
  ASSERT_GE(fd, 0);
  const int f = openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f, 0);
  close(f);
  close(fd);
  touch("deep/sibling");

  LogCapture log;
  // The part that does not fit stays, so its parents cannot be removed and the call ends with
  // BRERR_NOTEMPTY. Skipping must not stop the rest of the walk, which is why "sibling" is
  // expected to be gone.
  EXPECT_EQ(ZVFile__rmdir(at("deep").c_str(), ZVFILE_RMDIR_RECURSIVE), BRERR_NOTEMPTY);
  EXPECT_TRUE(log.contains("Path too long, skipping '" + at("deep/")));
  EXPECT_FALSE(exists(at("deep/sibling")));
  EXPECT_TRUE(exists(at("deep/" + name)));
  // Clean up what could not be reached by path.
  EXPECT_EQ(system(("rm -rf '" + at("deep") + "'").c_str()), 0);
}

// ---- Files ------------------------------------------------------------------

TEST_F(ScratchDir, MoveTruncateAndTimes) {
  touch("f", "0123456789");
  EXPECT_EQ(ZVFile__moveFile(at("f").c_str(), at("g").c_str()), 0);
  // The first move took "f" away, so the same source is now missing; this also shows that the file
  // was moved rather than copied.
  EXPECT_EQ(ZVFile__moveFile(at("f").c_str(), at("h").c_str()), BRERR_NOENT);
  EXPECT_EQ(ZVFile__truncate(at("g").c_str(), 4), 0);
  EXPECT_EQ(fs::file_size(at("g")), 4u);
  EXPECT_EQ(ZVFile__truncate(at("none").c_str(), 4), BRERR_NOENT);

  // Element 0 is the access time and element 1 the modification time. The stat record counts in
  // milliseconds and drops the remainder: 1234567890 s and 987654 us become 1234567890987.
  const struct timeval tv[2] = {{1000000000, 0}, {1234567890, 987654}};
  EXPECT_EQ(ZVFile__utimes(at("g").c_str(), tv), 0);
  ZVFile_stat_s st;
  ASSERT_EQ(ZVFile__stat_fixed(at("g").c_str(), &st), 0);
  EXPECT_EQ(st.mtime, 1234567890987LL);
  EXPECT_EQ(ZVFile__setCreationTime(at("g").c_str(), &tv[0]), BRERR_NOTIMPL);
}

TEST_F(ScratchDir, FileAttributes) {
  touch(".hidden");
  touch("visible");
  ASSERT_EQ(mkdir(at(".dir").c_str(), 0755), 0);
  // Hidden is derived from the leading dot of the name, for folders as for files. A result of 0
  // means no attributes, so a missing file is reported as -1 to keep the two apart.
  EXPECT_EQ(ZVFile__getFileAttributes(at(".hidden").c_str()), ZVFILE_ATTR_HIDDEN);
  EXPECT_EQ(ZVFile__getFileAttributes(at(".dir").c_str()), ZVFILE_ATTR_HIDDEN);
  EXPECT_EQ(ZVFile__getFileAttributes(at("visible").c_str()), 0);
  EXPECT_EQ(ZVFile__getFileAttributes(at("missing").c_str()), -1);
  // Accepted but without effect: the attribute still reads 0 afterwards, because the name has no
  // leading dot.
  EXPECT_EQ(ZVFile__setFileAttributes(at("visible").c_str(), ZVFILE_ATTR_HIDDEN), 0);
  EXPECT_EQ(ZVFile__getFileAttributes(at("visible").c_str()), 0);
}

TEST_F(ScratchDir, OwnershipBitsAndRootOnly) {
  touch("f");
  ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
  const ZVFile_ownership_s file_rec = {(int32_t)getuid(), (int32_t)getgid(), 0755};
  const ZVFile_ownership_s dir_rec = {(int32_t)getuid(), (int32_t)getgid(), 0600};

  EXPECT_EQ(ZVFile__setOwnership(at("f").c_str(), &file_rec, 8), BRERR_UNSPECIFIED);

  // As an ordinary user the call is refused before anything changes.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(3);
    _exit(ZVFile__setOwnership(at("f").c_str(), &file_rec, sizeof file_rec) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  if (getuid() != 0 && geteuid() != 0) GTEST_SKIP() << "the rest needs root";
  EXPECT_EQ(ZVFile__setOwnership(at("f").c_str(), &file_rec, sizeof file_rec), 0);
  EXPECT_EQ(ZVFile__setOwnership(at("d").c_str(), &dir_rec, sizeof dir_rec), 0);
  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  // The stored mode is adjusted to the kind of entry. The file's 0755 loses its execute bits and
  // becomes 0644, while the folder's 0600 gains search permission for owner and group and becomes
  // 0710.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(at("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0710u);
  const ZVFile_ownership_s nobody = {65534, 65534, 0640};
  // Here both ids really change. Above, the record held the current user and group, so only the
  // mode could show an effect.
  EXPECT_EQ(ZVFile__setOwnership(at("f").c_str(), &nobody, sizeof nobody), 0);
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(ZVFile__setOwnership(at("missing").c_str(), &nobody, sizeof nobody), BRERR_NOENT);
}

// ---- Stat records -----------------------------------------------------------

TEST_F(ScratchDir, StatRecordsAgainstPythonAndCoreutils) {
  touch("f", std::string(10000, 'z'));
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  const struct timeval tv[2] = {{1600000000, 0}, {1700000000, 123456}};
  ASSERT_EQ(utimes(at("f").c_str(), tv), 0);
  ASSERT_EQ(symlink("f", at("lf").c_str()), 0);

  // Each path yields one row, in the order size, blocks, block size, modification time in
  // milliseconds, status change time in seconds and modification time in seconds. The indexes into
  // rows below depend on that order.
  const auto rows = python_rows(
      "import os\n"
      "for p in ['" + at("f") + "', '" + at("d") + "']:\n"
      "    s = os.stat(p)\n"
      "    print(s.st_size, s.st_blocks, s.st_blksize, s.st_mtime_ns // 1000000, "
      "int(s.st_ctime), int(s.st_mtime))\n");
  ASSERT_EQ(rows.size(), 2u);
  const std::string names[2] = {"f", "d"};
  for (int i = 0; i < 2; ++i) {
    // The two records differ in their times. "fixed" counts milliseconds and its ctime is the
    // birth time, while "broken" counts seconds and its ctime is the status change time. Values
    // from one must not be compared with the other without conversion.
    ZVFile_stat_s fixed, broken;
    ASSERT_EQ(ZVFile__stat_fixed(at(names[i]).c_str(), &fixed), 0);
    ASSERT_EQ(ZVFile__stat_broken(at(names[i]).c_str(), &broken), 0);
    EXPECT_EQ(fixed.isdir, i == 1 ? 1 : 0);
    EXPECT_EQ(std::to_string(fixed.size), rows[i][0]);
    EXPECT_EQ(std::to_string(fixed.blocks), rows[i][1]);
    EXPECT_EQ(std::to_string(fixed.blksize), rows[i][2]);
    EXPECT_EQ(std::to_string(fixed.mtime), rows[i][3]);
    EXPECT_EQ(std::to_string(broken.ctime), rows[i][4]);
    EXPECT_EQ(std::to_string(broken.mtime), rows[i][5]);
    EXPECT_EQ(broken.size, fixed.size);
    EXPECT_EQ(broken.isdir, fixed.isdir);

    // Birth time: coreutils prints 0 seconds when the file system has none.
    char cmd[512];
    snprintf(cmd, sizeof cmd, "stat -c %%W '%s'", at(names[i]).c_str());
    FILE* p = popen(cmd, "r");
    ASSERT_NE(p, nullptr);
    long long birth = -1;
    ASSERT_EQ(fscanf(p, "%lld", &birth), 1);
    pclose(p);
    // Without a birth time the modification time takes its place. With one, only whole seconds can
    // be compared, since that is what %W prints.
    if (birth > 0)
      EXPECT_EQ(fixed.ctime / 1000, birth) << names[i];
    else
      EXPECT_EQ(fixed.ctime, fixed.mtime) << names[i];
  }
  // Checks the reference itself: Python must see the time set at the top, 1700000000 s and 123456
  // us, cut to milliseconds.
  EXPECT_EQ(rows[0][3], "1700000000123");

  ZVFile_stat_s through_link;
  ASSERT_EQ(ZVFile__stat_fixed(at("lf").c_str(), &through_link), 0);
  // The size of the target. The link's own size would be 1, the length of the text "f".
  EXPECT_EQ(through_link.size, 10000);

  struct stat st;
  ASSERT_EQ(stat(at("f").c_str(), &st), 0);
  // Converts a struct stat the caller already has, without touching the path again, and must give
  // the same milliseconds as ZVFile__stat_fixed.
  ZVFile_stat_s mapped;
  EXPECT_EQ(ZVFile__mapStat(&mapped, &st), 0);
  EXPECT_EQ(mapped.mtime, 1700000000123LL);
  EXPECT_EQ(mapped.size, 10000);
  EXPECT_EQ(mapped.isdir, 0);
}

TEST_F(ScratchDir, StatMissingAndSpecialFiles) {
  // The record is optional, so the call can serve as an existence test. Links are followed, which
  // is why the dangling link below counts as missing.
  EXPECT_EQ(ZVFile__stat_fixed(at("missing").c_str(), NULL), BRERR_NOENT);
  ZVFile_stat_s untouched;
  memset(&untouched, 0x5A, sizeof untouched);
  EXPECT_EQ(ZVFile__stat_fixed(at("missing").c_str(), &untouched), BRERR_NOENT);
  // Four bytes of the 0x5A fill: a failed call must not have written the field.
  EXPECT_EQ(untouched.isdir, 0x5A5A5A5A);
  EXPECT_EQ(ZVFile__stat_broken(at("missing").c_str(), &untouched), BRERR_NOENT);
  EXPECT_EQ(ZVFile__stat_fixed(root_.c_str(), NULL), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  EXPECT_EQ(ZVFile__stat_fixed(at("dangling").c_str(), NULL), BRERR_NOENT);

  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", at("sock").c_str());
  // Binding is what creates the socket's entry in the file system; it outlives the close and goes
  // with the scratch folder.
  ASSERT_EQ(bind(s, (struct sockaddr*)&sa, sizeof sa), 0);
  ZVFile_stat_s st;
  EXPECT_EQ(ZVFile__stat_fixed(at("sock").c_str(), &st), 0);
  EXPECT_EQ(st.isdir, 0);
  close(s);
  EXPECT_EQ(ZVFile__stat_fixed("/dev/null", &st), 0);
  EXPECT_EQ(st.isdir, 0);
  EXPECT_EQ(ZVFile__stat_fixed(root_.c_str(), &st), 0);
  EXPECT_EQ(st.isdir, 1);
}

TEST_F(ScratchDir, StatFsAgainstPython) {
  ZVFile_statfs_s out;
  // The fill makes a field that is never written visible. Without it, the check that spare is 0
  // could pass on whatever the stack happened to hold.
  memset(&out, 0x77, sizeof out);
  ASSERT_EQ(ZVFile__statFS(root_.c_str(), &out), 0);
  const auto rows = python_rows("import os\ns = os.statvfs('" + root_ +
                                "')\nprint(s.f_frsize, s.f_blocks, s.f_files)\n");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::to_string(out.bsize), rows[0][0]);
  EXPECT_EQ(std::to_string(out.blocks), rows[0][1]);
  EXPECT_EQ(std::to_string(out.files), rows[0][2]);
  EXPECT_EQ(out.kbsize, 1024u);
  EXPECT_EQ(out.spare, 0u);
  // Free counts can change between this call and Python's, so they are checked only against each
  // other and the totals. Available blocks may be fewer than free ones because some are reserved
  // for root.
  EXPECT_LE(out.bavail, out.bfree);
  EXPECT_LE(out.bfree, out.blocks);
  EXPECT_LE(out.ffree, out.files);

  ZVFile_statfs_s keep;
  memset(&keep, 0x77, sizeof keep);
  EXPECT_EQ(ZVFile__statFS(at("missing").c_str(), &keep), BRERR_NOENT);
  EXPECT_EQ(keep.kbsize, 0x77777777u);
}

// ---- Temporary folder -------------------------------------------------------

TEST_F(ScratchDir, TempDirFollowsTheProperties) {
  setenv("KESTRUNE_PREFS_DIR", root_.c_str(), 1);
  char out[512];
  // With no properties instance there is nothing to ask, and the folder falls back to "/tmp".
  ASSERT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
  ASSERT_EQ(ZVFile__getTempDir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp");

  ZVProperties* store = NULL;
  // No call installs the store explicitly, yet values put into it show up in the results below, so
  // creating it also makes it the current instance. While neither key is set the fallback still
  // applies.
  ASSERT_EQ(ZVPropertiesMacOS__new(&store, "com.kestrune.FileTest", NULL), 0);
  ASSERT_EQ(ZVFile__getTempDir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp");
  ASSERT_EQ(store->putProperty("tempdir", "/var/tmp/te"), 0);
  ASSERT_EQ(ZVFile__getTempDir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/var/tmp/te");
  // "tempdir" is still set to the other folder at this point, so the result shows that "tmpdir"
  // has precedence when both are present.
  ASSERT_EQ(store->putProperty("tmpdir", "/scratch/tm"), 0);
  ASSERT_EQ(ZVFile__getTempDir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/scratch/tm");
  char small[6];
  // A short buffer again cuts silently: five characters and the terminator fill the 6 bytes. Only
  // a size of 0, which leaves no room for a terminator, is an error.
  ASSERT_EQ(ZVFile__getTempDir(small, sizeof small), 0);
  EXPECT_STREQ(small, "/scra");
  EXPECT_EQ(ZVFile__getTempDir(small, 0), BRERR_NOSPACE);
  store->dnref();

  // A default longer than the 256-byte setting buffer is cut to 255.
  const std::string longdir = "/" + std::string(299, 'd');
  // Keys and values alternate and a null pointer ends the list. The path is 1 + 299 = 300
  // characters long and out holds 512 bytes, so the cut to 255 cannot come from the caller's
  // buffer.
  const char* const defaults[] = {"tmpdir", longdir.c_str(), NULL};
  ASSERT_EQ(ZVPropertiesMacOS__new(&store, "com.kestrune.FileTest2", defaults), 0);
  ASSERT_EQ(ZVFile__getTempDir(out, sizeof out), 0);
  EXPECT_EQ(std::string(out), longdir.substr(0, 255));
  store->dnref();

  // Clears the current instance so that the last check, and later tests, see the plain fallback
  // again.
  EXPECT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
  brerror__discard(ZVEvent__shutdown());  // this test starts no bus: -5 is the normal answer
  unsetenv("KESTRUNE_PREFS_DIR");
  ASSERT_EQ(ZVFile__getTempDir(out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp");
}

// ---- Private temporary folders and exclusive files ---------------------------

TEST_F(ScratchDir, PrivateFolderIsFreshAndClosedWhateverTheUmask) {
  const mode_t old = umask(0);
  char a[512] = "", b[512] = "";
  ASSERT_EQ(ZVFile__makePrivateFolder(root_.c_str(), "pre", a, sizeof a), BRERR_NONE);
  // The same parent with a trailing slash: the length check below would be off by one if a second
  // slash were added. The equal prefix also shows that two calls never share a folder here.
  ASSERT_EQ(ZVFile__makePrivateFolder((root_ + "/").c_str(), "pre", b, sizeof b), BRERR_NONE);
  umask(old);
  EXPECT_STRNE(a, b);
  for (const char* made : {a, b}) {
    const std::string p = made;
    EXPECT_EQ(p.rfind(root_ + "/pre", 0), 0u) << p;
    // The 10 is one slash, the three letters of "pre" and six generated characters.
    EXPECT_EQ(p.size(), root_.size() + 10) << p;
    struct stat st;
    ASSERT_EQ(lstat(made, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  char small[8] = "keep";
  // Room is checked for the complete path, and unlike ZVFile__getFullPathName the call does not
  // cut: a shortened name would not lead to the folder.
  EXPECT_EQ(ZVFile__makePrivateFolder(root_.c_str(), "pre", small, sizeof small), BRERR_NOSPACE);
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(ZVFile__makePrivateFolder((root_ + "/missing").c_str(), "pre", a, sizeof a), BRERR_NOENT);
}

TEST_F(ScratchDir, ExclusiveCreationNeverReusesOrFollowsAName) {
  touch("taken", "old");
  // The target does not exist, so an open that followed the link would create it. "link2" covers
  // the other case, where following would open and overwrite "taken".
  ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(symlink(at("taken").c_str(), at("link2").c_str()), 0);
  struct Case {
    const char* name;
    int want;  // BRERR_NONE: a descriptor
  } cases[] = {{"taken", BRERR_EXISTS}, {"link", BRERR_EXISTS}, {"link2", BRERR_EXISTS}, {"fresh", BRERR_NONE}};
  const mode_t old = umask(0);
  for (const Case& c : cases) {
    // Descriptor and error share one int: 0 or more is a descriptor the caller must close, and the
    // failures give the error code itself.
    const int fd = ZVFile__createExclusive(at(c.name).c_str());
    if (c.want != BRERR_NONE) {
      EXPECT_EQ(fd, c.want) << c.name;
      continue;
    }
    ASSERT_GE(fd, 0) << c.name;
    EXPECT_EQ(write(fd, "new", 3), 3);
    // The descriptor must not be inherited by a program started while the file is open.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat(at(c.name).c_str(), &st), 0);
    // With the umask at 0 nothing is masked, so 0600 must come from the call itself.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  umask(old);
  // Covers both the direct attempt and the one through "link2": neither may have truncated or
  // rewritten the file.
  EXPECT_EQ(read_whole_file(at("taken")), "old");
  EXPECT_FALSE(exists(at("target"))) << "the link was followed";
  EXPECT_EQ(read_whole_file(at("fresh")), "new");
}
