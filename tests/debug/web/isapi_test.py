#!/usr/bin/python3
"""The ISAPI tests: runs the ISAPI host (isapi_test.cpp) under Wine, then opens the
archive the begun request's failed report kept beside its log with Python's zipfile:
its "LastHTMLPage.html" must be what that request wrote before it faulted, without
the error page that followed.

usage: isapi_test.py ISAPI_TESTS.exe RUNS_FOLDER
"""
import glob
import os
import subprocess
import sys
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", "..", ".."))
exe, runs = sys.argv[1], sys.argv[2]

code = subprocess.run(["bash", os.path.join(root, "tools/setup/wine-run.sh"), exe, "--gtest_color=no"],
                      timeout=600).returncode
failures = [] if code == 0 else ["the ISAPI host failed (exit code %d)" % code]

begun = os.path.join(runs, "isapi", "begun")
expected_file = os.path.join(begun, "expected_last_page.html")
archives = sorted(glob.glob(os.path.join(begun, "*.zip")))
if not os.path.exists(expected_file):
    failures.append("the begun request's case left no expected page")
elif not archives:
    failures.append("no archive kept in " + begun + ": " + ", ".join(os.listdir(begun)))
else:
    expected = open(expected_file, "rb").read()
    with zipfile.ZipFile(archives[-1]) as z:
        names = z.namelist()
        if "LastHTMLPage.html" not in names:
            failures.append("LastHTMLPage.html missing from the archive: " + ", ".join(names))
        else:
            saved = z.read("LastHTMLPage.html")
            if saved != expected:
                failures.append("LastHTMLPage.html is %r, the request wrote %r" % (saved[:200], expected))

for f in failures:
    print("FAIL:", f)
print("isapi archive check:", "failed" if failures else "passed")
sys.exit(1 if failures else 0)
