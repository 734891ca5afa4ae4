// The RPC tree walk against the emulated service: what the callback sees
// (compared with the service's own tree, read by Python), how folders are
// paged (the service's request log), scripted peers whose "count" misleads,
// the callback results, and a deep tree on a library thread.
#include "qxrpcftw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "brthread.h"
#include "devservice.h"
#include "logcapture.h"
#include "qximport.h"
#include "qxtesthelpers.h"
#include "qxsvccache.h"
#include "qxvfsftw.h"

namespace {

const char* kDev = DevService::kDevice;
const char* kHome = DevService::kHome;

// The recorder turns each callback's arguments into one of these. The strings are copies, so a
// visit can still be read after the walk has ended.
struct Visit {
  std::string path;
  int kind;
  bool pre;
  int level;
  std::string name;  // path from base
};

// Records every call; answers from the rule when one matches.
struct Recorder {
  std::vector<Visit> visits;
  std::function<int(const Visit&)> rule;
  // Path of the latest entry whose URI did not match its record; empty when all of them matched.
  std::string badURI;

  // Static so that it can be passed as a plain function pointer; the recorder comes back through
  // ctx. The URI must carry the record's fileid and the Home service, so this callback suits walks
  // of that service alone. A mismatch is noted in badURI and does not stop the walk.
  static int cb(const char* path, IZVMap* rec, IZVVQURI* uri, int kind, qxrpcftw_s* ftw, void* ctx) {
    Recorder* r = static_cast<Recorder*>(ctx);
    // base is an offset into path, so path + base points at the last component: for
    // "Home/small/deeper/b.txt" it is 18 and the name is "b.txt".
    Visit v{path, kind, (ftw->state & BRFTW_STATE_PREVISIT) != 0, ftw->level, path + ftw->base};
    const char* fileid = rec->getStringAtKey("fileid");
    if (uri == NULL || fileid == NULL || std::string(uri->getFileid()) != fileid ||
        std::string(uri->getServiceid()) != kHome)
      r->badURI = path;
    r->visits.push_back(v);
    // The answer steers the walk. Without a rule it is 0, which lets the walk go on.
    return r->rule ? r->rule(v) : 0;
  }
  // Flattens the visits to text such as "pre ./a", "file ./a/x1.txt" and "post ./a", so that one
  // comparison checks order, kind and path together. The pre flag counts for folders only.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const Visit& v : visits) out.push_back(std::string(v.kind == BRFTW_D ? (v.pre ? "pre " : "post ") : "file ") + v.path);
    return out;
  }
};

class RPCWalk : public DevServiceSuite<RPCWalk> {
 protected:
  void SetUp() override {
    DevServiceSuite<RPCWalk>::SetUp();
    setServiceURL(svc_->apiURL());
    // With an empty cache the walk cannot learn the service's name, so paths from the service's
    // root start with "." and not with "Home".
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  }
  void TearDown() override { setServiceURL(""); }

  // The JSON is joined by hand without escaping, so paths must not hold quotes or backslashes.
  void seedMany(const std::vector<std::string>& paths) {
    std::string json = std::string("{\"serviceid\": \"") + kHome + "\", \"paths\": [";
    for (size_t i = 0; i < paths.size(); i++) json += (i ? ",\"" : "\"") + paths[i] + "\"";
    json += "]}";
    svc_->control("POST", "/seedmany", json);
  }
  // Takes the first entry of that name anywhere in the service, so the name should be unique in
  // the seeded tree. It must also exist: the [0] raises in Python on an empty list.
  std::string fileidOf(const std::string& name) {
    TempFile tree(svc_->control("GET", std::string("/tree?serviceid=") + kHome));
    std::string id = run_python("import json\nprint([f['fileid'] for f in json.load(open('" + tree.path() +
                                "'))['files'] if f['name'] == '" + name + "'][0])");
    // Drops the newline that print adds. On empty output npos + 1 wraps to 0 and the string just
    // stays empty.
    id.erase(id.find_last_not_of('\n') + 1);
    return id;
  }
  // The caller owns the returned reference and must dnref it.
  IZVVQURI* uriOf(const std::string& fileid) {
    IZVVQURI* u = NULL;
    EXPECT_EQ(ZVVQURI__newForFile(&u, kDev, kHome, fileid.c_str()), BRERR_NONE);
    return u;
  }
  // Runs a walk to its end and releases the root URI afterwards. A null rec means no callback at
  // all; a depth of -1 sets no limit.
  brerror_t walk(const std::string& fileid, Recorder* rec, int depth = -1, int flags = 0) {
    IZVVQURI* root = uriOf(fileid);
    brerror_t rc = qxrpcftw__nftw(svc_->valtoken().c_str(), root, rec ? Recorder::cb : NULL, depth, flags, rec);
    root->dnref();
    return rc;
  }
  // "pageoffset" of every listFiles call, in order.
  std::string pageOffsets() {
    TempFile json(svc_->control("GET", "/log?kind=rpc&method=listFiles"));
    // A call logged without a pageoffset shows as "?", so it cannot pass for page 0.
    std::string out = run_python(
        "import json\n"
        "print(' '.join(dict(e['args']).get('pageoffset', '?') for e in json.load(open('" + json.path() +
        "'))['entries']))");
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
  }
  // Names are padded to four digits, so they sort in number order: big/f0000, big/f0001 and so on.
  static std::vector<std::string> bigFolder(int n) {
    std::vector<std::string> paths;
    char buf[64];
    for (int i = 0; i < n; i++) {
      snprintf(buf, sizeof buf, "big/f%04d", i);
      paths.push_back(buf);
    }
    return paths;
  }
};

TEST_F(RPCWalk, WalksTheServiceTreeWithPagesOf500) {
  seedMany(bigFolder(1200));
  seedMany({"small/a.txt", "small/deeper/b.txt"});
  // The cache names the service's root.
  EXPECT_EQ(qxsvccache__init(svc_->valtoken().c_str(), 0), BRERR_NONE);
  qxsvccache__updateCacheNow();
  // Cleared after seeding and filling the cache, so that the offsets read below come from the walk
  // alone.
  svc_->clearLog();
  Recorder rec;
  LogCapture log;
  int verbosity = brlog_getverbosity();
  brlog_setverbosity(32);
  ASSERT_EQ(walk("0", &rec), BRERR_NONE);
  brlog_setverbosity(verbosity);
  // Shows that the calls really were logged; without this the search for the token in the next
  // loop could pass on an empty log.
  EXPECT_TRUE(log.contains("listFiles("));
  for (const LogLine& l : log.lines()) ASSERT_EQ(l.text.find(svc_->valtoken()), std::string::npos) << l.text;
  EXPECT_EQ(rec.badURI, "");
  // The 1200 files of big arrive as 500, 500 and 200, and the last, short page is not followed by
  // a fourth request.
  EXPECT_EQ(pageOffsets(), "0 0 1 2 0 0");  // root, big x3, small, deeper

  // Every file of the service's own tree, under the service's name.
  TempFile tree(svc_->control("GET", std::string("/tree?serviceid=") + kHome));
  std::string expect = run_python(
      "import json\n"
      "files = {f['fileid']: f for f in json.load(open('" + tree.path() + "'))['files']}\n"
      "def path(f):\n"
      "    return 'Home' if f['fileid'] == '0' else path(files[f['parentid']]) + '/' + f['name']\n"
      "for p in sorted(path(f) for f in files.values() if f['type'] == '0'):\n"
      "    print(p)\n");
  std::vector<std::string> got;
  for (const Visit& v : rec.visits) {
    // The walk ran with flags 0, so folders are not reported.
    EXPECT_EQ(v.kind, BRFTW_F);
    got.push_back(v.path);
  }
  // The visits come in walk order while Python printed its paths sorted.
  std::sort(got.begin(), got.end());
  std::string joined;
  for (const std::string& p : got) joined += p + "\n";
  EXPECT_EQ(joined, expect);
  ASSERT_FALSE(rec.visits.empty());
  const Visit& deep = *std::find_if(rec.visits.begin(), rec.visits.end(),
                                    [](const Visit& v) { return v.path == "Home/small/deeper/b.txt"; });
  // The root is level 0, small 1, deeper 2 and the file 3.
  EXPECT_EQ(deep.level, 3);
  EXPECT_EQ(deep.name, "b.txt");

  // Without the cache the root keeps its own name.
  EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
  Recorder plain;
  walk(fileidOf("small"), &plain, -1, BRFTW_PREVISIT);
  ASSERT_FALSE(plain.visits.empty());
  EXPECT_EQ(plain.visits[0].path, "small");
  EXPECT_EQ(plain.visits[0].name, "small");
  EXPECT_EQ(plain.visits[0].level, 0);
}

TEST_F(RPCWalk, ScriptedCountsDecideThePages) {
  struct Case {
    const char* name;
    const char* rule;
    const char* offsets;
    size_t files;
    bool givenUp;
  };
  // The true tree has 1200 files. 0x1f4 is 500, and a decimal reading would stop at the "0" and
  // end the walk after one page. Without a count, the third page's 200 entries show the end. With
  // the count stuck at 500, all files are in by page 2, and pages 3 and 4 bring nothing before the
  // walk gives up. When page 1 repeats page 0, the walk gives up at once with 500 files.
  const Case cases[] = {
      {"hexadecimal count", "{\"method\": \"listFiles\", \"action\": \"rewrite\", \"args\": {\"pageoffset\": \"0\"}, "
                            "\"set_result\": {\"count\": \"0x1f4\"}}",
       "0 1 2", 1200, false},
      {"no count: the entries decide", "{\"method\": \"listFiles\", \"action\": \"rewrite\", \"times\": -1, "
                                       "\"set_result\": {\"count\": null}}",
       "0 1 2", 1200, false},
      {"a count that never drops", "{\"method\": \"listFiles\", \"action\": \"rewrite\", \"times\": -1, "
                                   "\"set_result\": {\"count\": \"500\"}}",
       "0 1 2 3 4", 1200, true},
      {"a peer that ignores the page", "{\"method\": \"listFiles\", \"action\": \"rewrite\", \"times\": -1, "
                                       "\"set_args\": {\"pageoffset\": \"0\"}}",
       "0 1", 500, true},
  };
  seedMany(bigFolder(1200));
  std::string big = fileidOf("big");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults with times -1 stay in force, so the previous case's rule must go before the next is
    // added.
    svc_->control("DELETE", "/faults");
    svc_->clearLog();
    svc_->addFault(c.rule);
    LogCapture log;
    Recorder rec;
    EXPECT_EQ(walk(big, &rec), BRERR_NONE);
    EXPECT_EQ(pageOffsets(), c.offsets);
    EXPECT_EQ(rec.visits.size(), c.files);
    // As many distinct paths as visits means that no file was reported twice, even when the peer
    // sends the same page again.
    std::set<std::string> unique;
    for (const Visit& v : rec.visits) unique.insert(v.path);
    EXPECT_EQ(unique.size(), c.files);
    EXPECT_EQ(log.contains("given up"), c.givenUp);
  }
}

TEST_F(RPCWalk, CallbackResultsAndDepth) {
  seedMany({"a/b/y.txt", "a/x1.txt", "a/x2.txt", "a/x3.txt", "c/z.txt"});
  const std::string root = "0";
  struct Case {
    const char* name;
    int depth;
    int flags;
    std::function<int(const Visit&)> rule;
    std::vector<std::string> expect;
  };
  // Skipping siblings at x1.txt drops x2.txt and x3.txt but not c, since just the listing of a
  // ends; stopping at x2.txt drops c as well. In the last case the rule answers BRERR_IO at the
  // pre-visit of a and 0 at its post-visit, and that 0 is what lets the walk reach c.
  const Case cases[] = {
      {"files only", -1, 0, nullptr, {"file ./a/b/y.txt", "file ./a/x1.txt", "file ./a/x2.txt", "file ./a/x3.txt", "file ./c/z.txt"}},
      {"pre and post visits",
       -1,
       BRFTW_PREVISIT,
       nullptr,
       {"pre .", "pre ./a", "pre ./a/b", "file ./a/b/y.txt", "post ./a/b", "file ./a/x1.txt", "file ./a/x2.txt",
        "file ./a/x3.txt", "post ./a", "pre ./c", "file ./c/z.txt", "post ./c", "post ."}},
      {"skip at pre-visit has no post-visit",
       -1,
       BRFTW_PREVISIT,
       [](const Visit& v) { return v.pre && v.path == "./a" ? BRFTW_SKIP_SUBTREE : 0; },
       {"pre .", "pre ./a", "pre ./c", "file ./c/z.txt", "post ./c", "post ."}},
      {"depth 1 reports folders without listing them",
       1,
       BRFTW_PREVISIT,
       nullptr,
       {"pre .", "pre ./a", "post ./a", "pre ./c", "post ./c", "post ."}},
      {"3 ends the current listing",
       -1,
       0,
       [](const Visit& v) { return v.path == "./a/x1.txt" ? BRFTW_SKIP_SIBLINGS : 0; },
       {"file ./a/b/y.txt", "file ./a/x1.txt", "file ./c/z.txt"}},
      {"1 stops the walk",
       -1,
       0,
       [](const Visit& v) { return v.path == "./a/x2.txt" ? BRFTW_STOP : 0; },
       {"file ./a/b/y.txt", "file ./a/x1.txt", "file ./a/x2.txt"}},
      {"an error at pre-visit skips the listing, the post-visit replaces it",
       -1,
       BRFTW_PREVISIT,
       [](const Visit& v) { return v.pre && v.path == "./a" ? BRERR_IO : 0; },
       {"pre .", "pre ./a", "post ./a", "pre ./c", "file ./c/z.txt", "post ./c", "post ."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.rule = c.rule;
    // Each case ends with BRERR_NONE, including the one that stops early and the one whose
    // callback returns an error.
    EXPECT_EQ(walk(root, &rec, c.depth, c.flags), BRERR_NONE);
    EXPECT_EQ(rec.lines(), c.expect);
  }
}

TEST_F(RPCWalk, ListingFaultEndsThatFolderAndRootFaultsAreReturned) {
  seedMany({"a/b/y.txt", "a/x.txt", "c/z.txt"});
  std::string a = fileidOf("a");
  // The args limit the fault to listings of a, so the root and c still list normally.
  svc_->addFault("{\"method\": \"listFiles\", \"args\": {\"parentid\": \"" + a + "\"}, \"code\": 817, \"times\": -1}");
  Recorder rec;
  // The callback's 0 at the post-visit of a replaces the listing error, so c is still walked.
  EXPECT_EQ(walk("0", &rec, -1, BRFTW_PREVISIT), BRERR_NONE);
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"pre .", "pre ./a", "post ./a", "pre ./c", "file ./c/z.txt",
                                                    "post ./c", "post ."}));
  // Without post-visits the failure climbs and ends the walk.
  Recorder files;
  EXPECT_EQ(walk("0", &files), BRERR_NONE);
  // The failure in a comes before c is reached, so not even z.txt is seen, yet the walk itself
  // answers BRERR_NONE.
  EXPECT_EQ(files.lines(), std::vector<std::string>{});

  svc_->control("DELETE", "/faults");
  svc_->addFault("{\"method\": \"getFile\", \"code\": 817}");
  Recorder none;
  // Service error codes come back negated. The fault is used up by this first call, so the next
  // one gets the service's own 804 for an unknown id.
  EXPECT_EQ(walk("0", &none), -817);
  EXPECT_EQ(walk("no-such-file", &none), -804);
  EXPECT_TRUE(none.visits.empty());

  // A root that is a file is the only entry.
  Recorder one;
  EXPECT_EQ(walk(fileidOf("x.txt"), &one), BRERR_NONE);
  EXPECT_EQ(one.lines(), std::vector<std::string>{"file x.txt"});
}

// Carries the arguments into the thread and the results out. It must outlive the thread, and rec
// and rc may be read only after the join.
struct DeepWalk {
  std::string valtoken;
  IZVVQURI* root;
  Recorder rec;
  // Starts as an error, so a thread that never ran the walk cannot look like a success.
  brerror_t rc = BRERR_UNSPECIFIED;
  static void* run(void* arg) {
    DeepWalk* d = static_cast<DeepWalk*>(arg);
    d->rc = qxrpcftw__nftw(d->valtoken.c_str(), d->root, Recorder::cb, -1, BRFTW_PREVISIT, &d->rec);
    return NULL;
  }
};

TEST_F(RPCWalk, DeepTreeWalksOnALibraryThread) {
  std::string path;
  for (int i = 0; i < 200; i++) path += "d/";
  seedMany({path + "leaf.txt"});
  DeepWalk d;
  d.valtoken = svc_->valtoken();
  d.root = uriOf("0");
  brthread_s* t = NULL;
  ASSERT_EQ(brthread__new(&t, DeepWalk::run, &d, "walktest"), BRERR_NONE);
  EXPECT_EQ(brthread__join(t), BRERR_NONE);
  // Released after the join, because the thread uses the URI until then.
  d.root->dnref();
  EXPECT_EQ(d.rc, BRERR_NONE);
  // The root and 200 nested folders make 201, each with a pre-visit and a post-visit, plus the
  // leaf: 403 visits. Indexes 0 to 200 are the pre-visits on the way down, so the leaf is at 201.
  ASSERT_EQ(d.rec.visits.size(), 2u * 201 + 1);
  const Visit& leaf = d.rec.visits[201];
  EXPECT_EQ(leaf.kind, BRFTW_F);
  EXPECT_EQ(leaf.level, 201);
  EXPECT_EQ(leaf.path, "." + std::string("/") + path + "leaf.txt");
}

TEST_F(RPCWalk, PathsLongerThanTheBufferAreCutAndTheWalkGoesOn) {
  // 20 folders of 250-byte names: the leaf's path would need over 5,000
  // bytes.
  std::string path, expect = ".";
  for (int i = 0; i < 20; i++) {
    // Each folder has its own letter, "a" to "t", so a path cut or joined at the wrong place would
    // not compare equal.
    std::string name = std::string(249, (char)('a' + i)) + "/";
    path += name;
    expect += "/" + name.substr(0, 249);
  }
  seedMany({path + "leaf.txt", "z.txt"});
  Recorder rec;
  ASSERT_EQ(walk("0", &rec), BRERR_NONE);
  ASSERT_EQ(rec.visits.size(), 2u);
  // One byte of the buffer goes to the terminating null, so size - 1 characters of the full path
  // remain.
  EXPECT_EQ(rec.visits[0].path, expect.substr(0, QXRPCFTW_PATH_SIZE - 1));
  EXPECT_EQ(rec.visits[0].name, "");  // no room left for the leaf's name
  // The level still counts all 20 folders and the leaf, although the path text was cut short.
  EXPECT_EQ(rec.visits[0].level, 21);
  EXPECT_EQ(rec.visits[1].path, "./z.txt");  // cut back to the root's path
}

// No multiplexer is set up here. The walk must fail before its first callback, even for the root's
// pre-visit, which the flags ask for.
TEST(VFSWalk, WithoutAMultiplexerTheWalkAnswersNoEntry) {
  IZVVQURI* root = NULL;
  ASSERT_EQ(ZVVQURI__newForFile(&root, kDev, kHome, "0"), BRERR_NONE);
  int calls = 0;
  // The lambda captures nothing, so that it converts to a function pointer; the counter travels
  // through ctx instead.
  auto cb = [](const char*, IZVVFSFile*, IZVVQURI*, int, qxvfsftw_s*, void* ctx) {
    ++*static_cast<int*>(ctx);
    return 0;
  };
  EXPECT_EQ(qxvfsftw__nftw("token", root, cb, -1, BRFTW_PREVISIT, &calls), BRERR_NOENT);
  EXPECT_EQ(calls, 0);
  root->dnref();
}

}  // namespace
