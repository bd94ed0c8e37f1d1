#!/usr/bin/env bash
# Runs a 32-bit Windows executable under Wine with the project's environment: its own
# prefix, no debugger, the fault-code shim preloaded, a display (an Xvfb of ours when
# DISPLAY is unset) and a persistent wineserver. Used by ctest as the cross-compiling
# emulator, by the tests and by the run command. The exit code is the program's.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

if [[ $# -lt 1 ]]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
  exit 2
fi
if [[ ! -f "$WINEPREFIX/system.reg" || ! -f "$CV_SHIM" ]]; then
  echo "wine-run.sh: the Wine environment is not set up; run tools/setup/setup.sh" >&2
  exit 2
fi

# A display: the caller's, or a shared Xvfb started once and reused. A window test on a
# display slot past the first (env.sh) uses that slot's Xvfb, unless its script chose a
# display of its own for this program (CV_KEEP_DISPLAY=1).
if [[ -n "$CV_SLOT_DISPLAY" && -z "${CV_KEEP_DISPLAY:-}" ]]; then
  export DISPLAY="$CV_SLOT_DISPLAY"
fi
if [[ -z "${DISPLAY:-}" ]]; then
  export DISPLAY="$CV_XVFB_DISPLAY"
fi
if [[ "$DISPLAY" == "$CV_XVFB_DISPLAY" || "$DISPLAY" == "$CV_SLOT_DISPLAY" ]]; then
  if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
    # The first programs of a run start together: one starts the Xvfb, the others wait
    # on the lock for it. The Xvfb must not inherit the lock's descriptor, or it would
    # hold the lock for as long as it runs and every waiter would wait for ever.
    lock="/tmp/.cv-xvfb${DISPLAY#:}.lock"
    (
      flock -w 60 9 || { echo "wine-run.sh: no lock on $lock after 60 s" >&2; exit 2; }
      if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
        rm -f "/tmp/.X${DISPLAY#:}-lock"
        setsid Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 </dev/null 9>&- &
        for _ in $(seq 100); do
          xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break
          sleep 0.1
        done
      fi
    ) 9>"$lock"
    xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 || { echo "wine-run.sh: Xvfb did not start on $DISPLAY" >&2; exit 2; }
  fi
fi

# A persistent wineserver keeps each start at a fraction of a second.
wineserver -p >/dev/null 2>&1 < /dev/null || true

# Wine starts helper processes (services, the desktop) that outlive the program and
# would inherit its stdout and stderr: a caller reading those pipes (ctest) would then
# wait forever. So the program writes to files, streamed out while it runs, and this
# script ends when the program ends.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/out"; : >"$tmp/err"
# A background job's stdin would be /dev/null: a CGI program reads its request body
# from it. A terminal is not passed on (Wine would take it over as the console).
[[ -t 0 ]] && exec </dev/null
LD_PRELOAD="$CV_SHIM${LD_PRELOAD:+:$LD_PRELOAD}" wine "$@" <&0 >"$tmp/out" 2>"$tmp/err" &
pid=$!
tail -q -s 0.1 -n +1 -f --pid=$pid "$tmp/out" &
t_out=$!
# The 64-bit wineserver and helpers cannot load the i386 shim; ld.so says so on
# stderr. That line is noise: drop it, keep everything else the program writes.
tail -q -s 0.1 -n +1 -f --pid=$pid "$tmp/err" | grep -v --line-buffered "wrong ELF class: ELFCLASS32" >&2 &
t_err=$!
rc=0
wait $pid || rc=$?
wait $t_out $t_err 2>/dev/null || true
exit $rc
