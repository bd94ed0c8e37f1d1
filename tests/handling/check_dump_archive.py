#!/usr/bin/python3
"""Checks the runs of dump_archive.sh: each failed delivery kept "BugReport.zip" (zip
password of the options) beside the log with the report's log copy and left nothing
in its process folder, and the small and the heap
run "BugReport.dmp" as its last file, no partial dump beside it, none of the options'
passwords inside (the heap run's dump written small, with a warning, for the options
hold passwords); lldb-14 opens the small dump with the faulting thread, exception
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

out, exe = sys.argv[1], os.path.abspath(sys.argv[2])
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


def archive(run, exception=b"EAccessViolation"):
    """The archive's names and the dump's bytes (None when it has none)."""
    folders = glob.glob(os.path.join(out, run, "temp", "Corvane_*"))
    if not check(len(folders) == 1, f"{run}: process folders {folders}"):
        return [], None
    check(not glob.glob(os.path.join(folders[0], "*.part")), f"{run}: a partial dump was left")
    # The delivery fails: its files are gone from the temporary folder, the archive is
    # kept beside the log.
    check(not glob.glob(os.path.join(folders[0], "BugReport.*")), f"{run}: the report's files were left behind")
    path = os.path.join(out, run, "BugReport.zip")
    if not check(os.path.exists(path), f"{run}: no archive"):
        return [], None
    r = subprocess.run(["unzip", "-P", ZIP_PASSWORD.decode(), "-t", path], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    check(r.returncode == 0, f"{run}: unzip -t: {r.stdout.decode(errors='replace')[-300:]}")
    with zipfile.ZipFile(path) as z:
        z.setpassword(ZIP_PASSWORD)
        names = z.namelist()
        log = z.read(program + ".cvf") if program + ".cvf" in names else b""
        check(exception in log, f"{run}: the log copy holds no report: {names}")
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


def warnings(run, text):
    err = open(os.path.join(out, run, "stderr.txt"), errors="replace").read()
    return [l for l in err.splitlines() if "[WARNING]" in l and "MiniDump" in l and text in l]


# The program asked for the heap, but its options hold passwords that freed heap blocks
# may still carry: the dump is written small, with one warning.
check(len(warnings("heap", "without the heap")) == 1, f"heap: warnings {warnings('heap', '')}")
check("dump_kind|small" in trace("small"), f"small: kind {trace('small')}")
check("dump_kind|heap" in trace("heap"), f"heap: kind {trace('heap')}")



def traced(run, key):
    return [int(l.split("|")[1]) for l in trace(run) if l.startswith(key + "|")]


if os.path.exists(small):
    # Without the program: its DWARF 5 is more than lldb 14 reads of a PE; the test
    # compares addresses with what the host traced.
    r = subprocess.run(["lldb-14", "--batch", "--core", small, "-o", "thread list", "-o", "bt"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    text = r.stdout.decode(errors="replace")
    with open(os.path.join(out, "small", "lldb.txt"), "w") as f:
        f.write(text)
    module = os.path.basename(exe)
    threads = {int(t, 16): (int(pc, 16), rest) for t, pc, rest in
               re.findall(r"thread #\d+: tid = (0x[0-9a-f]+), (0x[0-9a-f]+) (.*)$", text, re.M)}
    stopped = [t for t, (_, rest) in threads.items() if re.search(r"Exception 0xc0000005", rest, re.I)]
    main, busy, fault = traced("small", "main"), traced("small", "busy"), traced("small", "fault")
    check(main and main[0] in stopped, f"lldb: the faulting thread {main} is not stopped by 0xC0000005: {text[-1500:]}")
    check(busy and busy[0] in threads, f"lldb: the busy thread {busy} is not listed: {sorted(threads)}")
    frames = re.findall(r"frame #(\d+): (0x[0-9a-f]+) (\S+)", text)
    # The fault and its callers up to the window procedure are the host's; below them
    # lldb may walk on into user32's message dispatch, which is where a click comes from.
    check(len(frames) >= 2 and all(m.startswith(module) for _, _, m in frames[:2]),
          f"lldb: the top frames are outside {module}: {frames}")
    # The faulting function is a few instructions long.
    check(frames and fault and fault[0] <= int(frames[0][1], 16) < fault[0] + 64,
          f"lldb: frame #0 {frames[:1]} is not in the faulting function at {fault}")
    print(f"lldb: {len(threads)} threads, frames {frames}")

# The freeze's dump: the main thread stopped in the spinning function, with the
# library's own exception code (no system exception happened).
names, dump = archive("freeze", b"EFrozenApplication")
if dump is not None:
    path = os.path.join(out, "freeze", "BugReport.dmp")
    with open(path, "wb") as f:
        f.write(dump)
    text = subprocess.run(["lldb-14", "--batch", "--core", path, "-o", "thread list", "-o", "bt"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120).stdout.decode(errors="replace")
    with open(os.path.join(out, "freeze", "lldb.txt"), "w") as f:
        f.write(text)
    main, spin = traced("freeze", "main"), traced("freeze", "spin")
    stopped = re.findall(r"thread #\d+: tid = (0x[0-9a-f]+), (0x[0-9a-f]+) .*Exception 0xe0435652", text, re.I)
    check(main and [int(t, 16) for t, _ in stopped] == main[:1], f"freeze: stopped threads {stopped}, main {main}")
    check(stopped and spin and spin[0] <= int(stopped[0][1], 16) < spin[0] + 64,
          f"freeze: the main thread {stopped} is not in the spinning function at {spin}")
else:
    check(False, f"freeze: no dump in {names}")

names, dump = archive("nodbghelp")
check(dump is None and names == [program + ".cvf"], f"nodbghelp: archive {names}")
check(len(warnings("nodbghelp", "")) == 1 and warnings("nodbghelp", "dbghelp"),
      f"nodbghelp: warnings {warnings('nodbghelp', '')}")

for f in failures:
    print("FAIL", f)
print("dump archive:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
