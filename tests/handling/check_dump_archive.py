#!/usr/bin/python3
"""Checks the runs of dump_archive.sh: each left "BugReport.zip" (zip password of the
options) in its process folder with the report's log copy, and the small and the heap
run "BugReport.dmp" as its last file, no partial dump beside it, none of the options'
passwords inside; lldb-14 opens the small dump with the faulting thread, exception
0xC0000005 in the innermost of the three faulting functions, and the busy thread.
The run without the debug-help library has an archive without a dump and one warning.

usage: check_dump_archive.py OUT_FOLDER HOST_EXE
"""
import glob
import os
import re
import subprocess
import sys
import zipfile

out, exe = sys.argv[1], sys.argv[2]
program = os.path.splitext(os.path.basename(exe))[0]
ZIP_PASSWORD = b"zipS3cret9"
SECRETS = [b"SmtpSecret-7Q2x9-long-enough-to-live-on-the-heap", ZIP_PASSWORD]
failures = []


def check(ok, text):
    if not ok:
        failures.append(text)
    return ok


def trace(run):
    path = os.path.join(out, run, "trace.txt")
    return open(path).read().splitlines() if os.path.exists(path) else []


def archive(run):
    """The archive's names and the dump's bytes (None when it has none)."""
    folders = glob.glob(os.path.join(out, run, "temp", "Corvane_*"))
    if not check(len(folders) == 1, f"{run}: process folders {folders}"):
        return [], None
    check(not glob.glob(os.path.join(folders[0], "*.part")), f"{run}: a partial dump was left")
    path = os.path.join(folders[0], "BugReport.zip")
    if not check(os.path.exists(path), f"{run}: no archive"):
        return [], None
    r = subprocess.run(["unzip", "-P", ZIP_PASSWORD.decode(), "-t", path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    check(r.returncode == 0, f"{run}: unzip -t: {r.stdout.decode(errors='replace')[-300:]}")
    with zipfile.ZipFile(path) as z:
        z.setpassword(ZIP_PASSWORD)
        names = z.namelist()
        log = z.read(program + ".cvf") if program + ".cvf" in names else b""
        check(b"EAccessViolation" in log, f"{run}: the log copy holds no report: {names}")
        dump = z.read("BugReport.dmp") if "BugReport.dmp" in names else None
    return names, dump


for run in ("small", "heap"):
    names, dump = archive(run)
    check(names[-1:] == ["BugReport.dmp"], f"{run}: the dump is not the archive's last file: {names}")
    if dump is None:
        continue
    check(dump[:4] == b"MDMP", f"{run}: no minidump signature")
    for s in SECRETS:
        check(s not in dump and s.decode().encode("utf-16-le") not in dump, f"{run}: the dump holds {s!r}")
    with open(os.path.join(out, run, "BugReport.dmp"), "wb") as f:
        f.write(dump)
    print(f"{run}: dump of {len(dump)} bytes")

small = os.path.join(out, "small", "BugReport.dmp")
heap = os.path.join(out, "heap", "BugReport.dmp")
if os.path.exists(small) and os.path.exists(heap):
    check(os.path.getsize(heap) > os.path.getsize(small), "the dump with the heap is not larger than the small one")
check("dump_kind|small" in trace("small"), f"small: kind {trace('small')}")
check("dump_kind|heap" in trace("heap"), f"heap: kind {trace('heap')}")

if os.path.exists(small):
    r = subprocess.run(["lldb-14", "--batch", "--core", small, exe, "-o", "thread list", "-o", "bt"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=os.path.join(out, "small"))
    text = r.stdout.decode(errors="replace")
    with open(os.path.join(out, "small", "lldb.txt"), "w") as f:
        f.write(text)
    check(re.search(r"0xc0000005", text, re.I) is not None, "lldb: no exception 0xC0000005")
    # The stopped thread's innermost frame is the faulting function of the host.
    frame0 = re.search(r"^\s*\* frame #0: (.*)$", text, re.M)
    check(frame0 is not None and program in frame0.group(1) and "DumpFaultLevel3" in frame0.group(1),
          f"lldb: frame #0 is not the faulting function: {frame0.group(1) if frame0 else text[-800:]}")
    busy = [l.split("|")[1] for l in trace("small") if l.startswith("busy|")]
    threads = re.findall(r"tid = (0x[0-9a-f]+|\d+)", text)
    ids = {int(t, 0) for t in threads}
    check(len(ids) >= 2, f"lldb: fewer than two threads: {threads}")
    check(busy and int(busy[0]) in ids, f"lldb: the busy thread {busy} is not listed: {threads}")

names, dump = archive("nodbghelp")
check(dump is None and names == [program + ".cvf"], f"nodbghelp: archive {names}")
err = open(os.path.join(out, "nodbghelp", "stderr.txt"), errors="replace").read()
warnings = [l for l in err.splitlines() if "[WARNING]" in l and "MiniDump" in l]
check(len(warnings) == 1 and "dbghelp" in warnings[0], f"nodbghelp: warnings {warnings}")

for f in failures:
    print("FAIL", f)
print("dump archive:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
