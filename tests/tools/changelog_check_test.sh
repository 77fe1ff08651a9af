#!/usr/bin/env bash
# tools/changelog-check.sh on this tree and on copies of its three files in
# which one thing is wrong: each wrong copy must be refused with a message
# that says what, and the tree itself must pass.
#
#   tests/tools/changelog_check_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check=$source_dir/tools/changelog-check.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

bash "$check" "$source_dir" >/dev/null || { echo "FAIL: the tree itself is refused"; failures=1; }

# refused NAME EXPECTED SED_FILE SED_SCRIPT: a copy with SED_SCRIPT applied to
# SED_FILE must be refused with a message containing EXPECTED.
refused() {
  local name=$1 expected=$2 file=$3 script=$4 copy=$work/$1 out
  mkdir -p "$copy/packaging/debian"
  cp "$source_dir/CMakeLists.txt" "$source_dir/CHANGELOG.md" "$copy/"
  cp "$source_dir/packaging/debian/changelog" "$copy/packaging/debian/"
  sed -i "$script" "$copy/$file"
  if cmp -s "$copy/$file" "$source_dir/$file"; then
    echo "FAIL: $name: the edit changed nothing in $file"; failures=1; return
  fi
  if out=$(bash "$check" "$copy" 2>&1); then
    echo "FAIL: $name: accepted"; failures=1
  elif ! grep -qF "$expected" <<<"$out"; then
    echo "FAIL: $name: refused, but with: $out"; failures=1
  else
    echo "ok: $name: $out"
  fi
}

version=$(sed -n 's/^project(vullink VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
refused version-bumped-alone "CHANGELOG.md has no entry" CMakeLists.txt "s/^project(vullink VERSION $version /project(vullink VERSION 9.9.9 /"
refused changelog-unreleased "has no entry" CHANGELOG.md "s/^## \[$version\] - .*/## [Unreleased]/"
refused changelog-undated "is not dated" CHANGELOG.md "s/^## \[$version\] - .*/## [$version]/"
refused changelog-bad-date "no real date" CHANGELOG.md "s/^## \[$version\] - .*/## [$version] - 2026-13-40/"
refused changelog-not-newest "newest entry" CHANGELOG.md "0,/^## \[/s//## [9.9.8] - 2026-12-01\n\n## [/"
refused debian-unreleased "is UNRELEASED" packaging/debian/changelog "1s/) unstable;/) UNRELEASED;/"
refused debian-other-version "newest entry is 1.1.3" packaging/debian/changelog "0,/^vullink (1.1.3)/{/^vullink (1.1.3)/!d}"
refused debian-no-trailer "no trailer line" packaging/debian/changelog "0,/^ -- /{/^ -- /d}"
refused debian-no-date "has no date" packaging/debian/changelog "0,/^ -- /s/>  .*/>  someday/"
exit $failures
