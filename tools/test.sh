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
# One line per test run: "seconds<TAB>build<TAB>name<TAB>result", for the table at the end.
times_file=$(mktemp)

# Every test of the run with its seconds, slowest first, then the phases' totals: a
# closing note can quote it as it stands.
print_times() {
  echo
  echo "== per-test times (slowest first)"
  if [[ -s "$times_file" ]]; then
    sort -t $'\t' -k1,1 -g -r "$times_file" |
      awk -F '\t' '{ printf "%9.2f s  %-7s %-44s %s\n", $1, $2, $3, $4; sum += $1 }
                   END { printf "%9.2f s  in %d tests (their sum; with -j the wall time is less)\n", sum, NR }'
  else
    echo "  (no test ran)"
  fi
  echo "== totals: setup $t_setup s, build $t_build s, tests $t_tests s, all $((t_setup + t_build + t_tests)) s"
}

finish() {
  if ((wine_started)); then
    # The persistent servers of the prefix and of the display slots' prefixes (env.sh).
    for prefix in "$WINEPREFIX" "$WINEPREFIX"-display*; do
      [[ -d "$prefix" ]] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    done
  fi
  print_times
  rm -f "$times_file"
  echo "times: setup $t_setup s, build $t_build s, tests $t_tests s"
  echo "$passed passed, $failed failed"
  exit $rc
}

# One check that is a single test in the tally: passed when it exits 0.
run_one() { # name, command...
  local name=$1; shift
  echo "== $name"
  local start=$EPOCHREALTIME result
  if "$@"; then
    passed=$((passed + 1)); result=Passed
  else
    echo "== $name: FAILED"
    failed=$((failed + 1)); rc=1; result=Failed
  fi
  awk -v a="$start" -v b="$EPOCHREALTIME" -v n="$name" -v r="$result" \
    'BEGIN { printf "%.2f\tcheck\t%s\t%s\n", b - a, n, r }' >>"$times_file"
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
  # "  3/118 Test  #3: name ......   Passed    0.05 sec" (or "***Failed", "***Timeout")
  sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: +([^ ]+) +\.*[* ]*([A-Za-z][^0-9]*[A-Za-z)]) +([0-9.]+) sec$/\3\t'"${dir##*/}"'\t\1\t\2/p' \
    "$log" >>"$times_file"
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
# The target tests mostly wait (Wine, time-outs, peers): four at a time on two cores,
# the window tests among them two at a time, each on a display slot of its own
# (tests/CMakeLists.txt).
run_ctest build/target -j4
t_tests=$((t_tests + $(date +%s) - t3))
finish
