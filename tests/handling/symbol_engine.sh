#!/usr/bin/env bash
# End to end: the system's symbol engine as the last debug source. The test host
# resolves a function of a DLL built with only its DWARF 4 (no CVDATA, no map) and
# faults inside it; the report's call-stack table names the file, the procedure and
# the faulting line. The same DLL with DWARF 5 is resolved too and what was found is
# printed (Wine 8's engine reads DWARF 2 to 4).
# usage: symbol_engine.sh CORVANE_HOST_DUMP.exe OUT_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="$1"
out="$2"
rm -rf "$out"
mkdir -p "$out/temp"
# The fault ends the program after its report (the DLL has an unwinder of its own);
# a process that lingers after the report (seen on a loaded machine) is ended.
( cd "$(dirname "$exe")" &&
  CV_HOST_TEMP="Z:${out//\//\\}\\temp" timeout 150 "$root/tools/setup/wine-run.sh" "$exe" dump_dwarf "Z:${out//\//\\}" ) \
  >"$out/stdout.txt" 2>&1 || true
/usr/bin/python3 - "$out" "$here/fixture/dwarf_dll.cpp" "$(basename "${exe%.exe}")" <<'PY'
import re, sys
out, source, program = sys.argv[1:4]
lines = open(source).read().splitlines()
start = next(i + 1 for i, l in enumerate(lines) if "int DwarfFixtureInner(" in l)
faulting = next(i + 1 for i, l in enumerate(lines) if "the faulting line" in l)
trace = open(f"{out}/trace.txt").read().splitlines()
failures = []
resolved = {l.split("|")[1]: l.split("|")[2:] for l in trace if l.startswith("resolved|")}
if resolved.get("4") != ["4", "dwarf_dll.cpp", "DwarfFixtureInner", str(start)]:
    failures.append(f"DWARF 4: resolved {resolved.get('4')}, want detail 4 dwarf_dll.cpp DwarfFixtureInner {start}")
print("DWARF 5: detail|unit|procedure|line =", "|".join(resolved.get("5", ["none"])))
log = open(f"{out}/{program}.cvf", errors="replace").read()
row = re.compile(r"\|corvane_fixture_dwarf4\.dll\|dwarf_dll\.cpp\s*\|\s*\|DwarfFixtureInner\s*\|%d\[" % faulting)
if not row.search(log):
    failures.append("the report's call stack has no row for the faulting line %d: %s" %
                    (faulting, [l for l in log.splitlines() if "dwarf4" in l]))
for f in failures:
    print("FAIL", f)
print("symbol engine:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
PY
