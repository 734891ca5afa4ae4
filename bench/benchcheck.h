// Checks for the calls a benchmark relies on.  A failed set-up (a queue that
// was not made, a file that was not written, a request never sent) would
// otherwise be timed like the real work and print a rate, or a ratio against
// the peer, that measures nothing.  Such a failure ends the run at once, with
// the call and its error on standard error and a non-zero exit status.
#ifndef BENCH_BENCHCHECK_H
#define BENCH_BENCHCHECK_H

#include <stdio.h>
#include <unistd.h>

#include "brerror.h"

// Returns rc when it is a success (zero or a count); otherwise reports the
// call and ends the process.  _exit, not exit: worker threads of the code
// under measurement may still hold locks that static destructors would need.
inline brerror_t bench_require(brerror_t rc, const char* call, const char* file, int line) {
  if (rc >= 0) return rc;
  fflush(stdout);
  fprintf(stderr, "%s:%d: %s failed: %s (%d); the benchmark stops here\n", file, line, call, brerror_tostring(rc),
          (int)rc);
  _exit(1);
}

// BENCH_REQUIRE(call): the call's result when it succeeded; a failure stops
// the benchmark (see bench_require).
#define BENCH_REQUIRE(call) bench_require((call), #call, __FILE__, __LINE__)

#endif
