#!/usr/bin/env bash
# Installs what is missing, then builds one after the other with every core
# (plain, ASan+UBSan, ThreadSanitizer, fuzz targets) so the builds never
# compete, and only then runs the test stages: every test on the plain, the
# ASan+UBSan and the ThreadSanitizer builds, and each fuzz target for a short
# time, nproc at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
# Every target stays far below it on inputs of libFuzzer's sizes.
FUZZ_RSS_MB=${FUZZ_RSS_MB:-512}

# Each stage's time is printed as it ends and again, all together, when the
# script ends, passed or not: what a run spends is read from its own log.
# Beside each time, how busy the cores this run may use were meanwhile
# (from the kernel's counters, every process on them counted; a run pinned
# with taskset counts only its own cores): a stage well below its cores
# waits on something other than them.
STAGE=""
STAGE_START=0
STAGE_CPU=""
STAGE_TIMES=()
RUN_START=$(date +%s)
CPUS_ALLOWED=$(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status)
cpu_ticks() {  # "busy total" in clock ticks since boot, over CPUS_ALLOWED
  awk -v allowed="$CPUS_ALLOWED" '
    BEGIN { n = split(allowed, parts, ",");
      for (i = 1; i <= n; i++) { m = split(parts[i], r, "-"); for (c = r[1]; c <= r[m]; c++) use["cpu" c] = 1 } }
    $1 in use { t = 0; for (i = 2; i <= NF; i++) t += $i; busy += t - $5 - $6; total += t }
    END { print busy, total }' /proc/stat
}
stage() {
  local now cpu busy
  now=$(date +%s)
  cpu=$(cpu_ticks)
  if [ -n "$STAGE" ]; then
    busy=$(awk -v a="$STAGE_CPU" -v b="$cpu" 'BEGIN { split(a, x, " "); split(b, y, " ");
      d = y[2] - x[2]; printf "%3d", (d > 0 ? 100 * (y[1] - x[1]) / d : 0) }')
    STAGE_TIMES+=("$(printf '%6d s  %s %% busy  %s' $((now - STAGE_START)) "$busy" "$STAGE")")
  fi
  STAGE=$1
  STAGE_START=$now
  STAGE_CPU=$cpu
  if [ -n "$STAGE" ]; then echo "== $STAGE"; fi
}
stage_summary() {
  local rc=$?
  stage ""
  echo "== stage times ($(nproc) cores, $JOBS jobs)"
  printf '%s\n' "${STAGE_TIMES[@]}"
  printf '%6d s  all\n' $(($(date +%s) - RUN_START))
  return $rc
}
trap stage_summary EXIT

stage "install"
bash scripts/install-deps.sh

# The suites' oracles and peers are the Debian packages installed above
# (python3-mutagen belongs to Debian's python3): a version manager's shims
# earlier on the PATH would answer in their place, at a second of shell
# start-up for each of the suites' thousands of calls.
export PATH="/usr/bin:/bin:$PATH"

# The compiler cache keys on paths relative to the tree, so a fresh clone in
# another folder (as CI makes) finds what the last build of the same sources
# left; five builds with debug information need more than its default 5 GB.
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-25G}
export CCACHE_DIR=${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}

build() {
  local dir=$1; shift
  local targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do targets+=(--target "$1"); shift; done
  [ $# -gt 0 ] && shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" "${targets[@]}"
}

stage "layers"
# Every include points down the layers CMakeLists.txt declares (each
# library's include path holds only its own folder and those below it, so a
# stray include does not compile); then each library is built alone, bottom
# up, before anything above it exists, and its symbols are read: a static
# library is never linked by itself, so a call into a layer above would
# otherwise pass unseen.  (The plain build reuses these objects.)
python3 scripts/check-layers.py
# The lines this change adds read as .clang-format says (before any build, so
# a misplaced brace costs seconds, not a build).
bash scripts/check-format.sh
layers=$(sed -n 's/^kestrune_add_layer(\(kestrune_[a-z]*\) .*/\1/p' CMakeLists.txt)
first=1
for layer in $layers; do
  if [ $first -eq 1 ]; then
    build "$ROOT/build" "$layer" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
    first=0
  else
    cmake --build "$ROOT/build" -j "$JOBS" --target "$layer"
  fi
done
python3 scripts/check-layers.py --libs "$ROOT/build"
stage "plain build"
build "$ROOT/build" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "sanitizer build"
build "$ROOT/build-asan" -- -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=ON -DKESTRUNE_BENCH=OFF

# Every suite: a race shows wherever threads meet, not only in the modules
# that start them (the sync runner, the RPC server, the monitor, the HTTP
# stream all had one).
stage "thread-sanitizer build"
build "$ROOT/build-tsan" -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_TSAN=ON -DKESTRUNE_BENCH=OFF

have_fuzz=0
if ls tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  have_fuzz=1
  stage "fuzz build"
  CC=clang CXX=clang++ build "$ROOT/build-fuzz" -- -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_FUZZ=ON -DKESTRUNE_TESTS=OFF -DKESTRUNE_BENCH=OFF
fi

# Who guards what is declared in the headers (BR_GUARDED_BY, BR_REQUIRES);
# clang's analysis checks every file against it, and a read or write without
# its lock fails here.  The analysis lives in clang's front end, so every
# source (library, programs, tests, benchmarks) is only parsed, not built.
stage "lock rules"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$ROOT/build-locks" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_LOCK_RULES=ON >/dev/null
python3 scripts/check-locks.py "$ROOT/build-locks" "$JOBS"

# The desktop suites' tests each hold one job slot and one "desktop"
# (CMakeLists.txt): half as many run at once as the stage has jobs, so their
# web views never start all together.
RESOURCES="$ROOT/build/ctest-resources.json"
printf '{"version": {"major": 1, "minor": 0}, "local": [{"desktop": [{"id": "0", "slots": %d}]}]}\n' \
  $((JOBS / 2 > 0 ? JOBS / 2 : 1)) > "$RESOURCES"
stage "tests (plain)"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS" --resource-spec-file "$RESOURCES"
# The pages' suite and the desktop suite drive the real web view under a
# virtual display in every stage: their waits stretch threefold in the
# instrumented builds (kInstrumentedBuild), and so do their time-outs.
#
# On fewer than 8 cores the three stages of every suite do not fit CI's
# hour and a half: there the sanitizer stages leave out the desktop suites.
# They spend their time in the web view's libraries, which are not
# instrumented, waiting three times as long as in the plain stage, where
# they still run; the suites where our threads and memory meet sockets,
# files, the drive and the task engine stay.  KESTRUNE_ALL_STAGES=1 runs
# every suite in every stage whatever the machine.
san_skip=()
if [ "$(nproc)" -lt 8 ] && [ "${KESTRUNE_ALL_STAGES:-0}" != 1 ]; then
  san_skip=(-LE '^(kestruneui_test|kestrunebackup_test)$')
  echo "-- $(nproc) cores: the sanitizer stages leave out kestruneui_test and kestrunebackup_test (run in the plain stage)"
fi
stage "tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$JOBS" --resource-spec-file "$RESOURCES" -E devservice "${san_skip[@]}"
stage "tests (ThreadSanitizer)"
# The desktop libraries (GLib, GObject, libsecret, WebKit, fontconfig) are
# not built with the sanitizer and order their threads with atomics and
# futexes it cannot see: the memcpy, memset, free and mutex calls made
# inside them would be reported as races, double locks and foreign
# unlocks.  ignore_noninstrumented_modules leaves those calls unchecked;
# every access our own code makes stays checked.  (The drive's suites take
# options of their own, set in CMakeLists.txt.)
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$ROOT/tests/tsan-desktop.supp" \
  ctest --test-dir "$ROOT/build-tsan" --output-on-failure -j "$JOBS" --resource-spec-file "$RESOURCES" -E devservice "${san_skip[@]}"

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
  # A target's own options (input sizes that reach its faults), one a line.
  local opts=()
  [ -f "tests/fuzz/$name.options" ] && mapfile -t opts < <(grep -v '^#' "tests/fuzz/$name.options" | grep .)
  # The memory limit catches a reader whose memory grows far beyond its
  # input (a reply held whole, a value costing tens of bytes per byte).
  if "$ROOT/build-fuzz/$name" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 -rss_limit_mb="$FUZZ_RSS_MB" \
      "${opts[@]}" -artifact_prefix="$crashes/$name-" "${dirs[@]}" >"$log" 2>&1; then
    echo "-- $name ok"
  else
    echo "-- $name FAILED; its whole output:"
    cat "$log"
    return 1
  fi
}
export -f run_fuzz
export ROOT FUZZ_SECONDS FUZZ_RSS_MB

if [ "$have_fuzz" -eq 1 ]; then
  stage "fuzz targets (${FUZZ_SECONDS}s each, $JOBS at a time)"
  # xargs runs them side by side and fails when any one failed.
  # shellcheck disable=SC2016  # $1 is the inner shell's argument
  printf '%s\0' tests/fuzz/*_fuzz.cpp | xargs -0 -P "$JOBS" -n 1 bash -c 'run_fuzz "$1"' _
fi
echo "== all tests passed"
