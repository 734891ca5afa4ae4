// Reading binary message bodies against a plain varint scan of the same
// bytes (the least any reader must do: decode each key and value, nested
// messages included, and skip string bytes), from 16 KiB to 16 MiB, for the shapes of tests/pktmshapes.h
// a peer sends whole: zeros (one id repeated, two bytes a value), ascending
// distinct ids, random large ids, short strings under a few ids and a
// listing of small map entries.  Each row runs five times; the ratio of the
// reader's time to the scan's is printed as min/median of those runs.  The
// time per byte of the reader must stay flat as the body grows, and the
// ratio with it.
//
// Then memory: for every shape a peer can send, the peak resident memory a
// 4 MiB body costs the reader, from the kernel's count in a child, per input
// byte, beside the reader's budget.  A shape past the budget is refused
// (BRERR_NOSPACE) and shows what it held then.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <map>
#include <string>

#include "benchratio.h"
#include "benchstats.h"
#include "pktmshapes.h"
#include "procmem.h"
#include "streamfakes.h"
#include "zvpktm.h"

namespace {

// The shapes timed, all read whole by the reader.
const int kTimedShapes[] = {pktmshapes::kZeros, pktmshapes::kDistinctIds, pktmshapes::kRandomLargeIds,
                            pktmshapes::kShortStrings, pktmshapes::kListing};
const int kRounds = 5;

const std::string& bodyFor(int shape, size_t size) {
  static std::map<std::pair<int, size_t>, std::string> cache;
  std::string& b = cache[{shape, size}];
  if (b.empty()) b = pktmshapes::body(shape, size);
  return b;
}

bool scanVarint(const uint8_t* in, size_t len, size_t* pos, uint64_t* out) {
  uint64_t v = 0;
  unsigned shift = 0;
  while (*pos < len) {
    uint8_t c = in[(*pos)++];
    if (shift < 64) v |= (uint64_t)(c & 0x7F) << shift;
    shift += 7;
    if (!(c & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// Decodes every key and value, nested messages included; returns a sum so
// none of it is dropped.
uint64_t plainScan(const uint8_t* in, size_t len) {
  uint64_t sum = 0;
  size_t pos = 0;
  uint64_t key, v;
  while (pos < len && scanVarint(in, len, &pos, &key)) {
    unsigned type = (unsigned)(key & 7);
    if (type == 2 || type == 3) {
      if (len - pos < 8) break;
      pos += 8;
      sum += key;
      continue;
    }
    if (!scanVarint(in, len, &pos, &v)) break;
    sum += key + v;
    if (type >= 4) {
      if (v > len - pos) break;
      // A nested message is decoded as the reader must; string bytes are skipped.
      if (type == 5) sum += plainScan(in + pos, (size_t)v);
      pos += (size_t)v;
    }
  }
  return sum;
}

void BM_Own_Parse(benchmark::State& state) {
  const std::string& b = bodyFor((int)state.range(0), (size_t)state.range(1));
  unsigned arena = 0;
  for (auto _ : state) {
    ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
    benchmark::DoNotOptimize(m->parseBuffer(b.data(), (int)b.size(), 0));
    arena = m->getArena()->getAllocatedSize();
    m->dnref();
  }
  // The reader's peak memory is its arena, all of it held until the
  // message goes (the scan holds none): bytes per input byte.
  state.counters["arena_MiB"] = arena / 1048576.0;
  state.counters["arena_per_byte"] = (double)arena / (double)b.size();
  state.SetLabel(pktmshapes::name((int)state.range(0)));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.size());
}

void BM_Scan_Parse(benchmark::State& state) {
  const std::string& b = bodyFor((int)state.range(0), (size_t)state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(plainScan(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  state.SetLabel(pktmshapes::name((int)state.range(0)));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b.size());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int shape : kTimedShapes)
    for (int64_t size = 16 << 10; size <= (16 << 20); size *= 4) b->Args({shape, size});
  b->Repetitions(kRounds)->MinTime(0.05)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Own_Parse)->Apply(sizes);
BENCHMARK(BM_Scan_Parse)->Apply(sizes);

// Reader time over scan time for every timed row, min/median of the rounds.
void printRatios(RoundsReporter& rep) {
  printf("\nreader time / plain varint scan time, min/median of %d rounds:\n", kRounds);
  for (int shape : kTimedShapes)
    for (int64_t size = 16 << 10; size <= (16 << 20); size *= 4) {
      const std::string args = "/" + std::to_string(shape) + "/" + std::to_string(size);
      const std::vector<double>& own = rep.times("BM_Own_Parse" + args);
      const std::vector<double>& scan = rep.times("BM_Scan_Parse" + args);
      if (own.empty() || scan.empty()) continue;
      printf("  %-17s %9lld B  %7.2fx %7.2fx\n", pktmshapes::name(shape), (long long)size, min_of(own) / min_of(scan),
             median_of(own) / median_of(scan));
    }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RoundsReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printRatios(rep);
  printf("\nbytes of memory per input byte (4 MiB bodies; budget %d per byte + %d KiB):\n", ZVPKT_MEM_PER_BYTE,
         ZVPKT_MEM_SLACK / 1024);
  for (int shape = 0; shape < pktmshapes::kShapes; shape++) {
    const std::string body = pktmshapes::body(shape, 4u << 20);
    for (bool stream : {false, true}) {
      int got = 0;
      const long grew = procmem::peakGrowthInChild(
          [&] {
            ZVPKTMessage* m = ZVPKTMessage::createEmpty(NULL);
            TextSource src(body);
            const int n = stream ? m->parseStream(&src, 0) : m->parseBuffer(body.data(), (int)body.size(), 0);
            m->dnref();
            return n;
          },
          &got);
      printf("  %-18s %-6s %7.2f  %s\n", pktmshapes::name(shape), stream ? "stream" : "buffer",
             (double)grew / (double)body.size(), got == (int)body.size() ? "read whole" : "refused");
    }
  }
  return rep.exitStatus();
}
