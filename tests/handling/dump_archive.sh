#!/usr/bin/env bash
# End to end: a fault three calls deep in the test host with sending and the minidump
# on. Three runs of the same program: the small dump of its CVEXT, the dump with the
# heap that the program asks for (written small, for its options hold passwords), and
# a freeze of the main thread, and one with the system's debug-help library switched
# off for the child. check_dump_archive.py opens the archives and the dumps
# (Debian's lldb reads them).
# usage: dump_archive.sh CORVANE_HOST_DUMP.exe OUT_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="$1"
out="$2"
rm -rf "$out"
run() {  # run NAME SCENARIO [ENV...]
  local dir="$out/$1" scenario="$2"
  shift 2
  mkdir -p "$dir/temp"
  # Wine's drive Z: is the Linux root.
  env "$@" CV_HOST_TEMP="Z:${dir//\//\\}\\temp" "$root/tools/setup/wine-run.sh" "$exe" "$scenario" \
    "Z:${dir//\//\\}" >"$dir/stdout.txt" 2>"$dir/stderr.txt" || echo "exit $?" >>"$dir/stderr.txt"
}
run small dump
run heap dump_heap "WINEDEBUG=-all,+debugstr"
# The override switches the library off for this process only; the warning reaches
# the debugger output, which Wine's debugstr channel writes to stderr.
run freeze dump_freeze
run nodbghelp dump "WINEDLLOVERRIDES=dbghelp=d" "WINEDEBUG=-all,+debugstr"
/usr/bin/python3 "$here/check_dump_archive.py" "$out" "$exe"
