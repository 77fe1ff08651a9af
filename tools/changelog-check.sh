#!/usr/bin/env bash
# Fails unless the version that project(VERSION) sets is released in both
# changelogs: CHANGELOG.md has a dated "## [VERSION] - YYYY-MM-DD" entry and
# packaging/debian/changelog starts with an entry for VERSION that names a
# distribution (not UNRELEASED) and ends with a maintainer line and a date.
# A version bumped in CMakeLists.txt without its entries cannot be packed.
#
#   tools/changelog-check.sh [SOURCE_DIR]     (default: this checkout)
set -euo pipefail
root=${1:-$(dirname "$0")/..}
fail() { echo "changelog-check: $*" >&2; exit 1; }

version=$(sed -n 's/^project(vullink VERSION \([0-9][0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project(vullink VERSION ...) in $root/CMakeLists.txt"
quoted=${version//./\\.}

# Keep a Changelog: the heading of a released version carries its date.
heading=$(grep -m1 "^## \[$quoted\]" "$root/CHANGELOG.md" || true)
[ -n "$heading" ] || fail "CHANGELOG.md has no entry \"## [$version] - DATE\""
date=$(sed -n "s/^## \[$quoted\] - \([0-9]\{4\}-[0-9]\{2\}-[0-9]\{2\}\)$/\1/p" <<<"$heading")
[ -n "$date" ] || fail "CHANGELOG.md's entry for $version is not dated: $heading"
[ "$(date -u -d "$date" +%F 2>/dev/null)" = "$date" ] || fail "CHANGELOG.md's entry for $version has no real date: $date"
# Released entries stand newest first, each version once.
first=$(grep -m1 '^## \[' "$root/CHANGELOG.md")
[ "$first" = "$heading" ] || [ "$first" = "## [Unreleased]" ] ||
  fail "CHANGELOG.md's newest entry is $first, not $version"
[ "$(grep -c "^## \[$quoted\]" "$root/CHANGELOG.md")" = 1 ] || fail "CHANGELOG.md has $version more than once"

# Debian: "vullink (VERSION) unstable; urgency=medium", released into a
# distribution, and its trailer " -- Name <mail>  RFC 2822 date".
debian=$root/packaging/debian/changelog
top=$(head -1 "$debian")
[[ $top =~ ^vullink\ \(([^\)]*)\)\ ([A-Za-z-]+)\;\ urgency=[a-z]+$ ]] || fail "packaging/debian/changelog starts with: $top"
[ "${BASH_REMATCH[1]}" = "$version" ] || fail "packaging/debian/changelog's newest entry is ${BASH_REMATCH[1]}, not $version"
[ "${BASH_REMATCH[2]}" != UNRELEASED ] || fail "packaging/debian/changelog's entry for $version is UNRELEASED"
trailer=$(awk 'NR > 1 && /^vullink \(/ { exit } /^ -- / { print; exit }' "$debian")
[[ $trailer =~ ^\ --\ .+\ \<.+@.+\>\ \ (.+)$ ]] || fail "packaging/debian/changelog's entry for $version has no trailer line"
date -u -d "${BASH_REMATCH[1]}" >/dev/null 2>&1 || fail "packaging/debian/changelog's entry for $version has no date: $trailer"

echo "changelog-check: $version is released in CHANGELOG.md ($date) and packaging/debian/changelog (${top#*) })"
