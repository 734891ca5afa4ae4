// The probe helper program against ffprobe itself on files made at test
// time: what it prints, the capture date with its zone, names that look like
// options, and files it cannot read.
#include <gtest/gtest.h>

#include <string>

#include "cmdoracle.h"
#include "fakeprog.h"
#include "zvmap.h"
#include "zvjson.h"
#include "zvxcffout.h"
#include "testpaths.h"

namespace {

const std::string kProbe = testpaths__binaryDir() + "/vqxc_probe";

// The probe's document for path, parsed; NULL when it printed none.
ZVMap* probe(const std::string& path, int* status) {
  // env -i starts the helper with an empty environment, so it cannot lean on a PATH from the
  // caller. The single quotes keep a name with a space in one argument, and dropping standard
  // error leaves only the document in out.
  std::string out = run_command("env -i " + kProbe + " '" + path + "' 2>/dev/null", status);
  // Blank lines may come first: the helper's sign of life while ffprobe works.
  ZVMap* doc = NULL;
  // Output without a brace holds no document and is not given to the parser at all.
  if (out.find('{') == std::string::npos || ZVJSON__parseBuffer(&doc, &out[0], (unsigned)out.size()) < 0) return NULL;
  return doc;
}

// Gives an empty text when the format, the metadata or the date is missing. getAtKey() hands out a
// reference that must be given back, and the date is copied into the string before meta, which
// owns the characters, is released.
std::string date_of(ZVMap* doc) {
  ZVMap* format = NULL;
  if (doc->getAtKey("format", ZVTYPE_IID_IZVMAP, (void**)&format) != 0) return "";
  ZVMap* meta = NULL;
  std::string date;
  if (format->getAtKey("metadata", ZVTYPE_IID_IZVMAP, (void**)&meta) == 0) {
    const char* d = meta->getStringAtKey("date");
    date = d ? d : "";
    meta->dnref();
  }
  format->dnref();
  return date;
}

TEST(VqxcProbe, CaptureDatesWithTheirZones) {
  FakeFolder dir;
  // A creation_time is expected in UTC: 14:05:09+0200 becomes 12:05:09+0000, and 14:05:09-0500
  // becomes 19:05:09+0000. The QuickTime creationdate keeps the zone it was written with, here
  // +0530.
  struct Case {
    const char* name;
    const char* metadata;
    const char* date;
  } cases[] = {
      {"-plus.mov", "-metadata creation_time=2012-06-30T14:05:09+0200", "2012-06-30T12:05:09+0000"},
      {"minus.mov", "-metadata creation_time=2012-06-30T14:05:09-0500", "2012-06-30T19:05:09+0000"},
      {"qt zone.mov", "-metadata com.apple.quicktime.creationdate=2012-06-30T14:05:09+0530 -movflags use_metadata_tags",
       "2012-06-30T14:05:09+0530"},
      {"none.mov", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    // With the file: prefix ffmpeg takes the rest as a local file name and not as an option or
    // another protocol.
    run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -t 0.2 ") + c.metadata +
                    " -c:v mjpeg 'file:" + dir.at(c.name) + "'",
                &rc);
    ASSERT_EQ(rc, 0);
    int status = -1;
    ZVMap* doc = probe(dir.at(c.name), &status);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(date_of(doc), c.date);
    doc->dnref();
  }
}

TEST(VqxcProbe, StreamsAgreeWithFfprobe) {
  FakeFolder dir;
  const std::string clip = dir.at("clip.mp4");
  int rc = 0;
  run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t 1 -c:v libx264 "
              "-c:a aac " + clip, &rc);
  ASSERT_EQ(rc, 0);
  // Python prints one line: format name, bit rate, then type:codec for each stream, such as
  // "video:h264 audio:aac". The text in mine is put together in the same order, and the newline
  // that print adds is appended at the comparison.
  const std::string oracle = run_command(
      "ffprobe -v error -print_format json -show_format -show_streams " + clip +
      " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d[\"format\"][\"format_name\"], "
      "d[\"format\"][\"bit_rate\"], *[s[\"codec_type\"]+\":\"+s[\"codec_name\"] for s in d[\"streams\"]])'");
  int status = -1;
  ZVMap* doc = probe(clip, &status);
  ASSERT_NE(doc, nullptr);
  ZVMap* format = NULL;
  ASSERT_EQ(doc->getAtKey("format", ZVTYPE_IID_IZVMAP, (void**)&format), 0);
  std::string mine = std::string(format->getStringAtKey("format_name")) + " " + format->getStringAtKey("bit_rate");
  format->dnref();
  IZVIter* streams = NULL;
  ASSERT_EQ(doc->getAtKey("streams", ZVTYPE_IID_IZVITER, (void**)&streams), 0);
  for (;;) {
    // Set anew on each round, because getNext() receives its address and may write to it.
    zvtype_t type = ZVTYPE_IID_ZVMAP;
    ZVMap* s = NULL;
    if (streams->getNext(&type, (void**)&s) != 0) break;
    mine += std::string(" ") + s->getStringAtKey("codec_type") + ":" + s->getStringAtKey("codec_name");
    if (std::string(s->getStringAtKey("codec_type")) == "video") {
      // Width and height are read as texts, so they are compared as texts.
      EXPECT_STREQ(s->getStringAtKey("width"), "320");
      EXPECT_STREQ(s->getStringAtKey("height"), "240");
    }
    s->dnref();
  }
  streams->dnref();
  doc->dnref();
  EXPECT_EQ(mine + "\n", oracle);
}

// A slow ffprobe (a busy machine, a slow disk) must not look like a silent
// helper to the readers, which give up after one quiet second.
TEST(VqxcProbe, ASlowFfprobeKeepsTheReaderWaiting) {
  FakeFolder dir;
  int rc = 0;
  // Puts a copy of the helper into the same folder as the scripted ffprobe below, so the two sit
  // side by side.
  run_command("cp " + kProbe + " " + dir.at("vqxc_probe"), &rc);
  ASSERT_EQ(rc, 0);
  // Sleeps well past the one quiet second that readers allow, so only the helper's own output in
  // the meantime can keep the reader waiting. The full path to sleep works without a PATH.
  dir.script("ffprobe",
             "/bin/sleep 2.5\n"
             "echo '{\"format\": {\"format_name\": \"avi\", \"tags\": "
             "{\"creation_time\": \"2012-06-30T12:05:09.000000Z\"}}, \"streams\": []}'");
  ZVMap* doc = nullptr;
  // The script ignores its arguments, so the movie need not exist. The date loses its fraction,
  // and its Z becomes +0000.
  ASSERT_EQ(zvxcffout__runProbe(&doc, "TEST", dir.at("vqxc_probe").c_str(), "/m/a.avi", 10000), 0);
  EXPECT_EQ(date_of(doc), "2012-06-30T12:05:09+0000");
  doc->dnref();
}

TEST(VqxcProbe, UnreadableFilesAndWrongCommandLines) {
  FakeFolder dir;
  int status = 0;
  EXPECT_EQ(probe(dir.write("text.mov", "not a movie"), &status), nullptr);
  // status is the raw wait status, so the exit code has to be taken out of it. A file that cannot
  // be read gives 1, a missing argument gives 2.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(probe(dir.at("missing.mov"), &status), nullptr);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  run_command(kProbe + " 2>/dev/null", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
