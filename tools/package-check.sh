#!/usr/bin/env bash
# Checks the Debian package and the manual page as they are installed: the
# page passes groff without a warning, reads without hyphenated names and
# shows the build's version; `cmake --install` puts a stripped program, the
# page and the examples in place; `lintian -EvIL +pedantic` finds no error and
# no warning in the package from `cpack -G DEB`; and, as root, the package
# installs with dpkg, after which `vullink`, `man vullink` and the manual's
# EXAMPLES session, run on the installed examples, work. The package is
# removed again. With PREFIX_BUILD, a build configured with the default
# prefix (such as the README's build), the README's
# `cmake --install PREFIX_BUILD --prefix /usr/local` is made into a scratch
# DESTDIR: the page names /usr/local/share/doc/vullink/examples, where the
# examples are, and its EXAMPLES session works there.
#
#   tools/package-check.sh [BUILD] [PREFIX_BUILD]   (default build-pkg; needs root for dpkg)
#
# Needs groff (groff-base), man-db, dpkg-dev, file, binutils and lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
prefix_build=${2:-}
banner='[vul] kernel linker 1.1c by Halvorn Projects'
fail() { echo "$*" >&2; exit 1; }

cmake -S . -B "$build" -DVULLINK_TESTS=OFF -DVULLINK_DEBIAN=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
# A parallel rebuild with the pages out of date installs whole pages: each
# file the build makes has its rule in one target, and the page rebuilt
# under -j is the whole page (compared with the installed one below).
bash tools/one-rule-check.sh "$build" ${prefix_build:+"$prefix_build"}
touch "$build/doc/vullink-both.1"
cmake --build "$build" -j"$(nproc)" >/dev/null
awk -v platform=linux -f tools/manual-page.awk "$build/doc/vullink-both.1" | cmp -s - "$build/doc/vullink.1" ||
  fail "after a parallel rebuild, $build/doc/vullink.1 is not the whole page"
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

# examples_session PAGE EXAMPLES [DESTDIR PREFIX]: the EXAMPLES section of
# PAGE as a shell session, in an empty directory: lines that start with "$ "
# are run, the others are what they must print. The session must copy the
# examples from EXAMPLES, which FILES names too. Installed into DESTDIR,
# the session runs in a mount namespace of its own with DESTDIR/PREFIX
# mounted on PREFIX, where the page expects the program and the examples.
examples_session() {
  local page=$1 examples=$2 destdir=${3:-} install_prefix=${4:-} session script expected printed try
  session=$(zcat -f "$page" | awk '
    /^\.SH / { examples = ($0 == ".SH EXAMPLES"); next }
    examples && (/^\.EX$/ || /^\.nf$/) { shown = 1; next }
    examples && (/^\.EE$/ || /^\.fi$/) { shown = 0; next }
    examples && shown { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); print }')
  script=$(sed -n 's/^\$ //p' <<<"$session")
  expected=$(grep -v '^\$ ' <<<"$session")
  grep -qx "cp -R $examples sample" <<<"$script" || fail "the EXAMPLES of $page do not copy $examples"
  zcat -f "$page" | sed -n '/^\.SH FILES/,/^\.SH EXIT/p' | sed 's/\\-/-/g' | grep -qx "\.I $examples" ||
    fail "the FILES of $page do not name $examples"
  try=$(mktemp -d)
  if [ -z "$destdir" ]; then
    printed=$(cd "$try" && env -u VUL sh -c "$script" 2>&1 || true)
  else
    printed=$(cd "$try" && env -u VUL PATH="$install_prefix/bin:$PATH" unshare -m sh -c \
      'mount --bind "$1" "$2" && exec sh -c "$3"' sh "$destdir$install_prefix" "$install_prefix" "$script" 2>&1 || true)
  fi
  rm -rf "$try"
  [ "$printed" = "$expected" ] || fail "the EXAMPLES session of $page printed
$printed
where the page shows
$expected"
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

# The README's install of its own build, under its default prefix: the page
# names the examples where that install put them, and its session works.
if [ -n "$prefix_build" ]; then
  destdir=$(mktemp -d)
  trap 'rm -rf "$prefix" "$destdir"' EXIT
  DESTDIR=$destdir cmake --install "$prefix_build" --prefix /usr/local >/dev/null
  local_examples=/usr/local/share/doc/vullink/examples
  [ -f "$destdir$local_examples/backup-1.12.92b" ] || fail "cmake --install --prefix /usr/local put no $local_examples"
  grep -qx "  cp -R $local_examples sample" "$destdir$local_examples/README" ||
    fail "$local_examples/README does not name $local_examples"
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    examples_session "$destdir/usr/local/share/man/man1/vullink.1.gz" "$local_examples" "$destdir" /usr/local
    echo "cmake --install --prefix /usr/local: the page names $local_examples, and its EXAMPLES session works there"
  else
    zcat "$destdir/usr/local/share/man/man1/vullink.1.gz" | grep -qxF "\$ cp \\-R $local_examples sample" ||
      fail "the page installed under /usr/local does not copy $local_examples"
    echo "cmake --install --prefix /usr/local: the page names $local_examples (no mount namespace to run its session)"
  fi
fi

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
trap 'dpkg -r vullink >/dev/null 2>&1 || true; rm -rf "$prefix" "${destdir:-}"' EXIT
# The package's own program and page, also where the README's install put
# another vullink under /usr/local, which comes first on the PATH.
dpkg -L vullink | grep -qx /usr/bin/vullink && [ -x /usr/bin/vullink ] || fail "dpkg -i: no /usr/bin/vullink"
out=$(cd / && /usr/bin/vullink)
[ "$out" = "$banner

Calling options:    vullink <backupfile>" ] || fail "the installed vullink printed: $out"
shown=$(MANPATH=/usr/share/man MANPAGER=cat MANWIDTH=80 man -P cat vullink 2>/dev/null)
grep -q '^NAME' <<<"$shown" && grep -q 'vullink - link the vul resident kernel' <<<"$shown" ||
  fail "man vullink does not show the page"
manual_checks /usr/share/man/man1/vullink.1.gz

PATH=/usr/bin:$PATH examples_session /usr/share/man/man1/vullink.1.gz /usr/share/doc/vullink/examples
echo "dpkg -i $(basename "$deb"): vullink, man vullink and the manual's EXAMPLES session on the installed examples work"
