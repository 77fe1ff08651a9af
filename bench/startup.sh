#!/usr/bin/env bash
# What starting the program costs in a real run: a 256 KiB backup (the
# sample's ROM 2.1 backup, made by the project's builder) linked by the
# static release build and by the ordinary dynamic build, side by side with
# bench/durable_rewrite.c, a C program that only rewrites the file durably
# (read, temporary file, write, fsync, rename, fsync of the directory).
# Also the runs that open no file (the usage text), which are the start-up
# and exit alone.
#
#   bench/startup.sh             about a minute
#   RUNS=500 bench/startup.sh
#
# Environment: BUILD_DIR (default build-bench-startup; the builds go to
# BUILD_DIR/static and BUILD_DIR/dynamic), WORK_DIR (default BUILD_DIR/work,
# on the disk being measured, not a tmpfs), RUNS (timed runs per command,
# default 200), CC (default cc). Needs hyperfine (apt-get install hyperfine).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-startup}"
work="${WORK_DIR:-$build/work}"
runs="${RUNS:-200}"
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
command -v hyperfine >/dev/null || { echo "bench/startup.sh needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }

echo "== Build ($build)"
for kind in static dynamic; do
    option=OFF
    [ "$kind" = static ] && option=ON
    cmake -S "$root" -B "$build/$kind" -DCMAKE_BUILD_TYPE=Release -DVULLINK_TESTS=OFF -DVULLINK_STATIC=$option >/dev/null
    cmake --build "$build/$kind" -j"$(nproc)" --target vullink >/dev/null
done
mkdir -p "$work"
"${CC:-cc}" -O2 -std=c11 -o "$build/durable_rewrite" "$root/bench/durable_rewrite.c"
static="$build/static/vullink"
dynamic="$build/dynamic/vullink"
reference="$build/durable_rewrite"
echo "static:  $(file -b "$static" | cut -d, -f1,4 | sed 's/, BuildID.*//'), $(stat -c %s "$static") bytes"
echo "dynamic: $(file -b "$dynamic" | cut -d, -f1,4 | sed 's/, BuildID.*//'), $(stat -c %s "$dynamic") bytes"
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
echo "Work directory: $work ($(df -PT "$work" | awk 'NR == 2 { print $2 }')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "Timing: hyperfine $(hyperfine --version | cut -d' ' -f2), $runs runs per command"

# medians PREPARE CMD...: one line "median mean stddev" in ms per command.
medians() {
    local prepare="$1"
    shift
    local csv="$work/startup.csv"
    hyperfine --style none -N --warmup 10 --runs "$runs" --prepare "$prepare" --export-csv "$csv" "$@" \
        >/dev/null 2>"$work/hyperfine.log" || { cat "$work/hyperfine.log" >&2; return 1; }
    # command,mean,stddev,median,...; the command may hold commas.
    awk -F, 'NR > 1 { printf "%.3f %.3f %.3f\n", $(NF - 4) * 1000, $(NF - 6) * 1000, $(NF - 5) * 1000 }' "$csv"
}

sample="$root/sample"
backup="$work/run.92b"
# Every run starts from a fresh, flushed copy in the page cache. Commands are
# timed without a shell (-N), so the preparation is a script of its own.
printf "cp '%s' '%s' && sync\n" "$sample/backup-2.1.92b" "$backup" >"$work/prepare.sh"
prepare="bash $work/prepare.sh"
echo ""
echo "== The 256 KiB run: sample/backup-2.1.92b, VUL=sample (median, mean, stddev in ms)"
export VUL="$sample"
mapfile -t rows < <(medians "$prepare" "$static $backup" "$dynamic $backup" "$reference $backup")
read -r s_med s_mean s_sd <<<"${rows[0]}"
read -r d_med d_mean d_sd <<<"${rows[1]}"
read -r c_med c_mean c_sd <<<"${rows[2]}"
printf '%-28s %8s %8s %8s\n' "" median mean stddev
printf '%-28s %8s %8s %8s\n' "vullink, static" "$s_med" "$s_mean" "$s_sd"
printf '%-28s %8s %8s %8s\n' "vullink, dynamic" "$d_med" "$d_mean" "$d_sd"
printf '%-28s %8s %8s %8s\n' "durable_rewrite (C)" "$c_med" "$c_mean" "$c_sd"

echo ""
echo "== Start-up and exit alone: no backup named, the usage text (median ms)"
mapfile -t rows < <(medians "true" "$static" "$dynamic")
read -r su_med _ _ <<<"${rows[0]}"
read -r du_med _ _ <<<"${rows[1]}"
echo "vullink, static $su_med ms; dynamic $du_med ms: static takes $(calc "$su_med / $du_med" 2) of the time"

echo ""
echo "== Summary"
ratio=$(calc "$s_med / $c_med")
verdict=$(awk "BEGIN { print ($ratio <= 1.10) ? \"met\" : \"NOT MET\" }")
echo "static 256 KiB run / C durable rewrite:  $ratio (target at most 1.10: $verdict)"
echo "dynamic 256 KiB run / C durable rewrite: $(calc "$d_med / $c_med")"
echo "static / dynamic, 256 KiB run:           $(calc "$s_med / $d_med")"
