// See zvjson_rapidjson.h for why these live apart from zvjson_bench.cpp.
#include "zvjson_rapidjson.h"

#include <stdlib.h>

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

// Each parse fills a local Document whose pool goes with it on return, so only numbers leave. The
// root must be an object, since MemberCount is defined for nothing else.
long bench_rjWhole(const char* text, size_t size, double* poolPerInput) {
  rapidjson::Document d;
  d.Parse(text, size);
  if (d.HasParseError()) abort();
  *poolPerInput = (double)d.GetAllocator().Capacity() / (double)size;
  return (long)d.MemberCount();
}

long bench_rjInsitu(char* text, size_t size, double* poolPerInput) {
  rapidjson::Document d;
  // ParseInsitu takes no length and stops at the NUL; size only serves the ratio below.
  d.ParseInsitu(text);
  if (d.HasParseError()) abort();
  *poolPerInput = (double)d.GetAllocator().Capacity() / (double)size;
  return (long)d.MemberCount();
}

long bench_rjChunks(FILE* f) {
  char buf[4096];
  rapidjson::FileReadStream in(f, buf, sizeof buf);
  rapidjson::Document d;
  d.ParseStream(in);
  if (d.HasParseError()) abort();
  return (long)d.MemberCount();
}
