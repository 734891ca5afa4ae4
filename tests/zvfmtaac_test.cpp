/*
 * Checks the MP4/M4A tag reader against the items mutagen reads from the same files. The fixture
 * runs a Python script once, which fills a temporary directory with sample files and a ".want"
 * list beside each, and the tests share that directory. One test compares whole item maps, another
 * pins chosen values as constants, so that a mistake in the script's own conversions cannot pass
 * unseen. The last drives the parser by hand over a counting stream to show that media data is
 * skipped, not read.
 */
#include "zvfmtaac.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>

#include "cmdoracle.h"
#include "fmtoracle.h"
#include "zvstream.h"

namespace {

// Files made with ffmpeg and tagged with mutagen, or built box by box where
// mutagen cannot write what is needed (gnre, plID, mvhd versions); beside
// each, the items mutagen (and, for the date, the creation time written)
// says the reader must report.
const char* kWriter = R"PY(
import os, struct, subprocess, hashlib, base64, calendar
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
out = OUTDIR
def albumid(text):
    return base64.b64encode(hashlib.sha1(text).digest(), b'_-').decode()
jfif = open(os.path.join(out, 'cover.jpg'), 'rb').read()
exifjpeg = b'\xff\xd8\xff\xe1' + jfif[4:]
def want(name, path, date=None):
    m = MP4(path)
    t = m.tags or {}
    items = {}
    for k, key in (('\xa9nam', 'title'), ('\xa9ART', 'artist'), ('\xa9alb', 'album'), ('\xa9gen', 'genre')):
        if k in t: items[key] = t[k][0].strip(' \t')
    # ffprobe, the other reader of these files, shows the track alone when
    # the total is 0.
    if 'trkn' in t:
        n, total = t['trkn'][0]
        items['originalTrackNumber'] = '%d/%d' % (n, total) if total else '%d' % n
    cddb = '----:com.apple.iTunes:iTunes_CDDB_IDs'
    if cddb in t: items['xqx-UniqueAlbumID'] = albumid(bytes(t[cddb][0]))
    if 'plID' in t: items['xqx-UniqueAlbumID'] = albumid(struct.pack('>q', t['plID'][0]).hex().encode())
    covers = [c for c in t.get('covr', []) if bytes(c)[:4] in (b'\xff\xd8\xff\xe0', b'\x89PNG')]
    if covers:
        c = covers[0]
        mime = 'image/png' if c.imageformat == MP4Cover.FORMAT_PNG else 'image/jpeg'
        items['xqx-tn'] = mime + ':' + hashlib.sha1(bytes(c)).hexdigest()
    if date: items['EXIF-DateTimeOriginal'] = str(calendar.timegm(date) * 1000)
    with open(os.path.join(out, name + '.want'), 'w') as f:
        for k in sorted(items): f.write(k + '\t' + items[k] + '\n')
def ffmpeg(path, *extra):
    subprocess.check_call(['ffmpeg', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
                           'sine=duration=1', '-c:a', 'aac'] + list(extra) + [path])
# Tagged with mutagen; moov after mdat, as ffmpeg writes by default.
p = os.path.join(out, 'tagged.m4a')
ffmpeg(p, '-metadata', 'creation_time=2013-01-01T00:00:00Z')
m = MP4(p)
m['\xa9nam'] = ['  A title  ']; m['\xa9ART'] = ['Artist \u00e9']; m['\xa9alb'] = ['Album']
m['trkn'] = [(3, 12)]; m['\xa9gen'] = ['Trip-Hop']
m['covr'] = [MP4Cover(jfif, imageformat=MP4Cover.FORMAT_JPEG),
             MP4Cover(b'\x89PNG' + b'x' * 100, imageformat=MP4Cover.FORMAT_PNG)]
m['----:com.apple.iTunes:iTunes_CDDB_IDs'] = [MP4FreeForm(b'9+1A2B3C+12345')]
m['----:com.apple.iTunes:other'] = [MP4FreeForm(b'not an id')]
m.save()
want('tagged', p, (2013, 1, 1, 0, 0, 0))
# A track number without a total, as taggers write a single.
p = os.path.join(out, 'nototal.m4a')
ffmpeg(p)
m = MP4(p)
m['trkn'] = [(7, 0)]
m.save()
want('nototal', p)
# ffmpeg's default: no creation time (0), no tags.
p = os.path.join(out, 'plain.mp4')
ffmpeg(p)
want('plain', p)
# Built by hand: mvhd of version 0 or 1, gnre, plID, an EXIF JPEG cover
# (skipped: unknown magic) before a PNG one.
def box(t, body): return struct.pack('>I', 8 + len(body)) + t + body
def item(t, dtype, payload): return box(t, box(b'data', struct.pack('>I', dtype) + b'\0\0\0\0' + payload))
def movie(version, secs):
    if version == 0: mvhd = box(b'mvhd', b'\0\0\0\0' + struct.pack('>II', secs, secs) + b'\0' * 88)
    else: mvhd = box(b'mvhd', b'\1\0\0\0' + struct.pack('>QQ', secs, secs) + b'\0' * 88)
    ilst = box(b'ilst', item(b'\xa9nam', 1, b'Built') + item(b'gnre', 0, struct.pack('>H', 18)) +
               item(b'plID', 21, struct.pack('>q', 0x0102030405060708)) +
               item(b'covr', 13, exifjpeg) + item(b'covr', 14, b'\x89PNG' + b'y' * 50) +
               item(b'trkn', 0, struct.pack('>HHHH', 0, 7, 9, 0)))
    meta = box(b'meta', b'\0\0\0\0' + box(b'hdlr', b'\0' * 8 + b'mdirappl' + b'\0' * 10) + ilst)
    return box(b'moov', mvhd + box(b'udta', meta))
ftyp = box(b'ftyp', b'M4A \0\0\0\0M4A mp42isom')
mac2013 = calendar.timegm((2013, 1, 1, 0, 0, 0)) + 2082844800
for v in (0, 1):
    p = os.path.join(out, 'built_v%d.m4a' % v)
    open(p, 'wb').write(ftyp + box(b'free', b'\0' * 10) + movie(v, mac2013))
    want('built_v%d' % v, p, (2013, 1, 1, 0, 0, 0))
# 200 MB of media data before the movie box, written sparse.
p = os.path.join(out, 'bigmdat.m4a')
with open(p, 'wb') as f:
    f.write(ftyp + struct.pack('>I', 8 + 200 * 1024 * 1024) + b'mdat')
    f.seek(200 * 1024 * 1024, 1)
    f.write(movie(0, mac2013))
want('bigmdat', p, (2013, 1, 1, 0, 0, 0))
)PY";

}  // namespace

// The directory and its files are made once for the suite and removed after its last test. Tests
// may read the files but must not change them, since the others depend on them.
class ZVFmtAacTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kestrune_aac_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int status = 0;
    // This has to run before the script, which opens cover.jpg from the same directory and also
    // derives its EXIF-style cover from it.
    run_command("convert -size 32x24 xc:orange " + dir_ + "/cover.jpg", &status);
    ASSERT_EQ(status, 0);
    // The script contains no path of its own; the OUTDIR line put in front of it supplies one. Its
    // output is kept to explain a failed run.
    std::string out = run_system_python(std::string("OUTDIR = '") + dir_ + "'\n" + kWriter, &status);
    ASSERT_EQ(status, 0) << out;
  }
  static void TearDownTestSuite() { run_command("rm -rf " + dir_); }
  static std::string dir_;
};

std::string ZVFmtAacTest::dir_;

TEST_F(ZVFmtAacTest, ItemsEqualMutagen) {
  for (const char* name : {"tagged", "nototal", "plain", "built_v0", "built_v1", "bigmdat"}) {
    // "plain" was written as .mp4 and the other five as .m4a, so the extension follows from the
    // name.
    std::string ext = std::string(name) == "plain" ? ".mp4" : ".m4a";
    int state = 0;
    std::map<std::string, std::string> got = fmt_parse_file(dir_ + "/" + name + ext, NULL, &state);
    std::map<std::string, std::string> want = read_items(dir_ + "/" + name + ".want");
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(state, ZVFP_STATE_DONE) << name;
  }
}

TEST_F(ZVFmtAacTest, EdgeValuesAsTheReaderReportsThem) {
  std::map<std::string, std::string> tagged = fmt_parse_file(dir_ + "/tagged.m4a", NULL, NULL);
  // Written as two blanks, the text and two blanks; the reader trims both ends.
  EXPECT_EQ(tagged["title"], "A title");
  EXPECT_EQ(tagged["originalTrackNumber"], "3/12");
  // Midnight UTC on 1 January 2013 in milliseconds. The movie header counts seconds from 1904, so
  // the reader subtracts 2082844800: 3439843200 becomes 1356998400. The stored number is above
  // 2^31, so a 32-bit field has to be read as unsigned.
  EXPECT_EQ(tagged["EXIF-DateTimeOriginal"], "1356998400000");
  // The file holds a JPEG and then a PNG cover, and the first usable one wins.
  EXPECT_EQ(tagged["xqx-tn"].substr(0, 11), "image/jpeg:");
  std::map<std::string, std::string> built = fmt_parse_file(dir_ + "/built_v1.m4a", NULL, NULL);
  // The gnre box counts from one while the genre list counts from zero: the stored 18 is entry 17,
  // "Rock".
  EXPECT_EQ(built["genre"], "Rock");
  // The trkn payload is four 16-bit numbers, 0, 7, 9 and 0; the second is the track and the third
  // the total.
  EXPECT_EQ(built["originalTrackNumber"], "7/9");
  // The JPEG cover in front starts with an Exif marker and is passed over, so the PNG behind it is
  // reported.
  EXPECT_EQ(built["xqx-tn"].substr(0, 10), "image/png:");
  // A SHA-1 digest has 20 bytes, and base64 turns these into 28 characters including the padding.
  EXPECT_EQ(built["xqx-UniqueAlbumID"].size(), 28u);
  // A creation time of 0 means that none was set. The item must be absent, not sent as a date in
  // 1904.
  EXPECT_EQ(fmt_parse_file(dir_ + "/plain.mp4", NULL, NULL).count("EXIF-DateTimeOriginal"), 0u);
  // A track without a total reads as ffprobe shows it.
  const std::string single = dir_ + "/nototal.m4a";
  // The newline ffprobe prints is removed, since the item value has none. The constant below also
  // covers the case that both readers agree on something other than "7".
  EXPECT_EQ(fmt_parse_file(single, NULL, NULL)["originalTrackNumber"],
            run_command("ffprobe -v error -show_entries format_tags=track -of default=nw=1:nk=1 " + single +
                        " | tr -d '\\n'"));
  EXPECT_EQ(fmt_parse_file(single, NULL, NULL)["originalTrackNumber"], "7");
}

namespace {

// A file stream that counts its reads and the bytes they return.
class CountingFile : public ZVStreamPosix {
 public:
  CountingFile(int fd, const char* path) : ZVStreamPosix(fd, ZVSTREAM_READ, path) {}
  brssize_t read(void* buf, brsize_t len) override {
    brssize_t n = ZVStreamPosix::read(buf, len);
    reads++;
    if (n > 0) bytes += n;
    return n;
  }
  int reads = 0;
  long long bytes = 0;
};

}  // namespace

// The movie box lies behind 200 MB of media data. Four reads and less than 64 KB are enough only
// if the reader takes the box size from its header and seeks past the body.
TEST_F(ZVFmtAacTest, MediaDataIsSeekedOver) {
  std::string path = dir_ + "/bigmdat.m4a";
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The test keeps its own reference to the stream until the end, because it reads the counters
  // after the parse has run.
  CountingFile* file = new CountingFile(fd, path.c_str());
  IZVFormatParser* p = NULL;
  ASSERT_EQ(ZVFmtParser__new(file, "audio/mp4", &p), BRERR_NONE);
  // Runs the parse to its end in one call. State and result map are looked at only after that.
  EXPECT_EQ(p->doFPFinishParse(), BRERR_NONE);
  EXPECT_EQ(p->getFPState(), ZVFP_STATE_DONE);
  EXPECT_LE(file->reads, 4);
  EXPECT_LT(file->bytes, 64 * 1024);
  IZVMap* map = NULL;
  ASSERT_EQ(p->getFPResultMap(&map), BRERR_NONE);
  EXPECT_STREQ(map->getStringAtKey("title"), "Built");
  // The map came with a reference for the caller, separate from the parser's, and it is released
  // before the parser is closed.
  map->dnref();
  EXPECT_EQ(p->close(), BRERR_NONE);
  p->dnref();
  file->dnref();
}
