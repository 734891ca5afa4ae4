/*
 * Runs the brftw__nftw walk over real folders built in a scratch directory and checks which
 * callbacks it makes, in what order and with what data. A Recorder hands itself to the walk as the
 * context; its static callback turns each call into a Visit, stores it, and lets an optional
 * decide hook choose the value the walk gets back. The tests then look visits up by path, so the
 * text the walk builds must equal what the fixture's at() gives. Where the right answer depends on
 * the file system, Python supplies it. One test also checks the two stat functions directly.
 */
#include "brftw.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "logcapture.h"
#include "pyoracle.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Keeps its own copy of what a callback saw. The stat record is reduced to has_stat and size, so
// no pointer from the walk is used after the callback has returned.
struct Visit {
  std::string path;
  int kind;
  int level;
  bool previsit;
  bool has_stat;
  // Offset in path where the last name starts: for "/tmp/x" it is 5, one past the last slash.
  int base;
  int64_t size;  // from the record; -1 without one
};

// Records every callback; the decide hook picks the result.
struct Recorder {
  std::vector<Visit> visits;
  // May be left empty; the callback then returns 0 and the walk goes on.
  std::function<int(const Visit&)> decide;

  // Static because the walk takes a plain function pointer; the object comes back through context,
  // which walk() sets to this.
  static int callback(const char* path, const brftw_stat_s* st, int kind, brftw_s* ftw,
                      void* context) {
    Recorder* self = static_cast<Recorder*>(context);
    // Filled by position, so the order must match the fields of Visit. The record may be NULL,
    // hence the test before size is read.
    Visit v{path, kind, ftw->level, (ftw->state & BRFTW_STATE_PREVISIT) != 0, st != NULL,
            ftw->base, st != NULL ? st->size : -1};
    // Stored before decide is asked, so a visit that ends the walk is still the last one in the
    // list. The tests of stopping rely on this through visits.back().
    self->visits.push_back(v);
    return self->decide ? self->decide(v) : 0;
  }

  // Does not clear visits: a second walk on the same Recorder would append to the first, so the
  // tests take a new one per walk. They pass -1 as maxdepth where the depth is not to be limited.
  int walk(const std::string& root, int maxdepth, int flags) {
    return brftw__nftw(root.c_str(), callback, maxdepth, flags, this);
  }

  // Finds the first visit that matches both path and previsit. The default therefore gives a
  // folder's main visit even when a pre-visit came earlier. The result is -1 if there is none, so
  // check it before using it as an index.
  int index_of(const std::string& path, bool previsit = false) const {
    for (size_t i = 0; i < visits.size(); ++i)
      if (visits[i].path == path && visits[i].previsit == previsit) return (int)i;
    return -1;
  }
  // Counts pre-visits and main visits together: a folder walked with BRFTW_DEPTH | BRFTW_PREVISIT
  // gives 2, a file 1.
  int count(const std::string& path) const {
    int n = 0;
    for (const Visit& v : visits) n += v.path == path;
    return n;
  }
};

class Tree : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with an empty root
  // path.
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    root_ = scratch_.path();
  }
  std::string at(const std::string& rel) const { return scratch_.at(rel); }
  // The ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded. Parents must be made first, as mkdir creates one level.
  void mk(const std::string& rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void touch(const std::string& rel) { ASSERT_TRUE(scratch_.touch(rel, "data")) << rel; }
  ScratchFolder scratch_{"brftw_test_", true};
  // root/a/file1, root/b
  void basic_tree() {
    mk("a");
    touch("a/file1");
    mk("b");
  }
  std::string root_;
};

}  // namespace

TEST_F(Tree, PreOrderVisitsDirectoriesBeforeTheirEntries) {
  basic_tree();
  Recorder rec;
  EXPECT_EQ(rec.walk(root_, -1, 0), 0);
  ASSERT_EQ(rec.visits.size(), 4u);
  EXPECT_EQ(rec.visits[0].path, root_);
  EXPECT_EQ(rec.visits[0].kind, BRFTW_D);
  EXPECT_EQ(rec.visits[0].level, 0);
  EXPECT_EQ(rec.visits[0].base, (int)root_.rfind('/') + 1);
  const int a = rec.index_of(at("a")), f = rec.index_of(at("a/file1")), b = rec.index_of(at("b"));
  // Greater than 0 rules out both -1 for "not found" and 0, the place of the root, before the
  // values are used as indexes.
  ASSERT_TRUE(a > 0 && f > 0 && b > 0);
  // a holds a single entry, so nothing can come between the folder and its file, whatever the
  // listing order.
  EXPECT_EQ(f, a + 1);
  EXPECT_EQ(rec.visits[a].kind, BRFTW_D);
  EXPECT_EQ(rec.visits[a].level, 1);
  EXPECT_EQ(rec.visits[f].kind, BRFTW_F);
  EXPECT_EQ(rec.visits[f].level, 2);
  EXPECT_EQ(rec.visits[f].base, (int)at("a/").size());
  EXPECT_EQ(rec.visits[b].kind, BRFTW_D);
  EXPECT_TRUE(rec.visits[f].has_stat);

  // Listing order, as Python's os.listdir (readdir) sees it.
  const std::string order = run_python("import os\nprint(' '.join(os.listdir('" + root_ + "')))");
  // The names are single letters, so find gives their places: "b a" yields 2 and 0, and then the
  // walk must have met b first too. No sorted order is assumed.
  EXPECT_EQ(order.find('a') < order.find('b'), a < b);
}

TEST_F(Tree, PostOrderAndPreVisits) {
  basic_tree();
  Recorder post;
  EXPECT_EQ(post.walk(root_, -1, BRFTW_DEPTH), 0);
  ASSERT_EQ(post.visits.size(), 4u);
  EXPECT_EQ(post.visits.back().path, root_);
  EXPECT_EQ(post.index_of(at("a/file1")) + 1, post.index_of(at("a")));
  for (const Visit& v : post.visits) EXPECT_FALSE(v.previsit);

  Recorder both;
  EXPECT_EQ(both.walk(root_, -1, BRFTW_DEPTH | BRFTW_PREVISIT), 0);
  // Three folders twice each and one file once: 3 * 2 + 1 = 7.
  ASSERT_EQ(both.visits.size(), 7u);
  for (const std::string& d : {root_, at("a"), at("b")}) {
    EXPECT_EQ(both.count(d), 2) << d;
    const int pre = both.index_of(d, true), after = both.index_of(d, false);
    ASSERT_GE(pre, 0) << d;
    EXPECT_LT(pre, after) << d;
    EXPECT_EQ(both.visits[pre].kind, BRFTW_D);
    EXPECT_EQ(both.visits[after].kind, BRFTW_D);
  }
  EXPECT_EQ(both.visits.front().path, root_);
  EXPECT_TRUE(both.visits.front().previsit);
  EXPECT_LT(both.index_of(at("a"), true), both.index_of(at("a/file1")));
  EXPECT_GT(both.index_of(at("a")), both.index_of(at("a/file1")));
  EXPECT_EQ(both.count(at("a/file1")), 1);
}

TEST_F(Tree, CallbackResultsSteerTheWalk) {
  mk("a");
  touch("a/f1");
  touch("a/f2");
  touch("a/f3");
  mk("a/sub");
  touch("a/sub/deep");
  mk("b");
  touch("b/g");

  // 2 on a directory in pre-order skips its entries, siblings go on.
  Recorder skip;
  // The hook captures by reference and runs only during walk(), while the fixture and the locals
  // still exist.
  skip.decide = [&](const Visit& v) -> int { return v.path == at("a") ? BRFTW_SKIP_SUBTREE : 0; };
  EXPECT_EQ(skip.walk(root_, -1, 0), 0);
  EXPECT_EQ(skip.count(at("a")), 1);
  EXPECT_EQ(skip.count(at("a/f1")), 0);
  EXPECT_EQ(skip.count(at("a/sub/deep")), 0);
  EXPECT_EQ(skip.count(at("b/g")), 1);

  // 3 on the first file of a stops that folder; the parent goes on.
  Recorder sib;
  std::string first;
  sib.decide = [&](const Visit& v) -> int {
    // rfind with position 0 is a "starts with" test. Level 2 limits the match to files directly in
    // a, as a/sub/deep is at level 3, and first.empty() makes the hook fire once. The file is
    // picked during the walk because the listing order is not known beforehand.
    if (v.kind == BRFTW_F && v.path.rfind(at("a/"), 0) == 0 && v.level == 2 && first.empty()) {
      first = v.path;
      return BRFTW_SKIP_SIBLINGS;
    }
    return 0;
  };
  EXPECT_EQ(sib.walk(root_, -1, 0), 0);
  ASSERT_FALSE(first.empty());
  int in_a_after = 0;
  // Starts just past the file that returned the value. The prefix also matches a/sub and its
  // contents, so a subfolder listed later must be skipped as well; one listed earlier has already
  // been visited and does not count.
  for (size_t i = sib.index_of(first) + 1; i < sib.visits.size(); ++i)
    in_a_after += sib.visits[i].path.rfind(at("a/"), 0) == 0;
  EXPECT_EQ(in_a_after, 0);
  EXPECT_EQ(sib.count(at("b/g")), 1);

  // 1 anywhere ends the walk at once, without post-order visits.
  Recorder stop;
  stop.decide = [&](const Visit& v) -> int { return v.path == at("a/sub/deep") ? BRFTW_STOP : 0; };
  // In post-order a/sub and the root would be visited after deep, so their absence shows that the
  // stop did not unwind through them.
  EXPECT_EQ(stop.walk(root_, -1, BRFTW_DEPTH), BRFTW_STOP);
  EXPECT_EQ(stop.visits.back().path, at("a/sub/deep"));
  EXPECT_EQ(stop.count(at("a/sub")), 0);
  EXPECT_EQ(stop.count(root_), 0);

  // Any other value ends the walk too and is returned.
  Recorder odd;
  odd.decide = [&](const Visit& v) { return v.path == at("b/g") ? 7 : 0; };
  EXPECT_EQ(odd.walk(root_, -1, 0), 7);
  EXPECT_EQ(odd.visits.back().path, at("b/g"));

  // Before a directory is entered only 1 and 2 count: 3 or 7 enter it.
  for (int value : {(int)BRFTW_SKIP_SIBLINGS, 7}) {
    Recorder pre;
    // Answers with the value for every folder, the root included, so one wrongly obeyed answer
    // would lose the files checked below.
    pre.decide = [&](const Visit& v) { return v.kind == BRFTW_D ? value : 0; };
    EXPECT_EQ(pre.walk(root_, -1, 0), 0) << value;
    EXPECT_EQ(pre.count(at("a/sub/deep")), 1) << value;
    EXPECT_EQ(pre.count(at("b/g")), 1) << value;
    Recorder previsit;
    previsit.decide = [&](const Visit& v) { return v.previsit ? value : 0; };
    EXPECT_EQ(previsit.walk(root_, -1, BRFTW_DEPTH | BRFTW_PREVISIT), 0) << value;
    EXPECT_EQ(previsit.count(at("a/sub/deep")), 1) << value;
    // Pre-visit and post-order visit both happen, so the value had no effect on the later visit
    // either.
    EXPECT_EQ(previsit.count(at("a/sub")), 2) << value;
  }

  // 2 from a pre-visit: neither entered nor visited again.
  Recorder prevskip;
  prevskip.decide = [&](const Visit& v) -> int {
    return v.previsit && v.path == at("a") ? BRFTW_SKIP_SUBTREE : 0;
  };
  EXPECT_EQ(prevskip.walk(root_, -1, BRFTW_DEPTH | BRFTW_PREVISIT), 0);
  EXPECT_EQ(prevskip.count(at("a")), 1);
  EXPECT_EQ(prevskip.count(at("a/f1")), 0);
  EXPECT_EQ(prevskip.count(at("b/g")), 1);
}

TEST_F(Tree, DepthLimits) {
  mk("sub");
  touch("sub/inner");
  touch("top");
  LogCapture log;
  const int verbosity = brlog_getverbosity();
  brlog_setverbosity(BRLOG_SEVERITY_DEBUG);
  Recorder one;
  // A folder whose level equals the limit is visited but not entered: with 1, sub at level 1 is
  // reported and sub/inner at level 2 is not. With 0 the same happens to the root itself.
  EXPECT_EQ(one.walk(root_, 1, 0), 0);
  Recorder zero;
  EXPECT_EQ(zero.walk(root_, 0, 0), 0);
  Recorder post_one;
  EXPECT_EQ(post_one.walk(root_, 1, BRFTW_DEPTH | BRFTW_PREVISIT), 0);
  // Restored before the checks, since an ASSERT that fails returns early and would leave later
  // tests at debug level.
  brlog_setverbosity(verbosity);

  EXPECT_EQ(one.count(at("sub")), 1);
  EXPECT_EQ(one.count(at("top")), 1);
  EXPECT_EQ(one.count(at("sub/inner")), 0);
  // The number in front of the message is the level of the folder not entered, 1 for sub and 0 for
  // the root below.
  EXPECT_TRUE(log.contains(" 1 +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (" +
                           at("sub") + ")!\n"));
  ASSERT_EQ(zero.visits.size(), 1u);
  EXPECT_EQ(zero.visits[0].path, root_);
  EXPECT_TRUE(log.contains(" 0 +++ DEPTH SPECIFIED BY NOPENFD EXCEEDED - NOT RECURSING (" +
                           root_ + ")!\n"));
  // Post-order at the limit: the pre-visit, then the directory once more.
  EXPECT_EQ(post_one.count(at("sub")), 2);
  EXPECT_EQ(post_one.count(at("sub/inner")), 0);
}

TEST_F(Tree, SpecialFilesLinksAndNoStat) {
  mk("d");
  touch("d/f");
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);
  // Making a device node needs privileges an ordinary user lacks. A failure is remembered instead
  // of failing the test, and the matching check is then left out.
  const bool have_dev = mknod(at("null").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", at("sock").c_str());
  // Binding creates the socket's entry in the folder; unlike the FIFO, the walk reports it, as a
  // BRFTW_F.
  ASSERT_EQ(bind(s, (struct sockaddr*)&sa, sizeof sa), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  ASSERT_EQ(symlink("d", at("dlink").c_str()), 0);
  ASSERT_EQ(symlink("d/f", at("flink").c_str()), 0);
  // Links to a FIFO or a device are what they lead to: passed over (a
  // reader that opened the FIFO would wait for a writer for ever).
  ASSERT_EQ(symlink("pipe", at("pipelink").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", at("nulllink").c_str()), 0);

  Recorder rec;
  EXPECT_EQ(rec.walk(root_, -1, 0), 0);
  close(s);
  EXPECT_EQ(rec.count(at("pipe")), 0);
  EXPECT_EQ(rec.count(at("pipelink")), 0);
  EXPECT_EQ(rec.count(at("nulllink")), 0);
  if (have_dev) {
    EXPECT_EQ(rec.count(at("null")), 0);
  }
  ASSERT_EQ(rec.count(at("sock")), 1);
  EXPECT_EQ(rec.visits[rec.index_of(at("sock"))].kind, BRFTW_F);
  ASSERT_EQ(rec.count(at("dangling")), 1);
  EXPECT_EQ(rec.visits[rec.index_of(at("dangling"))].kind, BRFTW_NS);
  // The link's target cannot be stat'ed, so the callback gets BRFTW_NS and a NULL record.
  EXPECT_FALSE(rec.visits[rec.index_of(at("dangling"))].has_stat);
  // A link to a directory is walked as a directory.
  ASSERT_EQ(rec.count(at("dlink")), 1);
  EXPECT_EQ(rec.visits[rec.index_of(at("dlink"))].kind, BRFTW_D);
  EXPECT_EQ(rec.count(at("dlink/f")), 1);
  EXPECT_EQ(rec.visits[rec.index_of(at("flink"))].kind, BRFTW_F);

  Recorder nostat;
  EXPECT_EQ(nostat.walk(root_, -1, BRFTW_NOSTAT | BRFTW_DEPTH | BRFTW_PREVISIT), 0);
  // Keeps the loop below from passing merely because nothing was visited.
  EXPECT_GT(nostat.visits.size(), 8u);
  for (const Visit& v : nostat.visits) EXPECT_FALSE(v.has_stat) << v.path;
  EXPECT_EQ(nostat.count(at("d/f")), 1);
  // Leaving out the records must not turn off the filter: a FIFO is still passed over.
  EXPECT_EQ(nostat.count(at("pipe")), 0);
}

TEST_F(Tree, LoopCheck) {
  mk("a");
  mk("a/b");
  touch("a/b/f");
  ASSERT_EQ(symlink("..", at("a/b/up").c_str()), 0);          // relative, to a
  ASSERT_EQ(symlink(root_.c_str(), at("a/root").c_str()), 0);  // absolute, to the top
  ASSERT_EQ(symlink("b", at("a/side").c_str()), 0);            // to a sibling: no loop

  LogCapture log;
  Recorder checked;
  EXPECT_EQ(checked.walk(root_, -1, BRFTW_LOOPCHECK), 0);
  for (const char* loop : {"a/b/up", "a/root"}) {
    ASSERT_EQ(checked.count(at(loop)), 1) << loop;
    EXPECT_EQ(checked.visits[checked.index_of(at(loop))].kind, BRFTW_DNR) << loop;
  }
  // The leading number is the link's own level: a/b/up is at 3, a/root at 2.
  EXPECT_TRUE(log.contains(" 3 +++ LOOP FOUND AND IGNORED! '" + at("a/b/up") + "'\n"));
  EXPECT_TRUE(log.contains(" 2 +++ LOOP FOUND AND IGNORED! '" + at("a/root") + "'\n"));
  EXPECT_EQ(checked.count(at("a/side/f")), 1);
  // side leads to b, so side/up is b's ".." link and resolves to a, which is open while side is
  // walked. Entering side itself is no loop, because b is its sibling and not one of its parents.
  EXPECT_EQ(checked.count(at("a/side/up")), 1);
  EXPECT_EQ(checked.visits[checked.index_of(at("a/side/up"))].kind, BRFTW_DNR);
  // The root, a, a/b, a/b/f, a/b/up, a/root, a/side, a/side/f and a/side/up. The three loops are
  // counted, since BRFTW_LOOPCHECK reports them as BRFTW_DNR instead of leaving them out.
  EXPECT_EQ(checked.visits.size(), 9u);

  // Without the check links are still followed, but never into a folder
  // already open on the path: each loop is logged once and passed over,
  // in either order and without a stat of each entry.  (The depth bound
  // only keeps a walk that does enter them finite.)
  for (int flags : {0, (int)(BRFTW_DEPTH | BRFTW_PREVISIT), (int)BRFTW_NOSTAT}) {
    SCOPED_TRACE(flags);
    LogCapture plainLog;
    Recorder plain;
    EXPECT_EQ(plain.walk(root_, 10, flags), 0);
    for (const char* loop : {"a/b/up", "a/root", "a/side/up"}) {
      EXPECT_EQ(plain.count(at(loop)), 0) << loop;
      const std::string line = " +++ LOOP: '" + at(loop) + "' is a folder already on the path, not entered\n";
      int logged = 0;
      // Counts the matching lines because contains() would not tell one message from several.
      for (const LogLine& l : plainLog.lines()) logged += l.text.find(line) != std::string::npos;
      EXPECT_EQ(logged, 1) << loop;
    }
    EXPECT_EQ(plain.count(at("a/b/f")), 1);
    EXPECT_EQ(plain.count(at("a/side/f")), 1);
    EXPECT_EQ(plain.count(at("a/side")), (flags & BRFTW_DEPTH) ? 2 : 1);
  }
}

// One file and two links to "." made a walk without end (the entries
// doubled at every level; the depth bound here keeps a walk that enters
// them finite); now it ends with the file once.
TEST_F(Tree, LinksToTheFolderItselfEndTheWalk) {
  touch("only");
  ASSERT_EQ(symlink(".", at("self1").c_str()), 0);
  ASSERT_EQ(symlink(root_.c_str(), at("self2").c_str()), 0);
  Recorder rec;
  EXPECT_EQ(rec.walk(root_, 12, 0), 0);
  // The root and the file; neither self link gets a callback of its own.
  EXPECT_EQ(rec.visits.size(), 2u);
  EXPECT_EQ(rec.count(root_), 1);
  EXPECT_EQ(rec.count(at("only")), 1);
}

TEST_F(Tree, UnreadableDirectoryIsReported) {
  mk("locked");
  touch("locked/f");
  mk("open");
  touch("open/g");
  ASSERT_EQ(chmod(at("locked").c_str(), 0), 0);
  // The child may run as another user, who needs read and search rights on the root to reach
  // anything below it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // Root reads every directory: walk as an ordinary user in a child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Dropping root cannot be undone, which is why it happens in a child. The child reports
    // through exit codes, 3 to 6 for the step that failed, since a gtest failure recorded there
    // would not reach the parent. _exit also skips the destructors of the copied fixture.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    Recorder rec;
    if (rec.walk(root_, -1, 0) != 0) _exit(4);
    const int i = rec.index_of(at("locked"));
    if (i < 0 || rec.visits[i].kind != BRFTW_DNR || rec.count(at("locked")) != 1) _exit(5);
    if (rec.count(at("locked/f")) != 0 || rec.count(at("open/g")) != 1) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Given back before the ASSERT below can return, as an ordinary user cannot empty a folder with
  // mode 0.
  chmod(at("locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Tree, OverlongPathsAreNeverCut) {
  const std::string name(200, 'n');
  mk("deep");
  // 22 names of 200 bytes, each with a slash, add 22 * 201 = 4422 bytes below deep, more than the
  // 4096 checked against further down.
  const int fd = make_deep_folders(at("deep"), name, 22);
  ASSERT_GE(fd, 0);
  close(fd);
  LogCapture log;
  Recorder rec;
  EXPECT_EQ(rec.walk(root_, -1, 0), 0);
  EXPECT_TRUE(log.contains("+++ PATH TOO LONG - SKIPPED '" + at("deep/")));
  for (const Visit& v : rec.visits) {
    EXPECT_LT(v.path.size(), 4096u);
    const std::string last = v.path.substr(v.path.rfind('/') + 1);
    // A path cut short would end in fewer than 200 n's and match none of the three.
    EXPECT_TRUE(v.path == root_ || last == "deep" || last == name) << last;
  }
  EXPECT_EQ(system(("rm -rf '" + at("deep") + "'").c_str()), 0);
}

TEST_F(Tree, SetOfPathsEqualsPythonWalk) {
  // Python builds a random tree (names with blanks, dots and UTF-8, hidden
  // files, links to files and to a sibling folder, a dangling link) and
  // prints what os.walk sees, with the kind of each path and the size
  // os.stat gives it (the walk's records follow links too).
  const std::string script = R"(
import os, random
root = ')" + root_ + R"('
rnd = random.Random(1234)
names = ['a', 'b c', '.hidden', 'caf\u00e9', 'x.y.z', 'data', 'Folder', 'n\u00e4me', 'z']
dirs = [root]
for i in range(60):
    parent = rnd.choice(dirs)
    p = os.path.join(parent, rnd.choice(names) + str(i))
    if rnd.random() < 0.35:
        os.mkdir(p)
        dirs.append(p)
    else:
        with open(p, 'w') as f:
            f.write('x' * i)
files = [os.path.join(d, f) for d in dirs for f in os.listdir(d) if os.path.isfile(os.path.join(d, f))]
os.symlink(files[0], os.path.join(dirs[-1], 'filelink'))
os.symlink(dirs[1], os.path.join(root, 'dirlink'))
os.symlink('nowhere', os.path.join(dirs[2], 'dangling'))
out = [root + ' D 0 ' + str(os.stat(root).st_size)]
for dp, dn, fn in os.walk(root, followlinks=True):
    for n in dn + fn:
        p = os.path.join(dp, n)
        kind = 'D' if os.path.isdir(p) else ('F' if os.path.exists(p) else 'NS')
        size = str(os.stat(p).st_size) if kind != 'NS' else '-1'
        out.append(p + ' ' + kind + ' ' + str(p[len(root):].count('/')) + ' ' + size)
print('\n'.join(out))
)";
  // Each line reads path, kind, level, size. The level is the number of slashes after the root, so
  // "/a/b" is 2, and a dangling link has size -1, as a Visit without a record does.
  const std::string text = run_python(script);
  std::set<std::string> want;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // Text after the last newline is taken as a line too, and the position then moves to the end,
    // which stops the loop.
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty()) want.insert(line);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  // The root, 60 random entries and three links give at least 64 lines, so a script that failed or
  // printed little is noticed here.
  ASSERT_GT(want.size(), 60u);

  // Without records the sizes are left out of both sides.
  std::set<std::string> want_nostat;
  // Cut at the last blank, since names may hold blanks themselves: "/t/b c7 F 1 7" becomes "/t/b
  // c7 F 1".
  for (const std::string& line : want) want_nostat.insert(line.substr(0, line.rfind(' ')));
  for (int flags : {0, (int)BRFTW_DEPTH, (int)BRFTW_NOSTAT}) {
    const bool nostat = flags == BRFTW_NOSTAT;
    Recorder rec;
    EXPECT_EQ(rec.walk(root_, -1, flags), 0);
    std::set<std::string> got;
    for (const Visit& v : rec.visits) {
      // Kinds other than D and F become NS, so a folder reported as BRFTW_DNR would differ from
      // Python's D and fail the comparison.
      const char* kind = v.kind == BRFTW_D ? "D" : v.kind == BRFTW_F ? "F" : "NS";
      std::string line = v.path + " " + kind + " " + std::to_string(v.level);
      got.insert(nostat ? line : line + " " + std::to_string(v.size));
    }
    // The set drops repeated lines, so only a comparison with the number of visits can show a
    // duplicate. BRFTW_DEPTH is used without BRFTW_PREVISIT here, so folders are due once as well.
    EXPECT_EQ(got.size(), rec.visits.size()) << "a path was visited twice, flags " << flags;
    EXPECT_EQ(got, nostat ? want_nostat : want) << "flags " << flags;
  }
}

TEST_F(Tree, StatRecordsAgainstPython) {
  touch("f");
  // The first entry is the access time, the second the modification time. Its 456789 microseconds
  // are cut, not rounded, to 456 milliseconds in the value expected below.
  const struct timeval tv[2] = {{1600000000, 0}, {1700000000, 456789}};
  ASSERT_EQ(utimes(at("f").c_str(), tv), 0);
  brftw_stat_s st;
  ASSERT_EQ(brftw__stat_fixed(at("f").c_str(), &st), 0);
  const auto rows = python_rows("import os\nfor p in ['" + at("f") + "', '/dev/null']:\n"
                                "    s = os.stat(p)\n"
                                "    print(s.st_ino & 0xffffffff, s.st_mode, s.st_size, "
                                "s.st_mtime_ns // 1000000, s.st_rdev, int(s.st_mtime))\n");
  ASSERT_EQ(rows.size(), 2u);
  // Python's inode is masked to its low 32 bits to fit the width of the record's field.
  EXPECT_EQ(std::to_string(st.inode), rows[0][0]);
  EXPECT_EQ(std::to_string(st.mode), rows[0][1]);
  EXPECT_EQ(std::to_string(st.size), rows[0][2]);
  EXPECT_EQ(std::to_string(st.mtime), rows[0][3]);
  EXPECT_EQ(st.mtime, 1700000000456LL);
  // utimes cannot set the change time, so it is only bounded by the present.
  EXPECT_LE(st.ctime / 1000, (int64_t)time(NULL));

  brftw_stat_s dev;
  ASSERT_EQ(brftw__stat_fixed("/dev/null", &dev), 0);
  // For a device node the dev field is compared with st_rdev, the device the node stands for.
  EXPECT_EQ(std::to_string(dev.dev), rows[1][4]);
  EXPECT_TRUE(S_ISCHR(dev.mode));

  brftw_stat_s secs;
  ASSERT_EQ(brftw__stat_broken(at("f").c_str(), &secs), 0);
  // This function gives times in whole seconds, 1700000000 here, where brftw__stat_fixed gives
  // milliseconds.
  EXPECT_EQ(std::to_string(secs.mtime), rows[0][5]);
  EXPECT_EQ(secs.ctime, st.ctime / 1000);

  // A NULL record is accepted, so the call can serve as a plain test of existence.
  EXPECT_EQ(brftw__stat_fixed(at("f").c_str(), NULL), 0);
  EXPECT_EQ(brftw__stat_fixed(at("missing").c_str(), NULL), BRERR_NOENT);
  brftw_stat_s keep;
  // A known fill pattern shows whether a failed call wrote to the record: inode must still hold
  // four 0x33 bytes.
  memset(&keep, 0x33, sizeof keep);
  EXPECT_EQ(brftw__stat_broken(at("missing").c_str(), &keep), BRERR_NOENT);
  EXPECT_EQ(keep.inode, 0x33333333u);
}

TEST_F(Tree, WalkOfAFileOrAMissingPath) {
  touch("only");
  Recorder file;
  EXPECT_EQ(file.walk(at("only"), -1, 0), 0);
  ASSERT_EQ(file.visits.size(), 1u);
  EXPECT_EQ(file.visits[0].kind, BRFTW_F);
  EXPECT_EQ(file.visits[0].level, 0);

  Recorder missing;
  // A missing start path is no error of the walk: it returns 0, and the callback learns of it
  // through a single BRFTW_NS visit.
  EXPECT_EQ(missing.walk(at("missing"), -1, 0), 0);
  ASSERT_EQ(missing.visits.size(), 1u);
  EXPECT_EQ(missing.visits[0].kind, BRFTW_NS);
  EXPECT_EQ(missing.visits[0].path, at("missing"));
}
