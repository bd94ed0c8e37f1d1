#!/usr/bin/env bash
# Sets up this machine, builds both builds and runs every test: the host build's
# tests and fuzzers natively under the sanitizers, the target build's tests under
# Wine. Ends with one summary line "N passed, N failed".
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
t0=$(date +%s)
bash tools/setup/setup.sh || exit 1
bash tools/setup/printers.sh || exit 1
t1=$(date +%s)
bash tools/build.sh target host || { echo "build failed"; exit 1; }
t2=$(date +%s)
source tools/setup/env.sh
wineserver -p >/dev/null 2>&1 || true

passed=0; failed=0; rc=0
run_ctest() { # build folder, extra args
  local dir=$1; shift
  local log; log=$(mktemp)
  ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log"
  local st=${PIPESTATUS[0]}
  local line; line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n1)
  if [[ -n "$line" ]]; then
    local f n; f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    n=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + n - f)); failed=$((failed + f))
  elif ((st != 0)); then
    failed=$((failed + 1))
  fi
  ((st == 0)) || rc=1
  rm -f "$log"
}
run_ctest build/host -j2
run_ctest build/target -j2
t3=$(date +%s)
wineserver -k >/dev/null 2>&1 || true
echo "times: setup $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
echo "$passed passed, $failed failed"
exit $rc
