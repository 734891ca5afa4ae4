// RapidJSON's parses that zvjson_bench times, compiled in a translation unit
// of their own (zvjson_rapidjson.cpp).  In the benchmark's own unit, beside
// nlohmann-json and our reader, GCC ran out of its inlining budget for the
// unit and left RapidJSON's inner calls (SkipWhitespace and the like) out of
// line: the in-place parse ran 25-30 % slower there than in a program that
// uses RapidJSON alone, and flattered our ratio.  Each returns the root's
// member count and aborts on a parse error.
#ifndef BENCH_ZVJSON_RAPIDJSON_H
#define BENCH_ZVJSON_RAPIDJSON_H

#include <stddef.h>
#include <stdio.h>

// The DOM parse of text[0, size); *poolPerInput gets what the tree's pool
// holds over size.
long bench_rjWhole(const char* text, size_t size, double* poolPerInput);

// The in-place parse of the NUL-terminated text of size bytes, which it
// rewrites; *poolPerInput as above.
long bench_rjInsitu(char* text, size_t size, double* poolPerInput);

// The parse of f through 4 KiB reads.
long bench_rjChunks(FILE* f);

#endif
