// Thumbnails of large PNG pictures: each of 12 PNGs of 6000 x 4000 (made at
// bench time) is decoded at full size, as an import does, and becomes a
// 160 x 160 centred crop written as a quality-80 JPEG.  Beside vipsthumbnail
// (--size 160x160 --smartcrop centre) and ImageMagick convert -thumbnail
// doing the same work, each side in its own process.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "benchcheck.h"
#include "benchproc.h"
#include "zvimg.h"
#include "zvimgjpeg.h"
#include "zvstream.h"

namespace {

const int kPictures = 12;

// One picture with smooth areas and texture, linked under kPictures names.
bool makePictures(const std::string& dir) {
  // The && chain stops at the first failing step, and plain mkdir fails if a directory already
  // exists. The 600x400 plasma is enlarged tenfold each way, and the "!" forces the exact size.
  std::string cmd = "mkdir " + dir + "/in " + dir + "/own " + dir + "/vips " + dir + "/magick" +
                    " && convert -size 600x400 -seed 3 plasma: -resize 6000x4000! -attenuate 0.1 " +
                    "+noise Uniform " + dir + "/in/p0.png";
  // Hard links, so p1 to p11 share p0's data on disk and only one picture has to be made.
  for (int i = 1; i < kPictures; i++)
    cmd += " && ln " + dir + "/in/p0.png " + dir + "/in/p" + std::to_string(i) + ".png";
  return system(cmd.c_str()) == 0;
}

bool thumbnail(const std::string& in, const std::string& out) {
  IZVStream* s = NULL;
  if (ZVStream__newFromPath(&s, in.c_str(), 0, ZVSTREAM_READ) != 0) return false;
  IZVImg* full = NULL;
  bool ok = ZVImg__newFromStreamScaled(&full, s, 1024, 1024, 0x38) == 0;
  brerror__discard(s->close());  // read only: nothing is lost
  s->dnref();
  if (!ok) return false;
  IZVImg* tn = NULL;
  // full is released right after this call whether it worked or not; from here on a failure only
  // clears ok, so the releases below still run.
  ok = ZVImg__copyScaled(&tn, full, 160, 160, ZVIMG_FLAG_CROP) == 0;
  full->dnref();
  IZVStream* o = NULL;
  // After an earlier failure the && skips this call: no output is created and o stays NULL, which
  // the test below relies on.
  ok = ok && ZVStream__newRaw(&o, out.c_str(), ZVSTREAM_WRITE | ZVSTREAM_CREATE | ZVSTREAM_TRUNCATE) == 0;
  ok = ok && ZVImg__encodeToStreamJPEG(tn, o, 80) == 0;
  if (o) {
    // close() stands left of && so that it runs even when ok is already false.
    ok = o->close() == BRERR_NONE && ok;  // the close writes the last bytes
    o->dnref();
  }
  if (tn) tn->dnref();
  return ok;
}

int ownWorkload(const std::string& dir) {
  for (int i = 0; i < kPictures; i++)
    if (!thumbnail(dir + "/in/p" + std::to_string(i) + ".png",
                   dir + "/own/p" + std::to_string(i) + ".jpg"))
      return 1;
  return 0;
}

std::string g_dir;
// Each row fills its own result, and main reads them for the ratios once all rows have run.
ProcResult g_own, g_vips, g_magick;

void BM_Own_PngThumbnail(benchmark::State& state) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink writes no terminating NUL, hence the byte kept free above; on failure n is -1 and the
  // path becomes empty.
  exe[n > 0 ? n : 0] = 0;
  for (auto _ : state) g_own = run_measured(std::string(exe) + " --own-workload " + g_dir);
  if (g_own.status != 0) state.SkipWithError("own workload failed");
  // The time covers the whole batch: 1.2 s for 12 pictures gives 100 ms each.
  state.counters["ms_per_picture"] = g_own.seconds * 1000 / kPictures;
  state.counters["peak_kb"] = g_own.maxrssKb;
}

void BM_Vips_PngThumbnail(benchmark::State& state) {
  // The shell expands *.png, while the single quotes keep it from treating [Q=80] as a pattern.
  std::string cmd = "vipsthumbnail " + g_dir + "/in/*.png --size 160x160 --smartcrop centre -o '" +
                    g_dir + "/vips/%s.jpg[Q=80]'";
  for (auto _ : state) g_vips = run_measured(cmd);
  if (g_vips.status != 0) state.SkipWithError("vipsthumbnail failed");
  state.counters["ms_per_picture"] = g_vips.seconds * 1000 / kPictures;
  state.counters["peak_kb"] = g_vips.maxrssKb;
}

void BM_ImageMagick_PngThumbnail(benchmark::State& state) {
  // The "^" fills the box: 6000x4000 shrinks to 240x160, then -extent cuts 40 columns from each
  // side. convert starts once per picture, and without "|| exit 1" only the last one's status
  // would count.
  std::string cmd = "cd " + g_dir + "/in && for f in *.png; do convert $f -thumbnail '160x160^' " +
                    "-gravity center -extent 160x160 -quality 80 " + g_dir +
                    "/magick/$f.jpg || exit 1; done";
  for (auto _ : state) g_magick = run_measured(cmd);
  if (g_magick.status != 0) state.SkipWithError("convert failed");
  state.counters["ms_per_picture"] = g_magick.seconds * 1000 / kPictures;
  state.counters["peak_kb"] = g_magick.maxrssKb;
}

BENCHMARK(BM_Own_PngThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vips_PngThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagick_PngThumbnail)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The child started by BM_Own_PngThumbnail leaves here, before it could make pictures or run the
  // benchmarks again.
  if (argc == 3 && strcmp(argv[1], "--own-workload") == 0) return ownWorkload(argv[2]);
  BenchDir dir;
  g_dir = dir.path();
  if (g_dir.empty() || !makePictures(g_dir)) {
    fprintf(stderr, "cannot make the pictures\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  print_ratio("160x160 thumbnail of 6000x4000 PNG", "vipsthumbnail", g_own, g_vips, kPictures);
  print_ratio("160x160 thumbnail of 6000x4000 PNG", "convert -thumbnail", g_own, g_magick,
              kPictures);
  return 0;
}
