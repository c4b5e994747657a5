#!/usr/bin/env bash
# tools/demo passes a routine and its arguments to the demonstration program and stops a routine
# that never ends after its bound: test1 connects its own proxy and calls once a second.
# usage: demo_script_test.sh TOOLS_DEMO QUON_DEMO
set -euo pipefail
demo="$1" program="$2"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

start=$SECONDS
QUON_DEMO_PROGRAM="$program" QUON_DEMO_SECONDS=6 "$demo" test1 >"$out" 2>&1 || {
    echo "demo_script_test: tools/demo test1 failed:" >&2
    cat "$out" >&2
    exit 1
}
took=$((SECONDS - start))
if [[ "$took" -gt 20 ]]; then
    echo "demo_script_test: tools/demo test1 took $took s for a bound of 6 s" >&2
    exit 1
fi
# The routine's lines in order; the library's own lines may come between.
expected=('^test1$' 'proxy on_connect$' 'proxy example_delegate_call err = QUON_ERR_NONE_, delegate_num=[0-9]+$'
          'stub on_example_call\(127\.0\.0\.1:[0-9]+, [0-9]+\) = [0-9]+$' 'test1 stopped after 6 s$')
line_no=0
for pattern in "${expected[@]}"; do
    found="$(tail -n +$((line_no + 1)) "$out" | grep -nE -m1 "$pattern" || true)"
    if [[ -z "$found" ]]; then
        echo "demo_script_test: no line /$pattern/ in order in:" >&2
        cat "$out" >&2
        exit 1
    fi
    line_no=$((line_no + ${found%%:*}))
done

# Arguments reach the routine: test6 with three of them throws 5.
QUON_DEMO_PROGRAM="$program" "$demo" test6 a b c >"$out" 2>/dev/null
if ! grep -qx 'Never print this 5' "$out"; then
    echo "demo_script_test: tools/demo test6 a b c printed:" >&2
    cat "$out" >&2
    exit 1
fi
echo "demo_script_test: tools/demo ran test1 for its bound and passed test6 its arguments" >&2
