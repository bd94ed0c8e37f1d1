#!/usr/bin/env bash
# The screenshot of real windows at display depths 24, 16 and 8: each depth gets an
# Xvfb of its own (a free display number chosen by the server), screenshot_probe.exe
# draws and captures under Wine, check_screenshots.py reads the pictures back.
# usage: screenshot_tests.sh SCREENSHOT_PROBE.exe OUT_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
exe="$1"
out="$2"
xvfb_pid=""
stop_xvfb() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  fi
}
trap stop_xvfb EXIT
rc=0
for depth in 24 16 8; do
  rm -rf "$out/$depth"
  mkdir -p "$out/$depth"
  exec 3> "$out/$depth/display"
  Xvfb -displayfd 3 -screen 0 "1024x768x$depth" -nolisten tcp >/dev/null 2>&1 </dev/null &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [[ -s "$out/$depth/display" ]] && break
    sleep 0.1
  done
  if [[ ! -s "$out/$depth/display" ]]; then
    echo "Xvfb did not start at depth $depth"
    rc=1
    stop_xvfb
    continue
  fi
  display=":$(head -n1 "$out/$depth/display")"
  if ! DISPLAY="$display" CV_KEEP_DISPLAY=1 "$root/tools/setup/wine-run.sh" "$exe" "$out/$depth"; then
    echo "screenshot_probe failed at depth $depth"
    rc=1
  fi
  /usr/bin/python3 "$here/check_screenshots.py" "$out/$depth" "$depth" || rc=1
  stop_xvfb
done
exit $rc
