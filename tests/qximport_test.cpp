// The upload pipeline against the emulated service, with media made at test
// time: what createFile carries and in which order, which renditions are
// PUT and what they hold (ImageMagick's identify, ffprobe and a box scan as
// oracles), the older-firmware folders and token path, and the faults that
// must remove the half-made file or leave the pool's connections sound.
#include "qximport.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "devservice.h"
#include "logcapture.h"
#include "qxclienttask.h"
#include "qximportfixtures.h"

namespace {

class QXImport : public UploadSuite<QXImport> {
 protected:
  void SetUp() override {
    UploadSuite<QXImport>::SetUp();
    token_ = svc_->valtoken();
    cancel_ = 0;
  }
  qximport__args_t args(unsigned flags, const char* serviceid = DevService::kHome) {
    qximport__args_t a;
    memset(&a, 0, sizeof a);
    a.valtoken = token_.c_str();
    a.deviceid = DevService::kDevice;
    a.serviceid = serviceid;
    a.cancel = &cancel_;
    a.flags = flags;
    a.bytesSent = &sent_;
    a.progressState = &state_;
    return a;
  }
  brerror_t upload(const std::string& path, unsigned flags, const char* serviceid = DevService::kHome) {
    qximport__args_t a = args(flags, serviceid);
    return qximport__perform(&a, path.c_str());
  }
  // The stream names PUT, in order ("" for the primary content).
  std::vector<std::string> putStreams() {
    std::vector<std::string> v;
    for (const FilesEntry& e : files_log(*svc_)) {
      if (e.method != "PUT") continue;
      size_t n = std::count(e.path.begin(), e.path.end(), '/');
      v.push_back(n >= 3 ? e.path.substr(e.path.rfind('/') + 1) : "");
    }
    return v;
  }
  static std::string names(const std::vector<std::pair<std::string, std::string>>& args) {
    std::string s;
    for (auto& kv : args) s += kv.first + ",";
    return s;
  }

  std::string token_;
  std::atomic<int> cancel_{0};
  std::atomic<int64_t> sent_{0};
  std::atomic<int> state_{0};
};

TEST_F(QXImport, PhotoWithOriginalsSendsPreviewThumbnailAndOriginal) {
  const std::string p = dir_.at("photo.jpg");
  ASSERT_TRUE(make_photo(p, 4000, 3000));
  ASSERT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);

  auto calls = rpc_calls(*svc_, "createFile");
  ASSERT_EQ(calls.size(), 1u);
  const std::string n = names(calls[0]);
  EXPECT_EQ(n.rfind("valtoken,deviceid,serviceid,filename,origin,type,size,mtime,mimetype,", 0), 0u) << n;
  EXPECT_NE(n.find("EXIF-Make,"), std::string::npos) << n;
  EXPECT_NE(n.find("EXIF-Model,"), std::string::npos) << n;
  EXPECT_NE(n.find("EXIF-DateTimeOriginal,"), std::string::npos) << n;
  EXPECT_EQ(n.substr(n.size() - strlen("ctime,origtime,")), "ctime,origtime,") << n;
  for (auto& kv : calls[0]) {
    if (kv.first == "mimetype") {
      EXPECT_EQ(kv.second, "image/jpeg");
    } else if (kv.first == "EXIF-Make") {
      EXPECT_EQ(kv.second, "Kestrune");
    } else if (kv.first == "size") {
      EXPECT_EQ(kv.second, std::to_string(read_whole_file(p).size()));
    }
  }
  EXPECT_EQ(putStreams(), (std::vector<std::string>{"pv", "tn", ""}));
  const std::string id = fileIdOf("photo.jpg");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(identify(contentOf(id, "pv")), "JPEG 1024x768");  // 4000 / 2, then the fit
  EXPECT_EQ(identify(contentOf(id, "tn")), "JPEG 160x160");
  EXPECT_EQ(DevService::sha256(contentOf(id)), DevService::sha256(read_whole_file(p)));
}

// The preview is the largest picture that fits 1024 x 1024, never enlarged,
// for JPEG (which the decoder reduces first) and PNG (which it cannot):
// vipsthumbnail's size for the same box is the oracle, to the pixel.
TEST_F(QXImport, PreviewsFitTheSquareAsVipsthumbnailDoes) {
  struct Case {
    const char* name;
    std::string make;  // the convert arguments before the output name
    int orientation;   // the Exif orientation written afterwards; 0: none
  } cases[] = {
      {"a.jpg", "-size 4608x3456 gradient:red-blue", 0}, {"b.jpg", "-size 6000x4000 gradient:red-blue", 0},
      {"c.jpg", "-size 3000x4000 gradient:red-blue", 0}, {"d.jpg", "-size 8000x1000 gradient:red-blue", 0},
      {"e.jpg", "-size 800x600 gradient:red-blue", 0},   {"f.png", "-size 3000x2000 gradient:green-white", 0},
      {"g.png", "-size 1500x2200 xc:green", 0},          {"h.png", "-size 1024x500 xc:green", 0},
      {"i.jpg", "-size 4000x3000 gradient:red-blue", 6},  // a camera held upright
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_.at(c.name);
    ASSERT_TRUE(sh_ok("convert " + c.make + " '" + p + "'"));
    if (c.orientation != 0) {
      ASSERT_TRUE(sh_ok("exiftool -q -n -overwrite_original -Orientation=" + std::to_string(c.orientation) + " '" +
                        p + "'"));
    }
    svc_->control("POST", "/reset");
    ASSERT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);
    const std::string id = fileIdOf(c.name);
    int w = 0, h = 0, vw = 0, vh = 0;
    ASSERT_EQ(sscanf(identify(contentOf(id, "pv")).c_str(), "JPEG %dx%d", &w, &h), 2);
    const std::string v = p + ".vips.jpg";
    ASSERT_TRUE(sh_ok("vipsthumbnail '" + p + "' --size '1024x1024>' -o '" + v + "'"));
    ASSERT_EQ(sscanf(identify(read_whole_file(v)).c_str(), "JPEG %dx%d", &vw, &vh), 2);
    EXPECT_EQ(w, vw) << w << "x" << h << " vips " << vw << "x" << vh;
    EXPECT_EQ(h, vh) << w << "x" << h << " vips " << vw << "x" << vh;
    EXPECT_EQ(identify(contentOf(id, "tn")), "JPEG 160x160");
  }
}

TEST_F(QXImport, PhotoWithoutOriginalsMakesThePreviewThePrimaryContent) {
  const std::string p = dir_.at("pic.png");
  ASSERT_TRUE(make_png(p));
  ASSERT_EQ(upload(p, 0), BRERR_NONE);
  auto calls = rpc_calls(*svc_, "createFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(names(calls[0]).find("size,"), std::string::npos);
  EXPECT_EQ(putStreams(), (std::vector<std::string>{"", "tn"}));
  const std::string id = fileIdOf("pic.png");
  EXPECT_EQ(identify(contentOf(id)), "JPEG 320x200");  // a PNG keeps its size
}

TEST_F(QXImport, UndecodablePictureSendsOnlyTheOriginalOrFailsAndIsRemoved) {
  const std::string p = dir_.at("broken.jpg");
  ASSERT_TRUE(make_text(p, "not a picture at all"));
  ASSERT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);
  EXPECT_EQ(putStreams(), (std::vector<std::string>{""}));
  EXPECT_EQ(contentOf(fileIdOf("broken.jpg")), "not a picture at all");

  svc_->control("POST", "/reset");
  LogCapture log;
  EXPECT_LT(upload(p, 0), 0);
  EXPECT_EQ(rpc_calls(*svc_, "removeFile").size(), 1u);
  EXPECT_TRUE(fileIdOf("broken.jpg").empty());
  EXPECT_TRUE(log.contains("deleting it..."));
}

TEST_F(QXImport, SelectionAndExistingFileFlags) {
  const std::string song = dir_.at("song.mp3");
  ASSERT_TRUE(make_song(song));
  // Images only: the song is skipped without a call.
  EXPECT_EQ(upload(song, QXCLIENTTASK_FLAG_IMAGE), BRERR_NONE);
  EXPECT_TRUE(rpc_calls(*svc_, "createFile").empty());
  EXPECT_TRUE(files_log(*svc_).empty());

  // A song sends the cover as preview and thumbnail, then itself.
  ASSERT_EQ(upload(song, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_AUDIO), BRERR_NONE);
  EXPECT_EQ(putStreams(), (std::vector<std::string>{"pv", "tn", ""}));
  const std::string id = fileIdOf("song.mp3");
  EXPECT_EQ(identify(contentOf(id, "pv")), "JPEG 600x400");
  EXPECT_EQ(identify(contentOf(id, "tn")), "JPEG 160x160");

  // The same name, size and time again: skipped, and nothing created.
  svc_->clearLog();
  EXPECT_EQ(upload(song, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_CHECK_EXISTING), BRERR_SKIPPED);
  EXPECT_TRUE(rpc_calls(*svc_, "createFile").empty());
  // Another size: no match, so the create is tried; the service holds one
  // entry per name and refuses it (808), which is the file's result, and
  // the first file stays as it was.
  const std::string before = DevService::sha256(contentOf(id));
  ASSERT_TRUE(sh_ok("printf x >> '" + song + "'"));
  EXPECT_EQ(upload(song, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_CHECK_EXISTING), -ZVERRCODE_FILE_EXISTS);
  EXPECT_EQ(rpc_calls(*svc_, "createFile").size(), 1u);
  EXPECT_EQ(fileIdOf("song.mp3"), id);
  EXPECT_EQ(DevService::sha256(contentOf(id)), before);
}

// The service went away mid-upload: the half-made file could not be
// removed.  Its id goes back to the caller, and its name, size and time,
// all matching, do not make it an exact match: the service says its
// content never arrived.  Being this very file, it is replaced by the next
// upload.
TEST_F(QXImport, AHalfMadeFileIsHandedBackAndNeverAnExactMatch) {
  const std::string p = dir_.at("notes.txt");
  ASSERT_TRUE(make_text(p, "some notes"));
  outageDuringUpload();
  qximport__args_t a = args(QXCLIENTTASK_FLAG_ORIGINALS);
  EXPECT_LT(qximport__perform(&a, p.c_str()), 0);
  serviceBack();
  const std::string half = fileIdOf("notes.txt");
  ASSERT_FALSE(half.empty());
  EXPECT_EQ(std::string(a.leftover), half);
  EXPECT_EQ(completeOf("notes.txt"), "0");

  LogCapture log;
  ASSERT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_CHECK_EXISTING), BRERR_NONE);
  EXPECT_FALSE(log.contains("Exact match"));
  const std::string whole = fileIdOf("notes.txt");
  EXPECT_NE(whole, half);
  EXPECT_EQ(completeOf("notes.txt"), "1");
  EXPECT_EQ(DevService::sha256(contentOf(whole)), DevService::sha256(read_whole_file(p)));
  qximport__args_t r = args(0);
  EXPECT_EQ(qximport__removeFile(&r, half.c_str()), -ZVERRCODE_NO_SUCH_FILE) << "replaced";
  // Now it is the match.
  EXPECT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS | QXCLIENTTASK_FLAG_CHECK_EXISTING), BRERR_SKIPPED);
}

TEST_F(QXImport, AnM4ACoverBecomesPreviewAndThumbnail) {
  const std::string p = dir_.at("tune.m4a");
  ASSERT_TRUE(make_m4a(p));
  ASSERT_EQ(upload(p, 0), BRERR_NONE);
  // Songs always send themselves; the cover comes first.
  EXPECT_EQ(putStreams(), (std::vector<std::string>{"pv", "tn", ""}));
  const std::string id = fileIdOf("tune.m4a");
  EXPECT_EQ(identify(contentOf(id, "pv")), "JPEG 300x300");
  EXPECT_EQ(identify(contentOf(id, "tn")), "JPEG 160x160");
  EXPECT_EQ(DevService::sha256(contentOf(id)), DevService::sha256(read_whole_file(p)));
  auto calls = rpc_calls(*svc_, "createFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(names(calls[0]).find("size,"), std::string::npos);  // not a picture or movie: always sized
}

TEST_F(QXImport, OlderFirmwareSortsIntoFoldersAndSendsTheTokenInThePath) {
  const std::string photo = dir_.at("may.jpg");
  const std::string song = dir_.at("tune.mp3");
  const std::string dots = dir_.at("dots.mp3");
  ASSERT_TRUE(make_photo(photo, 640, 480, "2012:05:14 10:20:30"));
  ASSERT_TRUE(make_song(song, "The Band", "First"));
  ASSERT_TRUE(make_song(dots, "..", "."));
  brlog_setverbosity(32);
  LogCapture log;
  ASSERT_EQ(upload(photo, 0, kLegacy), BRERR_NONE);
  ASSERT_EQ(upload(song, QXCLIENTTASK_FLAG_ORIGINALS, kLegacy), BRERR_NONE);
  ASSERT_EQ(upload(dots, QXCLIENTTASK_FLAG_ORIGINALS, kLegacy), BRERR_NONE);
  std::set<std::string> paths;
  for (auto& row : service_tree(*svc_, kLegacy)) paths.insert(row[0]);
  EXPECT_TRUE(paths.count("Photos/2012/05/may.jpg")) << ::testing::PrintToString(paths);
  EXPECT_TRUE(paths.count("Music/The Band/First/tune.mp3")) << ::testing::PrintToString(paths);
  EXPECT_TRUE(paths.count("Music/_/_/dots.mp3")) << ::testing::PrintToString(paths);
  // Older firmware: no thumbnail, the preview is the primary content.
  bool tokenInPath = false;
  for (const FilesEntry& e : files_log(*svc_)) {
    EXPECT_NE(e.path.substr(e.path.rfind('/') + 1), "tn");
    if (e.path.rfind(token_ + "/", 0) == 0) tokenInPath = true;
  }
  EXPECT_TRUE(tokenInPath);
  for (const LogLine& l : log.lines()) EXPECT_EQ(l.text.find(token_), std::string::npos) << l.text;
  EXPECT_TRUE(log.contains("-- no cookie"));
  brlog_setverbosity(8);
}

TEST_F(QXImport, VideoGetsThumbnailAndStreamableTranscode) {
  const std::string p = dir_.at("clip.mp4");
  ASSERT_TRUE(make_movie(p, 1920, 1080));
  ASSERT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);
  EXPECT_EQ(putStreams(), (std::vector<std::string>{"tn", "st", ""}));
  auto calls = rpc_calls(*svc_, "createFile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(names(calls[0]).find("mimetype,streamtype,"), std::string::npos);
  const std::string id = fileIdOf("clip.mp4");
  EXPECT_EQ(identify(contentOf(id, "tn")), "JPEG 160x160");
  TempFile st(contentOf(id, "st"));
  std::string probe = run_command("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
                                  "-of csv=p=0 '" + st.path() + "'");
  int w = 0, h = 0;
  char codec[32] = "";
  ASSERT_EQ(sscanf(probe.c_str(), "%31[^,],%d,%d", codec, &w, &h), 3) << probe;
  EXPECT_STREQ(codec, "h264");
  EXPECT_LE(w, 480);
  EXPECT_LE(h, 480);
  std::string order = run_python("import struct\nd = open('" + st.path() + "', 'rb').read()\ni = 0\nnames = []\n"
                                 "while i + 8 <= len(d):\n    n, t = struct.unpack('>I4s', d[i:i+8])\n"
                                 "    names.append(t.decode())\n    i += n if n >= 8 else len(d)\n"
                                 "print(names.index('moov') < names.index('mdat'))");
  EXPECT_EQ(order, "True\n");
  EXPECT_EQ(DevService::sha256(contentOf(id)), DevService::sha256(read_whole_file(p)));

  // Without originals the transcode is the primary content and nothing else
  // follows it.
  svc_->control("POST", "/reset");
  ASSERT_EQ(upload(p, 0), BRERR_NONE);
  EXPECT_EQ(putStreams(), (std::vector<std::string>{"tn", ""}));
}

TEST_F(QXImport, FailedPutRemovesTheFileAndTheNextArrivesWholeOnANewConnection) {
  const std::string a = dir_.at("a.bin");
  const std::string b = dir_.at("b.bin");
  ASSERT_TRUE(sh_ok("head -c 3000000 /dev/urandom > '" + a + "' && head -c 2000000 /dev/urandom > '" + b + "'"));
  struct Case {
    const char* rule;
    brerror_t want;
  } cases[] = {
      {"{\"transfer\": \"PUT\", \"status\": 500}", BRERR_FAULT},
      // What the status says is kept: a full store is out of space, a
      // refused token not authorised.
      {"{\"transfer\": \"PUT\", \"status\": 507}", BRERR_NOSPACE},
      {"{\"transfer\": \"PUT\", \"status\": 403}", BRERR_NOTAUTH},
      {"{\"transfer\": \"PUT\", \"action\": \"drop\", \"after_bytes\": 100000}", 0},
      // The whole body taken, then the connection closed without a reply.
      {"{\"transfer\": \"PUT\", \"action\": \"drop\", \"after_bytes\": 3000000}", BRERR_CONNRESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    svc_->control("POST", "/reset");
    svc_->addFault(c.rule);
    LogCapture log;
    brerror_t rc = upload(a, QXCLIENTTASK_FLAG_ORIGINALS);
    if (c.want != 0) EXPECT_EQ(rc, c.want);
    else EXPECT_LT(rc, 0);
    EXPECT_EQ(rpc_calls(*svc_, "removeFile").size(), 1u);
    EXPECT_TRUE(fileIdOf("a.bin").empty());
    ASSERT_EQ(upload(b, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);
    EXPECT_EQ(DevService::sha256(contentOf(fileIdOf("b.bin"))), DevService::sha256(read_whole_file(b)));
  }
}

// A file that changes while it is sent: the service holds the body after
// its first 64 KiB, and the file is changed once that much has left, while
// the client still stands in the middle of its send (16 MB cannot all sit
// in the socket buffers).  A grown file goes with the size taken at the
// start; a shrunk one is reported as changed and the half-made file removed.
TEST_F(QXImport, AFileChangedWhileSentGoesWithItsStartSizeOrIsReportedChanged) {
  const std::string p = dir_.at("growing.bin");
  struct Case {
    const char* change;
    brerror_t want;
  } cases[] = {
      {"head -c 1000000 /dev/urandom >> ", BRERR_NONE},
      {"truncate -s 1000000 ", BRERR_EOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    svc_->control("POST", "/reset");
    ASSERT_TRUE(sh_ok("head -c 16000000 /dev/urandom > '" + p + "'"));
    const std::string before = DevService::sha256(read_whole_file(p));
    svc_->addFault("{\"transfer\": \"PUT\", \"action\": \"stall\", \"after_bytes\": 65536, \"seconds\": 2}");
    sent_ = 0;
    std::thread changer([&] {
      for (int i = 0; i < 3000 && sent_.load() < 65536; i++) usleep(10000);
      sh_ok(c.change + ("'" + p + "'"));
    });
    LogCapture log;
    EXPECT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), c.want);
    changer.join();
    if (c.want == BRERR_NONE) {
      EXPECT_EQ(DevService::sha256(contentOf(fileIdOf("growing.bin"))), before);
      EXPECT_TRUE(log.contains("Source grew while sending"));
    } else {
      EXPECT_TRUE(fileIdOf("growing.bin").empty());
      EXPECT_EQ(rpc_calls(*svc_, "removeFile").size(), 1u);
      EXPECT_TRUE(log.contains("Source changed while sending"));
    }
    EXPECT_FALSE(log.contains("timed out or run out of space"));
  }
}

// Content that finds its length but then cannot go back to its start: what
// it would send from where it stands is not the content.
class NoRewindStream : public ZVObjBase<IZVStream> {
 public:
  NoRewindStream(std::string data, size_t at) : data_(std::move(data)), pos_(at) {}
  brssize_t read(void* buf, brsize_t len) override {
    const size_t n = pos_ < data_.size() ? std::min<size_t>(len, data_.size() - pos_) : 0;
    memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return (brssize_t)n;
  }
  brssize_t write(const void*, brsize_t) override { return BRERR_INVAL; }
  broff_t seek(broff_t offset, int whence) override {
    if (whence == ZVSTREAM_SEEK_SET) return BRERR_IO;
    pos_ = (whence == ZVSTREAM_SEEK_END ? data_.size() : pos_) + (size_t)offset;
    return (broff_t)pos_;
  }
  brerror_t sync() override { return BRERR_NONE; }
  brerror_t close() override { return BRERR_NONE; }
  int64_t sendTo(IZVStream* dst, broff_t len) override { return ZVStream__sendToHelper(this, dst, len); }

 protected:
  void* ifcfor(zvtype_t iid) override { return iid == ZVTYPE_IID_IZVSTREAM ? static_cast<IZVStream*>(this) : NULL; }

 private:
  std::string data_;
  size_t pos_;
};

TEST_F(QXImport, ContentThatCannotRewindIsNotSent) {
  const std::string p = dir_.at("plain.txt");
  ASSERT_TRUE(make_text(p, "the original"));
  ASSERT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NONE);
  const std::string id = fileIdOf("plain.txt");
  ASSERT_FALSE(id.empty());
  svc_->clearLog();
  LogCapture log;
  ZVRef<NoRewindStream> content(new NoRewindStream(std::string(5000, 'x'), 1000));
  qximport__args_t a = args(0);
  EXPECT_EQ(qximport__uploadstream(&a, id.c_str(), "tn", content.get()), BRERR_IO);
  EXPECT_TRUE(log.contains("Can't rewind"));
  for (const FilesEntry& e : files_log(*svc_)) EXPECT_NE(e.method, "PUT") << e.path;
  EXPECT_EQ(DevService::sha256(contentOf(id)), DevService::sha256(read_whole_file(p)));
}

TEST_F(QXImport, TooLittleFreeSpaceFailsBeforeAnyPut) {
  const std::string p = dir_.at("big.bin");
  ASSERT_TRUE(sh_ok("head -c 50000 /dev/urandom > '" + p + "'"));
  reportSpace(DevService::kHome, 1000);
  svc_->clearLog();
  EXPECT_EQ(upload(p, QXCLIENTTASK_FLAG_ORIGINALS), BRERR_NOSPACE);
  EXPECT_EQ(rpc_calls(*svc_, "getService").size(), 1u);  // refreshed once before giving up
  for (const FilesEntry& e : files_log(*svc_)) EXPECT_NE(e.method, "PUT");
  EXPECT_TRUE(fileIdOf("big.bin").empty());
}

TEST_F(QXImport, CancelDuringTranscodeStopsFfmpegAndLeavesNoTemporaryFiles) {
  const std::string p = dir_.at("long.mov");
  ASSERT_TRUE(make_movie(p, 1280, 720, 30));
  ScratchFolder tmp("qximport_tmp_");
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::thread canceller([this] {
    while (state_.load() != QXCLIENTTASK_PROGRESS_TRANSCODING || sent_.load() != 0) usleep(1000);
    // Let ffmpeg start before the flag is raised.
    usleep(300000);
    cancel_ = 1;
  });
  brerror_t rc = upload(p, 0);
  canceller.join();
  unsetenv("TMPDIR");
  EXPECT_EQ(rc, BRERR_CANCELED);
  EXPECT_EQ(run_command("pgrep -P " + std::to_string(getpid()) + " ffmpeg"), "");
  EXPECT_EQ(run_command("ls -A '" + tmp.path() + "'"), "");
  EXPECT_TRUE(fileIdOf("long.mov").empty());
}

}  // namespace
