#!/usr/bin/env bash
# Whole runs of vullink as a user meets them, against the least the same
# work can cost: each build the user may run (the README's default build,
# the static release archive, the Debian package's flags), and with BASE
# those of another commit too, alternating run by run with static C floors:
#   durable_rewrite    read the backup, write a temporary file beside it,
#                      fsync, rename over the backup, fsync the directory:
#                      the floor of the rounds by rename, on a backup with
#                      one name;
#   in_place_rewrite   read the backup, write only the ranges that change,
#                      fsync: the floor of the rounds in place, on a
#                      hard-linked backup, which vullink rewrites in place;
#   startup_reference  a program that returns at once;
# on ROM 2.1 backups of 128 KiB, 256 KiB, 4 MiB, 64 MiB and 512 MiB made by
# bench/make_bench_inputs. bench/interleave times them: every run on a fresh
# flushed copy restored outside the timed part, the median of the per-round
# ratios with their spread (10th to 90th percentile), and each program's
# peak memory.
#
#   bench/run.sh                       about 15 minutes
#   BASE=main bench/run.sh             main's builds measured beside these
#                                      (refused where BASE is this HEAD and
#                                      the sources have no change)
#
# Environment: BUILD_DIR (default build-bench), WORK_DIR (default
# $BUILD_DIR/work; about 2 GiB on the disk being measured, not a tmpfs),
# BASE (a commit), SIZES (default "128K 256K 4M 64M 512M"), ROUNDS (a factor
# on the rounds per size, default 1), AGE_MS (how old each fresh copy is
# when a run meets it, default 150: older than the 0.1 s within which
# vullink reads the old backup again whatever its change time says; 0 for
# a copy made right before the run, as a script's cp). Needs Google Benchmark's headers for
# the bench build (apt-get install libbenchmark-dev) and dpkg-buildflags
# (dpkg-dev) for the Debian build, which is left out without it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
work="${WORK_DIR:-$build/work}"
sizes="${SIZES:-128K 256K 4M 64M 512M}"
factor="${ROUNDS:-1}"
age="${AGE_MS:-150}"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

say() { printf '%s\n' "$*"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# build_tree SOURCE DIR OPTIONS...: vullink of SOURCE, configured as given.
build_tree() {
    local source="$1" dir="$2"
    shift 2
    cmake -S "$source" -B "$dir" -DVULLINK_TESTS=OFF "$@" >/dev/null
    cmake --build "$dir" -j"$jobs" --target vullink >/dev/null
}

# builds SOURCE PREFIX NAME: this or BASE's builds as "NAME=PATH" words.
programs=()
builds() {
    local source="$1" prefix="$2" name="$3"
    build_tree "$source" "$prefix-default"
    build_tree "$source" "$prefix-static" -DVULLINK_STATIC=ON
    programs+=("$name=$prefix-default/vullink" "$name static=$prefix-static/vullink")
    if command -v dpkg-buildflags >/dev/null; then
        build_tree "$source" "$prefix-debian" -DVULLINK_DEBIAN=ON
        programs+=("$name debian=$prefix-debian/vullink")
    fi
}

# A BASE that is this very commit would measure a build against itself.
if [ -n "${BASE:-}" ]; then
    base_id=$(git -C "$root" rev-parse --verify -q "$BASE^{commit}") || {
        say "run.sh: BASE=$BASE names no commit" >&2
        exit 2
    }
    if [ "$base_id" = "$(git -C "$root" rev-parse HEAD)" ]; then
        if git -C "$root" diff --quiet HEAD -- src CMakeLists.txt; then
            say "run.sh: BASE=$BASE is this checkout's HEAD ($(git -C "$root" rev-parse --short HEAD)) and src/ and" \
                "CMakeLists.txt have no change: both sides would be the same program. Run it from the branch to" \
                "measure, or name an older commit (BASE=HEAD~1)." >&2
            exit 2
        fi
        say "Note: BASE=$BASE is HEAD: the uncommitted changes to src/ and CMakeLists.txt are measured against it."
    fi
fi

say "== Build ($build)"
cmake -S "$root" -B "$build/tools" -DVULLINK_TESTS=OFF -DVULLINK_BENCH=ON >/dev/null
cmake --build "$build/tools" -j"$jobs" --target make_bench_inputs interleave durable_rewrite in_place_rewrite \
    startup_reference >/dev/null
tools="$build/tools/bench"
builds "$root" "$build/this" default
commit="$(git -C "$root" rev-parse --short HEAD)$(git -C "$root" diff --quiet HEAD -- src CMakeLists.txt || echo ' with changes')"
if [ -n "${BASE:-}" ]; then
    base_src="$build/base-src"
    git -C "$root" worktree remove --force "$base_src" 2>/dev/null || rm -rf "$base_src"
    git -C "$root" worktree add -q --detach "$base_src" "$BASE"
    trap 'git -C "$root" worktree remove --force "$base_src"' EXIT
    base_commit=$(git -C "$base_src" rev-parse --short HEAD)
    builds "$base_src" "$build/base" "$BASE"
fi

mkdir -p "$work"
say "Date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $commit${BASE:+, BASE $BASE = $base_commit}"
say "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(uname -sr)"
say "Work directory: $work ($(df -PT "$work" | awk 'NR == 2 { print $2 }')); transparent huge pages:" \
    "$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"
for p in "${programs[@]}" "durable_rewrite=$tools/durable_rewrite" "in_place_rewrite=$tools/in_place_rewrite" \
    "startup_reference=$tools/startup_reference"; do
    say "  ${p%%=*}: ${p#*=} ($(file -b "${p#*=}" | cut -d, -f2,4 | sed 's/^ //'))"
done

# with_backup WORDS...: the programs' words with the backup's "@" added.
with_backup() {
    local p
    for p in "${programs[@]}"; do printf '%s\n' "$p @"; done
}

say ""
say "== Start-up: no backup named (vullink prints its usage), load $(load)"
mapfile -t bare < <(printf '%s\n' "${programs[@]}")
"$tools/interleave" -n $((301 * factor)) - "$work/none" "startup_reference=$tools/startup_reference" \
    "durable_rewrite=$tools/durable_rewrite" "${bare[@]}"
say "load after: $(load)"

rounds_for() {
    case "$1" in
    512M) echo $((15 * factor)) ;;
    64M) echo $((31 * factor)) ;;
    4M) echo $((101 * factor)) ;;
    *) echo $((201 * factor)) ;;
    esac
}

mapfile -t runs < <(with_backup)
for size in $sizes; do
    dir="$work/$size"
    rm -rf "$dir"
    "$tools/make_bench_inputs" "$dir" "$size"
    export VUL="$dir"
    n=$(rounds_for "$size")
    say ""
    say "== $size backup, by rename, copies $age ms old, load $(load)"
    "$tools/interleave" -n "$n" -a "$age" "$dir/backup.92b" "$dir/run.92b" "durable_rewrite=$tools/durable_rewrite @" "${runs[@]}"
    say "load after: $(load)"

    # The bytes a run changes, for the in-place floor.
    cp "$dir/backup.92b" "$dir/linked.92b"
    "${programs[0]#*=}" "$dir/linked.92b" >/dev/null
    "$tools/in_place_rewrite" -d "$dir/backup.92b" "$dir/linked.92b" "$dir/patch"
    say ""
    say "== $size backup, hard-linked (rewritten in place), copies $age ms old, load $(load)"
    "$tools/interleave" -n "$n" -a "$age" -l "$dir/backup.92b" "$dir/run.92b" \
        "in_place_rewrite=$tools/in_place_rewrite @ $dir/patch" "${runs[@]}"
    say "load after: $(load)"
    rm -rf "$dir"
done
