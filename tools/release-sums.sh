#!/usr/bin/env bash
# Puts the three release files, the Debian package, the static Linux
# archive and the Windows zip, into one directory with a SHA256SUMS beside
# them, in the format `sha256sum -c SHA256SUMS` checks, and checks it.
#
#   tools/release-sums.sh OUT DEB TAR_GZ ZIP      (such as out)
set -euo pipefail
[ $# = 4 ] || { echo "usage: $0 OUT DEB TAR_GZ ZIP" >&2; exit 2; }
out=$1
shift
fail() { echo "$*" >&2; exit 1; }
for file in "$@"; do
  [ -f "$file" ] || fail "no release file $file"
done
[[ $1 == *.deb && $2 == *-Linux-*.tar.gz && $3 == *-win64.zip ]] || fail "not a .deb, a Linux .tar.gz and a Windows .zip: $*"
rm -rf "$out"
mkdir -p "$out"
cp "$@" "$out/"
(cd "$out" && sha256sum -- "${@##*/}" >SHA256SUMS && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not check"
[ "$(wc -l <"$out/SHA256SUMS")" = 3 ] || fail "SHA256SUMS does not list three files"
echo "$out/SHA256SUMS:"
sed 's/^/  /' "$out/SHA256SUMS"
