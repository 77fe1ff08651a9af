#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds the libFuzzer target with clang-14, makes the
# seed corpus, replays fuzz/regressions/ and fuzzes the whole in-memory link
# run for SECONDS (default 120). Exits non-zero on any finding; the inputs
# that broke the run are left in BUILD/fuzz-findings/.
#
# VULLINK_FUZZ_BUILD   build directory (default build-fuzz); one configured
#                      with VULLINK_FUZZ=ON already is built as it is
# VULLINK_FUZZ_WORKERS parallel fuzzing processes (default and most: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-120}
build=${VULLINK_FUZZ_BUILD:-build-fuzz}
cores=$(nproc)
workers=${VULLINK_FUZZ_WORKERS:-$cores}
if [ "$workers" -gt "$cores" ]; then workers=$cores; fi
if [ "$workers" -lt 1 ]; then workers=1; fi

# A tree already configured with VULLINK_FUZZ=ON (CI's clang tree, which
# builds the tests too) is used as it is; any other is configured here.
if ! grep -qx 'VULLINK_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVULLINK_FUZZ=ON -DVULLINK_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$cores" --target vullink_fuzz make_corpus

seeds="$build/fuzz-seeds"
corpus="$build/fuzz-corpus"
findings="$build/fuzz-findings"
rm -rf "$seeds" "$findings"
mkdir -p "$corpus" "$findings"
"$build/make_corpus" sample "$seeds"

# Inputs that once broke the run must still pass, each run once.
shopt -s nullglob
kept=()
for f in fuzz/regressions/*; do
  case "$f" in *.md) ;; *) kept+=("$f") ;; esac
done
shopt -u nullglob
if [ "${#kept[@]}" -gt 0 ]; then
  echo "fuzz/run.sh: replaying ${#kept[@]} kept inputs from fuzz/regressions/"
  "$build/vullink_fuzz" -max_len=300000 "${kept[@]}"
fi

# The sample backups are 256 KiB, so inputs may be up to 300000 bytes; most
# seeds are a few KB and libFuzzer grows its inputs from small ones.
echo "fuzz/run.sh: fuzzing for ${seconds}s with $workers workers"
status=0
"$build/vullink_fuzz" -fork="$workers" -max_total_time="$seconds" -max_len=300000 -timeout=10 \
  -rss_limit_mb=2048 -dict=fuzz/vullink.dict -artifact_prefix="$findings/" -print_final_stats=1 -print_funcs=0 \
  "$corpus" "$seeds" || status=$?

found=$(find "$findings" -type f | wc -l)
if [ "$status" -ne 0 ] || [ "$found" -gt 0 ]; then
  echo "fuzz/run.sh: FAILED (libFuzzer status $status, $found inputs in $findings):"
  find "$findings" -type f -printf '  %p\n'
  echo "Replay one with: $build/vullink_fuzz FILE; keep it as a regression case in fuzz/regressions/."
  exit 1
fi
echo "fuzz/run.sh: no findings; corpus $(find "$corpus" -type f | wc -l) inputs in $corpus"
