/*
 * Checks the ID3v2 reader for MP3 files in versions 2.2, 2.3 and 2.4 against mutagen. A Python
 * script run once by the fixture writes the sample files and, beside each, the items mutagen reads
 * back; the tests parse the same files and compare. The genre table and the text decoder are also
 * called directly, with tables that pin their limits and return values. Small hand-made tags show
 * that a frame size beyond the tag, or a tag without content, ends the parse quietly.
 */
#include "zvfmtid3.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <sstream>
#include <string>

#include "cmdoracle.h"
#include "fmtoracle.h"
#include "logcapture.h"

namespace {

// Files written with mutagen (2.3 and 2.4) or by hand (2.2, which mutagen
// reads but does not write), each followed by some audio-like bytes; beside
// each, what mutagen reads back in the reader's item form.
const char* kWriter = R"PY(
import os, sys, hashlib, base64, struct
from mutagen.id3 import (ID3, TIT2, TPE1, TALB, TRCK, TCON, COMM, APIC, MCDI, Encoding)
out = OUTDIR
rnd = bytes((i * 37 + i // 7) & 0xff for i in range(50000))
cover = b'\xff\xd8\xff\xe0' + rnd          # a 50 KB picture
audio = b'\xff\xfb\x90\x00' * 2000
def albumid(text):
    # This system's URL alphabet: '_' for 62, '-' for 63.
    return base64.b64encode(hashlib.sha1(text).digest(), b'_-').decode()
def expect(name, tags, path):
    items = {}
    def txt(fid, key):
        if fid in tags and tags[fid].text and str(tags[fid].text[0]).strip():
            items[key] = str(tags[fid].text[0]).strip()
    txt('TIT2', 'title'); txt('TPE1', 'artist'); txt('TALB', 'album'); txt('TRCK', 'originalTrackNumber')
    if 'TCON' in tags: items['genre'] = tags['TCON'].genres[0]
    for c in tags.getall('COMM'):
        if c.desc in ('iTunes_CDDB_IDs', 'iTunes_CDDB_1') and c.text and c.text[0]:
            items['xqx-UniqueAlbumID'] = albumid(c.text[0].encode('utf-8'))
    for m in tags.getall('MCDI'):
        items['xqx-UniqueAlbumID'] = albumid(m.data.hex().encode())
    # The first picture in file order; a 2.2 picture only as PNG or JPG.
    raw = open(path, 'rb').read()
    pics = [p for p in tags.getall('APIC') if p.mime != '-->' and
            (tags.version[1] > 2 or p.mime in ('image/jpeg', 'image/png'))]
    pics.sort(key=lambda p: raw.find(p.data))
    if pics:
        items['xqx-tn'] = pics[0].mime + ':' + hashlib.sha1(pics[0].data).hexdigest()
    with open(os.path.join(out, name + '.want'), 'w') as f:
        for k in sorted(items): f.write(k + '\t' + items[k] + '\n')
def write(name, version, frames):
    path = os.path.join(out, name + '.mp3')
    open(path, 'wb').write(audio)
    t = ID3()
    for fr in frames: t.add(fr)
    t.save(path, v2_version=version)
    expect(name, ID3(path), path)
write('v23', 3, [
    TIT2(encoding=0, text='Caf\xe9 cr\xe8me \xe0 la fran\xe7aise'),
    TPE1(encoding=1, text='Bj\xf6rk \u0416\u0443\u043a \U0001F600'),
    TALB(encoding=0, text='  Homogenic\t'),
    TRCK(encoding=0, text='3/12'),
    TCON(encoding=0, text='(17)'),
    COMM(encoding=0, lang='eng', desc='iTunes_CDDB_IDs', text='12+A1B2C3D4+1234+150+13000'),
    COMM(encoding=0, lang='eng', desc='other', text='not an id'),
    APIC(encoding=0, mime='image/jpeg', type=3, desc='front', data=cover),
    APIC(encoding=0, mime='image/png', type=4, desc='back', data=b'\x89PNG' + rnd[:100]),
])
write('v24', 4, [
    TIT2(encoding=3, text='\u65e5\u672c\u8a9e\u306e\u30bf\u30a4\u30c8\u30eb' * 20),
    TPE1(encoding=2, text='UTF-16 big \u00e9ndian \U0001D11E'),
    TCON(encoding=3, text='(17)Rock'),
    TALB(encoding=1, text='Album ' + 'x' * 200),
    APIC(encoding=3, mime='-->', type=3, desc='link', data=b'http://example.com/a.jpg'),
    APIC(encoding=3, mime='image/jpeg', type=3, desc='\u00e9t\u00e9', data=cover),
    MCDI(data=bytes(range(40))),
])
write('v24genre', 4, [TIT2(encoding=3, text='g'), TCON(encoding=3, text='Trip-Hop')])
write('v23ext', 3, [TIT2(encoding=0, text='after'), TCON(encoding=0, text='(200)')])
# 2.2 by hand: 6-byte frame headers, PIC with a three-letter format.
def f22(fid, body): return fid + struct.pack('>I', len(body))[1:] + body
body = (f22(b'TT2', b'\x00Old title\x00') + f22(b'TP1', b'\x01\xff\xfeO\x00l\x00d\x00') +
        f22(b'TAL', b'\x00Album 22') + f22(b'TCO', b'\x00(200)') + f22(b'XYZ', b'ignored') +
        f22(b'PIC', b'\x00GIF\x03gif\x00' + rnd[:64]) + f22(b'PIC', b'\x00JPG\x03desc\x00' + cover) +
        b'\x00' * 64)
def ss(n): return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])
path = os.path.join(out, 'v22.mp3')
open(path, 'wb').write(b'ID3\x02\x00\x00' + ss(len(body)) + body + audio)
t = ID3(path)
expect('v22', t, path)
# Unsynchronisation (0xFF gets a 0x00 after it) applied to mutagen's own
# tags: over the whole tag in 2.3, frame by frame in 2.4 (one frame also
# with a data length field).
def unsync(b): return b.replace(b'\xff', b'\xff\x00')
def split(path):
    raw = open(path, 'rb').read()
    n = (raw[6] << 21) | (raw[7] << 14) | (raw[8] << 7) | raw[9]
    return raw[:10], raw[10:10 + n], raw[10 + n:]
def ffframes(version):
    return [TIT2(encoding=1, text='\xff\xffrom y\xff'), TPE1(encoding=0, text='\xfff artist'),
            TALB(encoding=1, text='\u00ff album'),
            APIC(encoding=0, mime='image/jpeg', type=3, desc='', data=cover)]
write('v23unsync', 3, ffframes(3))
path = os.path.join(out, 'v23unsync.mp3')
hdr, body, rest = split(path)
body = unsync(body)
open(path, 'wb').write(hdr[:5] + bytes([hdr[5] | 0x80]) + ss(len(body)) + body + rest)
expect('v23unsync', ID3(path), path)
write('v24unsync', 4, ffframes(4))
path = os.path.join(out, 'v24unsync.mp3')
hdr, body, rest = split(path)
frames, i, first = b'', 0, True
while i + 10 <= len(body) and body[i] != 0:
    fid, size, flags = body[i:i + 4], body[i + 4:i + 8], body[i + 8:i + 10]
    n = (size[0] << 21) | (size[1] << 14) | (size[2] << 7) | size[3]
    data = unsync(body[i + 10:i + 10 + n])
    fl = 0x02
    if first: data, fl, first = ss(n) + data, 0x03, False
    frames += fid + ss(len(data)) + bytes([flags[0], flags[1] | fl]) + data
    i += 10 + n
open(path, 'wb').write(hdr[:6] + ss(len(frames)) + frames + rest)
expect('v24unsync', ID3(path), path)
# A comment of 1000 bytes that straddles the filter's 4096-byte read, then
# the title (by hand: mutagen would put the title first).
def f23(fid, body): return fid + struct.pack('>IH', len(body), 0) + body
body = (f23(b'COMM', b'\x00engignored\x00' + b'y' * 3500) +
        f23(b'COMM', b'\x00engiTunes_CDDB_IDs\x00' + b'9+' + b'Z' * 990) +
        f23(b'TIT2', b'\x00after the long frame'))
path = os.path.join(out, 'straddle.mp3')
open(path, 'wb').write(b'ID3\x03\x00\x00' + ss(len(body)) + body + audio)
raw = open(path, 'rb').read()
assert raw.find(b'iTunes_CDDB_IDs') < 4096 < raw.find(b'after the long')
expect('straddle', ID3(path), path)
)PY";

}  // namespace

// Keeps one directory for the suite. The genre test adds its own files to it under names starting
// with "genre", which do not clash with the script's and go away in the same final removal.
class ZVFmtId3Test : public ::testing::Test {
 protected:
  // The ".want" lists are written by the script before the extended header is put into v23ext.mp3.
  // They stay right because that step changes no frame: it sets flag 0x40, inserts ten bytes after
  // the ten-byte tag header and raises the tag size by ten. If the size stayed as it was, the tag
  // would seem to end ten bytes early.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kestrune_id3_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int status = 0;
    std::string out = run_system_python(std::string("OUTDIR = '") + dir_ + "'\n" + kWriter, &status);
    // The script also checks its own samples with an assert, so a failure here can mean that a
    // sample no longer has the layout its test needs.
    ASSERT_EQ(status, 0) << out;
    // The 2.3 file gets an extended header the way older encoders wrote it:
    // 6 bytes after its own size field.
    run_command("/usr/bin/python3 -c \"import sys; p=sys.argv[1]; d=bytearray(open(p,'rb').read());"
                "d[5]|=0x40; n=((d[6]<<21)|(d[7]<<14)|(d[8]<<7)|d[9])+10;"
                "d[6:10]=bytes([(n>>21)&127,(n>>14)&127,(n>>7)&127,n&127]);"
                "d[10:10]=b'\\x00\\x00\\x00\\x06\\x00\\x00\\x00\\x00\\x00\\x00';"
                "open(p,'wb').write(d)\" " + dir_ + "/v23ext.mp3");
  }
  static void TearDownTestSuite() { run_command("rm -rf " + dir_); }
  static std::string dir_;
};

std::string ZVFmtId3Test::dir_;

// The samples differ in what they make the reader do: text encodings, a linked picture that must
// be passed over, unsynchronisation over the whole tag or frame by frame, an extended header, and
// a long frame that crosses the end of a 4096-byte read. In the last one the title sits behind
// that frame, so it is found only if the position is still right afterwards.
TEST_F(ZVFmtId3Test, ItemsEqualMutagen) {
  for (const char* name : {"v23", "v24", "v24genre", "v22", "v23ext", "v23unsync", "v24unsync", "straddle"}) {
    std::string path = dir_ + "/" + name + ".mp3";
    int state = 0;
    std::map<std::string, std::string> got = fmt_parse_file(path, "audio/mpeg", &state);
    std::map<std::string, std::string> want = read_items(dir_ + "/" + name + ".want");
    EXPECT_EQ(got, want) << name;
    // The state is checked as well, because a map can be complete although the parser never
    // reached its end.
    EXPECT_EQ(state, ZVFP_STATE_DONE) << name;
  }
}

TEST_F(ZVFmtId3Test, EdgeValuesAsTheReaderReportsThem) {
  std::map<std::string, std::string> v23 = fmt_parse_file(dir_ + "/v23.mp3", NULL, NULL);
  // Stored as "(17)", a reference into the genre list that the reader replaces with the name.
  EXPECT_EQ(v23["genre"], "Rock");
  // Stored with two blanks in front and a tab behind; both are trimmed.
  EXPECT_EQ(v23["album"], "Homogenic");
  // The id is the base64 form of a 20-byte SHA-1 digest, hence 28 characters whatever the length
  // of the comment it is made from.
  EXPECT_EQ(v23["xqx-UniqueAlbumID"].size(), 28u);
  // mutagen writes the back cover first; the first picture in the file wins.
  EXPECT_EQ(v23["xqx-tn"].substr(0, 10), "image/png:");
  std::map<std::string, std::string> v22 = fmt_parse_file(dir_ + "/v22.mp3", NULL, NULL);
  // The frame holds "(200)", a number past the end of the list. It is reported as "Unknown" and
  // not dropped.
  EXPECT_EQ(v22["genre"], "Unknown");
  // This name is stored as UTF-16 with a byte order mark, and the mark must not show up in the
  // result.
  EXPECT_EQ(v22["artist"], "Old");
  // The first picture in this tag is a GIF, which the reader passes over in version 2.2. The JPG
  // after it is reported, with its three-letter format turned into a MIME type.
  EXPECT_EQ(v22["xqx-tn"].substr(0, 11), "image/jpeg:");
}

// Entries are compared at both ends and around 79 and 80, where the original ID3v1 list stops and
// its later extension starts; a lost or doubled entry shifts the names behind it. Index 147 is the
// last one, and both 148 and -1 must give "Unknown" without a read outside the table.
TEST(ZVFmtId3, GenreTableEnds) {
  EXPECT_STREQ(id3v1_get_genre_by_index(0), "Blues");
  EXPECT_STREQ(id3v1_get_genre_by_index(17), "Rock");
  EXPECT_STREQ(id3v1_get_genre_by_index(67), "Psychadelic");
  EXPECT_STREQ(id3v1_get_genre_by_index(79), "Hard Rock");
  EXPECT_STREQ(id3v1_get_genre_by_index(80), "Folk");
  EXPECT_STREQ(id3v1_get_genre_by_index(147), "Synthpop");
  EXPECT_STREQ(id3v1_get_genre_by_index(148), "Unknown");
  EXPECT_STREQ(id3v1_get_genre_by_index(-1), "Unknown");
}

// The first argument is the encoding byte of an ID3v2 text frame: 0 is Latin-1, 1 is UTF-16 with a
// byte order mark, 2 is big-endian UTF-16 without one, 3 is UTF-8. The result is the number of
// source bytes used, terminator included, so a caller can go on to the next field. For
// "caf\xe9\0rest" that is 4 + 1 = 5; without a terminator it is the full length.
TEST(ZVFmtId3, TextDecodingTable) {
  // In the UTF-16 cases the mark and the two-byte terminator count as well: 2 + 4 + 2 = 8 for the
  // little-endian one. Text of encoding 1 that opens with a terminator is empty and uses 2 bytes,
  // but other text without a mark is refused with BRERR_INVAL, as is encoding 7. The pair D83D
  // DE00 becomes the single character U+1F600.
  struct Case {
    int enc;
    std::string src;
    int ext;
    std::string want;
  } cases[] = {
      {0, std::string("caf\xe9\0rest", 9), 5, "caf\xc3\xa9"},
      {0, "no terminator", 13, "no terminator"},
      {1, std::string("\xff\xfe" "A\0\xe9\0\0\0" "B\0", 10), 8, "A\xc3\xa9"},
      {1, std::string("\xfe\xff\0A\0\xe9", 6), 6, "A\xc3\xa9"},
      {1, std::string("\0\0\0A", 4), 2, ""},
      {2, std::string("\0A\x30\x42", 4), 4, "A\xe3\x81\x82"},
      // Outside the Basic Multilingual Plane: a pair is one character, a
      // lone half U+FFFD.
      {2, std::string("\xd8\x3d\xde\x00", 4), 4, "\xf0\x9f\x98\x80"},
      {1, std::string("\xff\xfe\x3d\xd8" "A\0\0\xdc\0\0", 10), 10, "\xef\xbf\xbd" "A\xef\xbf\xbd"},
      {3, "utf8 \xc3\xa9", 7, "utf8 \xc3\xa9"},
      // Bytes that are not UTF-8 are repaired, not passed on.
      {3, std::string("bad \xe9t\xc3\0", 8), 8, "bad \xef\xbf\xbdt\xef\xbf\xbd"},
      {1, std::string("\x12\x34\0A", 4), BRERR_INVAL, ""},
      {7, "x", BRERR_INVAL, ""},
  };
  for (const Case& c : cases) {
    unsigned char dst[64];
    // Filled with a byte that is not zero, so that a terminator the decoder forgets to write
    // cannot be supplied by what was in the buffer before.
    memset(dst, 0x55, sizeof dst);
    EXPECT_EQ(getFldStrUTF8(c.enc, (const unsigned char*)c.src.data(), (int)c.src.size(), dst,
                            sizeof dst),
              c.ext)
        << c.enc << " " << c.src;
    // A refused text yields an error code and not a length, so dst is not looked at then.
    if (c.ext >= 0) {
      EXPECT_EQ(std::string((char*)dst), c.want) << c.enc;
    }
  }
  // The result always ends inside dst.
  unsigned char small[4];
  // The result is 8 although three characters fit: it counts what was used of the source, not what
  // was written. A caller that steps through fields stays in place even when the text is cut.
  EXPECT_EQ(getFldStrUTF8(3, (const unsigned char*)"abcdefgh", 8, small, sizeof small), 8);
  EXPECT_STREQ((char*)small, "abc");
  // A cut never splits a character.
  EXPECT_EQ(getFldStrUTF8(3, (const unsigned char*)"ab\xc3\xa9", 4, small, sizeof small), 4);
  EXPECT_STREQ((char*)small, "ab");
}

TEST(ZVFmtId3, HostileFramesEndTheTag) {
  // A frame that announces 100 MB inside a tag of 40 bytes, then a valid one.
  std::string tag = std::string("ID3\x03\0\0\0\0\0\x28", 10) +
                    std::string("TIT2\x05\xf5\xe1\0\0\0\0big", 14) + std::string(16, '\0');
  // The size bytes 05 F5 E1 00 make 100,000,000, while the tag header announces 40 bytes (0x28).
  // The filler after the tag gives the file more data, so what stops the reader is the limit of
  // the tag and not the end of the file.
  std::string file = tag + std::string(5000, '\xab');
  TempFile f(file);
  ASSERT_TRUE(f.ok());
  int state = 0;
  std::map<std::string, std::string> got = fmt_parse_file(f.path(), NULL, &state);
  // The title with the impossible size is not reported in part either: the frame is given up whole
  // and the parse still ends as done.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(state, ZVFP_STATE_DONE);
  // An unsynchronised tag of no bytes (found by fuzzing: the replay of an
  // empty gathered tag read through a null buffer).
  TempFile empty(std::string("ID3\x03\0\x80\0\0\0\0", 10) + std::string(5000, '\xab'));
  ASSERT_TRUE(empty.ok());
  // Flag 0x80 marks the whole tag as unsynchronised and its size is 0, so there is nothing to
  // gather and nothing to undo. The result must be the same as for a file without items.
  got = fmt_parse_file(empty.path(), NULL, &state);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(state, ZVFP_STATE_DONE);
}

// Genre texts in the forms taggers write them (a bare number as version 2.4
// asks, references in parentheses, the two named references, an escaped
// parenthesis, numbers past the list), in versions 2.3 and 2.4: the genre is
// the first one mutagen reads from the same file.
TEST_F(ZVFmtId3Test, GenreValuesAsMutagenReadsThem) {
  // The position in this list becomes part of the file name and comes back in the script's output,
  // which ties each answer to its text.
  const char* values[] = {"17",  "(17)", "017",   "(17)Rock", "(17)(18)", "(RX)", "CR",  "RX(17)",
                          "255", "256",  "(999)", "(abc)",    "((17)",    "()",   "(17", "Trip-Hop"};
  std::string list;
  // Makes a Python list by putting plain quotes around each text. That works because none of them
  // contains a quote or a backslash; a new value with one would need escaping first.
  for (const char* v : values) list += std::string(list.empty() ? "" : ", ") + "'" + v + "'";
  int status = 0;
  const std::string out = run_system_python(std::string("OUTDIR = '") + dir_ + "'\nVALUES = [" + list + "]\n" + R"PY(
import os
from mutagen.id3 import ID3, TIT2, TCON
for version in (3, 4):
    for i, v in enumerate(VALUES):
        path = os.path.join(OUTDIR, 'genre%d_%d.mp3' % (version, i))
        open(path, 'wb').write(b'\xff\xfb\x90\x00' * 100)
        t = ID3()
        t.add(TIT2(encoding=3, text='g'))
        t.add(TCON(encoding=3, text=v))
        t.save(path, v2_version=version)
        # As the frame reads: the default load re-reads its own reading,
        # which undoes the escape of "((17)" (the text "(17)") into Rock.
        print('%d\t%d\t%s' % (version, i, ID3(path, translate=False)['TCON'].genres[0]))
)PY",
                                            &status);
  // Without this check a failed script would hand its error text to the line reader below.
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    int version = 0, i = 0, used = 0;
    // %n stores how many characters were read so far and does not add to the result of sscanf, so
    // 2 is a full match. The genre is then taken from that position to the end of the line,
    // because a %s would stop at the first blank in a name such as "Hard Rock".
    ASSERT_EQ(sscanf(line.c_str(), "%d\t%d\t%n", &version, &i, &used), 2) << line;
    const std::string want = line.substr((size_t)used);
    const std::string path = dir_ + "/genre" + std::to_string(version) + "_" + std::to_string(i) + ".mp3";
    EXPECT_EQ(fmt_parse_file(path, "audio/mpeg", NULL)["genre"], want) << "v2." << version << " '" << values[i] << "'";
    checked++;
  }
  // The loop checks only the lines that were printed, so a short output would pass unnoticed. Two
  // versions of 16 texts must give 32 comparisons.
  EXPECT_EQ(checked, 2 * (int)(sizeof values / sizeof values[0]));
}
