#!/usr/bin/env bash
# Checks the manual page and the Linux install: `groff` finds nothing to warn
# about in doc/vullink.1, `cmake --install` puts the program and its page in
# place, and the Debian package from `cpack -G DEB` installs with dpkg, after
# which `vullink` and `man vullink` work. The package is removed again.
#
#   tools/package-check.sh [BUILD]     (default build-pkg; needs root for dpkg)
#
# Needs groff (groff-base), man-db, dpkg-dev and file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-pkg}
banner='[vul] kernel linker 1.1c by Halvorn Projects'

warnings=$(groff -man -ww -z doc/vullink.1 2>&1)
[ -z "$warnings" ] || { echo "groff warns about doc/vullink.1:" >&2; echo "$warnings" >&2; exit 1; }
echo "groff -man -ww: no warning on doc/vullink.1"

cmake -S . -B "$build" -DVULLINK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target vullink >/dev/null

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/vullink share/man/man1/vullink.1; do
  [ -f "$prefix/$file" ] || { echo "cmake --install put no $file under the prefix" >&2; exit 1; }
done
cmp -s "$prefix/share/man/man1/vullink.1" doc/vullink.1
[ "$("$prefix/bin/vullink" | head -1)" = "$banner" ]
echo "cmake --install: bin/vullink and share/man/man1/vullink.1"

(cd "$build" && rm -f vullink_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vullink_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\):/  \1:/p'
if [ "$(id -u)" != 0 ]; then
  echo "not root: $deb is built, but not installed" >&2
  exit 0
fi
dpkg -i "$deb" >/dev/null
trap 'dpkg -r vullink >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
[ "$(command -v vullink)" = /usr/bin/vullink ] || { echo "dpkg -i: vullink is not /usr/bin/vullink" >&2; exit 1; }
out=$(cd / && vullink)
[ "$out" = "$banner

Calling options:    vullink <backupfile>" ] || { echo "the installed vullink printed: $out" >&2; exit 1; }
page=$(MANPAGER=cat MANWIDTH=80 man -P cat vullink 2>/dev/null)
grep -q '^NAME' <<<"$page" && grep -q 'vullink - link the vul resident kernel' <<<"$page" ||
  { echo "man vullink does not show the page" >&2; exit 1; }
echo "dpkg -i $(basename "$deb"): vullink and man vullink work"
