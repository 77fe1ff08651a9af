#!/usr/bin/env bash
# Puts the release files, the Debian package, the static Linux archive, the
# Windows zip, the source package and the build information (what built
# them, tools/build-info.sh), into one directory with a SHA256SUMS beside
# them, in the format `sha256sum -c SHA256SUMS` checks, and checks it.
#
#   tools/release-sums.sh OUT DEB TAR_GZ ZIP SOURCE_TAR_GZ BUILDINFO      (such as out)
set -euo pipefail
[ $# = 6 ] || { echo "usage: $0 OUT DEB TAR_GZ ZIP SOURCE_TAR_GZ BUILDINFO" >&2; exit 2; }
out=$1
shift
fail() { echo "$*" >&2; exit 1; }
for file in "$@"; do
  [ -f "$file" ] || fail "no release file $file"
done
[[ $1 == *.deb && $2 == *-Linux-*.tar.gz && $3 == *-win64.zip && $4 == *-Source.tar.gz && $5 == *-buildinfo.txt ]] ||
  fail "not a .deb, a Linux .tar.gz, a Windows .zip, a source .tar.gz and a -buildinfo.txt: $*"
rm -rf "$out"
mkdir -p "$out"
cp "$@" "$out/"
(cd "$out" && sha256sum -- "${@##*/}" >SHA256SUMS && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"
[ "$(wc -l <"$out/SHA256SUMS")" = 5 ] || fail "SHA256SUMS does not list five files"
echo "$out/SHA256SUMS:"
sed 's/^/  /' "$out/SHA256SUMS"
