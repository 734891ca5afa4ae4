// The MP4 index mover on a 1 GB QuickTime movie (raw 1080p video and PCM
// audio, index at the end, made once by ffmpeg) beside Debian's qt-faststart
// and "ffmpeg -c copy -movflags +faststart" on the same input, same run.
// Each iteration writes a fresh output; the input stays in the page cache
// for all three, so the copy of the media data is what is measured.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "qtfaststart.h"

namespace {

std::string g_dir;
std::string g_input;

bool make_input() {
  char dir[] = "/tmp/kestrune_qtfs_bench_XXXXXX";
  if (mkdtemp(dir) == NULL) return false;
  g_dir = dir;
  g_input = g_dir + "/big.mov";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=r=48000 "
                          "-frames:v 250 -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s16le -shortest " + g_input;
  return system(cmd.c_str()) == 0;
}

// Times run (which writes out) once per iteration, removing out in between.
template <class Run>
void timed(benchmark::State& state, const std::string& out, Run run) {
  for (auto _ : state) {
    if (!run()) state.SkipWithError("the run failed");
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
  }
  struct stat st;
  stat(g_input.c_str(), &st);
  state.SetBytesProcessed((int64_t)state.iterations() * st.st_size);
}

void run_peer(benchmark::State& state, const std::string& cmd) {
  const std::string out = g_dir + "/peer.mov";
  timed(state, out, [&] { return system((cmd + " " + out + " >/dev/null 2>&1").c_str()) == 0; });
}

void BM_Own(benchmark::State& state) {
  const std::string out = g_dir + "/own.mov";
  timed(state, out, [&] {
    char* argv[] = {(char*)"", (char*)g_input.c_str(), (char*)out.c_str(), NULL};
    return qt_faststart_main(3, argv) == 0;
  });
}

void BM_QtFaststart(benchmark::State& state) { run_peer(state, "/usr/bin/qt-faststart " + g_input); }
void BM_FfmpegFaststart(benchmark::State& state) {
  run_peer(state, "ffmpeg -v error -y -i " + g_input + " -c copy -movflags +faststart -f mov");
}

BENCHMARK(BM_Own)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QtFaststart)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegFaststart)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_input()) {
    fprintf(stderr, "cannot make the input movie with ffmpeg\n");
    return 1;
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double own = 0;
  for (const auto& t : rep.times)
    if (t.first.rfind("BM_Own", 0) == 0) own = t.second;
  for (const auto& t : rep.times)
    if (own > 0 && t.first.rfind("BM_Own", 0) != 0)
      printf("%s: %.0f ms, own: %.0f ms, peer/own speed ratio = %.2fx\n", t.first.c_str(), t.second, own, t.second / own);
  benchmark::Shutdown();
  const std::string rm = "rm -rf '" + g_dir + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}
