#!/usr/bin/env bash
# Cross-builds vullink.exe with mingw-w64, packs the Windows .zip, and runs
# the end-to-end tests of a Linux build against vullink.exe under Wine.
#
#   tools/windows-e2e.sh [LINUX_BUILD] [WINDOWS_BUILD]
#
# LINUX_BUILD (default build) must hold the built tests; WINDOWS_BUILD
# (default build-win) is configured here. Needs g++-mingw-w64-x86-64-posix,
# wine64, groff (groff-base), unzip and e2fsprogs (chattr).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
win=${2:-build-win}
jobs=$(nproc)

cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVULLINK_TESTS=OFF \
  -DVULLINK_WERROR=ON >/dev/null
cmake --build "$win" -j"$jobs"
exe=$PWD/$win/vullink.exe

# Statically linked: it may import only from DLLs that come with Windows.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ws2_32.dll | shell32.dll | ole32.dll) ;;
    *) echo "vullink.exe needs $dll, which Windows does not provide" >&2; exit 1 ;;
  esac
done
echo "vullink.exe imports only from: $dlls"

# The Windows package: the program, its manual as text, the README.
(cd "$win" && rm -f vullink-*-win64.zip && cpack -G ZIP >/dev/null)
zip=$(ls "$win"/vullink-*-win64.zip)
listing=$(unzip -Z1 "$zip")
for member in vullink.exe vullink.txt README.md; do
  grep -qx "vullink-[^/]*-win64/$member" <<<"$listing" || { echo "$zip lacks $member" >&2; exit 1; }
done
unzip -p "$zip" '*/vullink.txt' | grep -q "EXIT STATUS" || { echo "$zip: vullink.txt is not the manual" >&2; exit 1; }
echo "$zip holds: $(tr '\n' ' ' <<<"$listing")"

# A private Wine prefix and a persistent server. Starting the server and
# booting the prefix here, with nothing on standard output, keeps Wine's
# service processes from holding the tests' output pipes open, and makes
# each later start of vullink.exe quick.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vullink-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
cleanup() {
  chattr -i "$WINEPREFIX/locked.92b" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1
start=$(date +%s)
"$wine" wineboot -i </dev/null >/dev/null 2>&1 || true
echo "Wine prefix ready in $(($(date +%s) - start)) s"

# A path of this machine as Windows names it under Wine (Z: is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# cmd.exe shows the codes the Windows build ends with: -1 is 0xFFFFFFFF.
errorlevel=$("$wine" cmd /c "$(winpath "$exe") Z:\\nonexistent.92b >NUL & echo %ERRORLEVEL%" \
  </dev/null 2>/dev/null | tr -d '\r ' || true)
[ "$errorlevel" = "-1" ] || { echo "cmd.exe saw ERRORLEVEL '$errorlevel' for a missing backup, not -1" >&2; exit 1; }
echo "cmd.exe: ERRORLEVEL -1 for a missing backup"
# And -10 (0xFFFFFFF6) for a backup that cannot be opened for writing: an
# immutable file, which refuses even root.
locked=$WINEPREFIX/locked.92b
cp sample/backup-1.12.92b "$locked"
if chattr +i "$locked" 2>/dev/null; then
  errorlevel=$(VUL="$(winpath "$PWD/sample")" "$wine" cmd /c \
    "$(winpath "$exe") $(winpath "$locked") >NUL & echo %ERRORLEVEL%" \
    </dev/null 2>/dev/null | tr -d '\r ' || true)
  chattr -i "$locked"
  cmp -s "$locked" sample/backup-1.12.92b || { echo "the locked backup was changed" >&2; exit 1; }
  [ "$errorlevel" = "-10" ] || { echo "cmd.exe saw ERRORLEVEL '$errorlevel' for a locked backup, not -10" >&2; exit 1; }
  echo "cmd.exe: ERRORLEVEL -10 for a backup that cannot be written"
fi

status=0
for suite in vullink_e2e_tests vullink_platform_tests; do
  VULLINK_EXE=$exe VULLINK_LAUNCHER=$wine "$linux/tests/$suite" || status=1
done
exit $status
