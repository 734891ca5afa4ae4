// Previews and thumbnails of camera photos: each of 50 JPEGs of 4000 x 3000
// (quality 92, made at bench time, with vips's Display P3 profile, one in
// five held upright: Exif orientation 6; one in five instead a press photo
// in CMYK with Ghostscript's press profile, which both sides turn into sRGB
// through that profile) becomes a preview that
// fits 1024 x 1024 and a 160 x 160 centred crop of it, both JPEG at quality
// 80 with the profile kept, written to files, as an import does.  Beside
// vipsthumbnail (--size 1024, then a 160 crop of that preview; it keeps the
// profile and turns the picture upright too) in the same rounds: each round
// runs both sides one right after the other, and the own/vips time ratio is
// printed as the minimum and the median of the rounds, with the load
// average before and after (the machine may be shared with other work).
// Single-threaded vipsthumbnail runs once for reference (ImageMagick's
// convert, at over ten times vips's time, would not let the bench end within
// its three minutes on two cores).  Each side runs as its own process so its peak memory
// is its own; the photos and renditions are removed at the end.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchproc.h"
#include "benchratio.h"
#include "zvimg.h"
#include "zvimgjpeg.h"
#include "zvstream.h"

namespace {

const int kPhotos = 50;
// Ghostscript's profiles (Debian libgs-common).
const std::string kIccDir = "/usr/share/color/icc/ghostscript/";
const int kRounds = 3;

std::vector<std::string> photoNames(const std::string& dir) {
  std::vector<std::string> v;
  for (int i = 0; i < kPhotos; i++) v.push_back(dir + "/in/p" + std::to_string(i) + ".jpg");
  return v;
}

// Five distinct pictures with camera-like texture, each copied ten times,
// in dir/in: with the Display P3 profile, the fifth marked as held upright,
// but the fourth separated into CMYK through a press profile.  Each side
// writes into its own folder beside it.
bool makePhotos(const std::string& dir) {
  std::string mk = "mkdir " + dir + "/in " + dir + "/own " + dir + "/vips " + dir + "/vipstn";
  if (system(mk.c_str()) != 0) return false;
  for (int k = 0; k < 5; k++) {
    std::string first = dir + "/in/p" + std::to_string(k * 10) + ".jpg";
    std::string plain = dir + "/plain.jpg";
    std::string cmd = "convert -size 1000x750 -seed " + std::to_string(k + 1) +
                      " plasma: -resize 4000x3000! -attenuate 0.3 +noise Gaussian -quality 100 " + plain;
    if (k == 3) {
      cmd += " && convert " + plain + " -profile " + kIccDir + "srgb.icc -profile " + kIccDir +
             "default_cmyk.icc -quality 92 " + first + " && rm " + plain;
    } else {
      cmd += " && vips icc_transform " + plain + " '" + first + "[Q=92]' p3 && rm " + plain;
    }
    if (k == 4) cmd += " && exiftool -q -n -overwrite_original -Orientation=6 " + first;
    for (int j = 1; j < 10; j++)
      cmd += " && cp " + first + " " + dir + "/in/p" + std::to_string(k * 10 + j) + ".jpg";
    if (system(cmd.c_str()) != 0) return false;
  }
  return true;
}

bool encodeTo(IZVImg* img, const std::string& path) {
  IZVStream* out = NULL;
  if (ZVStream__newRaw(&out, path.c_str(), ZVSTREAM_WRITE | ZVSTREAM_CREATE | ZVSTREAM_TRUNCATE) != 0)
    return false;
  bool ok = ZVImg__encodeToStreamJPEG(img, out, 80) == 0;
  ok = out->close() == BRERR_NONE && ok;  // the close writes the last bytes
  out->dnref();
  return ok;
}

// The import's work on one photo; the renditions go to out.
bool previewAndThumbnail(const std::string& path, const std::string& out) {
  IZVStream* in = NULL;
  if (ZVStream__newFromPath(&in, path.c_str(), 0, ZVSTREAM_READ) != 0) return false;
  IZVImg* pv = NULL;
  // Decoded as the import decodes a photo: the decoder reduces while the
  // picture still covers the square, the resampling step fits it.
  bool ok = ZVImg__newFromStreamScaled(&pv, in, 1024, 1024, ZVIMG_FLAG_KEEPICC) == 0;
  brerror__discard(in->close());  // read only: nothing is lost
  in->dnref();
  if (!ok) return false;
  ok = encodeTo(pv, out + "_pv.jpg");
  IZVImg* tn = NULL;
  ok = ok && ZVImg__copyScaled(&tn, pv, 160, 160, ZVIMG_FLAG_CROP) == 0;
  ok = ok && encodeTo(tn, out + "_tn.jpg");
  if (tn) tn->dnref();
  pv->dnref();
  return ok;
}

int ownWorkload(const std::string& dir) {
  int i = 0;
  for (const std::string& p : photoNames(dir))
    if (!previewAndThumbnail(p, dir + "/own/p" + std::to_string(i++))) return 1;
  return 0;
}

std::string g_dir;
std::vector<double> g_ratios;
ProcResult g_ownBest, g_vipsBest, g_vips1;

std::string selfCommand(const std::string& dir) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  return std::string(exe) + " --own-workload " + dir;
}

std::string vipsCommand(const std::string& extra) {
  return "vipsthumbnail " + extra + " " + g_dir + "/in/*.jpg --size 1024 -o '" + g_dir +
         "/vips/%s.jpg[Q=80]' && vipsthumbnail " + extra + " " + g_dir +
         "/vips/*.jpg --size 160x160 --smartcrop centre -o '" + g_dir + "/vipstn/%s.jpg[Q=80]'";
}

// The one-minute load average, -1 when it cannot be read.
double loadAverage() {
  double l = -1;
  FILE* f = fopen("/proc/loadavg", "r");
  if (f == NULL) return l;
  if (fscanf(f, "%lf", &l) != 1) l = -1;
  fclose(f);
  return l;
}

// Both sides made the same renditions: the upright photo's preview and
// thumbnail have vips's sizes and the source's profile on both sides, the
// CMYK photo's are RGB on both.  A side that skipped either would be timed
// for less work.
bool sameRenditions() {
  const std::string src = g_dir + "/in/p40.jpg";
  const char* script =
      "set -e; test \"$(exiftool -b -ICC_Profile \"$1\" | wc -c)\" -gt 128\n"
      "p=$(exiftool -b -ICC_Profile \"$1\" | md5sum); shift\n"
      "for f in \"$@\"; do test \"$(exiftool -b -ICC_Profile \"$f\" | md5sum)\" = \"$p\"; done\n"
      "test \"$(identify -format %wx%h \"$1\")\" = \"$(identify -format %wx%h \"$2\")\"\n"
      "test \"$(identify -format %wx%h \"$1\")\" = 768x1024\n"
      "test \"$(identify -format %wx%h \"$3\")\" = 160x160\n"
      "test \"$(identify -format %wx%h \"$4\")\" = 160x160\n";
  std::string cmd = "sh -c '" + std::string(script) + "' sh " + src + " " + g_dir + "/own/p40_pv.jpg " + g_dir +
                    "/vips/p40.jpg " + g_dir + "/own/p40_tn.jpg " + g_dir + "/vipstn/p40.jpg >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) return false;
  // The CMYK photo: both sides' renditions are RGB without the CMYK
  // profile, at one size.
  const char* cmyk =
      "set -e; for f in \"$@\"; do test \"$(exiftool -s3 -ColorComponents -ICC_Profile:ColorSpaceData \"$f\")\" = 3; "
      "done\n"
      "test \"$(identify -format %wx%h \"$1\")\" = \"$(identify -format %wx%h \"$2\")\"\n"
      "test \"$(identify -format %wx%h \"$3\")\" = 160x160\n";
  cmd = "sh -c '" + std::string(cmyk) + "' sh " + g_dir + "/own/p30_pv.jpg " + g_dir + "/vips/p30.jpg " + g_dir +
        "/own/p30_tn.jpg " + g_dir + "/vipstn/p30.jpg >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

void keepFaster(ProcResult* best, const ProcResult& r) {
  if (best->status != 0 || r.seconds < best->seconds) *best = r;
}

// vips's threads, one per core this process may use: by default it starts
// as many as the machine has, which on pinned cores only costs it time and
// memory, and the ratio would flatter the own side.
std::string vipsConcurrency() {
  cpu_set_t set;
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return "--vips-concurrency=" + std::to_string(cores > 0 ? cores : 1);
}

// One round: the own side, then vipsthumbnail right after it, so both meet
// the same load.
void BM_OwnThenVips_PreviewAndThumbnail(benchmark::State& state) {
  ProcResult own, vips;
  for (auto _ : state) {
    own = run_measured(selfCommand(g_dir));
    vips = run_measured(vipsCommand(vipsConcurrency()));
  }
  if (own.status != 0 || vips.status != 0) {
    state.SkipWithError(own.status != 0 ? "own workload failed" : "vipsthumbnail failed");
    return;
  }
  g_ratios.push_back(own.seconds / vips.seconds);
  keepFaster(&g_ownBest, own);
  keepFaster(&g_vipsBest, vips);
  state.counters["own_ms_per_photo"] = own.seconds * 1000 / kPhotos;
  state.counters["vips_ms_per_photo"] = vips.seconds * 1000 / kPhotos;
  state.counters["own_peak_kb"] = own.maxrssKb;
  state.counters["vips_peak_kb"] = vips.maxrssKb;
}

void BM_VipsOneThread_PreviewAndThumbnail(benchmark::State& state) {
  for (auto _ : state) g_vips1 = run_measured(vipsCommand("--vips-concurrency=1"));
  if (g_vips1.status != 0) state.SkipWithError("vipsthumbnail failed");
  state.counters["ms_per_photo"] = g_vips1.seconds * 1000 / kPhotos;
  state.counters["peak_kb"] = g_vips1.maxrssKb;
}

BENCHMARK(BM_OwnThenVips_PreviewAndThumbnail)->Iterations(1)->Repetitions(kRounds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VipsOneThread_PreviewAndThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--own-workload") == 0) return ownWorkload(argv[2]);
  BenchDir dir;
  g_dir = dir.path();
  if (g_dir.empty() || !makePhotos(g_dir)) {
    fprintf(stderr, "cannot make the photos\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  const double loadBefore = loadAverage();
  benchmark::RunSpecifiedBenchmarks();
  const double loadAfter = loadAverage();
  if (!g_ratios.empty() && !sameRenditions()) {
    fprintf(stderr, "the own renditions differ in size or profile from vipsthumbnail's\n");
    return 1;
  }
  if (!g_ratios.empty()) {
    std::vector<double> sorted = g_ratios;
    std::sort(sorted.begin(), sorted.end());
    printf("preview+thumbnail of 4000x3000 JPEG with its profile, own/vipsthumbnail time over %zu rounds: "
           "min %.2fx, median %.2fx (goal: at most 1.00x)\n",
           sorted.size(), sorted.front(), median_of(sorted));
    print_ratio("preview+thumbnail of 4000x3000 JPEG (fastest rounds)", "vipsthumbnail", g_ownBest, g_vipsBest,
                kPhotos);
    if (g_vips1.status == 0)
      print_ratio("preview+thumbnail of 4000x3000 JPEG", "vipsthumbnail (1 thread)", g_ownBest, g_vips1, kPhotos);
  }
  printf("load average (1 min) before %.2f, after %.2f, on %ld cores: the machine may be shared with other work, "
         "which moves both sides' times\n",
         loadBefore, loadAfter, sysconf(_SC_NPROCESSORS_ONLN));
  return 0;
}
