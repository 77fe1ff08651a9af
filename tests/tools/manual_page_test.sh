#!/usr/bin/env bash
# tools/manual-page.awk, which makes the Linux and the Windows manual from
# one source: each platform keeps the shared lines and its own blocks, in
# order, without the markers; a source whose blocks are broken is refused,
# since a block left open would drop the rest of the page from one manual.
#
#   tests/tools/manual_page_test.sh SOURCE_DIR
set -euo pipefail
awk_script=$1/tools/manual-page.awk
failures=0
page() { printf '%s\n' "$@"; }

source_page=$(page 'shared 1' '.\" {linux' 'linux 1' '.\" }' '.\" {windows' 'windows 1' '.\" }' 'shared 2' \
  '.\" {windows' 'windows 2' '.\" }')
for platform in linux windows; do
  case $platform in
    linux) wanted=$(page 'shared 1' 'linux 1' 'shared 2') ;;
    windows) wanted=$(page 'shared 1' 'windows 1' 'shared 2' 'windows 2') ;;
  esac
  got=$(awk -v platform=$platform -f "$awk_script" <<<"$source_page")
  if [ "$got" = "$wanted" ]; then echo "ok: $platform"; else echo "FAIL: $platform gave: $got"; failures=1; fi
done

# refused NAME EXPECTED PLATFORM LINE...: the source of LINEs is refused.
refused() {
  local name=$1 expected=$2 platform=$3 out
  shift 3
  if out=$(page "$@" | awk -v platform="$platform" -f "$awk_script" 2>&1 >/dev/null); then
    echo "FAIL: $name: accepted"; failures=1
  elif ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL: $name: refused with: $out"; failures=1
  else
    echo "ok: $name: $out"
  fi
}
refused not-closed "the windows block is not closed" linux 'a' '.\" {windows' 'b'
refused nested "opened inside the linux block" linux '.\" {linux' '.\" {windows' '.\" }' '.\" }'
refused closed-twice "closed that was not opened" windows '.\" {linux' '.\" }' '.\" }'
refused unknown-block "a block for \"macos\"" linux '.\" {macos' '.\" }'
refused unknown-platform "not linux or windows" macos 'a'
exit $failures
