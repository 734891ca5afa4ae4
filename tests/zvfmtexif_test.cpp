/*
 * Checks the Exif reader for JPEG files against exiftool. The tests make small images with
 * convert, let exiftool write the tags, and compare the parsed item map with what exiftool reads
 * back from the same file. Input that exiftool does not write itself is made by hand: an extra
 * segment in front, a date patched into the bytes, or a segment with a broken directory. Several
 * expected values are also given as constants, so that the two readers cannot merely agree on the
 * same mistake. Bad input must still end in the done state, just with fewer items or none.
 */
#include "zvfmtexif.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fmtoracle.h"
#include "imgoracle.h"
#include "pyoracle.h"
#include "zvfmtparser.h"
#include "zvstream.h"

namespace {

// Names the type outright, so what is tested is the reader and not the detection of the file type.
std::map<std::string, std::string> parseItems(const std::string& path, int* state = NULL) {
  return fmt_parse_file(path, "image/jpeg", state);
}

// What exiftool reads from the same file, in the reader's item form.
std::map<std::string, std::string> exiftoolItems(const std::string& path) {
  // The script copies the reader's limits: make and model are cut to 99 characters and then
  // stripped, the time is whole seconds times 1000, and coordinates have six decimals. They are
  // printed when both references exist, because without N/S and E/W the sign is unknown. With -n
  // exiftool gives numbers that are already signed.
  std::string script = R"PY(
import subprocess, json, calendar, time, datetime
out = json.loads(subprocess.check_output(['exiftool', '-j', '-n', '-EXIF:Make', '-EXIF:Model',
    '-EXIF:DateTimeOriginal', '-Composite:SubSecDateTimeOriginal',
    '-Composite:GPSLatitude', '-Composite:GPSLongitude',
    '-GPS:GPSLatitudeRef', '-GPS:GPSLongitudeRef', PATH]))[0]
def put(k, v): print(k + '\t' + str(v))
if 'Make' in out: put('EXIF-Make', str(out['Make'])[:99].strip())
if 'Model' in out: put('EXIF-Model', str(out['Model'])[:99].strip())
# exiftool joins OffsetTimeOriginal to the date; without it the camera's
# clock is read as UTC.
if 'DateTimeOriginal' in out:
    try:
        t = datetime.datetime.strptime(out['SubSecDateTimeOriginal'], '%Y:%m:%d %H:%M:%S%z')
        put('EXIF-DateTimeOriginal', int(t.timestamp()) * 1000)
    except (KeyError, ValueError):
        t = time.strptime(out['DateTimeOriginal'], '%Y:%m:%d %H:%M:%S')
        put('EXIF-DateTimeOriginal', calendar.timegm(t) * 1000)
if 'GPSLatitudeRef' in out and 'GPSLongitudeRef' in out:
    put('EXIF-GPSCoordinates', '%f,%f' % (out['GPSLatitude'], out['GPSLongitude']))
)PY";
  std::map<std::string, std::string> items;
  std::string out = run_python("PATH = '" + path + "'\n" + script);
  // Splits the output into lines of key, tab and value. A last line without a newline works too:
  // substr stops at the end of the text, and pos is then set to its size, which ends the loop.
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    size_t tab = line.find('\t');
    if (tab != std::string::npos) items[line.substr(0, tab)] = line.substr(tab + 1);
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return items;
}

}  // namespace

TEST(ZVFmtExif, ItemsEqualExiftool) {
  // Read as UTC this time is 1341065109 seconds. The cases with an offset move it the other way:
  // +05:30 takes off 19800 seconds and gives 1341045309, -08:00 adds 28800 and gives 1341093909.
  // An offset field of blanks leaves it as it is.
  const std::string camera =
      "-Make=Canon '-Model=Canon EOS 5D Mark III' '-DateTimeOriginal=2012:06:30 14:05:09' ";
  struct Case {
    const char* what;
    std::string tags;
    const char* gps;  // the coordinates expected, NULL for none
    int xmpFirst;     // bytes of an XMP segment put before the Exif one; 0: none
                      // (negative: in a comment segment)
    const char* date; // the capture time expected, NULL: as exiftool only
  } cases[] = {
      {"big-endian", camera + "-ExifByteOrder=MM -GPSLatitude=48.858222 -GPSLatitudeRef=N "
                              "-GPSLongitude=2.2945 -GPSLongitudeRef=E",
       "48.858222,2.294500", 0, "1341065109000"},
      {"little-endian", camera + "-ExifByteOrder=II -GPSLatitude=48.858222 -GPSLatitudeRef=N "
                                 "-GPSLongitude=2.2945 -GPSLongitudeRef=E",
       "48.858222,2.294500", 0, NULL},
      {"south-west", camera + "-GPSLatitude=48.858222 -GPSLatitudeRef=S -GPSLongitude=2.2945 "
                              "-GPSLongitudeRef=W",
       "-48.858222,-2.294500", 0, NULL},
      {"no references", camera + "-GPS:GPSLatitude=48.858222 -GPS:GPSLongitude=2.2945", NULL, 0, NULL},
      {"short make in the entry", "-Make=Abc -Model=X", NULL, 0, NULL},
      {"long make", "-Make=" + std::string(150, 'M') + " -Model=Y", NULL, 0, NULL},
      {"small XMP first", camera + "-GPSLatitude=1.5 -GPSLatitudeRef=N -GPSLongitude=3 -GPSLongitudeRef=E",
       "1.500000,3.000000", 100, NULL},
      {"XMP first, longer than a read", camera, NULL, 10000, NULL},
      {"east of UTC", camera + "-OffsetTimeOriginal=+05:30", NULL, 0, "1341045309000"},
      {"west of UTC, big-endian", camera + "-ExifByteOrder=MM -OffsetTimeOriginal=-08:00", NULL, 0,
       "1341093909000"},
      {"unknown offset", camera + "'-OffsetTimeOriginal=   :  '", NULL, 0, "1341065109000"},
      {"offset and XMP first", camera + "-OffsetTimeOriginal=+01:00", NULL, 5000, "1341061509000"},
      {"XMP first, past two reads", camera + "-OffsetTimeOriginal=-03:30", NULL, 9000, "1341077709000"},
      {"a long comment first", camera, NULL, -6000, NULL},
  };
  for (const Case& c : cases) {
    TempFile p("", ".jpg");
    int status = 0;
    run_command("convert -size 64x48 xc:gray " + p.path() + " && exiftool -q -overwrite_original " +
                    c.tags + " " + p.path(),
                &status);
    ASSERT_EQ(status, 0) << c.what;
    // The size carries two meanings: its absolute value is the length of the inserted segment and
    // its sign selects the marker, 0xE1 for an application segment and 0xFE for a comment. So
    // 10000 puts in an XMP segment and -6000 a comment.
    if (c.xmpFirst != 0) {
      // Inserted after exiftool has written its tags, so that the Exif segment already exists and
      // is pushed back in the file.
      ASSERT_TRUE(put_xmp_first(p.path(), abs(c.xmpFirst), c.xmpFirst > 0 ? 0xE1 : 0xFE)) << c.what;
    }
    int state = 0;
    std::map<std::string, std::string> got = parseItems(p.path(), &state);
    std::map<std::string, std::string> want = exiftoolItems(p.path());
    EXPECT_EQ(state, ZVFP_STATE_DONE) << c.what;
    EXPECT_EQ(got, want) << c.what;
    // The constants pin the sign as well: S and W make both numbers negative. Without references
    // the item has to be missing, not sent unsigned.
    if (c.gps) {
      EXPECT_EQ(got["EXIF-GPSCoordinates"], c.gps) << c.what;
    } else {
      EXPECT_EQ(got.count("EXIF-GPSCoordinates"), 0u) << c.what;
    }
    if (c.date) {
      EXPECT_EQ(got["EXIF-DateTimeOriginal"], c.date) << c.what;
    }
    // Each case writes a make. Without this check two empty maps would count as equal and the case
    // would prove nothing.
    EXPECT_EQ(got.count("EXIF-Make"), 1u) << c.what;
  }
}

// A date that is no real date (a camera whose clock was never set writes
// zeros) is not sent, exactly where exiftool finds no valid date in it:
// exiftool -d %s prints seconds for a date and anything else for the rest.
// The text is patched into the file, as exiftool refuses to write most of
// these.
TEST(ZVFmtExif, OnlyRealDatesAreSentAsExiftoolReadsThem) {
  // The first ten break one rule or more: a day, month, hour, minute or second out of range, 29
  // February in 2100, which is no leap year, a year below 1000, or blanks. The last four lie just
  // inside the limits. The test does not rely on this split, since exiftool decides for each text.
  const char* dates[] = {
      "0000:00:00 00:00:00", "2023:02:30 10:00:00", "2023:13:01 10:00:00", "2023:00:10 10:00:00",
      "2023:06:01 24:00:00", "2023:06:01 10:60:00", "2023:06:01 10:00:60", "2100:02:29 00:00:00",
      "0999:01:01 00:00:00", "    :  :     :  :  ", "2024:02:29 23:59:59", "1969:12:31 23:59:59",
      "2000:02:29 12:00:00", "1000:01:01 00:00:00",
  };
  const size_t n = sizeof dates / sizeof dates[0];
  // The placeholder has 19 characters, like each date in the table. Replacing it byte for byte
  // keeps the offsets and lengths in the Exif data true; a date of another length would shift what
  // follows.
  const std::string placeholder = "2020:01:01 00:00:00";
  TempFile model("", ".jpg");
  int status = 0;
  run_command("convert -size 16x16 xc:gray " + model.path() + " && exiftool -q -overwrite_original -Make=X "
                  "'-DateTimeOriginal=" + placeholder + "' " + model.path(),
              &status);
  ASSERT_EQ(status, 0);
  const std::string bytes = read_whole_file(model.path());
  const size_t at = bytes.find(placeholder);
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> paths;
  std::string names;
  for (size_t i = 0; i < n; i++) {
    paths.push_back(model.path() + "." + std::to_string(i) + ".jpg");
    std::string copy = bytes;
    copy.replace(at, placeholder.size(), dates[i]);
    FILE* f = fopen(paths[i].c_str(), "wb");
    fwrite(copy.data(), 1, copy.size(), f);
    fclose(f);
    names += " " + paths[i];
  }
  // One line "<path> <seconds>" for each file with a valid date; the text
  // or nothing for the rest.
  const std::string lines = run_command("exiftool -q -q -p '$directory/$filename $DateTimeOriginal' -d %s" + names);
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(dates[i]);
    std::string seconds;
    size_t line = lines.find(paths[i] + " ");
    if (line != std::string::npos) {
      // Skips the path and the blank after it, up to the end of the line. If no newline follows,
      // the length is still large enough for substr to take the rest.
      size_t from = line + paths[i].size() + 1;
      seconds = lines.substr(from, lines.find('\n', from) - from);
    }
    // A refused date comes back as text, and its colons mark it as no number. The minus sign is
    // allowed because a time before 1970 gives negative seconds: "-1" is sent as "-1000" once the
    // three zeros are added.
    const bool valid = !seconds.empty() && seconds.find_first_not_of("-0123456789") == std::string::npos;
    std::map<std::string, std::string> got = parseItems(paths[i]);
    // The make shows that the Exif data was read, so a missing date means it was refused and not
    // that the parse stopped early.
    EXPECT_EQ(got["EXIF-Make"], "X");
    if (valid) {
      EXPECT_EQ(got["EXIF-DateTimeOriginal"], seconds + "000");
    } else {
      EXPECT_EQ(got.count("EXIF-DateTimeOriginal"), 0u) << got["EXIF-DateTimeOriginal"];
    }
    // These copies were written under names made up here, so the test removes them itself.
    unlink(paths[i].c_str());
  }
}

TEST(ZVFmtExif, BothByteOrdersGiveTheSameItems) {
  std::map<std::string, std::string> seen[2];
  const char* orders[] = {"MM", "II"};
  for (int i = 0; i < 2; i++) {
    TempFile p("", ".jpg");
    int status = 0;
    run_command("convert -size 16x16 xc:white " + p.path() +
                    " && exiftool -q -overwrite_original -ExifByteOrder=" + orders[i] +
                    " -Make=Nikon -Model=D90 '-DateTimeOriginal=1999:12:31 23:59:59' "
                    "-GPSLatitude=1.5 -GPSLatitudeRef=N -GPSLongitude=100.25 -GPSLongitudeRef=W " +
                    p.path(),
                &status);
    ASSERT_EQ(status, 0);
    seen[i] = parseItems(p.path());
  }
  // Make, model, date and coordinates. The count comes first because two empty maps would pass the
  // comparison below.
  EXPECT_EQ(seen[0].size(), 4u);
  EXPECT_EQ(seen[0], seen[1]);
  // One second before the year 2000 in UTC: 946684800 - 1 seconds, in milliseconds.
  EXPECT_EQ(seen[0]["EXIF-DateTimeOriginal"], "946684799000");
}

TEST(ZVFmtExif, ForeignOrBrokenSegmentsGiveNoItems) {
  // A hand-made segment: MM header, then an IFD that announces 5000 entries
  // and a Make that points far outside the segment.
  std::string ifd = std::string("MM\0*\0\0\0\x08", 8) + std::string("\x13\x88", 2) +
                    std::string("\x01\x0f\0\x02\0\0\0\x10\x7f\0\0\0", 12) + std::string(40, '\0');
  // The strings are built with explicit lengths because they contain zero bytes, where a plain
  // literal would end.
  std::string app1 = std::string("Exif\0\0", 6) + ifd;
  // The segment length is big-endian and counts its own two bytes but not the marker: 68 bytes of
  // content give 70, written as 00 46.
  std::string seg = std::string("\xff\xe1", 2) + (char)((app1.size() + 2) >> 8) +
                    (char)((app1.size() + 2) & 0xff) + app1;
  std::string jpeg = std::string("\xff\xd8", 2) + seg + std::string(20000, '\xab');
  TempFile p("", ".jpg");
  FILE* f = fopen(p.path().c_str(), "wb");
  fwrite(jpeg.data(), 1, jpeg.size(), f);
  fclose(f);
  int state = 0;
  EXPECT_TRUE(parseItems(p.path(), &state).empty());
  // Broken data is not an error to the caller: the parse finishes normally and simply has nothing
  // to report.
  EXPECT_EQ(state, ZVFP_STATE_DONE);

  // The first APP1 is not Exif: the search walks on to the Exif one, whose
  // broken IFD gives nothing.
  std::string xmp = std::string("\xff\xd8\xff\xe1\0\x10http://ns.adobe", 20) + seg;
  // The leading segment is cut so that its length is exact: 0x0010 covers the two length bytes and
  // 14 bytes of text, so the next marker starts right behind it. One byte more or less and the
  // walk would miss the Exif segment, and the empty result would prove nothing.
  FILE* g = fopen(p.path().c_str(), "wb");
  fwrite(xmp.data(), 1, xmp.size(), g);
  fclose(g);
  EXPECT_TRUE(parseItems(p.path(), &state).empty());
  EXPECT_EQ(state, ZVFP_STATE_DONE);
}
