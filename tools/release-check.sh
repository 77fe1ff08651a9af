#!/usr/bin/env bash
# Builds the static Linux release archive and checks it as a user gets it:
# vullink-VERSION-Linux-x86_64.tar.gz holds at its top a static PIE,
# stripped vullink with "vullink VERSION" in it, the README, the licence, the
# changelog and the manual page (also in share/man/man1), and the examples
# in share/doc/vullink/examples, all stamped with the last commit's time;
# the program links a copy of the example backup with VUL pointing at the
# extracted examples, and, as root, does the same inside a chroot that holds
# nothing but the program and the examples (no C or C++ library). Then the
# source package of the same build: the files git tracks, and no others.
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
members=$(tar -tzf "$build/$name.tar.gz" | grep -v '/$' | sed "s|^$name/||" | sort | tr '\n' ' ')
wanted="CHANGELOG.md LICENSE README.md $docs/examples/README $docs/examples/asm/kernel/romtbl.o \
$docs/examples/asm/kernel/vul.92p $docs/examples/backup-1.12.92b $docs/examples/backup-2.1.92b \
share/man/man1/vullink.1.gz vullink vullink.1 "
[ "$members" = "$wanted" ] || fail "$name.tar.gz holds $members, not $wanted"
cmp -s "$top/vullink.1" "$build/doc/vullink.1" || fail "$name/vullink.1 is not the build's page"
zcat "$top/share/man/man1/vullink.1.gz" | cmp -s - "$build/doc/vullink.1" || fail "$name holds another manual page"
grep -q "^\.TH VULLINK 1 .* \"vullink $version\"" "$build/doc/vullink.1" || fail "the manual's footer does not name $version"
for file in LICENSE README.md CHANGELOG.md; do
  cmp -s "$top/$file" "$file" || fail "$name/$file is not $file"
done
kind=$(file -b "$top/vullink")
grep -q 'static-pie linked' <<<"$kind" && grep -q ', stripped' <<<"$kind" ||
  fail "$name/vullink is not a stripped static PIE, as a build from source is: $kind"
strings "$top/vullink" | grep -x "vullink $version" >/dev/null || fail "$name/vullink does not contain \"vullink $version\""
stamped="stamped with the last commit"
if epoch=$(git log -1 --format=%ct 2>/dev/null); then
  stamps=$(tar -tvzf "$build/$name.tar.gz" --full-time | awk '{ print $4 " " $5 }' | sort -u)
  [ "$stamps" = "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ] ||
    fail "$name.tar.gz's times are not the last commit's: $stamps"
else
  stamped="times not checked"
  echo "not a git checkout: there is no last commit to check $name.tar.gz's times against"
fi
echo "$name.tar.gz: vullink ($(cut -d, -f1,4- <<<"$kind" | sed 's/, BuildID[^,]*//')), README.md, LICENSE," \
  "CHANGELOG.md and vullink.1 at the top, the page in share/man/man1, the examples; $stamped"

# link DIR VULLINK...: links a copy of the 256 KiB example backup in DIR with
# the extracted examples as installation root; prints what the run printed.
examples=$top/$docs/examples
cp "$examples/backup-2.1.92b" "$work/my.92b"
out=$(VUL="$examples" "$top/vullink" "$work/my.92b") || fail "the archive's vullink failed: $out"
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
  cp "$top/vullink" "$jail/"
  cp -R "$examples" "$jail/examples"
  cp "$examples/backup-2.1.92b" "$jail/my.92b"
  jailed=$(VUL=/examples chroot "$jail" /vullink /my.92b) || fail "vullink in a chroot without libraries failed: $jailed"
  [ "$jailed" = "$out" ] || fail "vullink in a chroot without libraries printed: $jailed"
  cmp "$jail/my.92b" "$work/my.92b" || fail "vullink in a chroot linked other bytes"
  echo "and does the same in a chroot that holds no library"
fi

# The source package, packed as the README says from the checkout's top:
# what git tracks, nothing else (no build tree, no .git, no cpack working
# directory), in a directory of its own, with the modes git gives (644, 755
# for scripts) whatever the checkout's; the package goes into the build
# directory, and the checkout is left without a new file.
if git ls-files --error-unmatch CMakeLists.txt >/dev/null 2>&1; then
  source_name=vullink-$version-Source
  untracked_before=$(git status --porcelain --untracked-files=all)
  rm -f "$build/$source_name.tar.gz"
  cpack --config "$build/CPackSourceConfig.cmake" >/dev/null 2>&1 || fail "cpack --config $build/CPackSourceConfig.cmake failed"
  [ -f "$build/$source_name.tar.gz" ] || fail "the source package is not $build/$source_name.tar.gz"
  [ "$(git status --porcelain --untracked-files=all)" = "$untracked_before" ] ||
    fail "packing the source left files in the checkout: $(git status --porcelain --untracked-files=all)"
  packed=$(tar -tzf "$build/$source_name.tar.gz" | grep -v '/$' | sort)
  tracked=$(git ls-files | sed "s|^|$source_name/|" | sort)
  [ "$packed" = "$tracked" ] || fail "$source_name.tar.gz does not hold the tracked files:
$(diff <(echo "$tracked") <(echo "$packed") | grep '^[<>]' | head -20)"
  modes=$(tar -tvzf "$build/$source_name.tar.gz" | awk '{ print $1 }' | grep -vx -e '-rw-r--r--' -e '-rwxr-xr-x' \
    -e 'drwxr-xr-x' | sort -u | tr '\n' ' ' || true)
  [ -z "$modes" ] || fail "$source_name.tar.gz holds members of the modes $modes"
  echo "$source_name.tar.gz: the $(wc -l <<<"$tracked") files git tracks, and no others, modes 644 and 755;" \
    "the checkout gained no file"
else
  echo "not a git checkout: the source package is not checked"
fi
