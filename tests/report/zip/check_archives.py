#!/usr/bin/python3
"""Opens every archive of manifest.tsv (written by zip_writer_tests) with three
independent readers and checks what the report archive promises: the entries in
order under their own file names, identical bytes, deflate at maximum compression,
encryption exactly when a password was given, a wrong password refused, and names
with letters above 127 stored as UTF-8 with general-purpose bit 11.

usage: check_archives.py OUT_FOLDER   (exit status 0 when every check holds)
"""
import os
import subprocess
import sys
import tempfile
import zipfile

out = sys.argv[1]
failures = []


def fail(archive, text):
    failures.append(f"{archive}: {text}")


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def unix_path(relative):
    return os.path.join(out, *relative.split("\\"))


with open(os.path.join(out, "manifest.tsv"), "rb") as f:
    lines = f.read().split(b"\n")
acp = "cp" + lines[0].decode().split("\t")[1]
archives = []
for raw in lines[1:]:
    if not raw:
        continue
    fields = raw.decode(acp).split("\t")
    if fields[0] == "archive":
        archives.append((fields[1], fields[2], []))
    else:
        archives[-1][2].append(fields[1])

for relative, password, entries in archives:
    path = unix_path(relative)
    names = [os.path.basename(unix_path(e)) for e in entries]
    contents = [open(unix_path(e), "rb").read() for e in entries]
    pw = ["-P", password] if password else []

    # Info-ZIP
    r = run(["unzip", "-t"] + pw + [path])
    if r.returncode != 0:
        fail(relative, "unzip -t: " + r.stdout.decode(errors="replace"))
    if password and run(["unzip", "-t", "-P", "wrong" + password, path]).returncode == 0:
        fail(relative, "unzip accepted a wrong password")

    # Python's zipfile
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        if [i.filename for i in infos] != names:
            fail(relative, f"zipfile names {[i.filename for i in infos]} != {names}")
        for info, data in zip(infos, contents):
            if info.compress_type != zipfile.ZIP_DEFLATED:
                fail(relative, f"{info.filename}: method {info.compress_type}")
            if info.flag_bits & 0x6 != 0x2:
                fail(relative, f"{info.filename}: flag {info.flag_bits:#x} is not maximum compression")
            if bool(info.flag_bits & 0x1) != bool(password):
                fail(relative, f"{info.filename}: encryption flag {info.flag_bits:#x}")
            if bool(info.flag_bits & 0x800) != (not info.filename.isascii()):
                fail(relative, f"{info.filename}: UTF-8 flag {info.flag_bits:#x}")
            got = z.read(info, pwd=password.encode() if password else None)
            if got != data:
                fail(relative, f"{info.filename}: {len(got)} bytes differ from the {len(data)} of the file")
            if password:
                try:
                    wrong = z.read(info, pwd=b"wrong" + password.encode())
                    fail(relative, f"{info.filename}: read with a wrong password ({len(wrong)} bytes)")
                except (RuntimeError, zipfile.BadZipFile, Exception):
                    pass

    # 7-Zip
    sz = ["-p" + password] if password else ["-p"]
    r = run(["7zz", "t"] + sz + [path])
    if r.returncode != 0:
        fail(relative, "7zz t: " + r.stdout.decode(errors="replace")[-400:])
    if password and run(["7zz", "t", "-pwrong" + password, path]).returncode == 0:
        fail(relative, "7-Zip accepted a wrong password")
    r = run(["7zz", "l", "-slt"] + sz + [path])
    listed, methods = [], []
    for line in r.stdout.decode("utf-8", errors="replace").splitlines():
        if line.startswith("Path = ") and listed is not None:
            listed.append(line[7:])
        elif line.startswith("Method = "):
            methods.append(line[9:])
    listed = listed[1:]  # the first Path is the archive's own
    if listed != names:
        fail(relative, f"7-Zip names {listed} != {names}")
    for m in methods:
        if "Deflate" not in m or ("ZipCrypto" in m) != bool(password):
            fail(relative, f"7-Zip method {m}")
    with tempfile.TemporaryDirectory() as tmp:
        r = run(["7zz", "x", "-y", "-aou", "-o" + tmp] + sz + [path])
        if r.returncode != 0:
            fail(relative, "7zz x failed")
        for name, data in zip(names, contents):
            if names.count(name) == 1 and open(os.path.join(tmp, name), "rb").read() != data:
                fail(relative, f"7-Zip extracted other bytes for {name}")

    print(f"checked {relative}: {len(names)} entries{' with password' if password else ''}")

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures or not archives else 0)
