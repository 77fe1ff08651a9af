#!/usr/bin/env bash
# Performance run: builds the benchmarks, makes the inputs with the project's
# own builder and prints how a whole vullink run compares with copying the
# backup (`cp` of it followed by `sync` of the copy: the same bytes read,
# written and flushed), its peak memory, how its time grows with the
# backup's size and with the kernel's number of patched fields, and the
# in-memory phases against memcpy (Google Benchmark).
#
#   bench/run.sh                 everything, about five minutes
#   RUNS=50 LARGE_RUNS=15 bench/run.sh
#
# Environment: BUILD_DIR (default build-bench), WORK_DIR (default
# $BUILD_DIR/bench-work; it needs about 3 GiB on the disk being measured, so
# not a tmpfs), RUNS (timed runs per small comparison, default 40),
# LARGE_RUNS (per comparison from 16 MiB on, default 10).
# Uses hyperfine (apt-get install hyperfine) for the medians when it is
# there, else repeated runs timed here; /usr/bin/time (apt-get install time)
# for peak memory.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="${WORK_DIR:-$build/bench-work}"
runs="${RUNS:-40}"
large_runs="${LARGE_RUNS:-10}"
mib=$((1024 * 1024))

say() { printf '%s\n' "$*"; }
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
# 1 when the awk condition holds
holds() { awk "BEGIN { print (($1) ? 1 : 0) }"; }
verdict() { if [ "$(holds "$1")" = 1 ]; then echo "met"; else echo "NOT MET"; fi; }

say "== Build ($build)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVULLINK_BENCH=ON -DVULLINK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vullink make_samples make_bench_inputs vullink_bench >/dev/null
vullink="$build/vullink"
make_inputs="$build/bench/make_bench_inputs"

mkdir -p "$work"
free_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt $((3 * 1024 * 1024)) ]; then
    say "bench/run.sh: $work has $((free_kib / 1024)) MiB free; the large runs need about 3 GiB" >&2
    exit 1
fi
say "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
say "Work directory: $work ($(df -PT "$work" | awk 'NR == 2 { print $2 }'))"
have_hyperfine=0
if command -v hyperfine >/dev/null; then
    have_hyperfine=1
    say "Timing: hyperfine $(hyperfine --version | cut -d' ' -f2), medians"
else
    say "Timing: hyperfine not found (apt-get install hyperfine); medians of runs timed with date"
fi

# medians N PREPARE CMD... : one median wall time in seconds per command,
# each run after PREPARE (which makes fresh copies: vullink rewrites its
# backup, so no run may see the result of an earlier one).
medians() {
    local n="$1" prepare="$2"
    shift 2
    if [ "$have_hyperfine" = 1 ]; then
        local csv="$work/hyperfine.csv"
        if ! hyperfine --style none --shell=bash --warmup 2 --runs "$n" --prepare "$prepare" \
            --export-csv "$csv" "$@" >/dev/null 2>"$work/hyperfine.log"; then
            cat "$work/hyperfine.log" >&2
            return 1
        fi
        # command,mean,stddev,median,...; the command may hold commas.
        awk -F, 'NR > 1 { print $(NF - 4) }' "$csv"
        return
    fi
    local cmd i t0 t1
    for cmd in "$@"; do
        for i in 1 2; do bash -c "$prepare" && bash -c "$cmd"; done  # warm-up
        for ((i = 0; i < n; i++)); do
            bash -c "$prepare"
            t0=$(date +%s%N)
            bash -c "$cmd"
            t1=$(date +%s%N)
            echo $((t1 - t0))
        done | sort -n | awk '{ t[NR] = $1 } END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2; printf "%.6f\n", m / 1e9 }'
    done
}

# compare DIR BACKUP N: median seconds of vullink on a fresh copy of BACKUP
# and of cp + sync of that copy, on one line.
compare() {
    local dir="$1" backup="$2" n="$3"
    local copy="$dir/work.92b" out="$dir/copy.92b"
    # Both start from the same state: a fresh, flushed copy in the page
    # cache, no earlier output, nothing left to write back.
    local prepare="cp '$backup' '$copy' && rm -f '$out' && sync"
    VUL="$dir" medians "$n" "$prepare" "'$vullink' '$copy' >/dev/null" "cp '$copy' '$out' && sync '$out'" | paste -sd' '
}

say ""
say "== In-memory phases (Google Benchmark)"
"$build/bench/vullink_bench" | tee "$work/benchmark.txt"

say ""
say "== Realistic whole run: the sample installation and its 256 KiB backup, $runs runs"
"$build/make_samples" "$work/sample"
result=$(compare "$work/sample" "$work/sample/backup-2.1.92b" "$runs")
read -r t_vul t_cp <<<"$result"
real_ratio=$(calc "$t_vul / $t_cp")
say "vullink $(calc "$t_vul * 1000") ms, cp + sync $(calc "$t_cp * 1000") ms: ratio $real_ratio (target at most 1.30)"

say ""
say "== Growth with the backup's size: vullink against cp + sync, $large_runs runs each"
printf '%8s %12s %12s %8s %15s %15s\n' "MiB" "vullink ms" "cp+sync ms" "ratio" "vullink ms/MiB" "cp+sync ms/MiB"
per_mib_list=""
cp_mib_list=""
for size in 16 32 64 128 256 512; do
    dir="$work/size-$size"
    "$make_inputs" "$dir" "${size}M"
    result=$(compare "$dir" "$dir/backup.92b" "$large_runs")
    read -r t_vul t_cp <<<"$result"
    per_mib=$(calc "$t_vul * 1000 / $size" 4)
    cp_mib=$(calc "$t_cp * 1000 / $size" 4)
    per_mib_list="$per_mib_list $per_mib"
    cp_mib_list="$cp_mib_list $cp_mib"
    printf '%8s %12s %12s %8s %15s %15s\n' "$size" "$(calc "$t_vul * 1000" 1)" "$(calc "$t_cp * 1000" 1)" \
        "$(calc "$t_vul / $t_cp")" "$per_mib" "$cp_mib"
    if [ "$size" = 512 ]; then
        large_ratio=$(calc "$t_vul / $t_cp")
        large_vul=$t_vul
    else
        rm -rf "$dir"
    fi
done
# spread LIST: the largest value over the smallest, less 1, in per cent.
spread() {
    echo "$1" | tr ' ' '\n' | sed '/^$/d' | sort -g | sed -n '1p;$p' | paste -sd' ' |
        awk '{ printf "%.1f", ($2 / $1 - 1) * 100 }'
}
growth=$(spread "$per_mib_list")
cp_growth=$(spread "$cp_mib_list")
say "time per MiB from 16 to 512 MiB: spread $growth% for vullink (target at most 10%), $cp_growth% for cp + sync"

say ""
say "== The 512 MiB run against cp + sync over an existing copy of the same size"
# vullink replaces the backup, so the old file's blocks are freed inside its
# run; cp onto an existing copy pays for the same.
dir="$work/size-512"
t_over=$(medians "$large_runs" "cp '$dir/backup.92b' '$dir/work.92b' && cp '$dir/backup.92b' '$dir/copy.92b' && sync" \
    "cp '$dir/work.92b' '$dir/copy.92b' && sync '$dir/copy.92b'")
over_ratio=$(calc "$large_vul / $t_over")
say "vullink $(calc "$large_vul * 1000" 1) ms (above), cp + sync over a copy $(calc "$t_over * 1000" 1) ms: ratio $over_ratio"
t_free=$(medians "$large_runs" "cp '$dir/backup.92b' '$dir/old.92b' && sync" "rm '$dir/old.92b' && sync")
say "freeing a flushed 512 MiB file (rm + sync): $(calc "$t_free * 1000" 1) ms"

say ""
say "== Peak memory of the 512 MiB run"
rss_kib=""
if [ -x /usr/bin/time ]; then
    cp "$dir/backup.92b" "$dir/work.92b" && sync
    VUL="$dir" /usr/bin/time -v -o "$work/time.txt" "$vullink" "$dir/work.92b" >/dev/null
    rss_kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$work/time.txt")
    files=$(($(stat -c %s "$dir/backup.92b") + $(stat -c %s "$dir/asm/kernel/vul.92p") + $(stat -c %s "$dir/asm/kernel/romtbl.o")))
    budget_kib=$(((files + 16 * mib) / 1024))
    say "peak resident $(calc "$rss_kib / 1024" 1) MiB; the three files $(calc "$files / $mib" 1) MiB + 16 MiB = $(calc "$budget_kib / 1024" 1) MiB"
else
    say "/usr/bin/time not found (apt-get install time): peak memory not measured"
fi
rm -rf "$dir"

say ""
say "== Kernels whose tables patch 15,000 to 60,000 fields, 256 KiB backup, $runs runs each"
printf '%8s %12s\n' "fields" "vullink ms"
for fields in 15000 30000 60000; do
    dir="$work/fields-$fields"
    "$make_inputs" "$dir" 256K "$fields"
    t=$(VUL="$dir" medians "$runs" "cp '$dir/backup.92b' '$dir/work.92b' && sync" "'$vullink' '$dir/work.92b' >/dev/null")
    printf '%8s %12s\n' "$fields" "$(calc "$t * 1000" 2)"
    rm -rf "$dir"
done
say "link time per field, in memory (from the benchmark above):"
awk '/^link_kernel\/[0-9]+\/repeats:[0-9]+_median/ { split($1, p, "/"); print "  " p[2] " fields: " $NF " per field" }' \
    "$work/benchmark.txt"
# In nanoseconds, whatever prefix the benchmark printed.
per_field_list=$(awk '/^link_kernel\/[0-9]+\/repeats:[0-9]+_median/ {
        v = $NF; sub(/s$/, "", v); u = substr(v, length(v)); f = 1
        if (u == "p") f = 0.001; else if (u == "u") f = 1000; else if (u == "m") f = 1e6
        if (u ~ /[a-z]/) v = substr(v, 1, length(v) - 1); else f = 1e9
        printf "%s ", v * f }' "$work/benchmark.txt")

say ""
say "== Summary"
say "realistic whole run (256 KiB):   ratio $real_ratio, target <= 1.30: $(verdict "$real_ratio <= 1.30")"
say "large whole run (512 MiB):       ratio $large_ratio, target <= 1.15: $(verdict "$large_ratio <= 1.15")"
say "  against cp over an old copy:   ratio $over_ratio"
if [ -n "$rss_kib" ]; then
    say "peak memory (512 MiB):           $(calc "$rss_kib / 1024" 1) MiB of $(calc "$budget_kib / 1024" 1) MiB: $(verdict "$rss_kib <= $budget_kib")"
fi
say "time per MiB, 16 to 512 MiB:     spread $growth%, target <= 10%: $(verdict "$growth <= 10") (cp + sync: $cp_growth%)"
say "link time per field, 15k-60k:   $(echo "$per_field_list" | awk '{ printf "%.2f / %.2f / %.2f ns", $1, $2, $3 }'), spread $(spread "$per_field_list")% (linear when flat)"
awk '/x memcpy/ && !/^  memcpy/ { printf "%-32s %s x memcpy, target >= 0.50: %s\n", $1 ":", $4, ($4 >= 0.5 ? "met" : "NOT MET") }' \
    "$work/benchmark.txt"
