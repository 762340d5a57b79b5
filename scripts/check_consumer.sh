#!/usr/bin/env bash
# Builds tests/consumer against libzel three ways, as a C++ user would: the
# CMake package installed from a release build, pkg-config on the same
# install, and add_subdirectory of the source tree. Usage:
#   scripts/check_consumer.sh RELEASE_BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
release="$1"
out=build/consumer
prefix="$PWD/$out/prefix"
cmake=.venv/bin/cmake
gen=(-G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" -DCMAKE_BUILD_TYPE=Release)
rm -rf "$prefix" "$out/db"
mkdir -p "$out"

$cmake --install "$release" --prefix "$prefix" >/dev/null

# A public header is a contract that reads alone: each installed one compiles
# by itself against the install (none reaches a header left out of it).
echo "-- each installed header alone"
compile_alone() {  # header path relative to the include directory
  echo "#include \"$1\"" | g++ -std=c++23 -fsyntax-only -I"$prefix/include" -x c++ - || { echo "  $1" >&2; return 1; }
}
export -f compile_alone
export prefix
(cd "$prefix/include" && ls zel/*.hpp) | xargs -P "${JOBS:-2}" -I{} bash -c 'compile_alone {}'

echo "-- storage headers (install component zel_storage_headers)"
$cmake --install "$release" --prefix "$prefix/storage" --component zel_storage_headers >/dev/null
printf '#include "zel/metadata_store.hpp"\n#include "zel/vector_store.hpp"\n' |
  g++ -std=c++23 -fsyntax-only -I"$prefix/storage/include" -I"$prefix/include" -x c++ -

echo "-- find_package(zel)"
$cmake -S tests/consumer -B "$out/package" "${gen[@]}" -DZEL_CONSUMER_MODE=package \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
$cmake --build "$out/package" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$out/package/zel_consumer" "$out/db"

echo "-- pkg-config zel"
# shellcheck disable=SC2046
g++ tests/consumer/main.cpp -o "$out/pkgconfig_consumer" \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs zel) -Wl,-rpath,"$prefix/lib"
"$out/pkgconfig_consumer" "$out/db"

echo "-- add_subdirectory(zelbase)"
$cmake -S tests/consumer -B "$out/subdirectory" "${gen[@]}" -DZEL_CONSUMER_MODE=subdirectory >/dev/null
$cmake --build "$out/subdirectory" -j "${JOBS:-2}" >/dev/null
"$out/subdirectory/zel_consumer" "$out/db"
