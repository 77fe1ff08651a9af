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
bash tools/one-rule-check.sh "$win"
exe=$PWD/$win/vullink.exe
cmake -S tests/win32 -B "$win-tests" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DVULLINK_WERROR=ON >/dev/null
cmake --build "$win-tests" -j"$jobs" --target vullink_win32_write_back_tests vullink_win32_console_tests
sweep=$PWD/$win-tests/vullink_win32_write_back_tests.exe
console_events=$PWD/$win-tests/vullink_win32_console_tests.exe

# Statically linked: it may import only from DLLs that come with Windows.
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ws2_32.dll | shell32.dll | ole32.dll) ;;
    *) echo "vullink.exe needs $dll, which Windows does not provide" >&2; exit 1 ;;
  esac
done
echo "vullink.exe imports only from: $dlls"

# The version a user can find: project(VERSION) in the program's bytes, in
# the version resource that Explorer's Details tab shows (type 16, its texts
# in UTF-16) and an application manifest (type 24) that runs it as the user
# who starts it, with long paths and the Windows versions it was made for.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$win/CPackConfig.cmake")
strings "$exe" | grep -x "vullink $version" >/dev/null || { echo "vullink.exe does not contain \"vullink $version\"" >&2; exit 1; }
types=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n '/^The .rsrc Resource Directory/,/^$/p' |
  sed -n 's/^0[0-9a-f]*   Entry: ID: \(0x[0-9a-f]*\),.*/\1/p' | tr '\n' ' ')
[ "$types" = "0x000010 0x000018 " ] || { echo "vullink.exe's resource types are $types, not VERSION and MANIFEST" >&2; exit 1; }
resource=$(strings -el "$exe" | tr '\n' '|')
copyright=$(grep -m1 '^Copyright ' LICENSE)
for pair in "FileVersion|$version" "ProductVersion|$version" "ProductName|vullink" \
  "FileDescription|Links the vul resident kernel into a TI-92 memory backup" "LegalCopyright|$copyright"; do
  grep -qF "|$pair|" <<<"|$resource" || { echo "vullink.exe's version resource lacks $pair" >&2; exit 1; }
done
manifest=$(strings -n 8 "$exe" | sed -n '/^<?xml/,/^<\/assembly>/p')
for wanted in 'level="asInvoker"' '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true' \
  'version="'"$version"'.0"' '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}'; do
  grep -qF "$wanted" <<<"$manifest" || { echo "vullink.exe's manifest lacks $wanted" >&2; exit 1; }
done
echo "vullink.exe: \"vullink $version\", a version resource (FileVersion $version) and a manifest (asInvoker, longPathAware)"

# The Windows package holds the program, its manual as text, the licence,
# the changelog, a short README for Windows and the examples, and nothing
# else (README.md is about building); its text files end their lines with
# CR LF for Notepad, and the examples are the sample's bytes.
(cd "$win" && rm -f vullink-*-win64.zip && cpack -G ZIP >/dev/null)
zip=$win/vullink-$version-win64.zip
[ -f "$zip" ] || { echo "cpack -G ZIP made no $zip" >&2; exit 1; }
members=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^vullink-$version-win64/||" | sort | tr '\n' ' ')
wanted="CHANGELOG.txt LICENSE.txt README-Windows.txt examples/README.txt examples/asm/kernel/romtbl.o \
examples/asm/kernel/vul.92p examples/backup-1.12.92b examples/backup-2.1.92b vullink.exe vullink.txt "
[ "$members" = "$wanted" ] || { echo "$zip holds $members, not $wanted" >&2; exit 1; }
member() { unzip -p "$zip" "vullink-$version-win64/$1"; }
for text in CHANGELOG.txt LICENSE.txt README-Windows.txt examples/README.txt vullink.txt; do
  [ "$(member "$text" | grep -vc $'\r$')" = 0 ] || { echo "$zip: $text has lines without CR LF" >&2; exit 1; }
done
member LICENSE.txt | tr -d '\r' | cmp -s - LICENSE || { echo "$zip: LICENSE.txt is not LICENSE" >&2; exit 1; }
member CHANGELOG.txt | tr -d '\r' | cmp -s - CHANGELOG.md || { echo "$zip: CHANGELOG.txt is not CHANGELOG.md" >&2; exit 1; }
# vullink.txt is the Windows manual: cmd's statuses and commands, Windows'
# temporary file, and nothing of the Linux page (manual_test.cpp reads the
# source of both pages; this is the rendered text the user gets).
manual=$(member vullink.txt | tr -d '\r')
grep -q "EXIT STATUS" <<<"$manual" || { echo "$zip: vullink.txt is not the manual" >&2; exit 1; }
grep -q "^vullink $version  " <<<"$manual" || { echo "$zip: vullink.txt does not name $version" >&2; exit 1; }
for wanted in '^       -1     ' '^       -10    ' '%ERRORLEVEL%' '> set VUL=examples' '~vulXXXXXXXX.tmp' 'IF IT DOES NOT WORK'; do
  grep -q -- "$wanted" <<<"$manual" || { echo "$zip: vullink.txt lacks $wanted" >&2; exit 1; }
done
for unwanted in '^       255    ' '\$?' '\$ cp' '/usr/' 'O_TMPFILE' 'inode' 'SIGINT' 'Linux'; do
  ! grep -q -- "$unwanted" <<<"$manual" || { echo "$zip: vullink.txt has $unwanted" >&2; exit 1; }
done
member README-Windows.txt | grep -q 'UTF-8' || { echo "$zip: README-Windows.txt does not say output is UTF-8" >&2; exit 1; }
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
# Ready means cmd.exe answers: wineboot may return while the prefix's
# services still start, and whatever runs first would meet them.
boot_log=$(mktemp)
"$wine" wineboot -i </dev/null >/dev/null 2>"$boot_log" || { echo "wineboot -i failed:" >&2; cat "$boot_log" >&2; exit 1; }
ready=
for try in 1 2 3 4 5 6 7 8 9 10; do
  if [ "$("$wine" cmd /c echo ready </dev/null 2>>"$boot_log" | tr -d '\r')" = ready ]; then ready=$try; break; fi
  sleep 1
done
[ -n "$ready" ] || { echo "Wine's cmd.exe did not answer after wineboot:" >&2; tail -40 "$boot_log" >&2; exit 1; }
rm -f "$boot_log"
echo "Wine prefix ready in $(($(date +%s) - start)) s (cmd.exe answered at try $ready)"

# A path of this machine as Windows names it under Wine (Z: is /).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Every call of the write-back failed in turn, on each of its paths, in the
# Windows build's own code (its console output ends lines with CR LF).
status=0
start=$(date +%s)
"$wine" "$sweep" </dev/null 2>&1 | tr -d '\r' || status=1
echo "Write-back fault sweep under Wine in $(($(date +%s) - start)) s"
# Ctrl+C, Ctrl+Break, a closed window, a logoff and a shutdown, each
# delivered through the program's handler before every call of a whole
# run's write-back, the run linking a copy of the sample backup.
"$wine" "$console_events" "$(winpath "$PWD/sample")" </dev/null 2>&1 | tr -d '\r' || status=1


# A console window of its own waits for a key. Wine makes a terminal of
# its own the console of the program it starts there, alone on it, as
# Explorer does with a double click: the run ends with the prompt and waits
# until a key comes, and keeps its status. Started by cmd.exe on such a
# terminal, it shares the console and neither asks nor waits.
alone=$WINEPREFIX/alone.txt
# The keys come once the prompt is there and the run has been seen
# waiting for a second; what the keyboard saw is kept in $alone.seen.
keyboard() {
  for _ in $(seq 300); do grep -q 'Press any key to close this window.' "$alone" && break; sleep 0.1; done
  if ! grep -q 'Press any key to close this window.' "$alone"; then echo "did not ask for a key" >"$alone.seen"; return; fi
  sleep 1
  if [ -e "$alone.status" ]; then echo "did not wait for a key" >"$alone.seen"; return; fi
  echo "waited" >"$alone.seen"
  for _ in $(seq 100); do [ -e "$alone.status" ] && return; printf x; sleep 0.5; done
}
# (The keyboard ends by a broken pipe once the run is over.)
keyboard | { timeout 90 script -qfec "$wine $(printf %q "$exe") 'Z:\\nonexistent.92b'" /dev/null >"$alone" 2>&1
  echo $? >"$alone.status"; } || true
[ "$(cat "$alone.seen")" = waited ] || { echo "alone on its console, vullink.exe $(cat "$alone.seen")" >&2; exit 1; }
[ "$(cat "$alone.status")" = 255 ] || { echo "after the key, vullink.exe ended with $(cat "$alone.status"), not 255" >&2; exit 1; }
shared=$(timeout 60 script -qfec "$wine cmd /c '$(winpath "$exe") Z:\\nonexistent.92b'" /dev/null </dev/null 2>&1) ||
  [ $? = 255 ] || { echo "started by cmd.exe on a terminal, vullink.exe did not end by itself with 255" >&2; exit 1; }
grep -q "Can't open file" <<<"$shared" || { echo "started by cmd.exe, vullink.exe printed: $shared" >&2; exit 1; }
! grep -q 'Press any key' <<<"$shared" || { echo "started by cmd.exe, vullink.exe asked for a key" >&2; exit 1; }
echo "a console of its own: the prompt and a wait for a key; from cmd.exe, neither"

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

# What the texts of the zip tell a Windows user to type, typed into cmd.exe
# in the unpacked package: README-Windows.txt (its commands name C:\92\vul
# and "C:\My Kernels\vul" for the user's kernel installation, and my.92b and
# "my backup.92b" for copies of a backup), the manual's EXAMPLES and the
# examples' README (which make their own copies), each on a package of its
# own.
start=$(date +%s)
for text in README-Windows.txt vullink.txt examples/README.txt; do
  rm -rf "$WINEPREFIX/drive_c/vullink" "$WINEPREFIX/drive_c/92" "$WINEPREFIX/drive_c/My Kernels"
  unzip -q "$zip" -d "$WINEPREFIX/drive_c"
  mv "$WINEPREFIX/drive_c/vullink-$version-win64" "$WINEPREFIX/drive_c/vullink"
  mkdir -p "$WINEPREFIX/drive_c/92" "$WINEPREFIX/drive_c/My Kernels"
  cp -R sample "$WINEPREFIX/drive_c/92/vul"
  cp -R sample "$WINEPREFIX/drive_c/My Kernels/vul"
  if [ "$text" = README-Windows.txt ]; then
    cp sample/backup-1.12.92b "$WINEPREFIX/drive_c/vullink/my.92b"
    cp sample/backup-1.12.92b "$WINEPREFIX/drive_c/vullink/my backup.92b"
  fi
  (cd "$WINEPREFIX/drive_c/vullink" && env -u VUL bash "$OLDPWD/tools/cmd-replay.sh" "$text" "$wine")
done
rm -rf "$WINEPREFIX/drive_c/vullink" "$WINEPREFIX/drive_c/92" "$WINEPREFIX/drive_c/My Kernels"
echo "the zip's texts replayed in cmd.exe in $(($(date +%s) - start)) s"

# Root's tests start vullink.exe as nobody (Wine runs only for its prefix's
# owner), who may not reach the checkout (a clone under /root, mode 700):
# they start a copy in a directory of its own that everybody may read, and
# from there, since Wine starts in the working directory it is given.
linux_dir=$linux
[[ $linux_dir == /* ]] || linux_dir=$PWD/$linux
runnable=$(mktemp -d "${TMPDIR:-/tmp}/vullink-exe.XXXXXX")
chmod 755 "$runnable"
cp "$exe" "$runnable/vullink.exe"
chmod 755 "$runnable/vullink.exe"
for suite in vullink_e2e_tests vullink_endings_e2e_tests vullink_platform_tests; do
  (cd "$runnable" && VULLINK_EXE=$runnable/vullink.exe VULLINK_LAUNCHER=$wine "$linux_dir/tests/$suite") || status=1
done
rm -rf "$runnable"
exit $status
