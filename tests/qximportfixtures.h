// Media made at test time for the upload tests (ImageMagick, exiftool,
// ffmpeg, mutagen under the system Python), and readers of what the emulated
// service logged and stored, through Python's json rather than the client.
#ifndef TESTS_QXIMPORTFIXTURES_H
#define TESTS_QXIMPORTFIXTURES_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "cmdoracle.h"
#include "devservice.h"
#include "fmtoracle.h"
#include "imgoracle.h"
#include "pfbundle.h"
#include "pyoracle.h"
#include "qxclienttaskqueue.h"
#include "qximport.h"
#include "qxsvccache.h"
#include "qxtesthelpers.h"
#include "testpaths.h"
#include "testsupport.h"
#include "zvhttpconnpool.h"

// The output's lines, each split at tabs (values may hold blanks).
inline std::vector<std::vector<std::string>> tab_rows(const std::string& script) {
  std::vector<std::vector<std::string>> rows;
  std::string out = run_python(script);
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    std::vector<std::string> row;
    size_t f = 0;
    while (true) {
      size_t tab = line.find('\t', f);
      row.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
      if (tab == std::string::npos) break;
      f = tab + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// Each maker writes path (folders made as needed) and answers whether the
// tool succeeded.
inline bool sh_ok(const std::string& cmd) {
  int status = 0;
  std::string out = run_command("( " + cmd + " ) 2>&1", &status);
  if (status != 0) ADD_FAILURE() << cmd << "\n" << out;
  return status == 0;
}
inline std::string parent_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

// A w x h JPEG with EXIF Make, Model, the original date and GPS.
inline bool make_photo(const std::string& p, int w, int h, const std::string& date = "2012:05:14 10:20:30") {
  return sh_ok("mkdir -p '" + parent_of(p) + "' && convert -size " + std::to_string(w) + "x" + std::to_string(h) +
               " gradient:red-blue -quality 85 '" + p + "' && exiftool -q -overwrite_original -Make=Kestrune" +
               " -Model=K1 '-DateTimeOriginal=" + date + "' -GPSLatitude=48.85 -GPSLatitudeRef=N" +
               " -GPSLongitude=2.35 -GPSLongitudeRef=E '" + p + "'");
}
inline bool make_png(const std::string& p) {
  return sh_ok("mkdir -p '" + parent_of(p) + "' && convert -size 320x200 xc:green '" + p + "'");
}
inline bool make_text(const std::string& p, const std::string& text) {
  return sh_ok("mkdir -p '" + parent_of(p) + "' && printf '%s' '" + text + "' > '" + p + "'");
}
// An MP3 with ID3v2.4 title, artist, album and a front cover.
inline bool make_song(const std::string& p, const std::string& artist = "Band", const std::string& album = "Album") {
  if (!sh_ok("mkdir -p '" + parent_of(p) + "' && ffmpeg -loglevel error -y -f lavfi -i sine=f=440:d=1 -c:a " +
             "libmp3lame '" + p + "' && convert -size 600x400 xc:orange '" + p + ".cover.jpg'"))
    return false;
  int status = 0;
  std::string out = run_system_python(
      "from mutagen.id3 import ID3, TIT2, TPE1, TALB, APIC, Encoding\n"
      "t = ID3()\n"
      "t.add(TIT2(encoding=Encoding.UTF8, text='Song'))\n"
      "t.add(TPE1(encoding=Encoding.UTF8, text='" + artist + "'))\n"
      "t.add(TALB(encoding=Encoding.UTF8, text='" + album + "'))\n"
      "t.add(APIC(encoding=Encoding.UTF8, mime='image/jpeg', type=3, desc='', data=open('" + p +
          ".cover.jpg', 'rb').read()))\n"
      "t.save('" + p + "', v2_version=4)\n",
      &status);
  run_command("rm -f '" + p + ".cover.jpg'");
  if (status != 0) ADD_FAILURE() << out;
  return status == 0;
}
// An M4A (AAC) with a cover.
inline bool make_m4a(const std::string& p) {
  if (!sh_ok("mkdir -p '" + parent_of(p) + "' && ffmpeg -loglevel error -y -f lavfi -i sine=f=440:d=1 -c:a aac '" +
             p + "' && convert -size 300x300 xc:purple '" + p + ".cover.jpg'"))
    return false;
  int status = 0;
  std::string out = run_system_python(
      "from mutagen.mp4 import MP4, MP4Cover\n"
      "m = MP4('" + p + "')\n"
      "m['\\xa9nam'] = ['Tune']\n"
      "m['covr'] = [MP4Cover(open('" + p + ".cover.jpg', 'rb').read(), imageformat=MP4Cover.FORMAT_JPEG)]\n"
      "m.save()\n",
      &status);
  run_command("rm -f '" + p + ".cover.jpg'");
  if (status != 0) ADD_FAILURE() << out;
  return status == 0;
}
// A w x h H.264 movie of secs seconds (".mp4" or ".mov" by the name), with
// a creation time.
inline bool make_movie(const std::string& p, int w, int h, int secs = 1) {
  return sh_ok("mkdir -p '" + parent_of(p) + "' && ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" +
               std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + std::to_string(secs) +
               " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -metadata creation_time=2013-01-01T00:00:00Z '" +
               p + "'");
}

// "FORMAT WxH" of an image, by ImageMagick.
inline std::string identify(const std::string& bytes) {
  TempFile f(bytes);
  return run_command("identify -format '%m %wx%h' '" + f.path() + "'[0] 2>/dev/null");
}

// What the service logged of the files URL: method, path (after
// "/svc/files/"), status, body length and SHA-256, in order.
struct FilesEntry {
  std::string method, path;
  int status;
  long len;
  std::string sha;
};
inline std::vector<FilesEntry> files_log(const DevService& svc) {
  TempFile json(svc.control("GET", "/log?kind=files"));
  auto rows = tab_rows(
      "import json\n"
      "log = json.load(open('" + json.path() + "'))\n"
      "for e in (log['entries'] if isinstance(log, dict) else log):\n"
      "    print('\\t'.join([e['http_method'], e['path'].split('/svc/files/', 1)[-1], str(e.get('status')),\n"
      "                     str(e.get('body_len')), str(e.get('body_sha256'))]))\n");
  std::vector<FilesEntry> v;
  for (auto& r : rows)
    if (r.size() == 5) v.push_back({r[0], r[1], atoi(r[2].c_str()), atol(r[3].c_str()), r[4]});
  return v;
}
// The argument names (and values) of each logged call of method, in order.
inline std::vector<std::vector<std::pair<std::string, std::string>>> rpc_calls(const DevService& svc,
                                                                             const std::string& method) {
  TempFile json(svc.control("GET", "/log?kind=rpc&method=" + method));
  auto rows = tab_rows(
      "import json\n"
      "log = json.load(open('" + json.path() + "'))\n"
      "for e in (log['entries'] if isinstance(log, dict) else log):\n"
      "    print('\\t'.join(k + '=' + str(v).replace('\\t', ' ') for k, v in e.get('args') or []))\n");
  std::vector<std::vector<std::pair<std::string, std::string>>> calls;
  for (auto& r : rows) {
    std::vector<std::pair<std::string, std::string>> args;
    for (auto& kv : r) {
      size_t eq = kv.find('=');
      if (eq != std::string::npos) args.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    }
    calls.push_back(args);
  }
  return calls;
}
// Every file of a service as "path<TAB>fileid<TAB>type<TAB>complete" (the
// last "-" where the map has none), paths from the root.
inline std::vector<std::vector<std::string>> service_tree(const DevService& svc, const std::string& serviceid) {
  TempFile json(svc.control("GET", "/tree?serviceid=" + serviceid));
  return tab_rows(
      "import json\n"
      "d = json.load(open('" + json.path() + "'))\n"
      "files = d['files'] if isinstance(d, dict) and 'files' in d else d\n"
      "byid = {f['fileid']: f for f in files}\n"
      "def path(f):\n"
      "    parts = []\n"
      "    while f and f['fileid'] != '0':\n"
      "        parts.append(f.get('name') or f.get('filename'))\n"
      "        f = byid.get(f.get('parentid'))\n"
      "    return '/'.join(reversed(parts))\n"
      "for f in files:\n"
      "    if f['fileid'] != '0':\n"
      "        print('\\t'.join([path(f), f['fileid'], str(f.get('type')), f.get('complete', '-')]))\n");
}

// A suite uploading into a shared emulated service: the process-wide
// service cache has listed its services ("Home" 3.2.0.0, "Legacy" 3.1.0.0)
// with the start-up token, the process has a connection pool, and ffmpeg is
// found beside the tests.
// The session of a test's child program (the application's part, killed
// by its parent): the task engine pointed at the service at api, with a
// connection pool of its own and the service cache signed in with token;
// both let go at the end, as the program's own end does.
class ChildSession {
 public:
  ChildSession(const char* api, const char* token) : pool_(new ZVHTTPConnPool(NULL, -1, 64)) {
    setServiceURL(api != NULL ? api : "");
    ok_ = token != NULL && ZVHTTPConnPool__setInstance(pool_) == BRERR_NONE && qxsvccache__init(token, 0) == BRERR_NONE;
    if (ok_) qxsvccache__updateCacheNow();
  }
  ~ChildSession() {
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
    EXPECT_EQ(ZVHTTPConnPool__setInstance(NULL), BRERR_NONE);
    pool_->dnref();
  }
  ChildSession(const ChildSession&) = delete;
  ChildSession& operator=(const ChildSession&) = delete;
  bool ok() const { return ok_; }

 private:
  ZVHTTPConnPool* pool_;
  bool ok_ = false;
};

// A child's session with the application's task queue: it saves its state
// in a store of its own (its folder from the environment) and is signed in
// with token.  shutdown() (also at the end) stops the queue; the store goes
// after it.
class ChildQueue : public ChildSession {
 public:
  ChildQueue(const char* api, const char* token) : ChildSession(api, token) {
    ok_ = ChildSession::ok() && ZVPropertiesMacOS__new(&store_, "com.kestrune.KilledTest", NULL) == BRERR_NONE &&
          QXClientTaskQueue__new(&q_, 0) == BRERR_NONE && q_->setValtoken(token) == BRERR_NONE;
  }
  ~ChildQueue() {
    shutdown();
    if (store_) store_->dnref();
    EXPECT_EQ(ZVProperties__setInstance(NULL), BRERR_NONE);
  }
  bool ok() const { return ok_; }
  IQXClientTaskQueue* q() const { return q_; }
  void shutdown() {
    if (q_ == nullptr) return;
    EXPECT_EQ(q_->shutdownNow(), BRERR_NONE);
    q_->dnref();
    q_ = nullptr;
  }

 private:
  ZVProperties* store_ = nullptr;
  IQXClientTaskQueue* q_ = nullptr;
  bool ok_ = false;
};

template <class Suite>
class UploadSuite : public DevServiceSuite<Suite> {
 protected:
  static constexpr const char* kLegacy = "50000000-0000-4000-8000-000000000003";
  void SetUp() override {
    DevServiceSuite<Suite>::SetUp();
    DevService* svc = DevServiceSuite<Suite>::svc_;
    setServiceURL(svc->apiURL());
    pool_ = new ZVHTTPConnPool(NULL, -1, 64);
    ASSERT_EQ(ZVHTTPConnPool__setInstance(pool_), BRERR_NONE);
    pfbundle__setResourceFolder(testpaths__binaryDir().c_str());
    listServices();
  }
  void TearDown() override {
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
    pfbundle__setResourceFolder(nullptr);
    EXPECT_EQ(ZVHTTPConnPool__setInstance(NULL), BRERR_NONE);
    if (pool_) pool_->dnref();
    setServiceURL("");
  }
  // The cache forgets everything and lists the services again.
  void listServices() {
    EXPECT_EQ(qxsvccache__flush(), BRERR_NONE);
    ASSERT_EQ(qxsvccache__init(DevServiceSuite<Suite>::svc_->valtoken().c_str(), 0), BRERR_NONE);
    qxsvccache__updateCacheNow();
  }
  // The service reports space (its "space" text, "free/total") from now
  // on, while what it really accepts stays as it was; the cache lists again.
  void reportSpace(const char* serviceid, int64_t free) {
    DevServiceSuite<Suite>::svc_->control(
        "POST", "/service",
        "{\"serviceid\": \"" + std::string(serviceid) + "\", \"space\": \"" + std::to_string(free) + "/" +
            std::to_string(10LL << 30) + "\"}");
    listServices();
  }
  // The file id of the entry at path (from the service's root), or "".
  std::string fileIdOf(const std::string& path, const char* serviceid = DevService::kHome) {
    for (auto& row : service_tree(*DevServiceSuite<Suite>::svc_, serviceid))
      if (row.size() == 4 && row[0] == path) return row[1];
    return "";
  }
  // Whether the service says the content of the entry at path has arrived
  // ("1", "0"), "-" without a word on it, "" without the entry.
  std::string completeOf(const std::string& path, const char* serviceid = DevService::kHome) {
    for (auto& row : service_tree(*DevServiceSuite<Suite>::svc_, serviceid))
      if (row.size() == 4 && row[0] == path) return row[3];
    return "";
  }
  // The service goes away in the middle of an upload: the content's PUT is
  // cut off and every removeFile after it is refused (503), as when it stops.
  void outageDuringUpload() {
    DevServiceSuite<Suite>::svc_->addFault("{\"transfer\": \"PUT\", \"action\": \"close\"}");
    DevServiceSuite<Suite>::svc_->addFault("{\"method\": \"removeFile\", \"status\": 503, \"times\": -1}");
  }
  void serviceBack() { DevServiceSuite<Suite>::svc_->control("DELETE", "/faults"); }
  std::string contentOf(const std::string& fileid, const std::string& stream = "") {
    return DevServiceSuite<Suite>::svc_->control("GET", "/content?fileid=" + fileid +
                                                             (stream.empty() ? "" : "&stream=" + stream));
  }

  ZVHTTPConnPool* pool_ = nullptr;
  ScratchFolder dir_{"qximport_"};
};

#endif
