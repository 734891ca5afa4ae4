// The MP4 index mover on a 1 GB QuickTime movie (raw 1080p video and PCM
// audio, index at the end, made once by ffmpeg) beside Debian's qt-faststart
// and "ffmpeg -c copy -movflags +faststart" on the same input, same run.
// Each iteration writes a fresh output; the input stays in the page cache
// for all three, so the copy of the media data is what is measured.
// Before any timing our output is compared byte for byte with
// qt-faststart's: a mover that wrote something else would time other work.
// The folder goes however the run ends (a failed check, a crash, a signal).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "benchproc.h"
#include "benchratio.h"
#include "qtfaststart.h"

namespace {

std::string g_dir;
std::string g_input;

bool make_input() {
  g_input = g_dir + "/big.mov";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=r=48000 "
                          "-frames:v 250 -c:v rawvideo -pix_fmt uyvy422 -c:a pcm_s16le -shortest " + g_input;
  if (system(cmd.c_str()) != 0) return false;
  // The new file's dirty pages go to disk now, not during the first run.
  sync();
  return true;
}

// Runs our mover and qt-faststart once each on the input, untimed, and
// compares the two outputs byte for byte; false (with the reason on standard
// error) when either failed or they differ.
bool same_output_as_peer() {
  const std::string own = g_dir + "/check-own.mov", peer = g_dir + "/check-peer.mov";
  char* argv[] = {(char*)"", (char*)g_input.c_str(), (char*)own.c_str(), NULL};
  if (qt_faststart_main(3, argv) != 0) {
    fprintf(stderr, "the index mover failed on the input\n");
    return false;
  }
  if (system(("/usr/bin/qt-faststart " + g_input + " " + peer + " >/dev/null 2>&1").c_str()) != 0) {
    fprintf(stderr, "qt-faststart failed on the input\n");
    return false;
  }
  const bool same = system(("cmp -s " + own + " " + peer).c_str()) == 0;
  if (!same) fprintf(stderr, "the index mover's output differs from qt-faststart's\n");
  unlink(own.c_str());
  unlink(peer.c_str());
  return same;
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

// Five rounds, ours and qt-faststart's taking turns (the one that goes first
// swapped every round), ffmpeg after them in the first two: a load that
// comes and goes falls on every side alike.  Rows are <side>/round:<r>.
void registerRounds() {
  for (int r = 0; r < 5; r++) {
    for (int turn = 0; turn < 2; turn++) {
      const bool ownTurn = (turn == 0) == (r % 2 == 0);
      benchmark::RegisterBenchmark(((ownTurn ? "BM_Own" : "BM_QtFaststart") + std::string("/round:") +
                                    std::to_string(r)).c_str(), ownTurn ? BM_Own : BM_QtFaststart)
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    if (r < 2)
      benchmark::RegisterBenchmark(("BM_FfmpegFaststart/round:" + std::to_string(r)).c_str(), BM_FfmpegFaststart)
          ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BenchDir dir;
  g_dir = dir.path();
  if (g_dir.empty()) return 1;
  bench_remove_when_done(g_dir);
  if (!make_input()) {
    fprintf(stderr, "cannot make the input movie with ffmpeg\n");
    return 1;
  }
  if (!same_output_as_peer()) return 1;
  printf("output byte for byte the same as qt-faststart's\n");
  registerRounds();
  RoundsReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.printTimeRatio("BM_Own", "BM_QtFaststart", "index mover beside qt-faststart");
  rep.printTimeRatio("BM_Own", "BM_FfmpegFaststart", "index mover beside ffmpeg -c copy -movflags +faststart");
  benchmark::Shutdown();
  return rep.exitStatus();
}
