#!/usr/bin/env bash
# Configures and builds the target (32-bit Windows, mingw-w64) and/or the host
# (portable code under ASan/UBSan, with the fuzzers) builds in build/target and
# build/host. Usage: tools/build.sh [target] [host]   (both when none is named)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
which=("$@")
((${#which[@]})) || which=(target host)
# One compiler cache for both builds and the example's project (cmake/compiler-cache.sh).
launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$ROOT/cmake/compiler-cache.sh"
          -DCMAKE_CXX_COMPILER_LAUNCHER="$ROOT/cmake/compiler-cache.sh")
for w in "${which[@]}"; do
  case "$w" in
    target)
      [[ -f "$ROOT/build/target/build.ninja" ]] ||
        cmake -S "$ROOT" -B "$ROOT/build/target" -G Ninja -DCV_WERROR=ON "${launcher[@]}" \
              -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake"
      ;;
    host)
      [[ -f "$ROOT/build/host/build.ninja" ]] ||
        cmake -S "$ROOT" -B "$ROOT/build/host" -G Ninja -DCV_WERROR=ON "${launcher[@]}" \
              -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
      ;;
    *) echo "build.sh: unknown build '$w' (target or host)" >&2; exit 2 ;;
  esac
  cmake --build "$ROOT/build/$w"
done
