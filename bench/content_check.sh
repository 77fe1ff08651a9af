#!/usr/bin/env bash
# What the write-back's check of the backup's bytes costs: a whole run of
# this tree's vullink against bench/durable_rewrite.c (read the file, write
# it to a temporary file, fsync, rename, fsync the directory: the least a
# durable rewrite takes) on a 256 KiB and a 512 MiB ROM 2.1 backup, with a
# second build to compare with (BASE=commit, default the commit before the
# check came in), and the peak memory of each run.
#
#   bench/content_check.sh            about two minutes
#   RUNS=20 BASE=3becdc7 bench/content_check.sh
#
# Needs hyperfine, /usr/bin/time and python3; WORK_DIR (default
# build-bench-check/work) must be on a real disk with 2 GiB free.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench-check"
work="${WORK_DIR:-$build/work}"
runs="${RUNS:-20}"
base="${BASE:-3becdc7}"

cmake -S "$root" -B "$build/new" -DCMAKE_BUILD_TYPE=Release -DVULLINK_BENCH=ON -DVULLINK_TESTS=OFF >/dev/null
cmake --build "$build/new" -j"$(nproc)" --target vullink make_bench_inputs >/dev/null
rm -rf "$build/base-src"
git -C "$root" worktree add -q --force "$build/base-src" "$base"
trap 'git -C "$root" worktree remove --force "$build/base-src"' EXIT
cmake -S "$build/base-src" -B "$build/base" -DCMAKE_BUILD_TYPE=Release -DVULLINK_TESTS=OFF >/dev/null
cmake --build "$build/base" -j"$(nproc)" --target vullink >/dev/null
"${CC:-cc}" -O2 -std=c11 -o "$build/durable_rewrite" "$root/bench/durable_rewrite.c"

for size in 256K 512M; do
  dir="$work/$size"
  rm -rf "$dir"
  "$build/new/bench/make_bench_inputs" "$dir" "$size"
  cp "$dir/backup.92b" "$dir/pristine.92b"
  sync
  prepare="cp '$dir/pristine.92b' '$dir/backup.92b' && sync"
  n=$runs
  [ "$size" = 512M ] && n=$(( runs < 8 ? runs : 8 ))
  echo "== $size backup, $n runs each (median, mean ± stddev)"
  hyperfine -N --runs "$n" --prepare "sh -c \"$prepare\"" --export-json "$dir/times.json" \
    -n "vullink (this tree)" "env VUL=$dir $build/new/vullink $dir/backup.92b" \
    -n "vullink ($base)" "env VUL=$dir $build/base/vullink $dir/backup.92b" \
    -n "durable_rewrite (C)" "$build/durable_rewrite $dir/backup.92b" >/dev/null
  python3 - "$dir/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
floor = results[2]["median"]
for r in results:
    print(f'{r["command"]:<24} {r["median"]*1000:9.2f} ms  {r["mean"]*1000:9.2f} ± {r["stddev"]*1000:6.2f} ms'
          f'  {r["median"]/floor:5.2f} x the floor')
PY
  for which in new base; do
    sh -c "$prepare"
    rss=$(VUL="$dir" /usr/bin/time -f %M "$build/$which/vullink" "$dir/backup.92b" 2>&1 >/dev/null | tail -1)
    echo "peak RSS, $which: $rss KiB"
  done
  rm -rf "$dir"
done
