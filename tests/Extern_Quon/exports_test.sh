#!/usr/bin/env bash
# The quon_ symbols the shared library defines must be exactly the list kept beside this script.
# usage: exports_test.sh LIBRARY LIST
set -euo pipefail
lib="$1" list="$2"
actual="$(nm -D --defined-only "$lib" | awk '$3 ~ /^quon_/ { print $3 }' | LC_ALL=C sort)"
expected="$(grep -v '^#' "$list" | sed '/^$/d' | LC_ALL=C sort)"
if [[ "$actual" != "$expected" ]]; then
    echo "exports_test: the library's quon_ symbols differ from $list (< list, > library):" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    exit 1
fi
echo "exports_test: $(wc -l <<<"$actual") quon_ symbols as listed" >&2
