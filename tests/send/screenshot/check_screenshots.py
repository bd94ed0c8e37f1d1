#!/usr/bin/python3
"""Checks the pictures screenshot_probe.exe wrote (see its header) with PIL and
pngcheck: each colour where the program drew it, the red frame of the focused child
(none without focus), the cursor's white square at the mouse position, the whole
screen without SendOptions bit 5 and the 101-pixel window alone with it.

usage: check_screenshots.py FOLDER DEPTH   (exit status 0 when every check holds)
"""
import subprocess
import sys

from PIL import Image

folder, depth = sys.argv[1], int(sys.argv[2])
failures = []
expect = {}
for line in open(f"{folder}/expect.txt"):
    name, *values = line.split()
    expect[name] = [int(v) for v in values]

BLUE, YELLOW, CYAN, GREEN, MAGENTA, RED, WHITE = (
    (0, 0, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (255, 255, 255))


def check(ok, text):
    if not ok:
        failures.append(text)


def picture(name):
    path = f"{folder}/{name}"
    r = subprocess.run(["pngcheck", "-q", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check(r.returncode == 0, f"pngcheck {name}: {r.stdout.decode(errors='replace')}")
    img = Image.open(path)
    check(img.format == "PNG" and img.mode == "P", f"{name}: {img.format} {img.mode}")
    check(len(img.getpalette()) == 768, f"{name}: palette of {len(img.getpalette()) // 3} entries")
    left, top, right, bottom = expect[name]
    check(img.size == (right - left, bottom - top), f"{name}: size {img.size} != area {expect[name]}")
    return img.convert("RGB"), left, top


def at(img, ox, oy, x, y):
    return img.getpixel((x - ox, y - oy))


def frame_pixels(rect):
    l, t, r, b = rect
    for inset in (0, 1):
        for x in range(l + inset, r - inset):
            yield x, t + inset
            yield x, b - 1 - inset
        for y in range(t + inset, b - inset):
            yield l + inset, y
            yield r - 1 - inset, y


sw, sh = expect["screen"]
wl, wt, wr, wb = expect["window"]
cl, ct, cr, cb = expect["child"]
mx, my = expect["cursor"]
check(expect["depth"][0] == {24: 32, 16: 16, 8: 8}[depth], f"Wine reports depth {expect['depth']}")
check(expect["depth"][1] == (1 if depth == 8 else 0), f"palette device flag {expect['depth']}")

for name, focused in (("screen.png", True), ("nofocus.png", False)):
    img, ox, oy = picture(name)
    # Without bit 5 the picture is the program's area widened to the monitor: the screen.
    check(expect[name] == [0, 0, sw, sh], f"{name}: area {expect[name]} is not the screen {sw}x{sh}")
    for (x, y), colour in (((wl + 10, wt + 120), BLUE), ((wl + 200, wt + 20), YELLOW),
                           ((wl + 150, wt + 185), CYAN), ((cl + 20, ct + 20), GREEN)):
        check(at(img, ox, oy, x, y) == colour, f"{name}: ({x},{y}) is {at(img, ox, oy, x, y)}, drawn {colour}")
    reds = sum(1 for x, y in frame_pixels((cl, ct, cr, cb)) if at(img, ox, oy, x, y) == RED)
    total = sum(1 for _ in frame_pixels((cl, ct, cr, cb)))
    if focused:
        check(reds == total, f"{name}: {reds} of {total} frame pixels red")
    else:
        check(reds == 0, f"{name}: {reds} red pixels without a focused window")
    for dy in range(6):
        for dx in range(6):
            check(at(img, ox, oy, mx + dx, my + dy) == WHITE,
                  f"{name}: cursor pixel ({mx + dx},{my + dy}) is {at(img, ox, oy, mx + dx, my + dy)}")
    check(at(img, ox, oy, mx + 7, my + 7) != WHITE, f"{name}: the cursor square is larger than drawn")

# Bit 5 whatever the foreground window was before the probe had one: a picture.
l, t, r, b = expect["bit5_at_start"]
check(r > l and b > t, f"bit 5 before the probe's windows: no picture {expect['bit5_at_start']}")

img, ox, oy = picture("foreground.png")
check(expect["foreground"] == [1], "the 101-pixel window did not become the foreground window")
check(expect["foreground.png"] == expect["narrow"], f"bit 5: area {expect['foreground.png']} != window {expect['narrow']}")
check(img.size == (101, 60), f"bit 5: size {img.size}")
colours = img.getcolors()
check(colours == [(101 * 60, MAGENTA)], f"bit 5: colours {colours[:5] if colours else None}")

for f in failures:
    print("FAIL", f)
print(f"depth {depth}: {'ok' if not failures else str(len(failures)) + ' failures'}")
sys.exit(1 if failures else 0)
