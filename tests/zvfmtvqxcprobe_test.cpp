// Movie metadata through the probe helper: the date with its zone (against
// Python's calendar), the extension rule, and whole parses of movies made by
// ffmpeg with the helper built beside the programs.
#include "zvfmtvqxcprobe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdoracle.h"
#include "fakeprog.h"
#include "pfbundle.h"
#include "pyoracle.h"
#include "zvxcffout.h"
#include "testpaths.h"

namespace {

// Milliseconds since 1970 of UTC times, one line each, from Python.
std::vector<std::string> utc_ms(const std::vector<std::string>& isos) {
  std::string list;
  for (const std::string& i : isos) list += "'" + i + "',";
  const std::string out = run_python("import calendar,time\nfor t in [" + list +
                                     "]: print(calendar.timegm(time.strptime(t,'%Y-%m-%dT%H:%M:%S'))*1000)\n");
  std::vector<std::string> lines;
  size_t at = 0, nl;
  while ((nl = out.find('\n', at)) != std::string::npos) {
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

TEST(ProbeDate, ZonesAreHoursAndMinutes) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2012-06-30T14:05:09+0200", "2012-06-30T12:05:09"},
      {"2012-06-30T14:05:09-0500", "2012-06-30T19:05:09"},
      {"2012-06-30T14:05:09+0530", "2012-06-30T08:35:09"},
      {"2012-06-30T00:05:09-0930", "2012-06-30T09:35:09"},
      {"2012-06-30T14:05:09+0000", "2012-06-30T14:05:09"},
  };
  std::vector<std::string> isos;
  for (const Case& c : cases) isos.push_back(c.utc);
  const std::vector<std::string> want = utc_ms(isos);
  ASSERT_EQ(want.size(), isos.size());
  for (size_t i = 0; i < isos.size(); i++) {
    SCOPED_TRACE(cases[i].text);
    int64_t ms = 0;
    ASSERT_EQ(zvfmtvqxcprobe__parseDate(cases[i].text, &ms), 0);
    EXPECT_EQ(std::to_string(ms), want[i]);
  }
  int64_t keep = 7;
  EXPECT_EQ(zvfmtvqxcprobe__parseDate("2012-06-30T14:05:09", &keep), BRERR_INVAL);
  EXPECT_EQ(zvfmtvqxcprobe__parseDate("yesterday", &keep), BRERR_INVAL);
  EXPECT_EQ(keep, 7);
}

// The helper's path is kept for the life of the process once found, so the
// order below matters: first without a helper, then with the one the build
// placed beside the programs.
TEST(ProbeReader, MatchingAndWholeParses) {
  FakeFolder empty, movies;
  pfbundle__setResourceFolder(empty.path().c_str());
  ZVFormatImplInfo_t info;
  memset(&info, 0, sizeof info);
  std::string clipMov = "/m/CLIP.MOV";
  info.path = &clipMov[0];
  IZVFormatImpl* impl = nullptr;
  EXPECT_EQ(ZVFmtImplFactVQXCProbe->matchFormat(&info, &impl), BRERR_INVAL);
  EXPECT_STREQ(ZVFmtImplFactVQXCProbe->getDesc(), "VQXCPROBE");

  pfbundle__setResourceFolder(testpaths__binaryDir().c_str());
  struct MatchCase {
    const char* path;
    bool match;
  } matches[] = {{"/m/CLIP.MOV", true}, {"/m/a.m4v", true}, {"/m/a.Mp4", true},
                 {"/m/clip.mpg", false}, {"/m/noext", false}, {"/m.mov/noext", false}};
  for (const MatchCase& m : matches) {
    SCOPED_TRACE(m.path);
    std::string p = m.path;
    info.path = &p[0];
    impl = nullptr;
    // A match references the sink: a real filter provides one.
    IZVStream* src = nullptr;
    ASSERT_EQ(ZVStream__newTempStream(&src, 3, nullptr, 0), 0);
    IZVFormatParser* fp = nullptr;
    ASSERT_EQ(ZVFmtParser__new(src, nullptr, &fp), 0);
    info.sink = dynamic_cast<IZVFormatImplSink*>(fp);
    ASSERT_NE(info.sink, nullptr);
    EXPECT_EQ(ZVFmtImplFactVQXCProbe->matchFormat(&info, &impl) == 0, m.match);
    if (impl != nullptr) impl->dnref();
    EXPECT_EQ(fp->close(), BRERR_NONE);
    fp->dnref();
    src->dnref();
  }

  struct Case {
    const char* name;
    const char* metadata;
    const char* utc;  // empty: no date reported
  } cases[] = {
      {"plus.mov", "-metadata creation_time=2012-06-30T14:05:09+0200", "2012-06-30T12:05:09"},
      {"minus.MOV", "-metadata creation_time=2012-06-30T14:05:09-0500", "2012-06-30T19:05:09"},
      {"zone.mov", "-metadata com.apple.quicktime.creationdate=2012-06-30T14:05:09+0530 -movflags use_metadata_tags",
       "2012-06-30T08:35:09"},
      {"plain.mp4", "", ""},
  };
  std::vector<std::string> isos;
  for (const Case& c : cases) isos.push_back(c.utc[0] ? c.utc : "1970-01-01T00:00:00");
  const std::vector<std::string> want = utc_ms(isos);
  ASSERT_EQ(want.size(), isos.size());
  for (size_t i = 0; i < isos.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string movie = movies.at(c.name);
    int rc = 0;
    run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -t 0.2 ") + c.metadata +
                    " -c:v mjpeg -f mov " + movie,
                &rc);
    ASSERT_EQ(rc, 0);
    IZVStream* s = nullptr;
    ASSERT_EQ(ZVStream__newFromPath(&s, movie.c_str(), 0, ZVSTREAM_READ), 0);
    IZVFormatParser* fp = nullptr;
    ASSERT_EQ(ZVFmtParser__new(s, "video/quicktime", &fp), 0);
    EXPECT_EQ(fp->doFPFinishParse(), 0);
    EXPECT_EQ(fp->getFPState(), ZVFP_STATE_DONE);
    IZVMap* items = nullptr;
    ASSERT_EQ(fp->getFPResultMap(&items), 0);
    const char* got = items->getStringAtKey(ZVFMT_KEY_DATETIMEORIGINAL);
    if (c.utc[0] == '\0') {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), want[i]);
    }
    items->dnref();
    EXPECT_EQ(fp->releaseStream(), BRERR_NONE);
    EXPECT_EQ(fp->close(), BRERR_NONE);
    fp->dnref();
    s->dnref();
  }

  // A cover comes from the nested MP4 parse; its title does not, and the
  // date is the probe's.
  const std::string cover = movies.at("cover.jpg"), withCover = movies.at("cover.mp4");
  int rc = 0;
  run_command("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48 -frames:v 1 " + cover +
                  " && ffmpeg -v error -y -f lavfi -t 0.4 -i testsrc=size=64x48 -i " + cover +
                  " -map 0 -map 1 -c:v:0 libx264 -c:v:1 copy -disposition:v:1 attached_pic -metadata title=Hello"
                  " -metadata creation_time=2012-06-30T14:05:09+0200 " + withCover,
              &rc);
  ASSERT_EQ(rc, 0);
  IZVStream* s = nullptr;
  ASSERT_EQ(ZVStream__newFromPath(&s, withCover.c_str(), 0, ZVSTREAM_READ), 0);
  IZVFormatParser* fp = nullptr;
  ASSERT_EQ(ZVFmtParser__new(s, nullptr, &fp), 0);
  EXPECT_EQ(fp->doFPFinishParse(), 0);
  IZVMap* items = nullptr;
  ASSERT_EQ(fp->getFPResultMap(&items), 0);
  EXPECT_EQ(items->getStringAtKey(ZVFMT_KEY_TITLE), nullptr);
  ASSERT_NE(items->getStringAtKey(ZVFMT_KEY_DATETIMEORIGINAL), nullptr);
  EXPECT_EQ(std::string(items->getStringAtKey(ZVFMT_KEY_DATETIMEORIGINAL)), want[0]);
  zvtype_t type = ZVTYPE_IID_IZVSTREAM;
  IZVStream* tn = nullptr;
  ASSERT_EQ(items->getAtKey(ZVFMT_KEY_TN, &type, (void**)&tn), 0);
  IZVObjWithMimeType* typed = nullptr;
  ASSERT_EQ(tn->getifc(ZVTYPE_IID_IZVOBJWITHMIMETYPE, (void**)&typed), 0);
  EXPECT_STREQ(typed->getObjMimeType(), "image/jpeg");
  std::string picture;
  char buf[4096];
  brssize_t n;
  while ((n = tn->read(buf, sizeof buf)) > 0) picture.append(buf, n);
  EXPECT_TRUE(picture == read_whole_file(cover));
  typed->dnref();
  tn->dnref();
  items->dnref();
  EXPECT_EQ(fp->releaseStream(), BRERR_NONE);
  EXPECT_EQ(fp->close(), BRERR_NONE);
  fp->dnref();
  s->dnref();
  pfbundle__setResourceFolder(nullptr);
}

// The one real-time check: a helper that prints part of a document and then
// hangs is given up on and terminated within the reader's bound (a silent
// second ends the document, then the caller's bound for the exit, then
// SIGTERM; the program's own bound is 10 s, a shorter one ends the same way).
TEST(ProbeReader, AHangingHelperIsTerminated) {
  FakeFolder dir;
  const std::string helper = dir.script("vqxc_probe", "echo '{\"format\": {'\nexec /bin/sleep 60");
  ZVMap* doc = nullptr;
  const int boundMs = 3000;
  const int64_t t0 = brthread__getticks();
  EXPECT_EQ(zvxcffout__runProbe(&doc, "VQXCPR", helper.c_str(), "/m/a.mov", boundMs), BRERR_TIMEDOUT);
  const int64_t took = brthread__getticks() - t0;
  EXPECT_EQ(doc, nullptr);
  EXPECT_GE(took, boundMs);
  EXPECT_LT(took, 2 * boundMs);
}

}  // namespace
