#!/usr/bin/env bash
# Builds examples/crash_on_button as a project of its own (the add_subdirectory route
# of the README), runs it with --click under Wine and checks the two files it leaves
# beside itself: its notification handler's and the library's log.
# The test build passes its build type and compiler launcher: the library's objects
# are then those the test build already made, found in the compiler cache
# (cmake/compiler-cache.sh) instead of being compiled a second time.
# Usage: crash_on_button.sh PROJECT_DIR BUILD_DIR [BUILD_TYPE [COMPILER_LAUNCHER]]
set -euo pipefail
root="$1"
build="$2"
build_type="${3:-}"
launcher="${4:-}"

if [[ ! -f "$build/build.ninja" ]]; then
  extra=()
  [[ -z "$build_type" ]] || extra+=(-DCMAKE_BUILD_TYPE="$build_type")
  [[ -z "$launcher" ]] || extra+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
  cmake -S "$root/examples/crash_on_button" -B "$build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" -DCORVANE_DIR="$root" "${extra[@]}"
fi
# Two jobs: the other tests of the run share the machine.
cmake --build "$build" -j 2

exe="$build/crash_on_button.exe"
notify="$build/crash_on_button.notify.txt"
log="$build/crash_on_button.cvf"
rm -f "$notify" "$log"

rc=0
"$root/tools/setup/wine-run.sh" "$exe" --click || rc=$?
echo "exit code: $rc"

fail=0
check() {  # FILE PATTERN WHAT
  if [[ -f "$1" ]] && grep -q -- "$2" "$1"; then
    echo "ok: $3"
  else
    echo "FAILED: $3 ($(basename "$1") $([[ -f "$1" ]] && echo "lacks '$2'" || echo "is missing"))"
    fail=1
  fi
}
[[ $rc -eq 0 ]] || { echo "FAILED: the program ended with exit code $rc, not 0"; fail=1; }
check "$notify" "EAccessViolation" "the notification handler saw the access violation"
check "$log" "Type *: EAccessViolation" "the log holds the report of the access violation"
check "$log" "Write of address 00000010" "the report names the address written"
check "$log" "main_win32.cpp" "the report's call stack reaches the click handler's source"
if [[ $fail -ne 0 ]]; then
  for f in "$notify" "$log"; do
    [[ -f "$f" ]] && { echo "---- $f"; tr -d '\r' <"$f" | head -80; }
  done
  exit 1
fi
