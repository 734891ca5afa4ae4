// Metadata of a library: 1,000 camera JPEGs (Make, Model, capture date, GPS
// written with exiftool) and 1,000 MP3 files (ID3 v2.4 tags with a 50 KB
// cover written with mutagen), made at bench time.  Each file is read
// through the format filter until its reader is done, as an import does.
// Beside exiftool -fast2 -n on the JPEGs and mutagen on the MP3s, each in
// one process over all files.  Files per second, ratio printed.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "benchproc.h"
#include "zvfmtparser.h"
#include "zvstream.h"

namespace {

// Sets how many copies are made, how many the own reader walks and the figure every rate is
// computed from, so the three stay in step.
const int kFiles = 1000;

// Builds one picture and one song, then copies each, so all files of a kind have the same content.
// The tag's text frames use different encodings (3 is UTF-8, 1 is UTF-16, 0 is Latin-1), so the
// reader has to convert more than one.
bool makeFiles(const std::string& dir) {
  std::string cmd =
      "mkdir " + dir + "/jpg " + dir + "/mp3 && convert -size 640x480 plasma: -quality 90 " + dir +
      "/jpg/f0.jpg && exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 5D Mark III' "
      "'-DateTimeOriginal=2012:06:30 14:05:09' -GPSLatitude=48.858222 -GPSLatitudeRef=N "
      "-GPSLongitude=2.2945 -GPSLongitudeRef=E " +
      dir + "/jpg/f0.jpg && /usr/bin/python3 -c \"\n"
      "from mutagen.id3 import ID3, TIT2, TPE1, TALB, TRCK, TCON, APIC\n"
      "p='" + dir + "/mp3/f0.mp3'\n"
      "open(p,'wb').write(b'\\xff\\xfb\\x90\\x00' * 50000)\n"
      "t=ID3(); t.add(TIT2(encoding=3,text='A title')); t.add(TPE1(encoding=1,text='Artist'))\n"
      "t.add(TALB(encoding=0,text='Album')); t.add(TRCK(encoding=0,text='3/12'))\n"
      "t.add(TCON(encoding=0,text='(17)'))\n"
      "t.add(APIC(encoding=0,mime='image/jpeg',type=3,desc='c',data=bytes(50000)))\n"
      "t.save(p, v2_version=4)\"";
  if (system(cmd.c_str()) != 0) return false;
  // f0 already exists, so the copies run from 1 to 999 and make 1,000 files of each kind.
  std::string copies = "cd " + dir + " && for i in $(seq 1 " + std::to_string(kFiles - 1) +
                       "); do cp jpg/f0.jpg jpg/f$i.jpg; cp mp3/f0.mp3 mp3/f$i.mp3; done";
  return system(copies.c_str()) == 0;
}

// The work of the child process; the return value becomes its exit status: 0 when every file gave
// its key, 1 when a stream, parser or result map failed, 2 when the expected key is missing. kind
// names both the folder and the extension, as in dir/jpg/f0.jpg. An early return leaves the open
// objects to the end of the process.
int parseAll(const std::string& dir, const char* kind) {
  for (int i = 0; i < kFiles; i++) {
    std::string path = dir + "/" + kind + "/f" + std::to_string(i) + "." + kind;
    IZVStream* s = NULL;
    if (ZVStream__newFromPath(&s, path.c_str(), 0, ZVSTREAM_READ) != 0) return 1;
    IZVFormatParser* p = NULL;
    if (ZVFmtParser__new(s, NULL, &p) != 0) return 1;
    p->doFPFinishParse();
    IZVMap* map = NULL;
    if (p->getFPResultMap(&map) != 0) return 1;
    // Every file carries a date (photos) or a title (songs).
    if (map->getStringAtKey(strcmp(kind, "jpg") == 0 ? "EXIF-DateTimeOriginal" : "title") == NULL)
      return 2;
    map->dnref();
    // The parser lets go of the stream before either is closed; the stream is still this
    // function's to close and release below.
    p->releaseStream();
    p->close();
    p->dnref();
    s->close();
    s->dnref();
  }
  return 0;
}

std::string g_dir;
// Filled by the benchmarks and read by main once they have all run.
ProcResult g_ownJpg, g_ownMp3, g_exiftool, g_mutagen;

// The path of this program, so that the own side can be started as a separate process like its
// peers and pays for its start-up too.
std::string self() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminating zero, hence the byte kept free above; a failed call gives an
  // empty string.
  exe[n > 0 ? n : 0] = 0;
  return exe;
}

void report(benchmark::State& state, const ProcResult& r, const char* what) {
  if (r.status != 0) state.SkipWithError(what);
  state.counters["files_per_s"] = kFiles / r.seconds;
}

void BM_Own_Jpeg(benchmark::State& state) {
  for (auto _ : state) g_ownJpg = run_measured(self() + " --own jpg " + g_dir);
  report(state, g_ownJpg, "own jpeg parse failed");
}

void BM_Exiftool_Jpeg(benchmark::State& state) {
  std::string cmd = "exiftool -fast2 -n -Make -Model -DateTimeOriginal -GPSLatitude -GPSLongitude " +
                    g_dir + "/jpg";
  for (auto _ : state) g_exiftool = run_measured(cmd);
  report(state, g_exiftool, "exiftool failed");
}

void BM_Own_Mp3(benchmark::State& state) {
  for (auto _ : state) g_ownMp3 = run_measured(self() + " --own mp3 " + g_dir);
  report(state, g_ownMp3, "own mp3 parse failed");
}

void BM_Mutagen_Mp3(benchmark::State& state) {
  std::string cmd = "/usr/bin/python3 -c \"\nimport glob\nfrom mutagen.id3 import ID3\n"
                    "for f in glob.glob('" + g_dir + "/mp3/*.mp3'):\n"
                    "    t = ID3(f); t.get('TIT2'); t.getall('APIC')\"";
  for (auto _ : state) g_mutagen = run_measured(cmd);
  report(state, g_mutagen, "mutagen failed");
}

// One iteration already covers all the files.
BENCHMARK(BM_Own_Jpeg)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Exiftool_Jpeg)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Own_Mp3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mutagen_Mp3)->Iterations(1)->Unit(benchmark::kMillisecond);

// Dividing the peer's time by ours equals dividing our rate by the peer's: 0.5 s against 2 s is
// 2000 against 500 files/s, printed as 4.0x.
void printRatio(const char* what, const char* peer, const ProcResult& own, const ProcResult& other) {
  printf("%s: own %.0f files/s, %s %.0f files/s, own/peer speed = %.1fx\n", what,
         kFiles / own.seconds, peer, kFiles / other.seconds, other.seconds / own.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything is set up, so the child reads the files its parent made instead of
  // making its own.
  if (argc == 4 && strcmp(argv[1], "--own") == 0) return parseAll(argv[3], argv[2]);
  BenchDir dir;
  g_dir = dir.path();
  if (g_dir.empty() || !makeFiles(g_dir)) {
    fprintf(stderr, "cannot make the files\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printRatio("camera JPEG metadata", "exiftool -fast2 -n", g_ownJpg, g_exiftool);
  printRatio("MP3 ID3 metadata", "mutagen", g_ownMp3, g_mutagen);
  return 0;
}
