// The MP4 index mover against Debian's qt-faststart on files made by ffmpeg
// (stco) and on the same files with their offsets rewritten as co64, plus
// crafted files for the refusals and for hostile sizes.
#include "qtfaststart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cmdoracle.h"
#include "fakeprog.h"
#include "logcapture.h"
#include "pyoracle.h"

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int faststart(const std::string& in, const std::string& out) {
  std::string a = in, b = out;
  char* argv[] = {(char*)"", &a[0], &b[0], nullptr};
  return qt_faststart_main(3, argv);
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = (char)(v >> (24 - 8 * i));
  return s;
}
std::string atom(const std::string& type, const std::string& body) { return be32((uint32_t)(8 + body.size())) + type + body; }

// Top-level atom types of a file, in order (via Python, independently).
std::string top_level(const std::string& path) {
  return run_python(
      "import struct\n"
      "d=open('" + path + "','rb').read(); p=0; t=[]\n"
      "while p+8<=len(d):\n"
      "  s,k=struct.unpack('>I4s',d[p:p+8]); h=8\n"
      "  if s==1: s=struct.unpack('>Q',d[p+8:p+16])[0]\n"
      "  t.append(k.decode()); p+=s\n"
      "print(' '.join(t))\n");
}

// Rewrites every stco of the file as co64 (same offsets); the index comes
// last, so the media offsets stay valid.
void stco_to_co64(const std::string& in, const std::string& out) {
  run_python(
      "import struct\n"
      "CONT={b'moov',b'trak',b'mdia',b'minf',b'stbl',b'edts',b'dinf',b'udta'}\n"
      "def walk(d):\n"
      "  o=b''; p=0\n"
      "  while p+8<=len(d):\n"
      "    s,k=struct.unpack('>I4s',d[p:p+8]); b=d[p+8:p+s]\n"
      "    if k in CONT: b=walk(b)\n"
      "    elif k==b'stco':\n"
      "      n=struct.unpack('>I',b[4:8])[0]; e=struct.unpack('>%dI'%n,b[8:8+4*n])\n"
      "      k=b'co64'; b=b[:8]+struct.pack('>%dQ'%n,*e)\n"
      "    o+=struct.pack('>I',len(b)+8)+k+b; p+=s\n"
      "  return o\n"
      "d=open('" + in + "','rb').read(); p=0; o=b''\n"
      "while p<len(d):\n"
      "  s,k=struct.unpack('>I4s',d[p:p+8]); b=d[p:p+s]\n"
      "  if k==b'moov': b=walk(b)\n"
      "  o+=b; p+=s\n"
      "open('" + out + "','wb').write(o)\n");
}

class Faststart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new FakeFolder();
    int rc = 0;
    run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 3 -c:v libx264 "
                "-c:a aac " + dir_->at("late.mp4") + " 2>&1", &rc);
    ASSERT_EQ(rc, 0);
    run_command("ffmpeg -v error -y -i " + dir_->at("late.mp4") + " -c copy -movflags +faststart " +
                    dir_->at("fast.mp4") + " 2>&1",
                &rc);
    ASSERT_EQ(rc, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Our output and qt-faststart's for the same input.
  void compare(const std::string& in, const std::string& tag) {
    const std::string ours = dir_->at(tag + ".ours"), theirs = dir_->at(tag + ".theirs");
    EXPECT_EQ(faststart(in, ours), 0);
    int rc = -1;
    run_command("/usr/bin/qt-faststart " + in + " " + theirs + " >/dev/null 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    const std::string a = read_whole_file(ours), b = read_whole_file(theirs);
    EXPECT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b) << "outputs differ for " << tag;
  }
  static FakeFolder* dir_;
};
FakeFolder* Faststart::dir_ = nullptr;

TEST_F(Faststart, StcoFileMatchesQtFaststartAndPlays) {
  ASSERT_EQ(top_level(dir_->at("late.mp4")), "ftyp free mdat moov\n");
  compare(dir_->at("late.mp4"), "stco");
  EXPECT_EQ(top_level(dir_->at("stco.ours")), "ftyp moov free mdat\n");
  // The moved file decodes whole: every chunk offset points at its data.
  int rc = -1;
  const std::string errors = run_command("ffmpeg -v error -i " + dir_->at("stco.ours") + " -f null - 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "");
}

TEST_F(Faststart, Co64FileMatchesQtFaststart) {
  stco_to_co64(dir_->at("late.mp4"), dir_->at("late64.mp4"));
  const std::string crafted = read_whole_file(dir_->at("late64.mp4"));
  ASSERT_NE(crafted.find("co64"), std::string::npos);
  ASSERT_EQ(crafted.find("stco"), std::string::npos);
  compare(dir_->at("late64.mp4"), "co64");
  int rc = -1;
  const std::string errors = run_command("ffmpeg -v error -i " + dir_->at("co64.ours") + " -f null - 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "");
}

TEST_F(Faststart, NothingToDoWritesNothing) {
  LogCapture log;
  const std::string out = dir_->at("fast.out");
  EXPECT_EQ(faststart(dir_->at("fast.mp4"), out), 0);
  EXPECT_FALSE(exists(out));
  EXPECT_TRUE(log.contains("last atom in file was not a moov atom"));

  const std::string late = read_whole_file(dir_->at("late.mp4"));
  const std::string uuid = dir_->write("uuid.mp4", atom("uuid", std::string(16, 'u')) + late);
  log.clear();
  EXPECT_EQ(faststart(uuid, out), 0);
  EXPECT_FALSE(exists(out));
  EXPECT_TRUE(log.contains("encountered non-QT top-level atom"));

  char* argv[] = {(char*)"", (char*)"only-one", nullptr};
  EXPECT_EQ(qt_faststart_main(2, argv), 0);
}

TEST_F(Faststart, WithoutFtypTheOutputStartsWithTheIndex) {
  const std::string late = read_whole_file(dir_->at("late.mp4"));
  const uint32_t ftypSize = (uint8_t)late[3] | (uint8_t)late[2] << 8;
  const std::string in = dir_->write("noftyp.mp4", late.substr(ftypSize));
  const std::string out = dir_->at("noftyp.out");
  EXPECT_EQ(faststart(in, out), 0);
  EXPECT_EQ(top_level(out), "moov free mdat\n");
  // Atoms before ftyp are dropped.
  const std::string before = dir_->write("junkfirst.mp4", atom("junk", "abcd") + late);
  EXPECT_EQ(faststart(before, out), 0);
  EXPECT_EQ(top_level(out), "ftyp moov free mdat\n");
}

TEST_F(Faststart, RefusalsAndHostileSizes) {
  const std::string ftyp = atom("ftyp", "isom\0\0\2\0isom" + std::string(4, 'x'));
  const std::string stco = [] {
    std::string s = be32(0) + be32(2) + be32(100) + be32(200);
    return atom("stco", s);
  }();
  struct Case {
    const char* name;
    std::string bytes;
    int want;
  } cases[] = {
      {"zero-size atom", ftyp + be32(0) + "mdat" + "data", 1},
      {"size below its header", ftyp + be32(4) + "free" + atom("moov", ""), 1},
      {"compressed index", ftyp + atom("mdat", "m") + atom("moov", atom("cmov", std::string(8, 'c'))), 1},
      {"index larger than the file", ftyp + atom("mdat", "m") + be32(0x7ffffff0) + "moov" + "short", 1},
      {"64-bit size past the end", ftyp + be32(1) + "mdat" + std::string("\x7f\0\0\0\0\0\0\0", 8) + "x", 0},
      {"stco larger than the index", ftyp + atom("mdat", "m") + atom("moov", be32(0x100) + "stco" + be32(0) + be32(0)),
       1},
      {"entry count past the stco", ftyp + atom("mdat", "m") + atom("moov", be32(16) + "stco" + be32(0) + be32(0x40000000)),
       1},
      {"stco without room for its count", ftyp + atom("mdat", "m") + atom("moov", be32(12) + "stco"), 1},
      {"well formed", ftyp + atom("mdat", "m") + atom("moov", atom("trak", stco)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_->write("crafted.mp4", c.bytes);
    const std::string out = dir_->at("crafted.out");
    unlink(out.c_str());
    EXPECT_EQ(faststart(in, out), c.want);
  }
  // The well-formed one: offsets moved by the index size (8 + 8 + 24).
  const std::string out = read_whole_file(dir_->at("crafted.out"));
  const size_t at = out.find("stco");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at + 12, 8), be32(140) + be32(240));
  EXPECT_EQ(out.substr(out.size() - 9), atom("mdat", "m"));
}

TEST_F(Faststart, TheOutputBeingTheInputIsRefusedAndTheInputKept) {
  const std::string late = read_whole_file(dir_->at("late.mp4"));
  const std::string in = dir_->write("same.mp4", late);
  EXPECT_EQ(faststart(in, in), 1);
  EXPECT_TRUE(read_whole_file(in) == late);
  EXPECT_EQ(faststart(in, dir_->at("missing-dir/out.mp4")), 1);
  EXPECT_EQ(faststart(dir_->at("missing.mp4"), dir_->at("x.mp4")), 1);
}

}  // namespace
