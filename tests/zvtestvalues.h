// Small builders and renderings of values for the tests of the value
// formats: bytes as spaced upper-case hex and back, a list of plain texts,
// and session tokens.
#ifndef TESTS_ZVTESTVALUES_H
#define TESTS_ZVTESTVALUES_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brlist.h"
#include "zvbase64.h"
#include "zviter.h"
#include "testpaths.h"

// A session token of the given user (16 bytes) that the token reader
// takes; tokens of one user with another serial differ in their id only.
inline std::string sessionTokenFor(unsigned char user, unsigned char serial = 0) {
  unsigned char raw[52] = {0};
  raw[0] = 0xD2;
  for (int i = 0; i < 16; i++) raw[4 + i] = (unsigned char)(user + i);
  raw[31] = (unsigned char)(user + serial);
  char text[80];
  int n = zvbase64__encode(raw, sizeof raw, (unsigned char*)text, sizeof text, ZVBASE64_FLAG_NOPAD | ZVBASE64_FLAG_URL);
  EXPECT_EQ(n, 70);
  return std::string(text, (size_t)n);
}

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
  return "import sys\nsys.path.insert(0, '" + testpaths__sourceDir() + "')\nfrom tools.devservice import pktm\n";
}

// A single-pass list (ZVObjIter) of copies of plain texts.
inline IZVIter* plainTextList(std::vector<const char*> items) {
  brlist_s* l = NULL;
  EXPECT_EQ(brlist__new(&l), BRERR_NONE);
  for (const char* s : items) EXPECT_EQ(brlist__append(l, (void*)s), BRERR_NONE);
  IZVIter* it = NULL;
  EXPECT_EQ(ZVObjIter__new(&it, ZVTYPE_STRING, l, 0), BRERR_NONE);
  brlist__destroy(l);
  return it;
}

#endif
