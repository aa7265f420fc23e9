#!/usr/bin/env bash
# What the 32-bit Windows build needs beside the cross compiler: GoogleTest
# built from Debian's sources with the MinGW toolchain, and the header-only
# libraries copied into a private include directory (never /usr/include on
# the cross compiler's path). Skips what is already there.
# Usage: scripts/win32-deps.sh [BUILD_DIR]   (default build-win32)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-win32}
deps=$build/deps
toolchain=$here/cmake/toolchains/mingw-w64-i686.cmake

mkdir -p "$deps/include"
[ -f "$deps/include/SimpleIni.h" ] || cp /usr/include/SimpleIni.h "$deps/include/"
[ -d "$deps/include/CLI" ] || cp -r /usr/include/CLI "$deps/include/"

if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "Building GoogleTest for 32-bit Windows into $deps"
  src=/usr/src/googletest
  work=$build/deps-build/googletest
  cmake -S "$src" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$(cd "$deps" && pwd)" -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON \
    -DCMAKE_CXX_FLAGS="-static-libgcc -static-libstdc++" >/dev/null
  cmake --build "$work" -j "${JOBS:-$(nproc)}" >/dev/null
  cmake --install "$work" >/dev/null
fi
