#!/usr/bin/env bash
# Branch coverage of src/io/ (the file access and the write-back) under the
# whole test suite: a gcov-instrumented tree of its own, the suite run in it,
# and gcovr's summary of every file in src/io/ that this platform compiles.
#
#   tools/coverage.sh [BUILD_DIR]
#
# BUILD_DIR (default build-coverage) is configured here, apart from the
# ordinary build. Needs gcovr (Debian: gcovr). The per-line report, with each
# branch not taken, is left in BUILD_DIR/coverage.txt.
#
# The figure is what the in-process tests reach (the write-back through its
# seam, the loading, the run in memory). The end-to-end tests start a plain
# build of the program instead (through VULLINK_EXE): an instrumented one
# writes its counts when it exits, which under their `ulimit -f` ends it by
# SIGXFSZ and under `ulimit -n` prints an error, so those tests would fail
# for the instrumentation's sake, and a half-written count file spoils the
# counts of every later run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}
case $build in
  /*) ;;
  *) build=$PWD/$build ;;
esac
jobs=$(nproc)
if [ "$jobs" -gt 16 ]; then
  jobs=16
fi

# Without optimisation, so that each branch of the source is a branch of the
# object code; exceptions' hidden branches are left out below, as no test
# could tell them apart.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="--coverage -O0" \
  -DCMAKE_EXE_LINKER_FLAGS="--coverage" >/dev/null
# Building lists each test program's tests by running it, which also leaves
# counts (and complaints about old ones): hence the log, and the counts are
# cleared before the suite runs.
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || {
  tail -n 40 "$build/build.log"
  exit 1
}
cmake -S . -B "$build/plain" -DVULLINK_TESTS=OFF >/dev/null
cmake --build "$build/plain" -j"$jobs" --target vullink >/dev/null
find "$build" -name '*.gcda' -delete
VULLINK_EXE="$build/plain/vullink" ctest --test-dir "$build" -j"$jobs" --output-on-failure >"$build/ctest.log" || {
  tail -n 40 "$build/ctest.log"
  exit 1
}
grep -E "tests passed" "$build/ctest.log"

gcovr_options=(--root . --filter 'src/io/' --object-directory "$build"
  --exclude-directories "$build/CMakeFiles/[0-9]" --exclude-throw-branches --exclude-unreachable-branches)
gcovr "${gcovr_options[@]}" --branches --txt "$build/coverage.txt" --print-summary | grep '^branches:'
grep -E '^(src/|TOTAL)' "$build/coverage.txt"
