#!/usr/bin/env bash
# Builds the Debian package, the static release archive, the source package
# and, given its build, the Windows zip a second time and fails unless each
# is byte for byte the one already built. The second builds differ from the
# first in all that must not matter: another user (run as root, they run as
# nobody:nogroup, and the files they make are checked to be that user's),
# another build directory, a source directory that is a copy of the
# checkout's files without git (its time stamps come from SOURCE_DATE_EPOCH,
# set to the last commit's time as cpack takes it from git; the source
# package is packed from a clone, as it needs the history), another time
# zone and another umask. Then the archive is packed once more without
# SOURCE_DATE_EPOCH: without git, cpack must say that its time stamps are
# the release date in CHANGELOG.md, and use it. The second builds run side
# by side and build the programs only.
#
#   tools/reproducible-check.sh [DEB_BUILD] [STATIC_BUILD] [WINDOWS_BUILD]
#                                      (default build-pkg build-static, no zip)
#
# DEB_BUILD holds the .deb of tools/package-check.sh, STATIC_BUILD the
# archive and the source package of tools/release-check.sh, WINDOWS_BUILD
# the zip of tools/windows-e2e.sh; the second builds go to DIR-again in a
# directory of their own that the other user owns, kept if a check fails.
# Not run as root, they run as the same user, and it says so.
set -euo pipefail
cd "$(dirname "$0")/.."
deb_build=${1:-build-pkg}
static_build=${2:-build-static}
win_build=${3:-}
fail() { echo "$*" >&2; exit 1; }

deb=$(ls "$deb_build"/vullink_*.deb 2>/dev/null) || fail "no .deb in $deb_build: run tools/package-check.sh first"
archive=$(ls "$static_build"/vullink-*-Linux-*.tar.gz 2>/dev/null) ||
  fail "no release archive in $static_build: run tools/release-check.sh first"
source_package=$(ls "$static_build"/vullink-*-Source.tar.gz 2>/dev/null) ||
  fail "no source package in $static_build: run tools/release-check.sh first"
built=("$deb" "$archive")
if [ -n "$win_build" ]; then
  zip=$(ls "$win_build"/vullink-*-win64.zip 2>/dev/null) || fail "no zip in $win_build: run tools/windows-e2e.sh first"
  built+=("$zip")
fi
built+=("$source_package")
epoch=$(git log -1 --format=%ct 2>/dev/null) || fail "not a git checkout: the first builds have no commit time to compare with"
jobs=$(( ($(nproc) + ${#built[@]} - 2) / (${#built[@]} - 1) ))

# Where the second builds run: a directory of their own (the checkout may
# be where another user cannot go, such as under /root), the other user's.
work=$(mktemp -d "${TMPDIR:-/tmp}/vullink-again.XXXXXX")
# Kept when a check fails, for a look at what differs.
trap 'if [ "$?" = 0 ]; then rm -rf "$work"; else echo "the second builds are kept in $work" >&2; fi' EXIT
chmod 755 "$work"
if [ "$(id -u)" = 0 ]; then
  user=nobody group=nogroup
  as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups env HOME="$work/home" "$@"; }
else
  user=$(id -un) group=$(id -gn)
  as_user() { env HOME="$work/home" "$@"; }
  echo "not root: the second builds run as $user, the user of the first" >&2
fi
# The checkout's files as they are (tracked and new, not ignored), without
# .git, in a directory of another name; and a clone, for the source package.
mkdir "$work/home" "$work/source"
git ls-files -z --cached --others --exclude-standard | xargs -0 -r sh -c 'for f; do [ ! -e "$f" ] || echo "$f"; done' sh |
  tar -cf - --no-recursion -T - | tar -xf - -C "$work/source"
[ ! -e "$work/source/.git" ] || fail "the copy of the checkout holds .git"
git clone -q --no-hardlinks "$PWD" "$work/clone"
[ "$(git -C "$work/clone" rev-parse HEAD)" = "$(git rev-parse HEAD)" ] || fail "the clone is not at the checkout's commit"
[ "$(id -u)" != 0 ] || chown -R "$user:$group" "$work"

# again KIND BUILD OPTION...: configures BUILD afresh from the copy with the
# OPTIONs, builds it and packs it with the generator KIND, as the other
# user, in another time zone (UTC+12:45, a zone whose local date differs
# from UTC most of the day) and under umask 002. KIND "source" configures
# the clone and packs its source package, with the time stamps git gives.
again() {
  local kind=$1 build=$work/$2 from=$work/source
  shift 2
  [ "$kind" != source ] || from=$work/clone
  # shellcheck disable=SC2016
  as_user bash -c '
    set -e
    umask 002
    export TZ=Pacific/Chatham
    [ "$1" = source ] || export SOURCE_DATE_EPOCH=$4
    kind=$1 from=$2 build=$3 jobs=$5
    shift 5
    cmake -S "$from" -B "$build" -DVULLINK_TESTS=OFF "$@" >/dev/null
    if [ "$kind" = source ]; then
      cd "$build" && cpack --config CPackSourceConfig.cmake >/dev/null
    else
      cmake --build "$build" -j"$jobs" >/dev/null
      cd "$build" && cpack -G "$kind" >/dev/null
    fi' again "$kind" "$from" "$build" "$epoch" "$jobs" "$@"
}
start=$(date +%s)
pids=()
again DEB "$(basename "$deb_build")-again" -DVULLINK_DEBIAN=ON &
pids+=($!)
again TGZ "$(basename "$static_build")-again" -DVULLINK_STATIC=ON &
pids+=($!)
if [ -n "$win_build" ]; then
  again ZIP "$(basename "$win_build")-again" -DCMAKE_TOOLCHAIN_FILE="$work/source/cmake/mingw-w64-x86_64.cmake" &
  pids+=($!)
fi
again source "$(basename "$static_build")-source-again" &
pids+=($!)
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || fail "the second build of $(basename "${built[$i]}") failed"
done
seconds=$(($(date +%s) - start))

for first in "${built[@]}"; do
  if [ "$first" = "$source_package" ]; then again_dir=$(basename "$static_build")-source-again; else again_dir=$(basename "$(dirname "$first")")-again; fi
  second=$work/$again_dir/$(basename "$first")
  [ -f "$second" ] || fail "the second build made no $second"
  owner=$(stat -c %U:%G "$second")
  [ "$owner" = "$user:$group" ] || fail "$second is $owner's, not $user:$group's: it was not built as $user"
  cmp "$first" "$second" || fail "$first and $second differ"
  echo "$(basename "$first"): the same bytes from $(dirname "$first") and, built by $user:$group, from $again_dir"
done
echo "all built again in $seconds s: by $user:$group, in another directory, no git (the source package: a clone)," \
  "TZ=Pacific/Chatham, umask 002"
static_again=$work/$(basename "$static_build")-again

# Without git and without SOURCE_DATE_EPOCH, the release date it names.
date=$(sed -n 's/^\.TH VULLINK 1 "\([0-9-]*\)" .*/\1/p' "$static_again/doc/vullink.1")
[ -n "$date" ] || fail "the manual page of $static_again has no release date"
said=$(cd "$static_again" && rm -f vullink-*.tar.gz && as_user env -u SOURCE_DATE_EPOCH cpack -G TGZ 2>&1)
grep -q "vullink: no git history in .*: every time stamp is $date 00:00 UTC" <<<"$said" ||
  fail "cpack without git and SOURCE_DATE_EPOCH did not say where its time stamps come from:
$said"
stamps=$(TZ=UTC tar -tvzf "$static_again"/vullink-*-Linux-*.tar.gz --full-time | awk '{ print $4 " " $5 }' | sort -u)
[ "$stamps" = "$date 00:00:00" ] || fail "without git, the archive's time stamps are $stamps, not $date 00:00:00"
echo "without git or SOURCE_DATE_EPOCH, cpack says so and stamps the archive with the release date, $date"
