// Name normalisation: the drive's composed form beside ICU's NFC on 100,000
// file names such as a photo or music library holds: mostly ASCII, some
// Latin with accents (half of them decomposed, as the operating system hands
// them over), some CJK.  Both sides take UTF-8 in and give UTF-8 out; ICU is
// run through its C interface (unorm2_normalize on UTF-16, with the two
// conversions) and through its UTF-8 entry point.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unicode/normalizer2.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "brunicode.h"
#include "benchratio.h"

namespace {

// Four bytes hold the longest UTF-8 sequence; 0xE9 becomes the two bytes C3 A9. The length is used
// unchecked, so cp must be a code point that can be encoded.
std::string cp8(unsigned cp) {
  unsigned char b[4];
  int n = brunicode_cptoutf8(cp, b, sizeof b);
  return std::string((const char*)b, (size_t)n);
}

// Built on the first call and returned unchanged afterwards. The benchmarks call it before their
// timed loops, so building is not measured, and the fixed seed gives all of them the same list.
const std::vector<std::string>& names() {
  static std::vector<std::string> v;
  if (!v.empty()) return v;
  std::mt19937_64 rnd(88172645463325252ULL);
  static const char* latin[] = {"Caf", "R", "sum", "Cr", "me br", "l", "Pl", "ya", "M", "nchen", "Gen", "ve"};
  // Each row holds the composed letter and the combining mark that makes it from the base at the
  // same index in bases: e with 0x301 gives 0xE9. Keep the two tables in step.
  static const unsigned accents[][2] = {{0xE9, 0x301}, {0xE8, 0x300}, {0xFC, 0x308}, {0xF1, 0x303}, {0xE7, 0x327}};
  static const char* bases = "eeunc";
  char buf[128];
  for (int i = 0; i < 100000; ++i) {
    // Of 100 values, 0 to 79 give an ASCII name, 80 to 94 an accented Latin one and 95 to 99 a CJK
    // one.
    int kind = (int)(rnd() % 100);
    std::string s;
    if (kind < 80) {
      static const char* fmts[] = {"IMG_%04lu.JPG", "DSC%05lu.jpg", "Track %02lu - Song Title.mp3",
                                   "Report %lu final (2).docx", "VID_2019%04lu_1200.mp4"};
      snprintf(buf, sizeof buf, fmts[rnd() % 5], rnd() % 10000);
      s = buf;
    } else if (kind < 95) {
      // Drawn once for each name, so its three accents are all composed or all decomposed.
      bool decomposed = rnd() & 1;
      for (int w = 0; w < 3; ++w) {
        s += latin[rnd() % 12];
        int a = (int)(rnd() % 5);
        if (decomposed) s += std::string(1, bases[a]) + cp8(accents[a][1]);
        else s += cp8(accents[a][0]);
        s += w < 2 ? " " : ".jpg";
      }
    } else {
      // Gives 0x4E00 to 0x9DFF, inside the CJK unified ideographs: three UTF-8 bytes each, and NFC
      // leaves them as they are.
      for (int c = 0; c < 6; ++c) s += cp8(0x4E00 + (unsigned)(rnd() % 0x5000));
      s += " 2020.png";
    }
    v.push_back(s);
  }
  return v;
}

// Counts the UTF-8 input, so the byte rates of all three benchmarks rest on the same figure,
// whatever encoding a side works in.
size_t total_bytes() {
  size_t n = 0;
  for (const std::string& s : names()) n += s.size();
  return n;
}

void BM_Own_NFC(benchmark::State& state) {
  const std::vector<std::string>& in = names();
  char out[1024];
  for (auto _ : state) {
    long sum = 0;
    for (const std::string& s : in) sum += brunicode_normalizec_utf8(s.data(), (int)s.size(), out, sizeof out);
    // The sum depends on every result, which keeps the compiler from dropping the calls.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)in.size());
  state.SetBytesProcessed(state.iterations() * (int64_t)total_bytes());
}

void BM_ICU_unorm2_normalize(benchmark::State& state) {
  const std::vector<std::string>& in = names();
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  // Ample for these short names; UTF-16 never needs more units than the UTF-8 had bytes.
  UChar a[512], b[512];
  char out[1024];
  for (auto _ : state) {
    long sum = 0;
    for (const std::string& s : in) {
      int32_t n16 = 0, m16 = 0, n8 = 0;
      // ICU functions return at once when err already holds a failure, so it is reset for each
      // name and then carried through the three calls.
      err = U_ZERO_ERROR;
      u_strFromUTF8(a, 512, &n16, s.data(), (int32_t)s.size(), &err);
      m16 = unorm2_normalize(nfc, a, n16, b, 512, &err);
      u_strToUTF8(out, sizeof out, &n8, b, m16, &err);
      sum += n8;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)in.size());
  state.SetBytesProcessed(state.iterations() * (int64_t)total_bytes());
}

void BM_ICU_normalizeUTF8(benchmark::State& state) {
  const std::vector<std::string>& in = names();
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  std::string out;
  for (auto _ : state) {
    long sum = 0;
    for (const std::string& s : in) {
      // The sink appends, so the previous result has to go first; clearing in practice keeps the
      // capacity, which spares an allocation for each name.
      out.clear();
      icu::StringByteSink<std::string> sink(&out);
      err = U_ZERO_ERROR;
      nfc->normalizeUTF8(0, icu::StringPiece(s.data(), (int32_t)s.size()), sink, NULL, err);
      sum += (long)out.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)in.size());
  state.SetBytesProcessed(state.iterations() * (int64_t)total_bytes());
}

BENCHMARK(BM_Own_NFC)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ICU_unorm2_normalize)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ICU_normalizeUTF8)->Unit(benchmark::kMillisecond)->MinTime(1.0);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  // These strings repeat the function names that BENCHMARK registers, so a renamed benchmark must
  // be renamed here too.
  rep.printTimeRatio("BM_Own_NFC", "BM_ICU_unorm2_normalize", "NFC of 100000 names beside ICU unorm2_normalize");
  rep.printTimeRatio("BM_Own_NFC", "BM_ICU_normalizeUTF8", "NFC of 100000 names beside ICU normalizeUTF8");
  benchmark::Shutdown();
  return 0;
}
