#!/usr/bin/python3
"""Checks what a reported fault with sending on left: none of the report's files in the
process's temporary folder, and beside the log the kept "BugReport.zip" with the log
copy, "Screenshot.png" and the XML copy in that order, readable by unzip, zipfile and 7-Zip; the picture passes
pngcheck and shows the program's window where it was, without the message box that
came after the capture.

usage: check_send_archive.py OUT_FOLDER PROGRAM_NAME
"""
import glob
import io
import os
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile

from PIL import Image

out, program = sys.argv[1], sys.argv[2]
failures = []


def check(ok, text):
    if not ok:
        failures.append(text)


def rect(prefix):
    for line in open(os.path.join(out, "trace.txt")):
        if line.startswith(prefix + "|"):
            return [int(v) for v in line.strip().split("|")[1:]]
    return None


folders = glob.glob(os.path.join(out, "temp", "Corvane_*"))
check(len(folders) == 1, f"process folders {folders}")
# The delivery failed: the report's files are gone from the temporary folder and the
# archive is kept beside the log.
report_files = {"bugreport.zip", "screenshot.png", program.lower() + ".cvf", program.lower() + ".xml"}
left = [n for f in folders for n in os.listdir(f) if n.lower() in report_files]
check(not left, f"the report's files were left in the temporary folder: {left}")
archive = os.path.join(out, "BugReport.zip")
if not os.path.exists(archive):
    print("FAIL no archive at", archive)
    sys.exit(1)
names = [program + ".cvf", "Screenshot.png", program + ".xml"]
for cmd in (["unzip", "-t", archive], ["7zz", "t", archive]):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, f"{cmd[0]}: {r.stdout.decode(errors='replace')[-300:]}")
with zipfile.ZipFile(archive) as z:
    check(z.namelist() == names, f"entries {z.namelist()} != {names}")
    log = z.read(names[0]) if names[0] in z.namelist() else b""
    png = z.read(names[1]) if names[1] in z.namelist() else b""
    xml = z.read(names[2]) if names[2] in z.namelist() else b""
check(b"EAccessViolation" in log and log.endswith(b"\r\n\r\n\r\n"), "the log copy holds no report")
try:
    ET.fromstring(xml)
except ET.ParseError as e:
    failures.append(f"the XML copy does not parse: {e}")
with open(os.path.join(out, "Screenshot.png"), "wb") as f:
    f.write(png)
r = subprocess.run(["pngcheck", "-q", os.path.join(out, "Screenshot.png")], stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT)
check(r.returncode == 0, "pngcheck: " + r.stdout.decode(errors="replace"))
img = Image.open(io.BytesIO(png)).convert("RGB")
form, box = rect("form"), rect("box")
check(form is not None and box is not None, f"trace lacks the form {form} or the box {box}")
if form and box:
    # The form's face colour is its most common one inside it.
    fl, ft, fr, fb = form
    inside = [img.getpixel((x, y)) for x in range(fl + 8, fr - 8, 3) for y in range(ft + 40, fb - 8, 3)]
    face = max(set(inside), key=inside.count)
    check(inside.count(face) > len(inside) // 2, f"the form is not in the picture: {face}")
    # Where the box stood (outside the form) the picture shows no such face: it was
    # taken before the box appeared.
    bl, bt, br, bb = box
    spots = [img.getpixel((x, y)) for x in range(bl + 4, br - 4, 3) for y in range(bt + 4, bb - 4, 3)
             if not (fl <= x < fr and ft <= y < fb)]
    check(spots and spots.count(face) < len(spots) // 20,
          f"the message box is in the picture ({spots.count(face)} of {len(spots)} face pixels)")
for f in failures:
    print("FAIL", f)
print("send archive:", "ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
