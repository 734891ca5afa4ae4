// The body of the metadata reader fuzz targets: the bytes are read through a
// filter bound to one reader and pumped to the end; every item must be a
// text shorter than the readers' text buffers or a picture that reads back.
#ifndef TESTS_FMTFUZZ_H
#define TESTS_FMTFUZZ_H

#include <stdlib.h>

#include <map>
#include <string>

#include "fmtoracle.h"
#include "zvmemstream.h"

inline void fmt_fuzz_one(const std::string& bytes, IZVFormatImplFact* fact) {
  ZVMemStream src(ZVSTREAM_READ, (void*)bytes.data(), (int)bytes.size(), NULL);
  IZVFormatParser* p = NULL;
  if (ZVFmtParser__newWithFmtImplFact(&src, fact, &p) != 0) return;
  int odd = 0;
  for (const auto& item : fmt_collect_items(p, NULL, &odd)) {
    if (item.second.size() >= 4096) abort();
  }
  if (odd != 0) abort();
}

#endif
