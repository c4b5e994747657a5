#!/usr/bin/env bash
# libquon36 defines no class of the global namespace (the samples' ::Stub and ::Proxy would bind
# an application's own), and the samples library exports the routines and the sample classes.
# usage: symbols_test.sh LIBQUON36 LIBSAMPLES
set -euo pipefail
lib="$1" samples="$2"

# The first scope of every qualified name the library defines, with "vtable for" and the like
# taken off; anything but these namespaces is a global class.
foreign="$(nm -DC --defined-only "$lib" | cut -d' ' -f3- \
    | sed -E 's/^(vtable|typeinfo|typeinfo name|VTT|construction vtable|guard variable) for //' \
    | grep -E '^[A-Za-z_][A-Za-z0-9_]*::' \
    | grep -vE '^(std|Quon36|Sorvelin|__gnu_cxx|__cxxabiv1|boost)::' || true)"
if [[ -n "$foreign" ]]; then
    echo "symbols_test: $lib defines global-namespace classes:" >&2
    echo "$foreign" | head -20 >&2
    exit 1
fi
for routine in test1 test2 Test3 test4 test5 test6 test7 test8 test9 test10 test11; do
    if nm -DC --defined-only "$lib" | grep -qE " ${routine}\("; then
        echo "symbols_test: $lib defines the routine $routine" >&2
        exit 1
    fi
done

exported="$(nm -DC --defined-only "$samples" | cut -d' ' -f3-)"
for want in 'test1(int, char**)' 'test2()' 'Test3()' 'test6(int, char**)' 'test11(int, char**)' \
            'Stub::Stub()' 'Proxy::Proxy()' 'typeinfo for Stub_interface' 'typeinfo for Proxy_interface' \
            'Component4::stub_' 'Component5::proxy_'; do
    if ! grep -qxF "$want" <<<"$exported"; then
        echo "symbols_test: $samples does not export $want" >&2
        exit 1
    fi
done
echo "symbols_test: no global class in $(basename "$lib"); the samples library exports its routines" >&2
