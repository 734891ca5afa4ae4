// Previews and thumbnails of camera photos: each of 20 JPEGs of 4000 x 3000
// (quality 92, made at bench time) becomes a preview that fits 1024 x 1024
// and a 160 x 160 centred crop of it, both JPEG at quality 80 written to
// files, as an import does.  Beside vipsthumbnail (--size 1024, then a 160
// crop of that preview) and ImageMagick convert -thumbnail doing the same
// work (told the size it reduces to, so that its decoder reduces too, as
// vipsthumbnail's and ours do).  Each side runs as its own process so its
// peak memory is its own.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchproc.h"
#include "zvimg.h"
#include "zvimgjpeg.h"
#include "zvstream.h"

namespace {

// Twenty keeps the four sides within three minutes on two busy cores.
const int kPhotos = 20;
const int kDistinct = 4;
const int kCopies = kPhotos / kDistinct;

std::vector<std::string> photoNames(const std::string& dir) {
  std::vector<std::string> v;
  for (int i = 0; i < kPhotos; i++) v.push_back(dir + "/in/p" + std::to_string(i) + ".jpg");
  return v;
}

// Four distinct pictures with camera-like texture, each copied kCopies
// times, in dir/in; each side writes into its own folder beside it.  One
// picture is drawn (a 12-megapixel noise pass costs a minute on a busy
// machine) and jpegtran turns it three ways without loss, so that no side
// reads the very same data twice in a row.
bool makePhotos(const std::string& dir) {
  std::string mk = "mkdir " + dir + "/in " + dir + "/own " + dir + "/vips " + dir + "/vipstn " +
                   dir + "/magick";
  if (system(mk.c_str()) != 0) return false;
  const std::string drawn = dir + "/drawn.jpg";
  if (system(("convert -size 1000x750 -seed 1 plasma: -resize 4000x3000! -attenuate 0.3 +noise Gaussian "
              "-quality 92 " + drawn).c_str()) != 0)
    return false;
  const char* const turns[kDistinct] = {"-copy all", "-flip horizontal", "-flip vertical", "-rotate 180"};
  for (int k = 0; k < kDistinct; k++) {
    std::string first = dir + "/in/p" + std::to_string(k * kCopies) + ".jpg";
    std::string cmd = std::string("jpegtran ") + turns[k] + " -outfile " + first + " " + drawn;
    for (int j = 1; j < kCopies; j++)
      cmd += " && cp " + first + " " + dir + "/in/p" + std::to_string(k * kCopies + j) + ".jpg";
    if (system(cmd.c_str()) != 0) return false;
  }
  return unlink(drawn.c_str()) == 0;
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
ProcResult g_own, g_vips, g_vips1, g_magick;

std::string selfCommand(const std::string& dir) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = 0;
  return std::string(exe) + " --own-workload " + dir;
}

void BM_Own_PreviewAndThumbnail(benchmark::State& state) {
  for (auto _ : state) g_own = run_measured(selfCommand(g_dir));
  if (g_own.status != 0) state.SkipWithError("own workload failed");
  state.counters["ms_per_photo"] = g_own.seconds * 1000 / kPhotos;
  state.counters["peak_kb"] = g_own.maxrssKb;
}

std::string vipsCommand(const std::string& extra) {
  return "vipsthumbnail " + extra + " " + g_dir + "/in/*.jpg --size 1024 -o '" + g_dir +
         "/vips/%s.jpg[Q=80]' && vipsthumbnail " + extra + " " + g_dir +
         "/vips/*.jpg --size 160x160 --smartcrop centre -o '" + g_dir + "/vipstn/%s.jpg[Q=80]'";
}

void BM_Vips_PreviewAndThumbnail(benchmark::State& state) {
  for (auto _ : state) g_vips = run_measured(vipsCommand(""));
  if (g_vips.status != 0) state.SkipWithError("vipsthumbnail failed");
  state.counters["ms_per_photo"] = g_vips.seconds * 1000 / kPhotos;
  state.counters["peak_kb"] = g_vips.maxrssKb;
}

void BM_VipsOneThread_PreviewAndThumbnail(benchmark::State& state) {
  for (auto _ : state) g_vips1 = run_measured(vipsCommand("--vips-concurrency=1"));
  if (g_vips1.status != 0) state.SkipWithError("vipsthumbnail failed");
  state.counters["ms_per_photo"] = g_vips1.seconds * 1000 / kPhotos;
  state.counters["peak_kb"] = g_vips1.maxrssKb;
}

void BM_ImageMagick_PreviewAndThumbnail(benchmark::State& state) {
  std::string out = g_dir + "/magick/";
  std::string cmd = "cd " + g_dir + "/in && for f in *.jpg; do " +
                    "convert -define jpeg:size=2048x2048 $f -thumbnail 1024x1024 -quality 80 " + out + "${f}_pv.jpg && " +
                    "convert " + out + "${f}_pv.jpg -thumbnail '160x160^' -gravity center " +
                    "-extent 160x160 -quality 80 " + out + "${f}_tn.jpg || exit 1; done";
  for (auto _ : state) g_magick = run_measured(cmd);
  if (g_magick.status != 0) state.SkipWithError("convert failed");
  state.counters["ms_per_photo"] = g_magick.seconds * 1000 / kPhotos;
  state.counters["peak_kb"] = g_magick.maxrssKb;
}

BENCHMARK(BM_Own_PreviewAndThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vips_PreviewAndThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VipsOneThread_PreviewAndThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagick_PreviewAndThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--own-workload") == 0) return ownWorkload(argv[2]);
  BenchDir dir;
  g_dir = dir.path();
  if (!g_dir.empty()) bench_remove_when_done(g_dir);
  if (g_dir.empty() || !makePhotos(g_dir)) {
    fprintf(stderr, "cannot make the photos\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_ratio("preview+thumbnail of 4000x3000 JPEG", "vipsthumbnail", g_own, g_vips, kPhotos);
  print_ratio("preview+thumbnail of 4000x3000 JPEG", "vipsthumbnail (1 thread)", g_own, g_vips1,
              kPhotos);
  print_ratio("preview+thumbnail of 4000x3000 JPEG", "convert -thumbnail", g_own, g_magick, kPhotos);
  return 0;
}
