// The MP4 index mover against Debian's qt-faststart on files made by ffmpeg
// (stco) and on the same files with their offsets rewritten as co64, plus
// crafted files for the refusals and for hostile sizes.
#include "qtfaststart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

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

// Python's reading of a file's index: every chunk-offset table in
// moov/trak/mdia/minf/stbl as "type:offset,offset", one per line, and the
// index's size and place on the last line.
std::string offset_tables(const std::string& path) {
  return run_python(
      "import struct\n"
      "d=open('" + path + "','rb').read()\n"
      "def walk(p,end,out):\n"
      "  while p+8<=end:\n"
      "    s,k=struct.unpack('>I4s',d[p:p+8])\n"
      "    if k in (b'trak',b'mdia',b'minf',b'stbl'): walk(p+8,p+s,out)\n"
      "    if k in (b'stco',b'co64'):\n"
      "      n=struct.unpack('>I',d[p+12:p+16])[0]; f='>%d'%n+('I' if k==b'stco' else 'Q')\n"
      "      e=struct.unpack(f,d[p+16:p+16+n*(4 if k==b'stco' else 8)])\n"
      "      out.append(k.decode()+':'+','.join(map(str,e)))\n"
      "    p+=s\n"
      "p=0\n"
      "while p+8<=len(d):\n"
      "  s,k=struct.unpack('>I4s',d[p:p+8])\n"
      "  if k==b'moov':\n"
      "    out=[]; walk(p+8,p+s,out); print('\\n'.join(out)); print('moov',s,p)\n"
      "  p+=s\n");
}

// An index whose 32-bit offsets would pass 4 GiB once moved in front of the
// data: every stco becomes co64 (the containers growing with it) and every
// offset moves by the grown index's size.  Where the index holds only stco
// tables, as ffmpeg writes them, the output is qt-faststart's byte for byte.
// (qt-faststart moves a co64 table that was there before by the old size
// only, which points it 4 bytes per upgraded entry short: there the
// offsets are checked against Python's reading instead.)
TEST_F(Faststart, OffsetsPassing4GiBUpgradeTheIndexToCo64) {
  const std::string script =
      "import struct,sys\n"
      "def atom(t,b): return struct.pack('>I4s',8+len(b),t)+b\n"
      "def full(t,b): return atom(t,b'\\0\\0\\0\\0'+b)\n"
      "def table(k,e): return full(k,struct.pack('>I',len(e))+b''.join(struct.pack('>I' if k==b'stco' else '>Q',x) "
      "for x in e))\n"
      "def trak(t): return atom(b'trak',atom(b'tkhd',b'\\0'*20)+atom(b'mdia',atom(b'mdhd',b'\\0'*8)+"
      "atom(b'minf',atom(b'dinf',b'\\0'*4)+atom(b'stbl',atom(b'stsd',b'\\0'*8)+t+atom(b'stsz',b'\\0'*12)))))\n"
      "traks=b''.join(trak(table(k,e)) for k,e in TABLES)\n"
      "moov=atom(b'moov',atom(b'mvhd',b'\\0'*12)+traks)\n"
      "open(OUT,'wb').write(atom(b'ftyp',b'isom\\0\\0\\0\\0isom')+atom(b'free',b'')+atom(b'mdat',b'x'*100)+moov)\n";
  struct Case {
    const char* name;
    const char* tables;  // Python list of (type, entries)
    bool sameAsQtFaststart;
  } cases[] = {
      {"one entry wraps", "[(b'stco',[0x10,0xFFFFFF00]),(b'stco',[0x20,0x30])]", true},
      {"only the last entry wraps", "[(b'stco',[7,8,0xFFFFFFFF-100])]", true},
      {"co64 beside", "[(b'stco',[0x10,0xFFFFFF00]),(b'co64',[0x40,0x1FFFFFFF0])]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = dir_->at("wrap.mp4");
    run_python(std::string("OUT='") + in + "'\nTABLES=" + c.tables + "\n" + script);
    const std::string before = offset_tables(in), ours = dir_->at("wrap.ours");
    EXPECT_EQ(faststart(in, ours), 0);
    const std::string after = offset_tables(ours);
    // Python's check: co64 only, each offset moved by the new index size.
    const std::string verdict = run_python(
        "b=\"\"\"" + before + "\"\"\".split()\na=\"\"\"" + after + "\"\"\".split()\n"
        "size=int(a[-2]); assert a[-1]=='20' and len(a)==len(b)\n"
        "for x,y in zip(b[:-3],a[:-3]):\n"
        "  kx,ex=x.split(':'); ky,ey=y.split(':'); assert ky=='co64'\n"
        "  assert [int(v)+size for v in ex.split(',')]==[int(v) for v in ey.split(',')]\n"
        "print('ok')\n");
    EXPECT_EQ(verdict, "ok\n") << before << after;
    if (!c.sameAsQtFaststart) continue;
    const std::string theirs = dir_->at("wrap.theirs");
    int rc = -1;
    run_command("/usr/bin/qt-faststart " + in + " " + theirs + " >/dev/null 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(read_whole_file(ours) == read_whole_file(theirs));
  }
  // An offset that still fits after the move keeps the 32-bit table.
  const std::string in = dir_->at("fits.mp4");
  run_python("OUT='" + in + "'\nTABLES=[(b'stco',[0xFFFFFFFF-1000])]\n" + script);
  EXPECT_EQ(faststart(in, dir_->at("fits.ours")), 0);
  EXPECT_EQ(offset_tables(dir_->at("fits.ours")).substr(0, 5), "stco:");
}

// A real movie whose media ends just below 4 GiB: a sparse 4 GiB "free"
// atom before its data and a 1 MiB one inside its index (both skipped by
// players) put its last chunks within the index's size of 2^32.  Moved, the
// file matches qt-faststart's byte for byte and ffmpeg decodes it to the
// end without an error.  Two outputs of 4 GiB are written (about half a
// minute of disk writes): run only with KESTRUNE_LARGE_FILE_TESTS=1, and
// skipped when the disk has less than 12 GiB free.
TEST_F(Faststart, AMovieEndingNear4GiBStaysPlayable) {
  const char* wanted = getenv("KESTRUNE_LARGE_FILE_TESTS");
  if (wanted == NULL || strcmp(wanted, "1") != 0) GTEST_SKIP() << "set KESTRUNE_LARGE_FILE_TESTS=1 to run";
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir_->at("").c_str(), &fs), 0);
  if ((uint64_t)fs.f_bavail * fs.f_frsize < (12ull << 30)) GTEST_SKIP() << "needs 12 GiB free";
  const std::string in = dir_->at("near4g.mp4");
  run_python(
      "import struct\n"
      "d=open('" + dir_->at("late.mp4") + "','rb').read(); p=0; atoms=[]\n"
      "while p<len(d):\n"
      "  s,k=struct.unpack('>I4s',d[p:p+8]); atoms.append((k,d[p:p+s])); p+=s\n"
      "top=dict(atoms); moov=top[b'moov']; mdat=top[b'mdat']; ftyp=top[b'ftyp']\n"
      "moov=struct.pack('>I',len(moov)+(1<<20))+moov[4:]+struct.pack('>I4s',1<<20,b'free')+bytes((1<<20)-8)\n"
      "start=(1<<32)-256-len(mdat)\n"  // where the media data begins
      "pad=start-len(ftyp)\n"
      "def shift(m):\n"
      "  o=bytearray(m); i=o.find(b'stco')\n"
      "  while i>0:\n"
      "    n=struct.unpack('>I',o[i+8:i+12])[0]\n"
      "    for e in range(n):\n"
      "      at=i+12+4*e; struct.pack_into('>I',o,at,struct.unpack('>I',o[at:at+4])[0]-8+pad)\n"
      "    i=o.find(b'stco',i+4)\n"
      "  return bytes(o)\n"
      "moov=shift(moov)\n"
      "with open('" + in + "','wb') as f:\n"
      "  f.write(ftyp); f.write(struct.pack('>I4s',pad,b'free')); f.seek(pad-8,1); f.write(mdat); f.write(moov)\n");
  int rc = -1;
  ASSERT_EQ(run_command("ffmpeg -v error -i " + in + " -f null - 2>&1", &rc), "");
  const std::string ours = dir_->at("near4g.ours"), theirs = dir_->at("near4g.theirs");
  EXPECT_EQ(faststart(in, ours), 0);
  run_command("/usr/bin/qt-faststart " + in + " " + theirs + " >/dev/null 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  unlink(in.c_str());
  run_command("cmp " + ours + " " + theirs, &rc);
  EXPECT_EQ(rc, 0) << "outputs differ";
  unlink(theirs.c_str());
  const std::string errors = run_command("ffmpeg -v error -i " + ours + " -f null - 2>&1", &rc);
  EXPECT_TRUE(errors.empty()) << errors.substr(0, 400);
  EXPECT_EQ(rc, 0);
  const std::string tables = offset_tables(ours);
  EXPECT_EQ(tables.find("stco"), std::string::npos) << tables.substr(0, 200);
  unlink(ours.c_str());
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
