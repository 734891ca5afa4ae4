// Small builders and renderings of values for the tests of the value
// formats: bytes as spaced upper-case hex and back, and a list of plain
// texts.
#ifndef TESTS_ZVTESTVALUES_H
#define TESTS_ZVTESTVALUES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brlist.h"
#include "zviter.h"

// "08 AC 02" for the bytes 08 AC 02.
inline std::string hexBytes(const std::string& b) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The bytes of a hex text; blanks between digit pairs are skipped.
inline std::string unhexBytes(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      i++;
      continue;
    }
    out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    i += 2;
  }
  return out;
}

// The start of a Python script that has the emulated service's own codec of
// the binary message (written apart from ours) as pktm.
inline std::string pktmPeerPrelude() {
  return "import sys\nsys.path.insert(0, '" KESTRUNE_SOURCE_DIR "')\nfrom tools.devservice import pktm\n";
}

// A single-pass list (ZVObjIter) of copies of plain texts.
inline IZVIter* plainTextList(std::vector<const char*> items) {
  brlist_s* l = NULL;
  brlist__new(&l);
  for (const char* s : items) brlist__append(l, (void*)s);
  IZVIter* it = NULL;
  EXPECT_EQ(ZVObjIter__new(&it, ZVTYPE_STRING, l, 0), BRERR_NONE);
  brlist__destroy(l);
  return it;
}

#endif
