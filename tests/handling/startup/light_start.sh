#!/usr/bin/env bash
# The library's cost to a plain console program that imports only kernel32 and the C
# runtime (console_probe.cpp), against the same program without the library:
#  - linked with the library, it imports nothing more;
#  - started and ended without a fault, it has loaded no DLL more than without it;
#  - its first report loads what the report needs (the windowing, drawing, printing,
#    network and version DLLs), and its log holds the whole report: the display, the
#    default printer as the program itself sees it, the network, the processes;
#  - an exception reported while its thread holds the system loader's lock (a thread's
#    start-up code) is reported, not waited on for ever.
# usage: light_start.sh LIGHT_START_CONSOLE.exe LIGHT_START_CONSOLE_PLAIN.exe OUT_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
probe="$1"
plain="$2"
out="$3"
rm -rf "$out"
mkdir -p "$out"
cp "$probe" "$plain" "$out/"
run() { (cd "$out" && timeout 120 "$root/tools/setup/wine-run.sh" "$@"); }
objdump=i686-w64-mingw32-objdump
"$objdump" -p "$out/$(basename "$probe")" | sed -n 's/^\tDLL Name: //p' >"$out/imports.txt"
"$objdump" -p "$out/$(basename "$plain")" | sed -n 's/^\tDLL Name: //p' >"$out/plain_imports.txt"
run "./$(basename "$plain")" modules >"$out/plain_modules.txt"
run "./$(basename "$probe")" modules >"$out/probe_modules.txt"
run "./$(basename "$probe")" reported >"$out/reported_modules.txt"
run "./$(basename "$plain")" printer >"$out/printer.txt"
rm -f "$out"/*.cvf
run "./$(basename "$probe")" fault >"$out/fault_stdout.txt" 2>&1 || true
cp "$out/$(basename "${probe%.exe}").cvf" "$out/fault_report.txt" 2>/dev/null || true
rm -f "$out"/*.cvf
(cd "$out" && timeout 60 "$root/tools/setup/wine-run.sh" "./$(basename "$probe")" loader) >"$out/loader_stdout.txt" 2>&1 || true
/usr/bin/python3 - "$out" "$(basename "${probe%.exe}")" <<'PY'
import re, sys
out, program = sys.argv[1:3]
def lines(name):
    return [l.strip().lower() for l in open(f"{out}/{name}", errors="replace") if l.strip()]
failures = []
imports = set(lines("imports.txt"))
if imports != {"kernel32.dll", "msvcrt.dll"}:
    failures.append(f"the program imports {sorted(imports)}, want only kernel32.dll and msvcrt.dll")
if set(lines("plain_imports.txt")) != {"kernel32.dll", "msvcrt.dll"}:
    failures.append(f"the program without the library imports {sorted(set(lines('plain_imports.txt')))}")
plain, probe, reported = set(lines("plain_modules.txt")), set(lines("probe_modules.txt")), set(lines("reported_modules.txt"))
plain.discard(program.replace("light_start_console", "light_start_console_plain") + ".exe")
extra = probe - plain - {program + ".exe"}
if extra:
    failures.append(f"loaded at start-up beyond the program without the library: {sorted(extra)}")
for dll in ["user32.dll", "gdi32.dll", "winspool.drv", "iphlpapi.dll", "advapi32.dll", "version.dll"]:
    if dll not in reported:
        failures.append(f"{dll} is not loaded after the first report")
log = open(f"{out}/fault_report.txt", errors="replace").read()
def item(label):
    m = re.search(r"^\s*[\d.]+ %s\s*: ?(.*)$" % re.escape(label), log, re.M)
    return m.group(1).strip() if m else None
display = item("Display Mode")
if not display or not re.fullmatch(r"\d+ x \d+, \d+ bit", display):
    failures.append(f"display mode {display!r}")
if not item("Video Card"):
    failures.append("no video card")
printer = open(f"{out}/printer.txt").read().strip()
# The item adds the printer's driver: "name (driver 1.0)".
if not (item("Printer") or "").startswith(printer):
    failures.append(f"printer {item('Printer')!r}, the program itself finds {printer!r}")
if not item("IP Address") or not item("DNS 1"):
    failures.append("network items empty")
if not item("Total Memory") or not item("Processor"):
    failures.append("computer items empty")
if not re.search(r"^Processes Information:", log, re.M) or "|" + program + ".exe" not in log:
    failures.append("no processes or modules section naming the program")
loader = open(f"{out}/loader_stdout.txt", errors="replace").read()
try:
    loader_log = open(f"{out}/{program}.cvf", errors="replace").read()
except OSError:
    loader_log = ""
if "reported 1" not in loader or "thrown under the loader's lock" not in loader_log:
    failures.append(f"the report made under the loader's lock: {loader.strip()!r}, log {len(loader_log)} bytes")
for f in failures:
    print("FAIL", f)
print("light start:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
PY
