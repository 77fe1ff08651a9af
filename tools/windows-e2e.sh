#!/usr/bin/env bash
# Cross-builds vullink.exe with mingw-w64, packs the Windows .zip, runs the
# Windows write-back's fault sweep (tests/win32) under Wine, and then the
# end-to-end tests of a Linux build against vullink.exe under Wine.
#
#   tools/windows-e2e.sh [LINUX_BUILD] [WINDOWS_BUILD]
#
# LINUX_BUILD (default build) must hold the built tests; WINDOWS_BUILD
# (default build-win) is configured here, and WINDOWS_BUILD-tests for the
# sweep. Needs g++-mingw-w64-x86-64-posix, wine64, groff (groff-base), unzip
# and e2fsprogs (chattr).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
win=${2:-build-win}
jobs=$(nproc)

cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVULLINK_TESTS=OFF \
  -DVULLINK_WERROR=ON >/dev/null
cmake --build "$win" -j"$jobs"
exe=$PWD/$win/vullink.exe
cmake -S tests/win32 -B "$win-tests" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DVULLINK_WERROR=ON >/dev/null
cmake --build "$win-tests" -j"$jobs" --target vullink_win32_write_back_tests
sweep=$PWD/$win-tests/vullink_win32_write_back_tests.exe

# Statically linked: it may import only from DLLs that come with Windows.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ws2_32.dll | shell32.dll | ole32.dll) ;;
    *) echo "vullink.exe needs $dll, which Windows does not provide" >&2; exit 1 ;;
  esac
done
echo "vullink.exe imports only from: $dlls"

# The Windows package holds the program, its manual as text, the licence, a
# short README for Windows and the examples, and nothing else (README.md is
# about building); its text files end their lines with CR LF for Notepad,
# and the examples are the sample's bytes.
(cd "$win" && rm -f vullink-*-win64.zip && cpack -G ZIP >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$win/CPackConfig.cmake")
zip=$win/vullink-$version-win64.zip
[ -f "$zip" ] || { echo "cpack -G ZIP made no $zip" >&2; exit 1; }
members=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^vullink-$version-win64/||" | sort | tr '\n' ' ')
wanted="LICENSE.txt README-Windows.txt examples/README.txt examples/asm/kernel/romtbl.o examples/asm/kernel/vul.92p \
examples/backup-1.12.92b examples/backup-2.1.92b vullink.exe vullink.txt "
[ "$members" = "$wanted" ] || { echo "$zip holds $members, not $wanted" >&2; exit 1; }
member() { unzip -p "$zip" "vullink-$version-win64/$1"; }
for text in LICENSE.txt README-Windows.txt examples/README.txt vullink.txt; do
  [ "$(member "$text" | grep -vc $'\r$')" = 0 ] || { echo "$zip: $text has lines without CR LF" >&2; exit 1; }
done
member LICENSE.txt | tr -d '\r' | cmp -s - LICENSE || { echo "$zip: LICENSE.txt is not LICENSE" >&2; exit 1; }
manual=$(member vullink.txt)
grep -q "EXIT STATUS" <<<"$manual" || { echo "$zip: vullink.txt is not the manual" >&2; exit 1; }
grep -q "^vullink $version  " <<<"$manual" || { echo "$zip: vullink.txt does not name $version" >&2; exit 1; }
for file in asm/kernel/romtbl.o asm/kernel/vul.92p backup-1.12.92b backup-2.1.92b; do
  member "examples/$file" | cmp -s - "sample/$file" || { echo "$zip: examples/$file is not sample/$file" >&2; exit 1; }
done
echo "$zip holds: $members"

# A private Wine prefix and a persistent server. Starting the server and
# booting the prefix here, with nothing on standard output, keeps Wine's
# service processes from holding the tests' output pipes open, and makes
# each later start of vullink.exe quick.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/vullink-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
# Wine turns the arguments and the environment it is given into UTF-16 by
# the Unix locale: in the C locale, the tests' UTF-8 names (café.92b,
# 日本.92b) would reach vullink.exe as other characters.
export LC_ALL=C.UTF-8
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

# Every call of the write-back failed in turn, on each of its paths, in the
# Windows build's own code (its console output ends lines with CR LF).
status=0
start=$(date +%s)
"$wine" "$sweep" </dev/null 2>&1 | tr -d '\r' || status=1
echo "Write-back fault sweep under Wine in $(($(date +%s) - start)) s"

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

for suite in vullink_e2e_tests vullink_endings_e2e_tests vullink_platform_tests; do
  VULLINK_EXE=$exe VULLINK_LAUNCHER=$wine "$linux/tests/$suite" || status=1
done
exit $status
