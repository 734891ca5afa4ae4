// The ranged HTTP stream beside curl against one local nginx (its own
// configuration on loopback, PUT enabled): a sequential read of a 1 GiB file
// in 128 KiB preads with the linear hint beside "curl -o /dev/null", and a
// sequential 1 GiB write with truncation in 128 KiB writes (one chunked PUT)
// beside "curl -T -" (chunked from standard input).  Each side moves the
// same bytes over the same server; the ratio is own rate over curl's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "cmdoracle.h"
#include "benchratio.h"
#include "brthread.h"
#include "zvhttpstream.h"

namespace {

const int64_t kFileSize = 1LL << 30;
const size_t kChunk = 128 * 1024;

struct Nginx {
  std::string dir, url;
  pid_t pid = -1;
  Nginx() {
    char tmpl[] = "/tmp/kestrune_nginx_XXXXXX";
    dir = mkdtemp(tmpl);
    // nginx's worker drops to an unprivileged user when started as root: it
    // must be able to read and write the two folders.
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/root").c_str(), 0777);
    mkdir((dir + "/body").c_str(), 0777);
    chmod((dir + "/root").c_str(), 0777);
    chmod((dir + "/body").c_str(), 0777);
    // A free loopback port: nginx cannot be told to pick one.
    int port = atoi(run_command("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
                                "print(s.getsockname()[1])'")
                        .c_str());
    FILE* f = fopen((dir + "/nginx.conf").c_str(), "w");
    fprintf(f,
            "daemon off; worker_processes 1; pid %s/nginx.pid; error_log %s/error.log;\n"
            "events { worker_connections 64; }\n"
            "http { access_log off; client_body_temp_path %s/body; client_max_body_size 0;\n"
            "  server { listen 127.0.0.1:%d; root %s/root;\n"
            "    location / { dav_methods PUT; create_full_put_path on; } } }\n",
            dir.c_str(), dir.c_str(), dir.c_str(), port, dir.c_str());
    fclose(f);
    int fd = open((dir + "/root/big.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0666);
    std::vector<char> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = (char)(i * 7 + (i >> 12));
    for (int64_t done = 0; done < kFileSize; done += (int64_t)buf.size())
      if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) abort();
    // Written back before any side reads it: the first side timed must not
    // share the disk with the flush of the file it reads.
    if (fsync(fd) != 0) abort();
    close(fd);
    pid = fork();
    if (pid == 0) {
      // Ends with the benchmark even when that aborts, and keeps its output
      // off the benchmark's.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char*)NULL);
      _exit(127);
    }
    url = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      run_command("curl -s -o /dev/null " + url + "/big.bin -r 0-0", &st);
      if (st == 0) break;
      usleep(50000);
    }
  }
  ~Nginx() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, NULL, 0);
    }
    run_command("rm -rf '" + dir + "'");
  }
};

Nginx& nginx() {
  static Nginx n;
  return n;
}

double seconds_of(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int st = 0;
  run_command(cmd, &st);
  if (st != 0) abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Own_Read(benchmark::State& state) {
  nginx();  // started and filled before the clock runs, as for curl
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    IZVHTTPStream* s = nullptr;
    BENCH_REQUIRE(ZVHTTPStream__new(&s, nullptr, (nginx().url + "/big.bin").c_str(), ZVSTREAM_READ,
                                    ZVHTTPSTREAM_HINT_LINEAR, (const char**)nullptr));
    int64_t off = 0;
    while (off < kFileSize) {
      brssize_t n = s->pread(buf.data(), (brsize_t)kChunk, off);
      if (n <= 0) {
        fprintf(stderr, "pread at %lld: %d\n", (long long)off, n);
        abort();
      }
      off += n;
    }
    s->dnref();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Curl_Read(benchmark::State& state) {
  for (auto _ : state) {
    state.SetIterationTime(seconds_of("curl -s -o /dev/null " + nginx().url + "/big.bin"));
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Own_WriteTruncate(benchmark::State& state) {
  nginx();
  std::vector<char> buf(kChunk, 'w');
  for (auto _ : state) {
    IZVHTTPStream* s = nullptr;
    BENCH_REQUIRE(ZVHTTPStream__new(&s, nullptr, (nginx().url + "/out.bin").c_str(),
                                    ZVSTREAM_WRITE | ZVSTREAM_TRUNCATE, 0, (const char**)nullptr));
    for (int64_t off = 0; off < kFileSize;) {
      // A full send window answers 0, a partial count or "try again": the
      // drive's write loop retries those, so the benchmark does the same.
      brssize_t n = s->pwrite(buf.data(), (brsize_t)kChunk, off);
      if (n > 0) {
        off += n;
        continue;
      }
      if (n != 0 && n != BRERR_TIMEDOUT && n != BRERR_TRYAGAIN) {
        fprintf(stderr, "pwrite at %lld failed: %d\n", (long long)off, (int)n);
        abort();
      }
      brthread__sleep(1);
    }
    brerror_t closed = s->close();
    if (closed != 0) {
      fprintf(stderr, "close: %d\n", closed);
      abort();
    }
    s->dnref();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Curl_WriteChunked(benchmark::State& state) {
  const std::string src = nginx().dir + "/root/big.bin";
  for (auto _ : state) {
    state.SetIterationTime(seconds_of("curl -s -f -T - " + nginx().url + "/out.bin < '" + src + "'"));
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

BENCHMARK(BM_Own_Read)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Curl_Read)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_Own_WriteTruncate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Curl_WriteChunked)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();


}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  rep.printTimeRatio("BM_Own_Read", "BM_Curl_Read", "sequential pread 128 KiB of 1 GiB beside curl -o /dev/null");
  rep.printTimeRatio("BM_Own_WriteTruncate", "BM_Curl_WriteChunked", "sequential write of 1 GiB, truncating, beside curl -T -");
  benchmark::Shutdown();
  return 0;
}
