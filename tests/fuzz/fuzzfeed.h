// Pieces shared by the fuzz targets that play a server through a client
// transport: what the client sends is taken whole and dropped.
#ifndef TESTS_FUZZ_FUZZFEED_H
#define TESTS_FUZZ_FUZZFEED_H

#include "brhttp.h"

inline int fuzzFeedSend(BRHTTPLowConn_s*, const void*, int len) { return len; }

inline int fuzzFeedWritev(BRHTTPLowConn_s*, const brvector_s* vec, int n) {
  int total = 0;
  for (int i = 0; i < n; i++) total += (int)vec[i].len;
  return total;
}

#endif
