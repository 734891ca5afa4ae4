// The service VFS against the emulated service: what each operation sends
// (read back from the service's own request log), how replies and faults
// become records and codes, the service choice, paging, and read-only
// albums.  Time comes from a clock the test drives.
#include "zvvfsrpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devservice.h"
#include "logcapture.h"
#include "testsupport.h"
#include "zvobj.h"
#include "zvproperties.h"
#include "zvvfsrpcmetadata.h"

namespace {

// The service chosen when Home is not online, and the one the read-only album test works on.
const char* kMedia = "50000000-0000-4000-8000-000000000002";

// An album whose writability the test sets.
class TestAlbum final : public ZVObjBase<IZVVFSRPCAlbumInfo> {
 public:
  explicit TestAlbum(int writable) : writable_(writable) {}
  // With 0 the VFS must refuse writes by itself, before it sends anything.
  int isAlbumWritable() override { return writable_; }

 private:
  void* ifcfor(zvtype_t) override { return nullptr; }
  int writable_;
};

// The records' wall clock, read from the test's variable.
int64_t fixedClock(void* ctx) { return *static_cast<int64_t*>(ctx); }

// Runs the tests against the suite's emulated service. Building a VFS can itself send calls, so a
// test that counts requests clears the log after construction, or before it when construction is
// what it checks.
class VFSRPC : public DevServiceSuite<VFSRPC> {
 protected:
  void SetUp() override {
    DevServiceSuite<VFSRPC>::SetUp();
    pool_ = new ZVHTTPConnPool(nullptr, -1, 8);
    ZVVFSRPCMetadata__setClock(fixedClock, &clock_);
  }
  void TearDown() override {
    // The clock setter was given the address of this fixture's clock_, so it must be reset before
    // the fixture goes; a later record would otherwise read a dead variable.
    ZVVFSRPCMetadata__setClock(nullptr, nullptr);
    pool_->dnref();
  }

  std::string filesURL() const { return svc_->base() + "/svc/files"; }

  // A VFS of the Home service (or of the ids given) signed in with the token.
  brerror_t make(IZVVFS** out, const char* dev = DevService::kDevice, const char* svc = DevService::kHome,
                 IZVMap* root = nullptr, IZVVFSRPCAlbumInfo* album = nullptr,
                 IZVVFSRPCSvcInfoCache* cache = nullptr) {
    ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, svc_->valtoken().c_str(), nullptr};
    // Null ids leave the choice of a service to the factory, which then asks listServices. A null
    // root makes it fetch the root record, and a null cache means that no service record redirects
    // the calls.
    return ZVVFSRPC__new(out, &cred, cache, root, dev, svc, album, svc_->apiURL().c_str(), filesURL().c_str(),
                         pool_, ZVVFSRPC_CLIENTTYPE_DRIVE);
  }
  static ZVVFSRPC* rpcOf(IZVVFS* v) { return static_cast<ZVVFSRPC*>(v); }

  // The RPC calls logged since the last clearLog, methods only.
  static std::vector<std::string> methods() {
    std::vector<std::string> m;
    for (const DevService::Entry& e : svc_->entries("rpc")) m.push_back(e.method);
    return m;
  }
  // Calls other than the service-record fetches of the information cache.
  static std::vector<DevService::Entry> calls(const std::string& method) { return svc_->entries("rpc", method); }

  // Returns a reference that the caller owns, or null after a failure, which EXPECT reports
  // without stopping the test. Callers that go on to use the record check it first. A null parent
  // stands for the root.
  IZVMetadataFile* create(IZVVFS* vfs, IZVMetadataFile* parent, const std::string& name, int type = 0,
                          IZVMap* props = nullptr, unsigned flags = 0) {
    IZVMetadataFile* rec = nullptr;
    EXPECT_EQ(vfs->createObject(nullptr, parent, name.c_str(), type, flags, props, &rec), BRERR_NONE) << name;
    return rec;
  }

  IZVHTTPConnPool* pool_ = nullptr;
  // Moves only when a test adds to it, so times can be compared exactly, and a time written after
  // a step is certain to differ from one written before.
  int64_t clock_ = 1700000000000LL;
};

// ---- factories ------------------------------------------------------------------------------

TEST_F(VFSRPC, TokenAndIdsAskOnlyForTheRootAndARootFileAsksNothing) {
  svc_->clearLog();
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  std::vector<DevService::Entry> log = svc_->entries("rpc");
  // The ids are given, so listServices is not needed, and the token is ready, so loginUser is not
  // either. What remains is one getFile for the root.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "getFile");
  EXPECT_EQ(log[0].args["fileid"], "0");
  EXPECT_EQ(log[0].args["deviceid"], DevService::kDevice);
  EXPECT_EQ(log[0].args["serviceid"], DevService::kHome);
  EXPECT_EQ(log[0].args["valtoken"], svc_->valtoken());
  EXPECT_STREQ(vfs->getVFSType(), "FS");
  EXPECT_STREQ(vfs->getVFSID(), DevService::kHome);

  svc_->clearLog();
  // The map holds a name and a type but no "fileid"; the VFS still serves the record under the id
  // "0".
  ZVMap* root = new ZVMap("file", 256, 256, nullptr);
  EXPECT_EQ(root->setAtKey("name", "Home", 0), BRERR_NONE);
  EXPECT_EQ(root->setAtKey("type", "1", 0), BRERR_NONE);
  ZVRef<IZVVFS> second;
  ASSERT_EQ(make(second.out(), DevService::kDevice, DevService::kHome, root), BRERR_NONE);
  // The VFS must not depend on the caller's reference to the map: the name is read from the root
  // after this release.
  root->dnref();
  EXPECT_TRUE(methods().empty());
  ZVRef<IZVMetadataFile> r;
  ASSERT_EQ(second->getFileByID(nullptr, "0", 0, r.out()), BRERR_NONE);
  EXPECT_STREQ(r->getFileName(), "Home");
  EXPECT_EQ(r->getFileType(), 1);
  EXPECT_TRUE(methods().empty()) << "the root is held, never asked for";
}

TEST_F(VFSRPC, CredentialKinds) {
  // E-mail and password sign in first; the issued token is what later calls send.
  svc_->clearLog();
  ZVVFSRPC__credentials_t login = {ZVVFSRPC_CRED_PASSWORD, "dev@kestrune.test", "kestrune-dev"};
  IZVVFS* vfs = nullptr;
  // Installed before the factory runs, so that the lines logged during sign-in are captured as
  // well.
  LogCapture logs;
  ASSERT_EQ(ZVVFSRPC__new(&vfs, &login, nullptr, nullptr, DevService::kDevice, DevService::kHome, nullptr,
                          svc_->apiURL().c_str(), filesURL().c_str(), pool_, 512),
            BRERR_NONE);
  std::vector<DevService::Entry> log = svc_->entries("rpc");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "loginUser");
  // At sign-in there is no token to send yet.
  EXPECT_EQ(log[0].args.count("valtoken"), 0u);
  EXPECT_EQ(log[1].method, "getFile");
  const std::string issued = log[1].args["valtoken"];
  EXPECT_FALSE(issued.empty());
  // A value different from the test's own token shows that the VFS uses the one issued by
  // loginUser.
  EXPECT_NE(issued, svc_->valtoken());
  // The issued token must not appear in any log line, since it would let a reader of the log act
  // as the user.
  for (const LogLine& l : logs.lines()) EXPECT_EQ(l.text.find(issued), std::string::npos) << l.text;
  vfs->dnref();

  // A wrong password: the service's refusal, nothing made.
  vfs = reinterpret_cast<IZVVFS*>(0x1);
  ZVVFSRPC__credentials_t wrong = {ZVVFSRPC_CRED_PASSWORD, "dev@kestrune.test", "nope"};
  EXPECT_EQ(ZVVFSRPC__new(&vfs, &wrong, nullptr, nullptr, DevService::kDevice, DevService::kHome, nullptr,
                          svc_->apiURL().c_str(), filesURL().c_str(), pool_, 512),
            BRERR_FAULT);
  EXPECT_EQ(vfs, reinterpret_cast<IZVVFS*>(0x1));

  struct Case {
    int kind;
    const char* text;
    brerror_t want;
  } cases[] = {{3, "x", BRERR_INVAL}, {0, "x", BRERR_INVAL}, {ZVVFSRPC_CRED_TOKEN, nullptr, BRERR_BADSTATE},
               {ZVVFSRPC_CRED_TOKEN, "", BRERR_BADSTATE}};
  // Kinds that are not known give BRERR_INVAL, while a token that is null or empty gives
  // BRERR_BADSTATE. Both are found before any request goes out, so the log stays empty.
  for (const Case& c : cases) {
    svc_->clearLog();
    ZVVFSRPC__credentials_t cred = {c.kind, c.text, nullptr};
    EXPECT_EQ(ZVVFSRPC__new(&vfs, &cred, nullptr, nullptr, DevService::kDevice, DevService::kHome, nullptr,
                            svc_->apiURL().c_str(), filesURL().c_str(), pool_, 512),
              c.want)
        << "kind " << c.kind;
    EXPECT_EQ(vfs, reinterpret_cast<IZVVFS*>(0x1));
    EXPECT_TRUE(methods().empty());
  }
  // An API URL that cannot be parsed ends the call with -1, although the credentials are the ones
  // that worked above.
  EXPECT_EQ(ZVVFSRPC__new(&vfs, &login, nullptr, nullptr, nullptr, nullptr, nullptr, "no url", filesURL().c_str(),
                          pool_, 512),
            -1);
}

TEST_F(VFSRPC, ServiceChoiceTakesTheFirstOnlineService) {
  // "online" as the service shows it for Home; Media stays online ("1").
  struct Case {
    const char* homeOnline;
    const char* chosen;
  } cases[] = {{"1", DevService::kHome}, {"True", DevService::kHome}, {"t", DevService::kHome},
               {"0", kMedia},           {"yes", kMedia},              {"", kMedia}};
  // The texts "1", "True" and "t" count as online. "0", "yes" and the empty text do not, and then
  // the choice passes to Media, the next service that is online.
  for (const Case& c : cases) {
    svc_->control("POST", "/service",
                  std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"online\": \"" + c.homeOnline + "\"}");
    svc_->clearLog();
    ZVRef<IZVVFS> vfs;
    ASSERT_EQ(make(vfs.out(), nullptr, nullptr), BRERR_NONE);
    ZVRef<IZVVFSRPC> side;
    // The chosen ids are read through the second interface, which adds its own reference; ZVRef
    // drops it at the end of the round.
    ASSERT_EQ(vfs->getifc(ZVTYPE_IID_IZVVFSRPC, (void**)side.out()), BRERR_NONE);
    EXPECT_STREQ(side->getServiceID(), c.chosen) << "online '" << c.homeOnline << "'";
    EXPECT_STREQ(side->getDeviceID(), DevService::kDevice);
    std::vector<std::string> m = methods();
    // Guards the read of m[0], which would be out of range if nothing had been sent.
    ASSERT_GE(m.size(), 1u);
    EXPECT_EQ(m[0], "listServices");
  }

  // None online: a VFS without ids, whose statFS refuses.
  for (const char* id : {DevService::kHome, kMedia, "50000000-0000-4000-8000-000000000003"})
    svc_->control("POST", "/service", std::string("{\"serviceid\": \"") + id + "\", \"online\": \"0\"}");
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out(), nullptr, nullptr), BRERR_NONE);
  // Having no online service is not an error for the factory. Callers must therefore be ready for
  // a null id.
  EXPECT_EQ(vfs->getVFSID(), nullptr);
  ZVVFSStatFS st;
  EXPECT_EQ(vfs->statFS(&st), BRERR_FAULT);

  // A failing listServices is the factory's answer.
  svc_->addFault(R"({"method": "listServices", "code": 606})");
  IZVVFS* none = nullptr;
  EXPECT_EQ(make(&none, nullptr, nullptr), BRERR_FAULT);
  EXPECT_EQ(none, nullptr);
}

TEST_F(VFSRPC, ConvenienceFactoryReadsTheServiceURLSetting) {
  const std::string xconnect = svc_->base() + "/svc/xconnect";
  // An address that the emulated service does not answer. In the second case "apiurl" has to win
  // over "svcurl", because a call sent here would be absent from the service's log.
  const std::string dead = "http://127.0.0.1:1/svc/xconnect";
  struct Case {
    std::vector<std::string> defaults;
    brerror_t want;
  } cases[] = {
      {{"svcurl", xconnect}, BRERR_NONE},
      {{"apiurl", xconnect, "svcurl", dead}, BRERR_NONE},
      {{"svcurl", "no url"}, BRERR_INVAL},
  };
  for (const Case& c : cases) {
    // The defaults go in as a flat list of keys and values ended by a null pointer. It borrows the
    // texts from the case, which outlives it.
    std::vector<const char*> table;
    for (const std::string& d : c.defaults) table.push_back(d.c_str());
    table.push_back(nullptr);
    ZVProperties* props = nullptr;
    ASSERT_EQ(ZVPropertiesMacOS__new(&props, "com.kestrune.test.zvvfsrpc", table.data()), BRERR_NONE);
    svc_->clearLog();
    IZVVFS* vfs = nullptr;
    EXPECT_EQ(ZVVFSRPC__new(&vfs, svc_->valtoken().c_str(), DevService::kDevice, DevService::kHome), c.want)
        << c.defaults[1];
    // With "no url" the factory fails and leaves vfs null, so there is no request to look for and
    // nothing to release.
    if (vfs != nullptr) {
      // The root was asked at the API URL made from the service URL.
      std::vector<DevService::Entry> log = calls("getFile");
      ASSERT_EQ(log.size(), 1u);
      // The settings name /svc/xconnect, yet the request arrives at /svc/api.
      EXPECT_EQ(log[0].path, "/svc/api");
      vfs->dnref();
    }
    // The properties instance is shared by the whole process, so it is cleared before the next
    // case installs other defaults.
    EXPECT_EQ(ZVProperties__setInstance(nullptr), BRERR_NONE);
    props->dnref();
  }
}

TEST_F(VFSRPC, InterfacesAndTheRootRecord) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVVFSRPC> side;
  ASSERT_EQ(vfs->getifc(ZVTYPE_IID_IZVVFSRPC, (void**)side.out()), BRERR_NONE);
  ZVRef<IZVVFS> back;
  ASSERT_EQ(side->getifc(ZVTYPE_IID_IZVVFS, (void**)back.out()), BRERR_NONE);
  // Going to the other interface and back must give the same pointer, so the two belong to one
  // object.
  EXPECT_EQ(back.get(), vfs.get());
  void* other = nullptr;
  EXPECT_EQ(vfs->getifc(ZVTYPE_IID_IZVMETADATAFILE, &other), BRERR_NOENT);
  EXPECT_EQ(vfs->getVFSProperties(), nullptr);
  EXPECT_EQ(vfs->copyObject(nullptr, nullptr, nullptr, "x", 0, nullptr, nullptr), BRERR_UNSUPPORTED);

  // The root: held, "0", no call; an unreachable service at construction
  // still leaves one.
  svc_->clearLog();
  ZVRef<IZVMetadataFile> a, b;
  ASSERT_EQ(vfs->getFileByID(nullptr, "0", 0, a.out()), BRERR_NONE);
  ASSERT_EQ(vfs->getFileByID(nullptr, "0", 0, b.out()), BRERR_NONE);
  // Both lookups hand out the same record. A change of the root's time made through one is
  // therefore seen through the other, which the write tests rely on.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_STREQ(a->getID(), "0");
  EXPECT_TRUE(methods().empty());

  ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, "t", nullptr};
  ZVRef<IZVVFS> dead;
  // Nothing answers at this address, but the factory still succeeds. It leaves a root that has its
  // id "0" and no name, so callers cannot take success as proof that the service was reached.
  ASSERT_EQ(ZVVFSRPC__new(dead.out(), &cred, nullptr, nullptr, "d", "s", nullptr, "http://127.0.0.1:1/svc/api",
                          "http://127.0.0.1:1/svc/files", pool_, 512),
            BRERR_NONE);
  ZVRef<IZVMetadataFile> root;
  ASSERT_EQ(dead->getFileByID(nullptr, "0", 0, root.out()), BRERR_NONE);
  EXPECT_STREQ(root->getID(), "0");
  EXPECT_EQ(root->getFileName(), nullptr);
}

// ---- lookups and faults ------------------------------------------------------------------

TEST_F(VFSRPC, GetFileByIdMapsFaults) {
  // Seeding the path also creates the folder docs; the id returned is that of the file.
  const std::string id = svc_->seed("docs/a.txt", "hello");
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVMetadataFile> rec;
  ASSERT_EQ(vfs->getFileByID(nullptr, id.c_str(), 0, rec.out()), BRERR_NONE);
  EXPECT_STREQ(rec->getID(), id.c_str());
  EXPECT_STREQ(rec->getFileName(), "a.txt");
  EXPECT_EQ(rec->getFileSize(), 5);

  struct Case {
    int code;
    brerror_t want;
  } cases[] = {{606, BRERR_NOTAUTH}, {802, ZVVFSRPC_ERR_NOSERVICE}, {817, BRERR_FAULT}, {804, BRERR_FAULT}};
  // The meaning of a fault depends on the operation. Here 606 becomes BRERR_NOTAUTH and 817 stays
  // a plain BRERR_FAULT, whereas moveFile turns 606 into BRERR_FAULT and createFile turns 817 into
  // BRERR_NOSPACE.
  for (const Case& c : cases) {
    // A fault without "times" is used up by one call, so each case meets its own code.
    svc_->addFault("{\"method\": \"getFile\", \"code\": " + std::to_string(c.code) + "}");
    IZVMetadataFile* none = nullptr;
    LogCapture logs;
    EXPECT_EQ(vfs->getFileByID(nullptr, id.c_str(), 0, &none), c.want) << c.code;
    EXPECT_EQ(none, nullptr);
    EXPECT_TRUE(logs.contains("  Fault Code:  " + std::to_string(c.code))) << c.code;
  }
  // A transport failure passes through as it came.
  svc_->addFault(R"({"method": "getFile", "action": "close", "times": -1})");
  IZVMetadataFile* none = nullptr;
  brerror_t rc = vfs->getFileByID(nullptr, id.c_str(), 0, &none);
  EXPECT_LT(rc, 0);
  // Staying different from BRERR_FAULT lets a caller tell a broken connection from a refusal by
  // the service.
  EXPECT_NE(rc, BRERR_FAULT);
  EXPECT_EQ(none, nullptr);
  // The fault was added with "times" -1 and would close the connection on every later getFile, so
  // it is removed before the next step.
  svc_->control("DELETE", "/faults");
  // A success without "file".
  svc_->addFault(R"({"method": "getFile", "action": "reply", "result": {}})");
  // The call itself succeeded, so the missing entry is reported as BRERR_NOENT and not as a fault.
  EXPECT_EQ(vfs->getFileByID(nullptr, id.c_str(), 0, &none), BRERR_NOENT);
  EXPECT_EQ(none, nullptr);
}

TEST_F(VFSRPC, LookupPathAsksByParentAndName) {
  svc_->seed("docs/a.txt", "hello");
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  // The path form: no parent, so parentOut stays as it was.
  IZVMetadataFile* parentOut = reinterpret_cast<IZVMetadataFile*>(0x1);
  ZVRef<IZVMetadataFile> docs;
  svc_->clearLog();
  ASSERT_EQ(vfs->lookupPath(nullptr, "docs", 0, &parentOut, docs.out(), nullptr, 0), BRERR_NONE);
  EXPECT_EQ(parentOut, reinterpret_cast<IZVMetadataFile*>(0x1));
  EXPECT_STREQ(docs->getFileName(), "docs");
  std::vector<DevService::Entry> log = calls("getFile");
  ASSERT_EQ(log.size(), 1u);
  // A path lookup sends an empty parent, not the root's id "0"; the service resolves the name by
  // itself.
  EXPECT_EQ(log[0].args["parentid"], "");
  EXPECT_EQ(log[0].args["filename"], "docs");

  ZVVFSContext ctx = {nullptr, "a.txt", docs.get(), nullptr, nullptr, 0};
  // This form takes the name and the parent from the context and leaves the record in ctx.file, as
  // a reference that the caller has to drop.
  ASSERT_EQ(vfs->lookupPath(&ctx, 0, nullptr, 0), BRERR_NONE);
  ASSERT_NE(ctx.file, nullptr);
  EXPECT_STREQ(ctx.file->getParentID(), docs->getID());
  EXPECT_EQ(calls("getFile").back().args["parentid"], docs->getID());
  ctx.file->dnref();

  struct Case {
    const char* result;
    brerror_t want;
  } cases[] = {{R"({})", BRERR_NOENT}, {R"({"file": {"name": "x"}})", BRERR_INVAL}};
  // A reply without "file" means that nothing was found. A file without a "fileid" is a malformed
  // reply, hence BRERR_INVAL, and in both cases ctx.file stays null.
  for (const Case& c : cases) {
    svc_->addFault(std::string(R"({"method": "getFile", "action": "reply", "result": )") + c.result + "}");
    ZVVFSContext miss = {nullptr, "a.txt", docs.get(), nullptr, nullptr, 0};
    EXPECT_EQ(vfs->lookupPath(&miss, 0, nullptr, 0), c.want) << c.result;
    EXPECT_EQ(miss.file, nullptr);
  }
  ZVVFSContext missing = {nullptr, "nothing", docs.get(), nullptr, nullptr, 0};
  // Here the service itself refuses the unknown name, so the answer is its fault, BRERR_FAULT.
  // BRERR_NOENT above belongs to a successful reply that carries no file.
  EXPECT_EQ(vfs->lookupPath(&missing, 0, nullptr, 0), BRERR_FAULT);
  EXPECT_EQ(missing.file, nullptr);
}

// ---- writes ------------------------------------------------------------------------------------

TEST_F(VFSRPC, CreateSendsTheFixedArgumentsAndTouchesTheParent) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVMetadataFile> root;
  ASSERT_EQ(vfs->getFileByID(nullptr, "0", 0, root.out()), BRERR_NONE);
  const int64_t before = root->getModifiedTime();
  // Moves time on before the call, so that a parent that was touched can be told from one that was
  // not.
  clock_ += 5000;
  svc_->clearLog();
  ZVRef<IZVMetadataFile> folder;
  folder.reset(create(vfs.get(), nullptr, "Photos", 1));
  ASSERT_NE(folder.get(), nullptr);
  EXPECT_EQ(folder->getFileType(), 1);
  // The root record held since before the call shows the new time without being fetched again.
  EXPECT_EQ(root->getModifiedTime(), clock_) << "was " << before;
  std::vector<DevService::Entry> log = calls("createFile");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args["parentid"], "0");
  EXPECT_EQ(log[0].args["filename"], "Photos");
  EXPECT_EQ(log[0].args["type"], "1");
  EXPECT_EQ(log[0].args["ctime"], std::to_string(clock_));
  EXPECT_EQ(log[0].args["mtime"], std::to_string(clock_));

  // Properties: "fileid" never sent, fixed arguments win, "ctime" is taken.
  ZVMap* props = new ZVMap("props", 256, 256, nullptr);
  EXPECT_EQ(props->setAtKey("fileid", "999", 0), BRERR_NONE);
  EXPECT_EQ(props->setAtKey("valtoken", "stolen", 0), BRERR_NONE);
  EXPECT_EQ(props->setAtKey("filename", "other", 0), BRERR_NONE);
  // A creation time from the properties replaces the clock's value, whereas the filename and
  // valtoken given above lose to the fixed arguments.
  EXPECT_EQ(props->setAtKey("ctime", "1234", 0), BRERR_NONE);
  EXPECT_EQ(props->setAtKey("origin", "camera", 0), BRERR_NONE);
  ZVMap* nested = props->createChild("n");
  // A map is no plain text argument, so it is expected to be missing from the request.
  EXPECT_EQ(props->setAtKey("nested", ZVTYPE_IID_IZVMAP, nested, 0), BRERR_NONE);
  nested->dnref();
  clock_ += 5000;
  // The clock has already moved on, so this older time would change if the flag were ignored.
  const int64_t folderTime = folder->getModifiedTime();
  ZVRef<IZVMetadataFile> file;
  file.reset(create(vfs.get(), folder.get(), "a.jpg", 0, props, ZVVFS_FLAG_KEEPPARENTMTIME));
  props->dnref();
  ASSERT_NE(file.get(), nullptr);
  EXPECT_EQ(folder->getModifiedTime(), folderTime) << "flag 0x10000000 leaves the parent";
  log = calls("createFile");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].args.count("fileid"), 0u);
  EXPECT_EQ(log[1].args["valtoken"], svc_->valtoken());
  EXPECT_EQ(log[1].args["filename"], "a.jpg");
  EXPECT_EQ(log[1].args["parentid"], folder->getID());
  EXPECT_EQ(log[1].args["ctime"], "1234");
  // No "mtime" was among the properties, so it comes from the clock, while "ctime" keeps the given
  // 1234.
  EXPECT_EQ(log[1].args["mtime"], std::to_string(clock_));
  EXPECT_EQ(log[1].args["origin"], "camera");
  EXPECT_EQ(log[1].args.count("nested"), 0u);
  EXPECT_EQ(file->getCreationTime(), 1234);
}

TEST_F(VFSRPC, WriteFaultsAreMapped) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  struct Case {
    const char* method;
    int code;
    brerror_t want;
  } cases[] = {{"createFile", 812, BRERR_NAMETOOLONG}, {"createFile", 822, BRERR_INVAL},
               {"createFile", 817, BRERR_NOSPACE},     {"createFile", 808, BRERR_EXISTS},
               {"createFile", 804, BRERR_NOENT},       {"moveFile", 808, BRERR_EXISTS},
               {"moveFile", 817, BRERR_NOSPACE},       {"moveFile", 814, BRERR_NOTEMPTY},
               {"moveFile", 606, BRERR_FAULT},         {"createFile", 807, BRERR_FAULT}};
  ZVRef<IZVMetadataFile> a;
  a.reset(create(vfs.get(), nullptr, "a"));
  ASSERT_NE(a.get(), nullptr);
  ZVRef<IZVMetadataFile> root;
  ASSERT_EQ(vfs->getFileByID(nullptr, "0", 0, root.out()), BRERR_NONE);
  // Name faults, a full service and existing names get codes of their own, and what is left
  // becomes BRERR_FAULT. As an example, 808 is BRERR_EXISTS for both methods, whereas 814 on
  // moveFile is BRERR_NOTEMPTY.
  for (const Case& c : cases) {
    svc_->addFault(std::string("{\"method\": \"") + c.method + "\", \"code\": " + std::to_string(c.code) + "}");
    // Taken before the clock moves by 1000, so a root that was touched in spite of the failure
    // would no longer match.
    const int64_t rootTime = root->getModifiedTime();
    clock_ += 1000;
    IZVMetadataFile* out = nullptr;
    brerror_t rc = strcmp(c.method, "createFile") == 0
                       ? vfs->createObject(nullptr, nullptr, "b", 0, 0, nullptr, &out)
                       : vfs->moveObject(nullptr, a.get(), nullptr, "b", 0, nullptr, &out);
    EXPECT_EQ(rc, c.want) << c.method << " " << c.code;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(root->getModifiedTime(), rootTime) << "a failed call changes nothing";
  }
  // The real service's own refusal of an existing name.
  ZVRef<IZVMetadataFile> b;
  // Every call in the loop failed, so the name "b" is still free and can be created now.
  b.reset(create(vfs.get(), nullptr, "b"));
  // A null new parent means the root, where "b" already is. The null output is allowed when the
  // caller does not want the moved record.
  EXPECT_EQ(vfs->moveObject(nullptr, a.get(), nullptr, "b", 0, nullptr, nullptr), BRERR_EXISTS);
}

TEST_F(VFSRPC, MoveAndDelete) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVMetadataFile> dir, file;
  dir.reset(create(vfs.get(), nullptr, "dir", 1));
  file.reset(create(vfs.get(), nullptr, "f.txt"));
  ASSERT_NE(file.get(), nullptr);
  ZVRef<IZVMetadataFile> root;
  ASSERT_EQ(vfs->getFileByID(nullptr, "0", 0, root.out()), BRERR_NONE);
  clock_ += 7000;
  // The root was last touched when the files were created, 7000 before the present clock, so the
  // move and the refused delete can both be checked against it.
  const int64_t rootTime = root->getModifiedTime();
  ZVRef<IZVMetadataFile> moved;
  svc_->clearLog();
  ASSERT_EQ(vfs->moveObject(nullptr, file.get(), dir.get(), "g.txt", 0, nullptr, moved.out()), BRERR_NONE);
  EXPECT_STREQ(moved->getFileName(), "g.txt");
  EXPECT_STREQ(moved->getParentID(), dir->getID());
  // The move puts the present time on the new parent alone.
  EXPECT_EQ(dir->getModifiedTime(), clock_);
  EXPECT_EQ(root->getModifiedTime(), rootTime) << "the old parent is not touched";
  std::vector<DevService::Entry> log = calls("moveFile");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args["fileid"], file->getID());
  EXPECT_EQ(log[0].args["parentid"], dir->getID());
  EXPECT_EQ(log[0].args["filename"], "g.txt");

  // Deleting a folder with its contents; then the root's time is now.
  clock_ += 7000;
  // The folder now holds g.txt, so a delete without the recursive flag is refused, and the root's
  // time must stay as it was.
  EXPECT_EQ(vfs->deleteObject(nullptr, nullptr, dir.get(), 0), BRERR_FAULT) << "not empty";
  EXPECT_EQ(root->getModifiedTime(), rootTime);
  ASSERT_EQ(vfs->deleteObject(nullptr, nullptr, dir.get(), ZVVFS_FLAG_RECURSIVE), BRERR_NONE);
  // No parent was passed to deleteObject, yet the record of the folder's parent, here the root, is
  // touched.
  EXPECT_EQ(root->getModifiedTime(), clock_);
  log = calls("removeFile");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].args["recurse"], "0");
  EXPECT_EQ(log[1].args["recurse"], "1");
  IZVMetadataFile* gone = nullptr;
  // The moved file went with its folder, so asking for it by id is now a fault.
  EXPECT_EQ(vfs->getFileByID(nullptr, moved->getID(), 0, &gone), BRERR_FAULT);
}

// ---- listing ------------------------------------------------------------------------------------

TEST_F(VFSRPC, ListingPagesFiftyAtATime) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVMetadataFile> dir;
  dir.reset(create(vfs.get(), nullptr, "many", 1));
  ASSERT_NE(dir.get(), nullptr);
  // 120 files fill two pages of 50 and leave 20 for a third, which covers full pages as well as a
  // short last one. The padded numbers let the reading loop work out which name comes next.
  for (int i = 0; i < 120; i++) {
    char name[16];
    snprintf(name, sizeof name, "f%03d", i);
    IZVMetadataFile* f = create(vfs.get(), dir.get(), name);
    if (f != nullptr) f->dnref();
  }
  svc_->clearLog();
  ZVRef<IZVIter> it;
  ASSERT_EQ(dir->iterateChildren(it.out(), 0, nullptr, nullptr, 0, -1), BRERR_NONE);
  int n = 0;
  for (;;) {
    // Starting at -1 names no wanted type; the iterator writes back the type of what it handed
    // out.
    zvtype_t type = (zvtype_t)-1;
    IZVMetadataFile* child = nullptr;
    brerror_t rc = it->getNext(&type, (void**)&child);
    // BRERR_RANGE is the regular end. Any other code but BRERR_NONE must fail the test, or a
    // broken page would pass for a short listing.
    if (rc == BRERR_RANGE) break;
    ASSERT_EQ(rc, BRERR_NONE);
    EXPECT_EQ(type, ZVTYPE_IID_IZVMETADATAFILE);
    char want[16];
    snprintf(want, sizeof want, "f%03d", n);
    EXPECT_STREQ(child->getFileName(), want);
    EXPECT_STREQ(child->getParentID(), dir->getID());
    child->dnref();
    n++;
  }
  EXPECT_EQ(n, 120);
  zvtype_t type = (zvtype_t)-1;
  void* value = nullptr;
  EXPECT_EQ(it->getNext(&type, &value), BRERR_RANGE) << "the end stays the end";
  std::vector<DevService::Entry> log = calls("listFiles");
  // Checked after the extra getNext, so three requests also show that a finished iterator asks for
  // nothing more. Offsets 0, 50 and 100 cover the 50, 50 and 20 files.
  ASSERT_EQ(log.size(), 3u);
  const char* offsets[] = {"0", "50", "100"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(log[i].args["offset"], offsets[i]);
    EXPECT_EQ(log[i].args["maxcount"], "50");
    EXPECT_EQ(log[i].args["showhidden"], "1");
    EXPECT_EQ(log[i].args["omitcount"], "1");
    EXPECT_EQ(log[i].args["parentid"], dir->getID());
    // Without a sort criterion the argument is left out, not sent empty.
    EXPECT_EQ(log[i].args.count("sortcrit"), 0u);
  }

  // getManyNext with a sort criterion: 120 in batches, skipping values.
  svc_->clearLog();
  ZVRef<IZVIter> many;
  ASSERT_EQ(dir->iterateChildren(many.out(), 0, "name", nullptr, 0, -1), BRERR_NONE);
  int total = 0;
  // A batch may be smaller than the 70 asked for, so the loop adds up what each call reports and
  // stops when the result is no longer positive.
  for (int got; (got = many->getManyNext(nullptr, nullptr, 70)) > 0;) total += got;
  EXPECT_EQ(total, 120);
  // At the end the answer is BRERR_RANGE even when no entries are asked for.
  EXPECT_EQ(many->getManyNext(nullptr, nullptr, 0), BRERR_RANGE);
  EXPECT_EQ(calls("listFiles").at(0).args["sortcrit"], "name");
}

TEST_F(VFSRPC, ListingEndsOnCountZeroAndOnAnEmptyPage) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVMetadataFile> root;
  ASSERT_EQ(vfs->getFileByID(nullptr, "0", 0, root.out()), BRERR_NONE);
  // Runs one listing to its end and counts the entries without taking them. The final code must be
  // BRERR_RANGE, so that an error is not mistaken for the end.
  auto count = [&]() {
    ZVRef<IZVIter> it;
    EXPECT_EQ(root->iterateChildren(it.out(), 0, nullptr, nullptr, 0, -1), BRERR_NONE);
    int n = 0;
    brerror_t rc;
    while ((rc = it->getNext(nullptr, nullptr)) == BRERR_NONE) n++;
    EXPECT_EQ(rc, BRERR_RANGE);
    return n;
  };
  struct Case {
    const char* result;
    int entries;
  } cases[] = {
      // "count" "0" ends after the page's entries.
      {R"({"count": "0", "files": [{"fileid": "7", "name": "x"}, {"fileid": "8", "name": "y"}]})", 2},
      // An empty page that says more follow would be asked for ever.
      {R"({"count": "50", "files": []})", 0},
  };
  for (const Case& c : cases) {
    svc_->addFault(std::string(R"({"method": "listFiles", "times": -1, "action": "reply", "result": )") + c.result +
                   "}");
    svc_->clearLog();
    EXPECT_EQ(count(), c.entries) << c.result;
    // The reply is repeated for every request, so an iterator that went on would be seen here as a
    // second call. Two entries with count "0" and an empty page with count "50" both end after
    // one.
    EXPECT_EQ(calls("listFiles").size(), 1u) << c.result;
    svc_->control("DELETE", "/faults");
  }
  // An entry without "fileid" is handed out as NULL with BRERR_INVAL.
  svc_->addFault(R"({"method": "listFiles", "action": "reply", "result": {"count": "0", "files": [{"name": "x"}]}})");
  ZVRef<IZVIter> it;
  ASSERT_EQ(root->iterateChildren(it.out(), 0, nullptr, nullptr, 0, -1), BRERR_NONE);
  zvtype_t type = (zvtype_t)-1;
  // Preset to a made-up address, so that the null written for the unusable entry can be seen.
  void* value = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(it->getNext(&type, &value), BRERR_INVAL);
  EXPECT_EQ(value, nullptr);
  // A failed page is the answer.
  svc_->addFault(R"({"method": "listFiles", "code": 807})");
  ZVRef<IZVIter> failing;
  // Starting the listing succeeds even with the fault waiting; the failure comes out at the first
  // getNext, so callers have to check that code as well.
  ASSERT_EQ(root->iterateChildren(failing.out(), 0, nullptr, nullptr, 0, -1), BRERR_NONE);
  EXPECT_EQ(failing->getNext(&type, &value), BRERR_FAULT);
}

// ---- albums, service records, URLs ----------------------------------------------------------

TEST_F(VFSRPC, ReadOnlyAlbumRefusesWritesWithoutARequest) {
  TestAlbum* album = new TestAlbum(0);
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out(), DevService::kDevice, kMedia, nullptr, album), BRERR_NONE);
  // The VFS has to hold its own reference, because it consults the album long after this release.
  album->dnref();
  ZVVFSContext ctx = {nullptr, "Shared Album", nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(vfs->lookupPath(&ctx, 0, nullptr, 0), BRERR_NONE) << "reading stays allowed";
  ZVRef<IZVMetadataFile> shared;
  // Takes over the reference that lookupPath left in the context, so it is not dropped by hand.
  shared.reset(ctx.file);
  // The lookup above did send a request. Clearing here makes the empty logs at the end speak for
  // the refused writes alone.
  svc_->clearLog();
  LogCapture logs;
  IZVMetadataFile* out = nullptr;
  IZVStream* stream = nullptr;
  EXPECT_EQ(vfs->createObject(nullptr, shared.get(), "new", 0, 0, nullptr, &out), BRERR_NOTAUTH);
  // The null new parent stands for the root; the album's answer counts for a move just as for a
  // create.
  EXPECT_EQ(vfs->moveObject(nullptr, shared.get(), nullptr, "x", 0, nullptr, &out), BRERR_NOTAUTH);
  EXPECT_EQ(vfs->deleteObject(nullptr, nullptr, shared.get(), 0), BRERR_NOTAUTH);
  EXPECT_EQ(shared->setFileSize(10), BRERR_NOTAUTH);
  EXPECT_EQ(shared->setCreationTime(10), BRERR_NOTAUTH);
  brerror__discard(shared->setModifiedTime(10));  // whatever the setter answers, the commit below must be refused
  EXPECT_EQ(shared->commitChanges(0), BRERR_NOTAUTH);
  EXPECT_NE(shared->getModifiedTime(), 10) << "a refused time is not shown as the file's";
  // Opening for writing would go to the file endpoint, so that log is checked below along with the
  // RPC log.
  EXPECT_EQ(vfs->openStream(shared.get(), ZVSTREAM_WRITE, &stream), BRERR_NOTAUTH);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(stream, nullptr);
  EXPECT_TRUE(methods().empty());
  EXPECT_TRUE(svc_->entries("files").empty());
  EXPECT_TRUE(logs.contains("  ALBUM not writable!\n"));
}

TEST_F(VFSRPC, ClientGoesToTheServicesOwnApiUrl) {
  // The service record names another API endpoint: the xconnect path of the
  // same service, which answers the same way.
  const std::string xconnect = svc_->base() + "/svc/xconnect";
  svc_->control("POST", "/service",
                std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"apiurl\": \"" + xconnect + "\"}");
  IZVVFSRPCSvcInfoCache* cache = nullptr;
  // The cache gets the general API URL, and that is where it asks for service records.
  ASSERT_EQ(ZVVFSRPCSvcInfoCache__new(&cache, pool_, svc_->apiURL().c_str(), svc_->valtoken().c_str()), BRERR_NONE);
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out(), DevService::kDevice, DevService::kHome, nullptr, nullptr, cache), BRERR_NONE);
  // Drops the calls made while the VFS was built, so the two entries below belong to the create.
  svc_->clearLog();
  ZVRef<IZVMetadataFile> made;
  made.reset(create(vfs.get(), nullptr, "routed"));
  std::vector<DevService::Entry> log = svc_->entries("rpc");
  ASSERT_EQ(log.size(), 2u);
  // The service record is fetched first, at the URL the cache was made with. Its "apiurl" then
  // decides where createFile goes.
  EXPECT_EQ(log[0].method, "getService");
  EXPECT_EQ(log[0].path, "/svc/api");
  EXPECT_EQ(log[1].method, "createFile");
  EXPECT_EQ(log[1].path, "/svc/xconnect");
  // The VFS uses the cache, so it is released before the cache is shut down and dropped.
  vfs.reset();
  EXPECT_EQ(cache->shutdown(), BRERR_NONE);
  cache->dnref();
}

// Eight threads look up, list and read while the URLs are replaced under
// them; run under the sanitizers, this shows readers keep what they use.
TEST_F(VFSRPC, UpdateURLsWhileOtherThreadsCall) {
  // The service record names no URLs, so every call uses the VFS's own.
  svc_->control("POST", "/service",
                std::string("{\"serviceid\": \"") + DevService::kHome + "\", \"apiurl\": null, \"fileurl\": null}");
  const std::string id = svc_->seed("u/u.txt", "payload");
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVVFSRPC> side;
  ASSERT_EQ(vfs->getifc(ZVTYPE_IID_IZVVFSRPC, (void**)side.out()), BRERR_NONE);
  IZVURL* api[2] = {nullptr, nullptr};
  IZVURL* files[2] = {nullptr, nullptr};
  // The two pairs must differ as URLs and still be answered by the same service: one API path is
  // /svc/xconnect, and one files URL has a trailing slash.
  ASSERT_EQ(ZVURL__newFromString(&api[0], svc_->apiURL().c_str()), BRERR_NONE);
  ASSERT_EQ(ZVURL__newFromString(&api[1], (svc_->base() + "/svc/xconnect").c_str()), BRERR_NONE);
  ASSERT_EQ(ZVURL__newFromString(&files[0], filesURL().c_str()), BRERR_NONE);
  ASSERT_EQ(ZVURL__newFromString(&files[1], (filesURL() + "/").c_str()), BRERR_NONE);
  // Replacing the URLs with equal ones is reported as BRERR_HANDLED, not BRERR_NONE, so the loop
  // below has to change the pair each time.
  EXPECT_EQ(side->updateURLs(api[0], files[0]), BRERR_HANDLED) << "equal to the held ones";
  ZVRef<IZVMetadataFile> file;
  ASSERT_EQ(vfs->getFileByID(nullptr, id.c_str(), 0, file.out()), BRERR_NONE);
  ZVRef<IZVMetadataFile> dir;
  ASSERT_EQ(vfs->getFileByID(nullptr, file->getParentID(), 0, dir.out()), BRERR_NONE);

  // Shared between the workers and the main thread, hence atomic. No gtest check is made in the
  // workers; they count failures, which are checked after the join.
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, done{0};
  auto work = [&](int kind) {
    while (!stop) {
      IZVMetadataFile* r = nullptr;
      IZVStream* s = nullptr;
      IZVIter* it = nullptr;
      char buf[16];
      // Spreads the eight threads over three kinds of work: 0, 3 and 6 look up, 1, 4 and 7 read,
      // and 2 and 5 list.
      switch (kind % 3) {
        case 0:
          if (vfs->getFileByID(nullptr, id.c_str(), 0, &r) != BRERR_NONE) failures++;
          else r->dnref();
          break;
        case 1:
          // The seeded text "payload" has 7 bytes, and one read is expected to return them in
          // full. The read is skipped when the open failed, since s is then not usable.
          if (vfs->openStream(file.get(), ZVSTREAM_READ, &s) != BRERR_NONE || s->read(buf, sizeof buf) != 7) failures++;
          // A stream may be open although the read was wrong, so it is released whether or not a
          // failure was counted.
          if (s != nullptr) {
            brerror__discard(s->close());  // only read: nothing to lose
            s->dnref();
          }
          break;
        default:
          if (dir->iterateChildren(&it, 0, nullptr, nullptr, 0, -1) != BRERR_NONE ||
              it->getNext(nullptr, nullptr) != BRERR_NONE)
            failures++;
          if (it != nullptr) it->dnref();
      }
      // Failed rounds count too, so the main thread's wait moves on even when calls go wrong.
      done++;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) threads.emplace_back(work, t);
  // Starts at 1 because the VFS already holds pair 0. The sequence 1, 0, 1, 0 makes every update a
  // real change, which is what BRERR_NONE requires.
  for (int i = 1; i <= 60; i++) {
    // After each swap the main thread waits until four more calls per round are done, so at least
    // 240 have run by the end. A failure ends the waiting early.
    EXPECT_EQ(side->updateURLs(api[i % 2], files[i % 2]), BRERR_NONE);
    // Let a few calls run on each pair.
    while (done.load() < i * 4 && failures.load() == 0) std::this_thread::yield();
  }
  stop = true;
  // The workers use file, dir and the counters by reference, so they must be finished before the
  // result is read and these go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << done.load() << " calls";
  for (int i = 0; i < 2; i++) {
    // The VFS may still be using one of these URLs and holds it by its own reference.
    api[i]->dnref();
    files[i]->dnref();
  }
  // Both endpoints served calls.
  bool sawApi = false, sawXconnect = false;
  // A getFile at /svc/xconnect can appear only after updateURLs has installed the second pair, so
  // it shows that running lookups picked up the change.
  for (const DevService::Entry& e : svc_->entries("rpc", "getFile")) {
    sawApi |= e.path == "/svc/api";
    sawXconnect |= e.path == "/svc/xconnect";
  }
  EXPECT_TRUE(sawApi && sawXconnect);
}

TEST_F(VFSRPC, StatFSReadsTheServiceFigures) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVVFSStatFS st;
  // Fills the struct with ones first, so that a field which statFS does not write would be seen,
  // such as reserved1, which has to come back as 0.
  memset(&st, 0xff, sizeof st);
  ASSERT_EQ(vfs->statFS(&st), BRERR_NONE);
  EXPECT_EQ(st.blockSize, 4096u);
  // Sizes are turned into blocks of 4096 bytes: 10 GiB gives 2621440 blocks in total and 8 GiB
  // gives 2097152 free.
  EXPECT_EQ(st.totalBlocks, (10ull << 30) / 4096);
  EXPECT_EQ(st.freeBlocks, (8ull << 30) / 4096);
  EXPECT_EQ(st.reserved1, 0u);
  EXPECT_EQ(st.fsType[0], 0x51583A3Au);
  EXPECT_EQ(st.fsType[1], 0x52504320u);
  const uint8_t want[16] = {0x50, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(memcmp(st.fsid, want, 16), 0);
  svc_->addFault(R"({"method": "statFS", "code": 807})");
  EXPECT_EQ(vfs->statFS(&st), BRERR_FAULT);
  // The struct still held 4096 from the call before, so a zero shows that a failure clears it and
  // leaves no old figures behind.
  EXPECT_EQ(st.blockSize, 0u);
}

TEST_F(VFSRPC, GetFileByMapNeedsAFileId) {
  ZVRef<IZVVFS> vfs;
  ASSERT_EQ(make(vfs.out()), BRERR_NONE);
  ZVRef<IZVVFSRPC> side;
  ASSERT_EQ(vfs->getifc(ZVTYPE_IID_IZVVFSRPC, (void**)side.out()), BRERR_NONE);
  ZVMap* map = new ZVMap("file", 256, 256, nullptr);
  EXPECT_EQ(map->setAtKey("name", "n", 0), BRERR_NONE);
  IZVMetadataFile* out = reinterpret_cast<IZVMetadataFile*>(0x1);
  EXPECT_EQ(side->getFileByMap(map, &out), BRERR_INVAL);
  // On failure the output is set to null, unlike that of the credentials factory, which leaves it
  // alone.
  EXPECT_EQ(out, nullptr);
  // The id was all that was missing: the same map now yields a record that takes its name "n" from
  // it.
  EXPECT_EQ(map->setAtKey("fileid", "42", 0), BRERR_NONE);
  ASSERT_EQ(side->getFileByMap(map, &out), BRERR_NONE);
  EXPECT_STREQ(out->getID(), "42");
  EXPECT_STREQ(out->getFileName(), "n");
  out->dnref();
  map->dnref();
}

// Runs in the child process of the death test. The log goes to stderr because that is where
// EXPECT_DEATH looks for the message.
void askVFSForMap() {
  log_to_stderr();
  // Handing in a root means that the factory need not ask for one, so it works with an address
  // that nobody answers and without a connection pool.
  ZVMap* root = new ZVMap("file", 256, 256, nullptr);
  ZVVFSRPC__credentials_t cred = {ZVVFSRPC_CRED_TOKEN, "t", nullptr};
  IZVVFS* vfs = nullptr;
  EXPECT_EQ(ZVVFSRPC__new(&vfs, &cred, nullptr, root, "d", "s", nullptr, "http://127.0.0.1:1/svc/api",
                          "http://127.0.0.1:1/svc/files", nullptr, 512),
            BRERR_NONE);
  void* map = nullptr;
  brerror__discard(vfs->getifc(ZVTYPE_IID_IZVMAP, &map));  // aborts before it returns
}

// A plain TEST, without the fixture, because no emulated service is needed.
TEST(VFSRPCDeathTest, AskingTheVFSForAMapEndsTheProcess) {
  // The text is a regular expression, so the parentheses of the call are escaped to match
  // literally.
  EXPECT_DEATH(askVFSForMap(), "ZVVFSRPC::getifc\\(ZVTYPE_IID_IZVMAP\\)");
}

}  // namespace
