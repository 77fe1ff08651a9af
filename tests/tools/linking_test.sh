#!/usr/bin/env bash
# The built program is linked as the build says (VULLINK_LINKING):
# static-pie, loading nothing and position-independent (its addresses
# randomised at each start); static, with no dynamic section at all; runtime, with the C++ runtime inside, so
# that it loads neither libstdc++ nor libgcc_s (a sanitizer's own runtime
# may stand beside the C library); shared is not checked. Starting up with
# the shared C++ runtime costs more than a whole run on a real backup.
#
#   tests/tools/linking_test.sh PROGRAM static-pie|static|runtime|shared
set -euo pipefail
program=$1
kind=$2
command -v readelf >/dev/null || { echo "skipped: needs readelf (binutils)"; exit 77; }
dynamic=$(readelf -d "$program")
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
case $kind in
static-pie)
  [ -z "$needed" ] && ! grep -q INTERP <(readelf -l "$program") ||
    { echo "FAIL: $program should be static but loads: $needed"; exit 1; }
  readelf -h "$program" | grep -q 'Type: *DYN' && grep -q 'Flags: .*PIE' <<<"$dynamic" ||
    { echo "FAIL: $program should be a static PIE, but is not position-independent"; exit 1; } ;;
static)
  [ -z "$needed" ] && ! grep -q INTERP <(readelf -l "$program") ||
    { echo "FAIL: $program should be static but loads: $needed"; exit 1; } ;;
runtime)
  [ -n "$needed" ] || { echo "FAIL: $program names no shared library at all: $dynamic"; exit 1; }
  ! grep -E '^(libstdc\+\+|libgcc_s)\.' <<<"$needed" ||
    { echo "FAIL: $program loads the shared C++ runtime"; exit 1; } ;;
shared)
  echo "skipped: this build links the shared C++ runtime"; exit 77 ;;
*)
  echo "FAIL: unknown kind of linking: $kind"; exit 1 ;;
esac
echo "$program: linked $kind${needed:+, needs: $(tr '\n' ' ' <<<"$needed")}"
