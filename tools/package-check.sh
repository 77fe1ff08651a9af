#!/usr/bin/env bash
# Checks the Debian package and the manual page as they are installed: the
# page passes groff without a warning, reads without hyphenated names and
# shows the build's version; `cmake --install` puts a stripped program, the
# page and the examples in place; `lintian -EvIL +pedantic` finds no error and
# no warning in the package from `cpack -G DEB`; and, as root, the package
# installs with dpkg, after which `vullink`, `man vullink` and the manual's
# EXAMPLES session, run on the installed examples, work. The package is
# removed again.
#
#   tools/package-check.sh [BUILD]     (default build-pkg; needs root for dpkg)
#
# Needs groff (groff-base), man-db, dpkg-dev, file, binutils and lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
banner='[vul] kernel linker 1.1c by Halvorn Projects'
fail() { echo "$*" >&2; exit 1; }

cmake -S . -B "$build" -DVULLINK_TESTS=OFF -DVULLINK_DEBIAN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"

# Both changelogs have a released entry for the version being packed.
bash tools/changelog-check.sh >/dev/null

page=$build/doc/vullink.1
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"
echo "groff -man -ww: no warning on $page"

# manual_checks PAGE: man renders the page at several widths with no word
# broken by a hyphen (a search for tblInput or a path finds it) and the
# version of the build in the footer.
manual_checks() {
  local wanted rendered width
  wanted=$(zcat -f "$1" | grep -o 'tblInput' | wc -l)
  for width in 60 80 120; do
    rendered=$(MANWIDTH=$width man -l "$1" 2>/dev/null)
    ! grep -q '‐$' <<<"$rendered" || fail "man -l $1 at $width columns hyphenates: $(grep -m1 '‐$' <<<"$rendered")"
    [ "$(grep -o 'tblInput' <<<"$rendered" | wc -l)" = "$wanted" ] ||
      fail "man -l $1 at $width columns shows tblInput fewer than $wanted times"
    grep -q "^vullink $version  " <<<"$rendered" || fail "man -l $1: the footer does not name vullink $version"
  done
}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
docs=share/doc/vullink
for file in bin/vullink share/man/man1/vullink.1.gz $docs/copyright $docs/changelog.gz $docs/README.md.gz \
  $docs/examples/README $docs/examples/asm/kernel/vul.92p $docs/examples/asm/kernel/romtbl.o \
  $docs/examples/backup-1.12.92b $docs/examples/backup-2.1.92b; do
  [ -f "$prefix/$file" ] || fail "cmake --install put no $file under the prefix"
done
file "$prefix/bin/vullink" | grep -q ', stripped' || fail "cmake --install put an unstripped program in place"
! readelf -S "$prefix/bin/vullink" | grep -qE '\] \.comment |\] \.note ' || fail "the installed program keeps .comment or .note"
# Its own version, stripped or not: the banner names another.
strings "$prefix/bin/vullink" | grep -x "vullink $version" >/dev/null || fail "the installed program does not contain \"vullink $version\""
zcat "$prefix/share/man/man1/vullink.1.gz" | cmp -s - "$page" || fail "the installed page is not $page"
manual_checks "$prefix/share/man/man1/vullink.1.gz"
[ "$("$prefix/bin/vullink" | head -1)" = "$banner" ]
echo "cmake --install: a stripped bin/vullink, the page (gzipped, unhyphenated, version $version), $docs/examples"

(cd "$build" && rm -f vullink_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vullink_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'
command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
# lintian's status says whether it found errors; its output is read instead,
# since warnings count too.
lintian_out=$(lintian -EvIL +pedantic "$deb" 2>&1 | grep -v '^running with root privileges' || true)
echo "lintian -EvIL +pedantic $(basename "$deb"):"
if [ -n "$lintian_out" ]; then sed 's/^/  /' <<<"$lintian_out"; else echo "  no tag at all"; fi
! grep -q '^[EW]: ' <<<"$lintian_out" || fail "lintian reports errors or warnings on $deb"

if [ "$(id -u)" != 0 ]; then
  echo "not root: $deb is built, but not installed" >&2
  exit 0
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r vullink >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
[ "$(command -v vullink)" = /usr/bin/vullink ] || fail "dpkg -i: vullink is not /usr/bin/vullink"
out=$(cd / && vullink)
[ "$out" = "$banner

Calling options:    vullink <backupfile>" ] || fail "the installed vullink printed: $out"
shown=$(MANPAGER=cat MANWIDTH=80 man -P cat vullink 2>/dev/null)
grep -q '^NAME' <<<"$shown" && grep -q 'vullink - link the vul resident kernel' <<<"$shown" ||
  fail "man vullink does not show the page"
manual_checks /usr/share/man/man1/vullink.1.gz

# The EXAMPLES section of the installed page as a shell session, in an empty
# directory: lines that start with "$ " are run, the others are what they
# must print.
session=$(zcat /usr/share/man/man1/vullink.1.gz | awk '
  /^\.SH / { examples = ($0 == ".SH EXAMPLES"); next }
  examples && (/^\.EX$/ || /^\.nf$/) { shown = 1; next }
  examples && (/^\.EE$/ || /^\.fi$/) { shown = 0; next }
  examples && shown { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); print }')
script=$(sed -n 's/^\$ //p' <<<"$session")
expected=$(grep -v '^\$ ' <<<"$session")
grep -q '/usr/share/doc/vullink/examples' <<<"$script" || fail "the manual's EXAMPLES do not use the installed examples"
try=$(mktemp -d)
printed=$(cd "$try" && env -u VUL sh -c "$script" 2>&1 || true)
rm -rf "$try"
[ "$printed" = "$expected" ] || fail "the manual's EXAMPLES session printed
$printed
where the page shows
$expected"
echo "dpkg -i $(basename "$deb"): vullink, man vullink and the manual's EXAMPLES session on the installed examples work"
