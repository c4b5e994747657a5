#!/usr/bin/env bash
# Installs the library into a fresh prefix, then builds and runs a small consumer through each
# route a user has: find_package, pkg-config and add_subdirectory.
# usage: install_test.sh SOURCE_DIR BUILD_DIR WORK_DIR GENERATOR CC CXX BUILD_TYPE CXX_FLAGS
#                        VERSION LIBDIR INCLUDEDIR
set -euo pipefail

if [[ $# -ne 11 ]]; then
    echo "install_test.sh: expected 11 arguments, got $#" >&2
    exit 2
fi
src="$1" build="$2" work="$3" generator="$4" cc="$5" cxx="$6" build_type="$7" cxx_flags="$8"
version="$9" libdir="${10}" includedir="${11}"
major="${version%%.*}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-3}"
consumer="$src/tests/install/consumer"
prefix="$work/prefix"

fail() {
    echo "install_test: $*" >&2
    exit 1
}

# needed_of BINARY: its DT_NEEDED entries, one a line.
needed_of() {
    readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# check_links BINARY shared|static
check_links() {
    local needed
    needed="$(needed_of "$1")"
    if [[ "$2" == shared ]]; then
        grep -qx "libquon36.so.$major" <<<"$needed" || fail "$1 does not need libquon36.so.$major: $needed"
    elif grep -q libquon36 <<<"$needed"; then
        fail "$1 should hold the library itself but needs: $needed"
    fi
}

# configure_consumer DIR ROUTE [CMAKE ARG...]
configure_consumer() {
    local dir="$1" route="$2"
    shift 2
    cmake -S "$consumer" -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE="$build_type" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_C_FLAGS="$cxx_flags" \
        -DQUON_ROUTE="$route" "$@" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "$route: configure failed"; }
}

[[ -n "$work" && "$work" != / ]] || fail "bad work directory '$work'"
rm -rf "$work"
mkdir -p "$work"
unset DESTDIR

# The libraries may not be built yet when only some test programs were.
cmake --build "$build" -j"$jobs" --target quon36 quon36_static >"$work/build.log" 2>&1 \
    || { cat "$work/build.log" >&2; fail "building the libraries failed"; }
cmake --install "$build" --prefix "$prefix" --config "$build_type" >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

echo "== installed files" >&2
for f in "$includedir/Quon36/Quon" "$libdir/libquon36.so" "$libdir/libquon36.so.$major" \
         "$libdir/libquon36.a" "$libdir/cmake/Quon36/Quon36Config.cmake" \
         "$libdir/cmake/Quon36/Quon36ConfigVersion.cmake" "$libdir/pkgconfig/quon36.pc"; do
    [[ -e "$prefix/$f" ]] || fail "missing $f"
done
cmp -s "$src/export/Quon36/Quon" "$prefix/$includedir/Quon36/Quon" || fail "installed header differs"
soname="$(readelf -d "$prefix/$libdir/libquon36.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
[[ "$soname" == "libquon36.so.$major" ]] || fail "SONAME is '$soname', not libquon36.so.$major"
[[ "$(readlink "$prefix/$libdir/libquon36.so")" == "libquon36.so.$major" ]] \
    || fail "libquon36.so does not point at libquon36.so.$major"

# The installed package must stand alone: no Boost, no GoogleTest, no source tree.
echo "== find_package" >&2
configure_consumer "$work/find_package" find_package -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUON_EXPECT_VERSION="$version" -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
cmake --build "$work/find_package" -j"$jobs" >"$work/find_package.build.log" 2>&1 \
    || { cat "$work/find_package.build.log" >&2; fail "find_package: build failed"; }
check_links "$work/find_package/consumer_shared" shared
check_links "$work/find_package/consumer_static" static
"$work/find_package/consumer_shared" || fail "find_package: shared consumer failed"
"$work/find_package/consumer_static" || fail "find_package: static consumer failed"
check_links "$work/find_package/consumer_c" shared
"$work/find_package/consumer_c" || fail "find_package: C consumer failed"

echo "== pkg-config" >&2
# Only the fresh prefix: a quon36.pc elsewhere on the machine must not be picked up.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
unset PKG_CONFIG_PATH
pc_version="$(pkg-config --modversion quon36)"
[[ "$pc_version" == "$version" ]] || fail "pkg-config gives version $pc_version, the build $version"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs quon36)"
# The consumers compare the header's version with the one quon36.pc gives.
pc_flags+=("-DQUON_EXPECT_VERSION=\"$pc_version\"")
read -r -a extra_flags <<<"$cxx_flags"
mkdir -p "$work/pkg-config"
"$cxx" "${extra_flags[@]}" -o "$work/pkg-config/consumer" "$consumer/consumer.cpp" "${pc_flags[@]}" \
    -Wl,-rpath,"$(pkg-config --variable=libdir quon36)" || fail "pkg-config: build failed"
check_links "$work/pkg-config/consumer" shared
"$work/pkg-config/consumer" || fail "pkg-config: consumer failed"
# A C program through pkg-config: the C compiler, the C++ runtime coming with the shared library.
"$cc" "${extra_flags[@]}" -std=c99 -D_POSIX_C_SOURCE=200809L -o "$work/pkg-config/consumer_c" \
    "$consumer/consumer.c" "${pc_flags[@]}" -Wl,-rpath,"$(pkg-config --variable=libdir quon36)" \
    || fail "pkg-config: C build failed"
check_links "$work/pkg-config/consumer_c" shared
"$work/pkg-config/consumer_c" || fail "pkg-config: C consumer failed"
unset PKG_CONFIG_LIBDIR

# The nested build must not need the test frameworks.
echo "== add_subdirectory" >&2
configure_consumer "$work/add_subdirectory" add_subdirectory -DQUON_SOURCE_DIR="$src" \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$work/add_subdirectory" -j"$jobs" >"$work/add_subdirectory.build.log" 2>&1 \
    || { cat "$work/add_subdirectory.build.log" >&2; fail "add_subdirectory: build failed"; }
check_links "$work/add_subdirectory/consumer_shared" shared
check_links "$work/add_subdirectory/consumer_static" static
"$work/add_subdirectory/consumer_shared" || fail "add_subdirectory: shared consumer failed"
"$work/add_subdirectory/consumer_static" || fail "add_subdirectory: static consumer failed"
check_links "$work/add_subdirectory/consumer_c" shared
"$work/add_subdirectory/consumer_c" || fail "add_subdirectory: C consumer failed"

rm -rf "$work"
echo "install_test: all three routes passed" >&2
