#!/usr/bin/env bash
# Checks the program inside each release file for the hardening a build
# from source has, and fails naming what one lacks:
#   - every Linux program is a position-independent executable (its
#     addresses randomised at each start), with a stack that is not
#     executable, a read-only relocation segment (RELRO) and no text
#     relocations;
#   - the release archive's vullink, like the README's build from source,
#     is a static PIE: it loads no library and has no interpreter;
#   - the Debian package's, built with Debian's hardening flags, binds
#     every symbol at start (full RELRO) and calls the stack protector and
#     fortified functions of the C library;
#   - vullink.exe in the Windows zip may be loaded anywhere (DYNAMIC_BASE,
#     with the relocations that takes), anywhere in 64 bits
#     (HIGH_ENTROPY_VA), and runs no data (NX_COMPAT).
#
#   tools/hardening-check.sh FILE...   (a .deb, a -Linux-*.tar.gz, a -win64.zip, or a program)
#
# Needs readelf and objdump (binutils), dpkg-deb, tar and unzip.
set -euo pipefail
fail() { echo "hardening-check: $*" >&2; exit 1; }
[ $# -gt 0 ] || fail "usage: $0 FILE..."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# elf_checks PROGRAM WHAT: what every Linux program must have.
elf_checks() {
  local program=$1 what=$2 header segments dynamic
  header=$(readelf -hW "$program") || fail "$what is not an ELF program"
  segments=$(readelf -lW "$program")
  dynamic=$(readelf -dW "$program")
  grep -q 'Type: *DYN' <<<"$header" && grep -q 'Flags: .*PIE' <<<"$dynamic" ||
    fail "$what is not position-independent (not a PIE): it loads at the same address at every start"
  grep -q 'GNU_STACK' <<<"$segments" || fail "$what has no GNU_STACK segment: its stack is executable"
  ! grep -E 'GNU_STACK +(0x[0-9a-f]+ +){5}[R ][W ]E' <<<"$segments" >/dev/null || fail "$what has an executable stack"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$what has no RELRO segment"
  ! grep -q 'TEXTREL' <<<"$dynamic" || fail "$what has text relocations"
}

for file in "$@"; do
  [ -f "$file" ] || fail "no file $file"
  name=$(basename "$file")
  rm -rf "${work:?}"/*
  case $name in
  *.deb)
    dpkg-deb --fsys-tarfile "$file" | tar -x -C "$work" ./usr/bin/vullink
    program=$work/usr/bin/vullink what="$name's /usr/bin/vullink"
    elf_checks "$program" "$what"
    readelf -dW "$program" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
      fail "$what binds its symbols lazily: its RELRO is partial, not full"
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$what does not use the stack protector"
    grep -qE ' __[a-z_]+_chk(@| )' <<<"$symbols" || fail "$what calls no fortified function (_FORTIFY_SOURCE)"
    echo "$what: PIE, full RELRO, stack protector, fortified, no executable stack"
    ;;
  *-Linux-*.tar.gz)
    tar -x -C "$work" -f "$file" --wildcards '*/vullink' --no-wildcards-match-slash
    program=$(ls "$work"/*/vullink) what="$name's vullink"
    elf_checks "$program" "$what"
    ! readelf -lW "$program" | grep -q INTERP || fail "$what has an interpreter: it is not static"
    ! readelf -dW "$program" | grep -q '(NEEDED)' || fail "$what loads shared libraries: it is not static"
    echo "$what: a static PIE, RELRO, no executable stack"
    ;;
  *.zip)
    unzip -q -o "$file" '*/vullink.exe' -d "$work"
    program=$(ls "$work"/*/vullink.exe) what="$name's vullink.exe"
    headers=$(objdump -p "$program")
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
      grep -qw "$flag" <<<"$headers" || fail "$what lacks $flag"
    done
    objdump -h "$program" | grep -q ' \.reloc ' || fail "$what has no .reloc section: Windows cannot move it"
    echo "$what: DYNAMIC_BASE with its relocations, HIGH_ENTROPY_VA, NX_COMPAT"
    ;;
  *)
    elf_checks "$file" "$file"
    echo "$file: PIE, RELRO, no executable stack"
    ;;
  esac
done
