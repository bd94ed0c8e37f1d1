#!/usr/bin/env bash
# Sets up this machine, checks the library's layering, builds both builds and runs
# every test: the host build's tests and fuzzers natively under the sanitizers, the
# target build's tests under Wine. Ends with one summary line "N passed, N failed",
# also when the set-up or a build fails (each counts as one failure).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT" || exit 1

passed=0; failed=0; rc=0
t_setup=0; t_build=0; t_tests=0
wine_started=0

finish() {
  if ((wine_started)); then wineserver -k >/dev/null 2>&1 || true; fi
  echo "times: setup $t_setup s, build $t_build s, tests $t_tests s"
  echo "$passed passed, $failed failed"
  exit $rc
}

# One check that is a single test in the tally: passed when it exits 0.
run_one() { # name, command...
  local name=$1; shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "== $name: FAILED"
    failed=$((failed + 1)); rc=1
  fi
}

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

t0=$(date +%s)
if ! { bash tools/setup/setup.sh && bash tools/setup/printers.sh; }; then
  t_setup=$(($(date +%s) - t0))
  echo "setup failed"
  failed=$((failed + 1)); rc=1
  finish
fi
t1=$(date +%s); t_setup=$((t1 - t0))

# The layering needs no build: checked first, so an upward include shows even when
# the build breaks.
run_one "layering check" /usr/bin/python3 tools/check_layers.py
run_one "layering check self test" bash tests/tools/layers/run_test.sh
t2=$(date +%s); t_tests=$((t2 - t1))

if ! bash tools/build.sh target host; then
  t_build=$(($(date +%s) - t2))
  echo "build failed"
  failed=$((failed + 1)); rc=1
  finish
fi
t3=$(date +%s); t_build=$((t3 - t2))

# shellcheck source=SCRIPTDIR/setup/env.sh
source tools/setup/env.sh
wineserver -p >/dev/null 2>&1 || true
wine_started=1

run_ctest build/host -j2
run_ctest build/target -j2
t_tests=$((t_tests + $(date +%s) - t3))
finish
