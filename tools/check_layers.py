#!/usr/bin/python3
"""Checks that the library's includes only go down its floors and rooms.

The library is built in floors, lowest first, and a floor of several ideas in rooms,
ordered the same way (table below). A source file may
include, with a quoted #include, only files of its own room or of a lower one;
runtime/ is the lowest floor and so includes only runtime/. Quoted includes are
written from the project root ("ExceptionLog/core/hooks/Hook.h"); one with no folder
("cv_own_units.inc") names a file beside the includer or a generated file of its
own library and is always allowed. Angle-bracket includes are system headers and
are not looked at.

Usage: check_layers.py [ROOT]     (ROOT defaults to the repository this script is in)
Exit status: 0 when every include goes down, 1 when some do not (one line each),
2 when the tree cannot be read.
"""

import os
import re
import sys

# ---------------------------------------------------------------- the floors
# Lowest first: a file may use its own room and every room listed before it. A floor
# with several ideas has a room (subfolder) for each, ordered like the floors; a path
# belongs to the longest folder of this table that holds it, so "ExceptionLog/core"
# does not swallow "ExceptionLog/core/hooks".
FLOORS = [
    # folder                             name
    ("runtime",                          "runtime"),
    ("ExceptionLog/base",                "base"),
    ("ExceptionLog/core",                "core"),
    ("ExceptionLog/core/hooks",          "core/hooks"),
    ("ExceptionLog/core/options",        "core/options"),
    ("ExceptionLog/core/moduledata",     "core/moduledata"),
    ("ExceptionLog/core/manager",        "core/manager"),
    ("ExceptionLog/core/threads",        "core/threads"),
    ("ExceptionLog/core/leaks",          "core/leaks"),
    ("ExceptionLog/debug",               "debug"),
    ("ExceptionLog/debug/symbols",       "debug/symbols"),
    ("ExceptionLog/debug/modules",       "debug/modules"),
    ("ExceptionLog/debug/disasm",        "debug/disasm"),
    ("ExceptionLog/debug/stacks",        "debug/stacks"),
    ("ExceptionLog/debug/snapshot",      "debug/snapshot"),
    ("ExceptionLog/debug/web",           "debug/web"),
    ("ExceptionLog/report",              "report"),
    ("ExceptionLog/report/log",          "report/log"),
    ("ExceptionLog/report/archive",      "report/archive"),
    ("ExceptionLog/ui",                  "ui"),
    ("ExceptionLog/send",                "send"),
    ("ExceptionLog/send/screenshot",     "send/screenshot"),
    ("ExceptionLog/send/mail",           "send/mail"),
    ("ExceptionLog/send/web",            "send/web"),
    ("ExceptionLog/send/delivery",       "send/delivery"),
    ("ExceptionLog/handling",            "handling"),
]
# The folders whose sources are checked (every file in them must lie in a floor).
LIBRARY_FOLDERS = ["runtime", "ExceptionLog"]
SOURCE_EXTENSIONS = (".h", ".hpp", ".cpp", ".inc", ".c")

INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]*)"')


def floor_of(path):
    """Index into FLOORS of a root-relative path (its longest folder there), or None
    when it lies in no floor."""
    best = None
    for i, (folder, _) in enumerate(FLOORS):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(FLOORS[best][0]):
                best = i
    return best


def floor_label(i):
    return "%s (%d)" % (FLOORS[i][1], i)


def strip_block_comments(text):
    """Blanks out /* ... */ comments but keeps their newlines, so that an include
    commented out this way is not read and line numbers stay right."""
    def keep_newlines(m):
        return "\n" * m.group(0).count("\n")
    return re.sub(r"/\*.*?\*/", keep_newlines, text, flags=re.S)


def source_files(root):
    for top in LIBRARY_FOLDERS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXTENSIONS):
                    full = os.path.join(dirpath, name)
                    yield os.path.relpath(full, root).replace(os.sep, "/")


def target_of(includer, written):
    """The root-relative path an include names, or None when it names no folder.
    A path starting with ./ or ../ is taken from the includer's folder."""
    written = written.replace("\\", "/")
    if "/" not in written:
        return None
    if written.startswith("./") or written.startswith("../"):
        joined = os.path.normpath(os.path.join(os.path.dirname(includer), written))
        return joined.replace(os.sep, "/")
    return os.path.normpath(written).replace(os.sep, "/")


def check(root):
    """Returns (offence lines, number of includes read, number of files read)."""
    offences = []
    includes = 0
    files = 0
    for rel in source_files(root):
        files += 1
        own = floor_of(rel)
        if own is None:
            offences.append("%s: is in none of the floors (%s); move it into one"
                            % (rel, ", ".join(f for f, _ in FLOORS)))
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = strip_block_comments(f.read())
        for lineno, line in enumerate(text.split("\n"), 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            includes += 1
            written = m.group(1)
            target = target_of(rel, written)
            if target is None:
                continue
            used = floor_of(target)
            where = "%s:%d: includes \"%s\"" % (rel, lineno, written)
            if used is None:
                offences.append("%s, which is not in the library's floors; floor %s may use only %s"
                                % (where, floor_label(own),
                                   ", ".join(FLOORS[i][0] + "/" for i in range(own + 1))))
            elif used > own:
                offences.append("%s from floor %s, which floor %s may not use"
                                % (where, floor_label(used), floor_label(own)))
    return offences, includes, files


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print(__doc__.strip())
        return 0 if len(argv) == 2 else 2
    if len(argv) == 2:
        root = argv[1]
    else:
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    root = os.path.abspath(root)
    if not any(os.path.isdir(os.path.join(root, d)) for d in LIBRARY_FOLDERS):
        print("layers: %s has none of %s; is it the project root?"
              % (root, ", ".join(d + "/" for d in LIBRARY_FOLDERS)), file=sys.stderr)
        return 2
    offences, includes, files = check(root)
    if offences:
        for line in offences:
            print(line)
        print("layers: %d %s (%d includes in %d files read)"
              % (len(offences), "offence" if len(offences) == 1 else "offences",
                 includes, files))
        return 1
    print("layers: %d includes in %d files, all downward" % (includes, files))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
