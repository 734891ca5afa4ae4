// Binary message bodies of the shapes a peer can send, each built to a
// given size: the honest ones (a listing of small map entries, short
// strings, numbers) and the ones that cost a reader most memory per byte
// (nested one-value messages, random large ids, chains nested to the depth
// limit).  Shared by the reader's tests, its benchmark and the reply tests.
#ifndef TESTS_PKTMSHAPES_H
#define TESTS_PKTMSHAPES_H

#include <stdint.h>
#include <stdio.h>

#include <string>

namespace pktmshapes {

enum Shape { kListing, kShortStrings, kZeros, kDistinctIds, kNestedOneValue, kRandomLargeIds, kDeepChains, kShapes };

inline const char* name(int shape) {
  static const char* const kNames[] = {"listing entries",  "short strings",    "zeros",      "distinct ids",
                                       "nested one-value", "random large ids", "deep chains"};
  return kNames[shape];
}

inline void putVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    *out += (char)(v | 0x80);
    v >>= 7;
  }
  *out += (char)v;
}

inline void putString(std::string* out, uint32_t id, const std::string& s) {
  putVarint(out, (uint64_t)id * 8 + 4);
  putVarint(out, s.size());
  *out += s;
}

// One listing entry as a map message ("map", then name and size as texts,
// as map messages carry them), held at field 1 of the body.
inline std::string listingEntry(uint32_t i) {
  std::string e;
  putString(&e, 0, "map");
  putString(&e, 1, "n");
  char name[16];
  snprintf(name, sizeof name, "f%06u", i);
  putString(&e, 2, name);
  putString(&e, 3, "s");
  putString(&e, 4, std::to_string(i % 100000 * 7));
  std::string out;
  putVarint(&out, 1 * 8 + 5);
  putVarint(&out, e.size());
  return out + e;
}

// A chain of one-value messages nested `levels` deep.
inline std::string chain(int levels) {
  std::string inner = std::string("\x08\x01", 2);
  for (int i = 0; i < levels; i++) {
    std::string outer;
    putVarint(&outer, 5);
    putVarint(&outer, inner.size());
    inner = outer + inner;
  }
  return inner;
}

// Whole values of the shape up to about size bytes (never a value cut).
inline std::string body(int shape, size_t size) {
  std::string b;
  b.reserve(size + 64);
  uint64_t rnd = 0x9E3779B97F4A7C15ull;
  const std::string deep = chain(19);  // with the top message: 20 levels
  for (uint32_t i = 0; b.size() < size; i++) {
    switch (shape) {
      case kListing:
        b += listingEntry(i);
        break;
      case kShortStrings:
        putString(&b, i % 5, "file-0000000");
        break;
      case kZeros:
        b.append(2, '\0');
        break;
      case kDistinctIds:
        putVarint(&b, (uint64_t)i * 8);
        b += '\0';
        break;
      case kNestedOneValue:
        b.append("\x05\x02\x08\x00", 4);
        break;
      case kRandomLargeIds:
        rnd ^= rnd << 13;
        rnd ^= rnd >> 7;
        rnd ^= rnd << 17;
        putVarint(&b, (rnd % 0x1FFFFFFFu) * 8);
        b += '\x01';
        break;
      default:
        b += deep;
        break;
    }
  }
  return b;
}

}  // namespace pktmshapes

#endif
