#!/usr/bin/env bash
# What a rebuild of the release needs, as a file beside the release files:
# the commit, the system, each build's compilers and every Debian package
# whose bytes end up in a release file, with its version. Those are the
# packages that hold a header, a library or a start file the programs were
# compiled and linked from (read from the compiler's dependency files and
# from the linker's trace of a second link into a scratch file), the
# compilers, linkers and strip themselves, the shared libraries the
# Debian package's program names (its Depends come from them), and the
# tools whose output is packed (the manual's awk and groff, gzip, tar,
# git, CMake and the libraries it packs with, dpkg-dev's shlibdeps).
#
#   tools/build-info.sh OUT BUILD...      writes OUT from the builds
#   tools/build-info.sh --check FILE      checks this machine against FILE
#
# --check fails unless every package FILE names is installed here at its
# version and each compiler prints the same version line; it then prints
# the apt-get line that installs what differs. A release rebuilt with other
# versions differs (a static program holds the C library), so check first.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "build-info: $*" >&2; exit 1; }

# setting BUILD NAME: a tool of the build, from its cache or, for the
# compilers a toolchain file names, from what CMake found.
setting() {
  local value
  value=$(sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt")
  [ -n "$value" ] || value=$(cat "$1"/CMakeFiles/[0-9]*/CMake*Compiler.cmake 2>/dev/null | sed -n "s/^set($2 \"\(.*\)\")$/\1/p" | head -1)
  printf '%s' "$value"
}

# The system and the compilers, "KIND\tWHAT\tVALUE" lines.
describe() {
  local build compiler
  printf 'commit\t-\t%s\n' "$(git rev-parse HEAD 2>/dev/null || echo none)"
  printf 'system\t-\t%s\n' "$(. /etc/os-release && echo "$PRETTY_NAME")"
  printf 'architecture\t-\t%s\n' "$(dpkg --print-architecture)"
  for build in "$@"; do
    for compiler in CMAKE_CXX_COMPILER CMAKE_C_COMPILER; do
      compiler=$(setting "$build" "$compiler")
      [ -n "$compiler" ] || continue
      printf 'compiler\t%s\t%s\n' "$compiler" "$("$compiler" --version | head -1)"
    done
  done
  printf 'compiler\tcmake\t%s\n' "$(cmake --version | head -1)"
}

# The files that went into the release files: absolute paths, one a line.
used_files() {
  local build compiler link scratch
  scratch=$(mktemp -d)
  for build in "$@"; do
    # Headers, from the compiler's dependency files.
    find "$build/CMakeFiles" -name '*.d' -exec cat {} + 2>/dev/null | tr ' \\' '\n\n' | grep '^/' || true
    # What the linker read: the program linked once more, into scratch.
    link=$(realpath "$build")/CMakeFiles/vullink.dir/link.txt
    [ -f "$link" ] || fail "no $link: build $build first"
    (cd "$build" && bash -c "$(sed -E 's/ -o vullink(\.exe)? / -o '"${scratch//\//\\/}"'\/program /' "$link") -Wl,--trace" 2>/dev/null) |
      sed -E 's/^.*\((.*)\)$/\1/; s/^\(?([^()]*)\)?.*$/\1/' | grep '^/' || true
    for compiler in CMAKE_CXX_COMPILER CMAKE_STRIP CMAKE_LINKER CMAKE_RC_COMPILER CMAKE_AR; do
      compiler=$(setting "$build" "$compiler")
      [ -z "$compiler" ] || command -v "$compiler" || true
    done
    compiler=$(setting "$build" CMAKE_CXX_COMPILER)
    "$compiler" -print-prog-name=cc1plus
    "$compiler" -print-prog-name=ld
    # The Debian package's program: the libraries it names.
    if [ -f "$build/vullink" ] && readelf -d "$build/vullink" 2>/dev/null | grep -q NEEDED; then
      ldd "$build/vullink" | sed -n 's/.* => \(\/[^ ]*\) .*/\1/p'
    fi
  done
  for tool in awk groff grotty gzip tar git cmake cpack dpkg-shlibdeps; do
    command -v "$tool" || true
  done
  # CMake packs with these.
  ldd "$(command -v cmake)" | sed -n 's/.* => \(\/[^ ]*\) .*/\1/p' | grep -E 'libarchive|libz\.|liblzma|libzstd|libbz2' || true
  rm -rf "$scratch"
}

# The packages that hold FILES (stdin), by dpkg's lists; /usr-merged paths
# are tried in both spellings, and each path through its links as well.
packages_of() {
  local paths
  paths=$(while read -r file; do
    [ -e "$file" ] || continue
    for spelling in "$(realpath -s "$file")" "$(realpath "$file")"; do
      echo "$spelling"
      case $spelling in
      /usr/lib/* | /usr/bin/* | /usr/sbin/*) echo "${spelling#/usr}" ;;
      /lib/* | /bin/* | /sbin/*) echo "/usr$spelling" ;;
      esac
    done
  done | sort -u)
  grep -F -x -H -f <(printf '%s\n' "$paths") /var/lib/dpkg/info/*.list | sed -E 's|^/var/lib/dpkg/info/([^:]*)(:[a-z0-9]+)?\.list:.*|\1|' |
    sort -u | while read -r package; do
    dpkg-query -W -f='package\t${Package}\t${Version} ${Architecture}\n' "$package"
  done
}

if [ "${1:-}" = --check ]; then
  [ $# = 2 ] || fail "usage: $0 --check FILE"
  file=$2
  [ -f "$file" ] || fail "no build-information file $file"
  grep -q $'^package\t' "$file" || fail "$file names no package"
  differ=() fetch=()
  while IFS=$'\t' read -r kind what value; do
    case $kind in
    package)
      here=$(dpkg-query -W -f='${Version} ${Architecture}' "$what" 2>/dev/null || echo "not installed")
      if [ "$here" != "$value" ]; then
        differ+=("$what: $value in $file, $here here")
        fetch+=("$what=${value% *}")
      fi
      ;;
    compiler)
      if ! here=$("$what" --version 2>/dev/null | head -1); then
        differ+=("$what: not here")
      elif [ "$here" != "$value" ]; then
        differ+=("$what: \"$value\" in $file, \"$here\" here")
      fi
      ;;
    system)
      here=$(. /etc/os-release && echo "$PRETTY_NAME")
      [ "$here" = "$value" ] || differ+=("the system: $value in $file, $here here")
      ;;
    esac
  done < <(grep -v '^#' "$file")
  if [ ${#differ[@]} -gt 0 ]; then
    printf '%s\n' "$file: this machine is not the one that built it:" "${differ[@]/#/  }" >&2
    [ ${#fetch[@]} = 0 ] || echo "to install the same versions (see DEVELOPERS.md, Reproducing a release): apt-get install ${fetch[*]}" >&2
    exit 1
  fi
  echo "$file: this machine has the $(grep -c $'^package\t' "$file") packages and the compilers it names, at their versions"
  exit 0
fi

[ $# -ge 2 ] || fail "usage: $0 OUT BUILD... | $0 --check FILE"
out=$1
shift
version=$(sed -n 's/^project(vullink VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
{
  echo "# vullink $version: what built its release files. A rebuild with the same"
  echo "# commit and these versions gives the same bytes; tools/build-info.sh --check"
  echo "# THIS_FILE compares a machine with it. Lines: KIND<tab>NAME<tab>VALUE."
  describe "$@" | awk '!seen[$0]++'
  used_files "$@" | sort -u | packages_of
} >"$out.new"
mv "$out.new" "$out"
echo "$out: $(grep -c $'^package\t' "$out") packages and $(grep -c $'^compiler\t' "$out") compilers"
