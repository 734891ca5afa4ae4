// The JSON listing that zvjson_bench and its plain-loop yardstick
// (zvjson_loop) both parse, so the two measure the same text.
#ifndef BENCH_BENCHJSONDOC_H
#define BENCH_BENCHJSONDOC_H

#include <stdio.h>

#include <string>

// A listing such as the service returns, of at least target bytes: an array
// of file records with texts (some escaped), numbers, literals, a tag list
// and a nested map.  The same target gives the same text in every process.
inline std::string bench_jsonListing(size_t target) {
  std::string s = "{\"status\":\"ok\",\"count\":0,\"files\":[";
  unsigned long x = 88172645463325252UL;
  auto rnd = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  char rec[1024];
  for (unsigned i = 0; s.size() < target; i++) {
    snprintf(rec, sizeof rec,
             "%s{\"id\":\"%016lx\",\"name\":\"IMG_%05u \\\"copy\\\".jpg\",\"path\":\"/Photos/%lu/"
             "Trip\\/Day %u\",\"size\":%lu,\"mtime\":%lu,\"ratio\":%lu.%02lu,\"temp\":-%lu.5e-3,"
             "\"hidden\":%s,\"owner\":null,\"tags\":[\"t%lu\",\"caf\\u00e9\",\"x\"],"
             "\"meta\":{\"w\":%lu,\"h\":%lu,\"desc\":\"line one\\nline two\\tend\"}}",
             i ? "," : "", rnd(), i, rnd() % 3000, i % 31, rnd() % 100000000, 1700000000000UL + rnd() % 1000000,
             rnd() % 10, rnd() % 100, rnd() % 1000, (rnd() & 1) ? "true" : "false", rnd() % 50,
             rnd() % 8000, rnd() % 6000);
    s += rec;
  }
  s += "]}";
  return s;
}

#endif
