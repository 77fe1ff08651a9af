#!/usr/bin/env bash
# Builds the Debian package and the static release archive a second time,
# in two other build directories, and fails unless each is byte for byte the
# one already built: no path of the build machine reaches the program
# (-ffile-prefix-map) and every time stamp is the last commit's
# (SOURCE_DATE_EPOCH, which cpack takes from git when it is not set). The
# two builds run side by side and build the program only.
#
#   tools/reproducible-check.sh [DEB_BUILD] [STATIC_BUILD]   (default build-pkg build-static)
#
# DEB_BUILD holds the .deb of tools/package-check.sh, STATIC_BUILD the
# archive of tools/release-check.sh; the second builds go to DIR-again.
set -euo pipefail
cd "$(dirname "$0")/.."
deb_build=${1:-build-pkg}
static_build=${2:-build-static}
fail() { echo "$*" >&2; exit 1; }

deb=$(ls "$deb_build"/vullink_*.deb 2>/dev/null) || fail "no .deb in $deb_build: run tools/package-check.sh first"
archive=$(ls "$static_build"/vullink-*-Linux-*.tar.gz 2>/dev/null) ||
  fail "no release archive in $static_build: run tools/release-check.sh first"
jobs=$(( ($(nproc) + 1) / 2 ))

# again KIND BUILD OPTION: configures BUILD afresh with OPTION, builds it and
# packs it with the generator KIND.
again() {
  rm -rf "$2"
  cmake -S . -B "$2" -DVULLINK_TESTS=OFF "$3" >/dev/null
  cmake --build "$2" -j"$jobs" >/dev/null
  (cd "$2" && cpack -G "$1" >/dev/null)
}
start=$(date +%s)
again DEB "$deb_build-again" -DVULLINK_DEBIAN=ON &
deb_pid=$!
again TGZ "$static_build-again" -DVULLINK_STATIC=ON &
static_pid=$!
wait $deb_pid || fail "the second Debian build failed"
wait $static_pid || fail "the second static build failed"
seconds=$(($(date +%s) - start))

for built in "$deb" "$archive"; do
  second=${built/#$deb_build\//$deb_build-again/}
  second=${second/#$static_build\//$static_build-again/}
  [ -f "$second" ] || fail "the second build made no $second"
  cmp "$built" "$second" || fail "$built and $second differ"
  echo "$(basename "$built"): the same bytes from $(dirname "$built") and $(dirname "$second")"
done
echo "both built again in $seconds s"
