#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not as .clang-format lays it out,
# and shows how it differs.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format)}
status=0
while IFS= read -r -d '' file; do
  if ! "$format" --style=file "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
    status=1
  fi
done < <(git ls-files -z '*.c' '*.cpp' '*.h')
[ "$status" = 0 ] || echo "format-check: run $format -i on the files above" >&2
exit "$status"
