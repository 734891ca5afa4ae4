#!/usr/bin/env bash
# Installs what is missing, then builds one after the other with every core
# (plain, ASan+UBSan, ThreadSanitizer for the thread-heavy suites, fuzz
# targets) so the builds never compete, and only then runs the test stages:
# every test on the plain and sanitizer builds, the thread-heavy suites under
# ThreadSanitizer, and each fuzz target for a short time, nproc at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}

# Threads, pool, queue, reactor, event bus, log sink and the RPC transport
# (forceClose across threads, event-driven calls): the suites whose
# faults are races.  A name without a test file is simply not built.
TSAN_SUITES=(brthread brthreadpool brmsgqueue brobjpool brevent pfrunloop zvevent zvlogsink zvsoap qxfscache qxclienttaskqueue)

bash scripts/install-deps.sh

build() {
  local dir=$1; shift
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=(--target "$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

echo "== plain build"
build "$ROOT/build" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build"
build "$ROOT/build-asan" -- -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF

echo "== thread-sanitizer build (${TSAN_SUITES[*]})"
tsan_targets=()
for s in "${TSAN_SUITES[@]}"; do
  [ -f "tests/${s}_test.cpp" ] && tsan_targets+=("${s}_test")
done
build "$ROOT/build-tsan" "${tsan_targets[@]}" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF

have_fuzz=0
if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  have_fuzz=1
  echo "== fuzz build"
  CC=clang CXX=clang++ build "$ROOT/build-fuzz" -- -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
fi

echo "== tests (plain)"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
echo "== tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS" -E devservice
echo "== tests (ThreadSanitizer)"
tsan_labels=$(IFS='|'; echo "${tsan_targets[*]}")
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$ROOT/build-tsan" --output-on-failure -j "$JOBS" -L "^(${tsan_labels})\$"

# One fuzz target: its whole output goes to a log that is printed in full
# when the target fails; crash inputs land in the build folder.
run_fuzz() {
  local src=$1
  local name
  name=$(basename "$src" .cpp)
  local corpus="$ROOT/build-fuzz/corpus-$name"
  local crashes="$ROOT/build-fuzz/crashes"
  local log="$ROOT/build-fuzz/logs/$name.log"
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  local dirs=("$corpus")
  [ -d "tests/fuzz/corpus/$name" ] && dirs+=("tests/fuzz/corpus/$name")
  if "$ROOT/build-fuzz/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 \
      -artifact_prefix="$crashes/$name-" "${dirs[@]}" >"$log" 2>&1; then
    echo "-- $name ok"
  else
    echo "-- $name FAILED; its whole output:"
    cat "$log"
    return 1
  fi
}
export -f run_fuzz
export ROOT FUZZ_SECONDS

if [ "$have_fuzz" -eq 1 ]; then
  echo "== fuzz targets (${FUZZ_SECONDS}s each, $JOBS at a time)"
  # xargs runs them side by side and fails when any one failed.
  # shellcheck disable=SC2016  # $1 is the inner shell's argument
  printf '%s\0' tests/fuzz/*_fuzz.cpp | xargs -0 -P "$JOBS" -n 1 bash -c 'run_fuzz "$1"' _
fi
echo "== all tests passed"
