// What the ffmpeg transcoder costs around ffmpeg itself: a 60 s 1080p H.264
// clip (made once by ffmpeg) turned into the video's thumbnail still and its
// web rendition, through the transcoder (probe helper, ffmpeg, index mover,
// result stream) beside the very ffmpeg command lines the transcoder ran,
// run directly, same run.  The peer runs at the ordinary priority, as anyone
// calling ffmpeg would: the transcoder's own nice 5 is part of what it costs.
#include <benchmark/benchmark.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchproc.h"
#include "benchratio.h"
#include "brlog.h"
#include "pfbundle.h"
#include "zvxcffmpeg.h"

namespace {

std::string g_dir;
std::string g_clip;
std::vector<std::string> g_commands;  // the ffmpeg runs of the transcoder, shell-quoted
std::mutex g_mu;

void capture(void*, const char* domain, brlog_severity_e, const char* fmt, va_list args) {
  if (strcmp(domain, "XCFFMPEG") != 0 || strncmp(fmt, "Trying", 6) != 0) return;
  const char* prog = va_arg(args, const char*);
  const char* rest = va_arg(args, const char*);
  std::lock_guard<std::mutex> hold(g_mu);
  std::string cmd = std::string("'") + prog + "'";
  // The arguments hold no blanks here: the folder and names are ours.
  cmd += std::string(" ") + rest;
  // The output goes into the transcoder's private folder, gone once it
  // closed: the peer writes the same file into a folder that stays.
  size_t out = cmd.rfind(' ');
  cmd = cmd.substr(0, out + 1) + g_dir + "/alone" + std::to_string(g_commands.size()) + ".out";
  g_commands.push_back(cmd);
}

brerror_t transcode(const char* mime, int w, int h, int crop) {
  IZVStream* s = NULL;
  if (ZVStream__newFromPath(&s, g_clip.c_str(), 0, ZVSTREAM_READ) != 0) return -1;
  ZVXCodeFFMPEGParams_s p;
  memset(&p, 0, sizeof p);
  p.destMime = mime;
  p.width = w;
  p.height = h;
  p.crop = crop;
  p.quality = "medium";
  p.tempDir = g_dir.c_str();
  IZVTranscode* xc = NULL;
  brerror_t r = zvtranscode__osCreateTranscodeFFMPEG(&xc, &p, s);
  s->dnref();
  if (r != BRERR_NONE) return r;
  r = xc->doTranscode(NULL, NULL);
  char buf[64];
  while (r == 0 && xc->read(buf, sizeof buf) > 0) {
  }
  brerror_t closed = xc->close();
  if (r == BRERR_NONE) r = closed;
  xc->dnref();
  return r;
}

void BM_Transcoder(benchmark::State& state) {
  for (auto _ : state) {
    if (transcode("image/jpeg", 160, 160, 1) != 0 || transcode("video/mp4", 480, 480, 0) != 0)
      return state.SkipWithError("transcode failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FfmpegAlone(benchmark::State& state) {
  std::vector<std::string> cmds;
  {
    std::lock_guard<std::mutex> hold(g_mu);
    cmds = g_commands;
  }
  for (auto _ : state) {
    for (const std::string& c : cmds)
      if (system((c + " >/dev/null 2>&1").c_str()) != 0) return state.SkipWithError(("ffmpeg failed: " + c).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Transcoder)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegAlone)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BenchDir dir;
  g_dir = dir.path();
  if (g_dir.empty()) return 1;
  g_clip = g_dir + "/clip.mp4";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine -t 60 "
                           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " + g_clip;
  if (system(make.c_str()) != 0) return 1;
  // The programs' folder is where this benchmark was built.
  char self[1024];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = '\0';
  *strrchr(self, '/') = '\0';
  pfbundle__setResourceFolder(self);
  brlog_setverbosity(8);
  brlog__addSink(capture, NULL);
  if (transcode("image/jpeg", 160, 160, 1) != 0 || transcode("video/mp4", 480, 480, 0) != 0) {
    fprintf(stderr, "transcoder failed; are ffmpeg, vqxc_probe and the presets beside this program?\n");
    return 1;
  }
  BENCH_REQUIRE(brlog__removeSink(capture, NULL));
  for (const std::string& c : g_commands) printf("ffmpeg run: %s\n", c.c_str());
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const double r = rep.printRatio("BM_Transcoder", "BM_FfmpegAlone", "transcoder beside ffmpeg alone (runs per second)");
  if (r > 0) printf("overhead of the transcoder around ffmpeg: %+.1f %%\n", (1 / r - 1) * 100);
  benchmark::Shutdown();
  return rep.exitStatus();
}
