#!/usr/bin/python3
"""Not a test: the error page's figures, each against a baseline of the same run.

1. A faulting CGI request (the page, then the report logged and its send failing
   against a closed port) against a normal request of the same program, both through
   lighttpd and curl on loopback, interleaved: the visitor's wait (curl's total time)
   and the program's whole run (request to the wrapper's exit).
2. The page of a 1 MB report (host build, webpage_bench) against python3's html.escape
   on the same text.

Usage: web_bench.py TARGET_BUILD HOST_BUILD [COUNT]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_cgi_test  # noqa: E402


def timed_fetch(server, query):
    start = time.monotonic()
    server.fetch(query)
    answered = time.monotonic() - start
    server.exit_code(query)
    return answered, time.monotonic() - start


def main():
    target, host = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="cv_webbench.")
    server = web_cgi_test.Server(work, os.path.join(target, "tests/debug/web/corvane_web_cgi.exe"))
    figures = {"ok": [], "fault": []}
    try:
        server.fetch("s=ok&id=warm&m=1")
        for i in range(count):
            for kind in ("ok", "fault"):
                figures[kind].append(timed_fetch(server, "s=%s&id=%s%d&m=%d" % (kind, kind, i, i)))
    finally:
        server.stop()
    ok_answer = statistics.median(a for a, _ in figures["ok"])
    fault_answer = statistics.median(a for a, _ in figures["fault"])
    ok_run = statistics.median(r for _, r in figures["ok"])
    fault_run = statistics.median(r for _, r in figures["fault"])
    print("CGI through lighttpd, median of %d each:" % count)
    print("  visitor's answer: normal %.2f s, fault %.2f s: %.2fx" % (ok_answer, fault_answer, fault_answer / ok_answer))
    print("  whole run:        normal %.2f s, fault %.2f s: %.2fx" % (ok_run, fault_run, fault_run / ok_run))

    # A report-like text of 1 MB: lines of items, markup characters, runs of spaces.
    rng = random.Random(7)
    lines = []
    size = 0
    while size < 1 << 20:
        line = "  %d.%d %-14s: %s <%s> & \"%s\"" % (rng.randint(1, 9), rng.randint(1, 20), "Item", "x" * rng.randint(5, 60),
                                                    "tag", "q")
        lines.append(line)
        size += len(line) + 2
    text = "\r\n".join(lines)
    path = os.path.join(work, "report.txt")
    with open(path, "w", newline="") as f:
        f.write(text)
    ours = subprocess.run([os.path.join(host, "tests/debug/web/webpage_bench"), path], capture_output=True,
                          text=True, check=True).stdout.strip()
    import html
    best = min(timed(lambda: html.escape(text)) for _ in range(20))
    ours_ms = float(ours.split(": ")[1].split(" ms")[0])
    print("1 MB report's page: " + ours)
    print("  python3 html.escape of the same text: %.2f ms (best of 20): ours %.2fx its time" % (best, ours_ms / best))


def timed(work):
    start = time.perf_counter()
    work()
    return (time.perf_counter() - start) * 1000


if __name__ == "__main__":
    main()
