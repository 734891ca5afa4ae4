/*
 * Exercises a string-keyed preferences store end to end against a scratch folder, from writes
 * through to the files on disk. The fixture points KESTRUNE_PREFS_DIR at that folder before a test
 * body runs, and afterwards clears the process-wide instance, the event bus and the variable, so
 * no state leaks into the next test. Tests open stores on one shared domain, write through them,
 * and then check return codes, buffer contents, change notices and the scope a value landed in.
 * Opening a store also makes it the process instance, which adds a reference beyond the caller's.
 */
#include "zvproperties.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pfprefs.h"
#include "runasuser.h"
#include "testsupport.h"
#include "zvevent.h"
#include "zvstr.h"

namespace {

const char kDomain[] = "com.kestrune.PropsTest";

// Counts the change notices and keeps the last key and store.
class ChangeSink : public IZVEventSink {
 public:
  unsigned upref() override { return (unsigned)++m_count; }
  unsigned dnref() override { return (unsigned)--m_count; }  // lives on the stack
  brerror_t getifc(zvtype_t, void**) override { return BRERR_NOENT; }
  // The key arrives as a generic object, so it is asked for its string interface. That hands back
  // a reference, which is released once the text is copied into last_key.
  brerror_t notifyEvent(unsigned, IZVStr* domain, IZVObj* value, IZVObj* value2) override {
    ++notices;
    last_domain = domain->getString();
    IZVStr* key = NULL;
    const bool is_str = value && value->getifc(ZVTYPE_IID_IZVSTR, (void**)&key) == 0;
    last_key = is_str ? key->getString() : "(not a string)";
    if (key) key->dnref();
    last_store = value2;
    return 0;
  }
  int notices = 0;
  std::string last_domain, last_key;
  // Borrowed: no reference is taken, so it serves only for comparing addresses.
  IZVObj* last_store = NULL;

 private:
  // Starts at 1 for the test's own hold on the stack object.
  int m_count = 1;
};

class ZVPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    setenv("KESTRUNE_PREFS_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Drops the reference the process instance holds. Without this a store would outlive its test,
    // and ProcessInstance, which expects none at its start, would fail.
    EXPECT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
    brerror__discard(ZVEvent__shutdown());  // a test that posts nothing has no bus: -5 is then the normal answer
    unsetenv("KESTRUNE_PREFS_DIR");
  }
  // The folder that the running user's writes go to.
  std::string scopeDir() const { return dir_ + (geteuid() == 0 ? "/anyuser" : "/user"); }
  // The caller owns one reference to the result and must release it with dnref(). NULL defaults
  // give a store that answers only from what was written.
  ZVProperties* open(const char* const* defaults = NULL) {
    ZVProperties* store = NULL;
    EXPECT_EQ(ZVPropertiesMacOS__new(&store, kDomain, defaults), 0);
    return store;
  }
  ScratchFolder scratch_{"zvprops-"};
  // Must stay declared after scratch_, because members are initialised in declaration order and
  // this one reads the folder's path.
  const std::string dir_ = scratch_.path();
};

}  // namespace

TEST_F(ZVPropertiesTest, DefaultsAnswerWhatTheStoreDoesNotHoldOrCannotFit) {
  const char* const defaults[] = {"tmpdir", "/tmp", "long", "0123456789", NULL};
  ZVProperties* bare = open();
  ZVProperties* store = open(defaults);
  char buf[64];
  EXPECT_EQ(bare->getProperty("tmpdir", buf, sizeof(buf)), BRERR_NOENT);

  const std::string forty(40, 'z');
  ASSERT_EQ(store->putProperty("stored", "\xc3\xa9t\xc3\xa9"), 0);  // 3 UTF-16 units
  ASSERT_EQ(store->putProperty("emoji", "\xf0\x9f\x98\x80"), 0);     // 2 UTF-16 units
  ASSERT_EQ(store->putProperty("forty", forty.c_str()), 0);
  ASSERT_EQ(store->putProperty("long", "short"), 0);

  // A non-negative result is a length without the NUL. With no buffer, a stored value reports an
  // upper bound of 3 bytes per UTF-16 unit (3 units give 9, though the text takes 5), while a
  // default reports its exact length. With a buffer, a stored value must fit whole with its NUL or
  // the default is used instead: "short" needs 6 bytes, so size 3 yields "01" cut from the default
  // and the default's length, 10.
  struct Case {
    ZVProperties* from;
    const char* key;
    bool with_buf;
    unsigned size;
    brerror_t result;
    const char* text;  // buffer contents when result >= 0 and with_buf
  } cases[] = {
      {store, "tmpdir", true, 64, 4, "/tmp"},
      {store, "tmpdir", false, 0, 4, NULL},
      {store, "tmpdir", true, 3, 4, "/t"},         // a default is cut, its length kept
      {store, "missing", true, 64, BRERR_NOENT, NULL},
      {store, "stored", true, 64, 5, "\xc3\xa9t\xc3\xa9"},
      {store, "stored", false, 0, 9, NULL},         // 3 bytes per UTF-16 unit
      {store, "emoji", false, 0, 6, NULL},
      {store, "stored", true, 5, BRERR_NOENT, NULL},  // no room for the NUL
      {store, "forty", true, 32, BRERR_NOENT, NULL},
      {store, "forty", true, 41, 40, NULL},
      {store, "long", true, 64, 5, "short"},        // the stored value wins
      {store, "long", true, 3, 10, "01"},           // too long stored: the default
      {bare, "forty", true, 32, BRERR_NOENT, NULL},
  };
  for (const Case& c : cases) {
    // Refilled for each case so that text left by the previous one cannot satisfy the comparison.
    memset(buf, '#', sizeof(buf));
    const brerror_t rc = c.from->getProperty(c.key, c.with_buf ? buf : NULL, c.size);
    EXPECT_EQ(rc, c.result) << c.key << " size " << c.size;
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.key << " size " << c.size;
    }
  }
  bare->dnref();
  store->dnref();
}

TEST_F(ZVPropertiesTest, IntegersReadAsCLiterals) {
  const char* const defaults[] = {"dflt", "0x7f", NULL};
  ZVProperties* store = open(defaults);
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"010", 8},   {"0x10", 16}, {"0X1f", 31},          {"16", 16},
               {"-12", -12}, {"0", 0},     {"2147483647", INT_MAX}};
  for (const Case& c : cases) {
    ASSERT_EQ(store->putProperty("n", c.text), 0);
    // A value that no case expects, so a call that reports success without writing the output is
    // caught.
    int v = 12345;
    ASSERT_EQ(store->getPropertyInt("n", &v), 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  int v = 0;
  // Numbers must be written without a leading zero, since the reader takes one as the octal
  // prefix.
  ASSERT_EQ(store->putPropertyInt("n", 8), 0);
  ASSERT_EQ(store->getPropertyInt("n", &v), 0);
  EXPECT_EQ(v, 8);
  ASSERT_EQ(store->putPropertyInt("n", INT_MIN), 0);
  ASSERT_EQ(store->getPropertyInt("n", &v), 0);
  EXPECT_EQ(v, INT_MIN);
  ASSERT_EQ(store->getPropertyInt("dflt", &v), 0);
  EXPECT_EQ(v, 127);

  int64_t big = 0;
  ASSERT_EQ(store->putPropertyInt64("big", -(int64_t(1) << 40) - 1), 0);
  char text[32];
  // 13 digits and the minus sign make 14.
  ASSERT_EQ(store->getProperty("big", text, sizeof(text)), 14);
  EXPECT_STREQ(text, "-1099511627777");
  ASSERT_EQ(store->getPropertyInt64("big", &big), 0);
  EXPECT_EQ(big, -(int64_t(1) << 40) - 1);
  ASSERT_EQ(store->putProperty("big", "0x7fffffffffffffff"), 0);
  ASSERT_EQ(store->getPropertyInt64("big", &big), 0);
  EXPECT_EQ(big, INT64_MAX);

  // A failed read must leave the output alone, so callers can preset their own fallback.
  v = 77;
  big = 77;
  EXPECT_EQ(store->getPropertyInt("absent", &v), BRERR_NOENT);
  EXPECT_EQ(store->getPropertyInt64("absent", &big), BRERR_NOENT);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(big, 77);
  store->dnref();
}

TEST_F(ZVPropertiesTest, WritesPostChangesAndRefusedWritesKeepTheOldValue) {
  ASSERT_EQ(ZVEvent__initialize(), 0);
  ChangeSink sink;
  ZVStrHeap core("core.property");
  // The sink registers for "core.property" yet hears "core.property.changed", so a registration
  // covers the names below it. Immediate delivery lets the counts be checked right after each
  // write.
  ASSERT_EQ(ZVEvent__addSink(&core, &sink, ZVEVENT_SINK_IMMEDIATE), 0);
  ZVProperties* store = open();
  char buf[64];

  ASSERT_EQ(store->putProperty("svcurl", "http://a"), 0);
  EXPECT_EQ(sink.notices, 1);
  EXPECT_EQ(sink.last_domain, "core.property.changed");
  EXPECT_EQ(sink.last_key, "svcurl");
  EXPECT_EQ(sink.last_store, static_cast<IZVObj*>(store));

  struct Case {
    const char* key;
    const char* value;
    brerror_t result;
  } refused[] = {
      {NULL, "v", BRERR_UNSPECIFIED},
      {"bad\xff", "v", BRERR_UNSPECIFIED},
      {"svcurl", "\xff\xfe", BRERR_INVAL},
      {"svcurl", "half \xc3", BRERR_INVAL},
      {"svcurl", "\xed\xa0\x80", BRERR_INVAL},  // a lone surrogate
      {"svcurl", "\xc0\xaf", BRERR_INVAL},      // an overlong '/'
  };
  // After each refusal the first value must still read back whole, 8 bytes. A bad key and a bad
  // value give different codes.
  for (const Case& c : refused) {
    EXPECT_EQ(store->putProperty(c.key, c.value), c.result) << (c.key ? c.key : "(null)");
    EXPECT_EQ(store->getProperty("svcurl", buf, sizeof(buf)), 8);
    EXPECT_STREQ(buf, "http://a");
  }
  EXPECT_EQ(sink.notices, 1);

  // Removing a key that was not there succeeds but changes nothing, so no notice is posted;
  // removing a stored one posts exactly one.
  EXPECT_EQ(store->putProperty("never.set", NULL), 0);
  EXPECT_EQ(sink.notices, 1);
  EXPECT_EQ(store->putProperty("svcurl", NULL), 0);
  EXPECT_EQ(sink.notices, 2);
  EXPECT_EQ(sink.last_key, "svcurl");
  EXPECT_EQ(store->getProperty("svcurl", buf, sizeof(buf)), BRERR_NOENT);
  store->dnref();
  // The bus goes down while the sink and its domain string, both on the stack, still exist.
  ASSERT_EQ(ZVEvent__shutdown(), 0);
}

TEST_F(ZVPropertiesTest, ProcessInstance) {
  ZVProperties* got = NULL;
  char buf[16];
  EXPECT_EQ(ZVProperties__getInstance(&got), BRERR_NOENT);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(ZVProperties__getProperty("tmpdir", buf, sizeof(buf)), BRERR_NOENT);

  const char* const defaults[] = {"tmpdir", "/tmp", NULL};
  ZVProperties* store = open(defaults);
  EXPECT_EQ(store->upref(), 3u);  // the caller's, the instance's and this one
  EXPECT_EQ(store->dnref(), 2u);
  ASSERT_EQ(ZVProperties__getInstance(&got), 0);
  EXPECT_EQ(got, store);
  // getInstance() hands out a reference of its own, which must be given back for the final count
  // to reach 0.
  got->dnref();
  EXPECT_EQ(ZVProperties__getProperty("tmpdir", buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "/tmp");

  // A marker address: a refused interface request must leave the output pointer as it was.
  void* ifc = &buf;
  for (zvtype_t iid : {ZVTYPE_IID_IZVOBJ, 0u, ZVTYPE_IID_IZVSTR, ZVTYPE_IID_IZVMAP}) {
    EXPECT_EQ(store->getifc(iid, &ifc), BRERR_UNSPECIFIED);
    EXPECT_EQ(ifc, (void*)&buf);
  }

  // Clearing the instance releases its reference, leaving only the caller's, so the last dnref()
  // returns 0.
  ASSERT_EQ(ZVProperties__setInstance(NULL), 0);
  EXPECT_EQ(ZVProperties__getInstance(&got), BRERR_NOENT);
  EXPECT_EQ(store->dnref(), 0u);
}

TEST_F(ZVPropertiesTest, FilesAreKeptPerScopeAndPrivate) {
  // With no mask in force, the 0600 checked below has to come from the store itself and not from
  // the environment.
  const mode_t old = umask(0);
  ZVProperties* store = open();
  ASSERT_EQ(store->putProperty("valtoken", "secret"), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((scopeDir() + "/" + kDomain + ".prefs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const pfprefs_scope_e mine = geteuid() == 0 ? PFPREFS_SCOPE_ANYUSER : PFPREFS_SCOPE_USER;
  const pfprefs_scope_e other = geteuid() == 0 ? PFPREFS_SCOPE_USER : PFPREFS_SCOPE_ANYUSER;
  std::string value;
  ASSERT_EQ(pfprefs__copyValue(kDomain, "valtoken", mine, &value), 0);
  EXPECT_EQ(value, "secret");
  EXPECT_EQ(pfprefs__copyValue(kDomain, "valtoken", other, &value), BRERR_NOENT);
  // A value only the other scope holds is not this process's setting.
  ASSERT_EQ(pfprefs__setValue(kDomain, "elsewhere", "x", other), 0);
  char buf[8];
  EXPECT_EQ(store->getProperty("elsewhere", buf, sizeof(buf)), BRERR_NOENT);
  store->dnref();

  // No application id: the program's own domain, named after the process.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  ZVProperties* own = NULL;
  ASSERT_EQ(ZVPropertiesMacOS__new(&own, NULL, NULL), 0);
  ASSERT_EQ(own->putProperty("k", "v"), 0);
  EXPECT_EQ(pfprefs__copyValue(("com.kestrune." + name).c_str(), "k", mine, &value), 0) << name;
  own->dnref();
}

TEST_F(ZVPropertiesTest, ReadOnlyStoreGivesAnErrorAndPostsNothing) {
  // An ordinary user writes the user scope: prepare it read-only, owned by them.
  ASSERT_EQ(pfprefs__setValue(kDomain, "k", "old", PFPREFS_SCOPE_USER), 0);
  // Lets another user pass through the scratch folder to reach the scope folder inside it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  if (geteuid() == 0) {
    const std::string cmd = "chown -R " + std::to_string(kUnprivilegedUid) + " '" + dir_ + "/user'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Done last, once the old value is in place: the owner can still list and read, but cannot
  // create or replace files. Root would ignore these bits, hence the unprivileged run below.
  ASSERT_EQ(chmod((dir_ + "/user").c_str(), 0500), 0);
  // Each step returns its own code, 11 to 17, so a failed comparison with 0 tells which step went
  // wrong.
  EXPECT_EQ(run_as_user([] {
              if (ZVEvent__initialize() != 0) return 11;
              ChangeSink sink;
              if (ZVEvent__addSink(&sink, ZVEVENT_SINK_IMMEDIATE) != 0) return 12;
              ZVProperties* store = NULL;
              if (ZVPropertiesMacOS__new(&store, kDomain, NULL) != 0) return 13;
              const brerror_t rc = store->putProperty("k", "new");
              if (rc != BRERR_NOTAUTH && rc != BRERR_READONLY) return 14;
              // Integer writes and removals must fail as well, not just text writes.
              if (store->putPropertyInt("k", 5) >= 0 || store->putProperty("k", NULL) >= 0) return 15;
              char buf[8];
              if (store->getProperty("k", buf, sizeof(buf)) != 3 || strcmp(buf, "old") != 0) return 16;
              return sink.notices == 0 ? 0 : 17;
            }),
            0);
}
