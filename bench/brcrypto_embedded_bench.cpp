// SHA-1 and MD5 throughput of our digests beside OpenSSL's EVP digests, on the
// same 256 MiB buffer in the same run (file hashing sits on the upload path).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "benchratio.h"
#include "brcrypto_embedded.h"

namespace {

// 256 MiB is 268435456 bytes, which fits the unsigned length our digests take; a size of 4 GiB or
// more would be cut by the casts at those calls.
const size_t kBufferSize = 256u << 20;

const std::vector<char>& buffer() {
  // Filled once, at the first call, and then shared by all rows. The rows call buffer() before
  // their timed loop, so the fill is not measured, and the fixed seed gives the same bytes in
  // every run.
  static std::vector<char> buf = [] {
    std::vector<char> b(kBufferSize);
    std::mt19937 rng(1);
    for (char& c : b) c = (char)rng();
    return b;
  }();
  return buf;
}

void BM_Sha1_Own(benchmark::State& state) {
  const std::vector<char>& buf = buffer();
  unsigned char out[20];
  for (auto _ : state) {
    BENCH_REQUIRE(brcrypto_sha1(buf.data(), (unsigned)buf.size(), out, sizeof(out)));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}

// The rounds used where the processor lacks SHA instructions.
void BM_Sha1_OwnPortable(benchmark::State& state) {
  // The switch is global and the framework may call this function several times while it settles
  // the iteration count, so each call clears it and sets it again; left at 0, a later BM_Sha1_Own
  // would measure the portable rounds.
  g_brcrypto_sha1_hw = 0;
  BM_Sha1_Own(state);
  g_brcrypto_sha1_hw = 1;
}

void BM_Md5_Own(benchmark::State& state) {
  const std::vector<char>& buf = buffer();
  unsigned char out[16];
  for (auto _ : state) {
    BENCH_REQUIRE(brcrypto_md5(buf.data(), (unsigned)buf.size(), out, sizeof(out)));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}

void evp_digest(benchmark::State& state, const EVP_MD* md) {
  const std::vector<char>& buf = buffer();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned outlen = 0;
  for (auto _ : state) {
    // The one-shot call sets up, feeds and finishes a digest in one go, as our own functions do,
    // so both sides pay for a whole digest per iteration.
    EVP_Digest(buf.data(), buf.size(), out, &outlen, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}

void BM_Sha1_OpenSSL(benchmark::State& state) { evp_digest(state, EVP_sha1()); }
void BM_Md5_OpenSSL(benchmark::State& state) { evp_digest(state, EVP_md5()); }

// One pass covers 256 MiB, so at 1 GB/s it takes about 0.27 s; two seconds give a row several
// passes to average.
BENCHMARK(BM_Sha1_Own)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha1_OwnPortable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha1_OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Md5_Own)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Md5_OpenSSL)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Takes the peer's rate over ours, so above 1 means OpenSSL is faster: 500 MB/s against 1000 MB/s
// prints 2.00x. A row left out by a filter has no rate, and then nothing is printed.
void print_ratio(const RatioReporter& rep, const char* what, const char* own, const char* peer) {
  auto o = rep.rates.find(own), p = rep.rates.find(peer);
  if (o == rep.rates.end() || p == rep.rates.end() || o->second <= 0) return;
  printf("%s: own %.0f MB/s, OpenSSL EVP %.0f MB/s, OpenSSL/own = %.2fx\n", what, o->second / 1e6,
         p->second / 1e6, p->second / o->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // SetBytesProcessed yields this counter. The reporter files it under the bare function name,
  // without the min_time suffix, which is why the lookups below use plain names.
  RatioReporter rep("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&rep);
  print_ratio(rep, "SHA-1", "BM_Sha1_Own", "BM_Sha1_OpenSSL");
  print_ratio(rep, "SHA-1 (portable rounds)", "BM_Sha1_OwnPortable", "BM_Sha1_OpenSSL");
  print_ratio(rep, "MD5", "BM_Md5_Own", "BM_Md5_OpenSSL");
  benchmark::Shutdown();
  return 0;
}
