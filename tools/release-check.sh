#!/usr/bin/env bash
# Builds the static Linux release archive and checks it as a user gets it:
# vullink-VERSION-Linux-x86_64.tar.gz holds a statically linked, stripped
# vullink, its manual page, the README, the licence, the changelog and the
# examples; the program links a copy of the example backup with VUL pointing
# at the extracted examples, and, as root, does the same inside a chroot that
# holds nothing but the program and the examples (no C or C++ library).
#
#   tools/release-check.sh [BUILD] [REFERENCE]   (default build-static)
#
# REFERENCE, a vullink of another build (such as build/vullink), must link
# the example backup to the same bytes. Needs file and tar.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-static}
reference=${2:-}
fail() { echo "$*" >&2; exit 1; }

cmake -S . -B "$build" -DVULLINK_TESTS=OFF -DVULLINK_STATIC=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name=vullink-$version-Linux-x86_64
(cd "$build" && rm -f vullink-*.tar.gz && cpack -G TGZ >/dev/null)
[ -f "$build/$name.tar.gz" ] || fail "cpack -G TGZ made no $build/$name.tar.gz: $(ls "$build"/*.tar.gz 2>/dev/null)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tar -xzf "$build/$name.tar.gz" -C "$work"
top=$work/$name
docs=share/doc/vullink
for file in bin/vullink share/man/man1/vullink.1.gz $docs/README.md $docs/LICENSE $docs/CHANGELOG.md \
  $docs/examples/README $docs/examples/asm/kernel/vul.92p $docs/examples/asm/kernel/romtbl.o \
  $docs/examples/backup-1.12.92b $docs/examples/backup-2.1.92b; do
  [ -f "$top/$file" ] || fail "$name.tar.gz lacks $name/$file"
done
zcat "$top/share/man/man1/vullink.1.gz" | cmp -s - "$build/doc/vullink.1" || fail "$name holds another manual page"
grep -q "^\.TH VULLINK 1 .* \"vullink $version\"" "$build/doc/vullink.1" || fail "the manual's footer does not name $version"
cmp -s "$top/$docs/LICENSE" LICENSE || fail "$name/$docs/LICENSE is not LICENSE"
kind=$(file -b "$top/bin/vullink")
grep -q 'statically linked' <<<"$kind" && grep -q ', stripped' <<<"$kind" ||
  fail "$name/bin/vullink is not a stripped static program: $kind"
strings "$top/bin/vullink" | grep -x "vullink $version" >/dev/null || fail "$name/bin/vullink does not contain \"vullink $version\""
echo "$name.tar.gz: bin/vullink ($(cut -d, -f1,4- <<<"$kind" | sed 's/, BuildID[^,]*//')), the page, README, LICENSE, examples"

# link DIR VULLINK...: links a copy of the 256 KiB example backup in DIR with
# the extracted examples as installation root; prints what the run printed.
examples=$top/$docs/examples
cp "$examples/backup-2.1.92b" "$work/my.92b"
out=$(VUL="$examples" "$top/bin/vullink" "$work/my.92b") || fail "the archive's vullink failed: $out"
[ "$(tail -1 <<<"$out")" = "Writing new backup... Done" ] || fail "the archive's vullink printed: $out"
! cmp -s "$work/my.92b" "$examples/backup-2.1.92b" || fail "the archive's vullink left the backup as it was"
echo "the archive's vullink links a copy of backup-2.1.92b with VUL=$name/$docs/examples"

if [ -n "$reference" ]; then
  cp "$examples/backup-2.1.92b" "$work/reference.92b"
  VUL="$examples" "$reference" "$work/reference.92b" >/dev/null
  cmp "$work/my.92b" "$work/reference.92b" || fail "the static and the $reference runs link different bytes"
  echo "the same bytes as $reference"
fi

if [ "$(id -u)" = 0 ]; then
  # A root file system with the program, the examples and a backup only.
  jail=$work/jail
  mkdir -p "$jail"
  cp "$top/bin/vullink" "$jail/"
  cp -R "$examples" "$jail/examples"
  cp "$examples/backup-2.1.92b" "$jail/my.92b"
  jailed=$(VUL=/examples chroot "$jail" /vullink /my.92b) || fail "vullink in a chroot without libraries failed: $jailed"
  [ "$jailed" = "$out" ] || fail "vullink in a chroot without libraries printed: $jailed"
  cmp "$jail/my.92b" "$work/my.92b" || fail "vullink in a chroot linked other bytes"
  echo "and does the same in a chroot that holds no library"
fi
