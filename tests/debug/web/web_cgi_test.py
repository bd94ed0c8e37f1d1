#!/usr/bin/python3
"""The error page of a web program under Wine, end to end.

CGI: Debian's lighttpd, started here in the foreground on 127.0.0.1 and a free port,
runs the console web program through a wrapper that gives it the Wine environment
(lighttpd passes the CGI variables only); curl is the browser. Win-CGI: no server
speaks it here, so the test writes the request and output files and starts the
windowed web program with the three parameters a server would pass. Outside any
server the console program writes its report to standard output.

Usage: web_cgi_test.py CGI_PROGRAM.exe WINCGI_PROGRAM.exe
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import peers  # noqa: E402  (tests/support/peers.py: the server's port, held while it runs)

WINE_RUN = os.path.join(ROOT, "tools", "setup", "wine-run.sh")
FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        FAILURES.append(what)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def wine_environment():
    env = {k: v for k, v in os.environ.items() if k in ("HOME", "PATH", "CV_XVFB_DISPLAY", "DISPLAY", "LANG")}
    env.setdefault("HOME", "/root")
    env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
    return env


class Server:
    """lighttpd with the CGI program as /web.exe."""

    def __init__(self, work, program):
        self.work = work
        # Held until the server stops: nobody else can take it before lighttpd binds it.
        self.held = peers.hold(["tcp"])
        self.port = self.held.ports[0]
        docroot = os.path.join(work, "docroot")
        os.makedirs(docroot)
        shutil.copy(program, os.path.join(docroot, "web.exe"))
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs)
        self.exit_codes = os.path.join(work, "exit_codes.txt")
        wrapper = os.path.join(work, "run_cgi.sh")
        exports = "".join("export %s=%s\n" % (k, shlex_quote(v)) for k, v in wine_environment().items())
        with open(wrapper, "w") as f:
            # lighttpd ends the CGI process it started once the answer is complete; the
            # program goes on to log and send its report, and the wrapper waits for it.
            f.write("#!/bin/bash\ntrap '' TERM HUP PIPE\n" + exports +
                    "export CV_WEB_FOLDER=%s\n" % shlex_quote(windows_path(self.logs)) +
                    "bash %s \"$1\"\nrc=$?\n" % shlex_quote(WINE_RUN) +
                    "echo \"$QUERY_STRING|$rc\" >> %s\nexit $rc\n" % shlex_quote(self.exit_codes))
        os.chmod(wrapper, 0o755)
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.document-root = "%s"\n' % docroot +
                    'server.bind = "127.0.0.1"\n' +
                    "server.port = %d\n" % self.port +
                    'server.modules = ("mod_cgi")\n' +
                    'server.errorlog = "%s"\n' % os.path.join(work, "error.log") +
                    'cgi.assign = (".exe" => "%s")\n' % wrapper)
        self.process = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", conf], stdin=subprocess.DEVNULL)
        if not peers.wait_listening(self.port):
            self.stop()
            raise RuntimeError("lighttpd did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.held.close()

    def fetch(self, query, agent="curl-test", post=None):
        """(status line, headers dict, body bytes) of GET or POST /web.exe?query."""
        url = "http://127.0.0.1:%d/web.exe?%s" % (self.port, query)
        command = ["curl", "-s", "-D", "-", "--max-time", "180", "-A", agent, "-o", "/dev/stderr"]
        if post is not None:
            command += ["--data-binary", post]
        done = subprocess.run(command + [url], capture_output=True, timeout=200)
        head = done.stdout.decode("latin-1").split("\r\n")
        headers = {}
        for line in head[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return head[0], headers, done.stderr

    def exit_code(self, query):
        """The exit code of the request's program, once it has ended: the visitor's
        answer is complete before the log is written and the report sent."""
        for _ in range(1200):
            if os.path.exists(self.exit_codes):
                with open(self.exit_codes) as f:
                    for line in f:
                        q, _, rc = line.strip().rpartition("|")
                        if q == query:
                            return int(rc)
            time.sleep(0.1)
        return None

    def log_text(self, request_id):
        folder = os.path.join(self.logs, request_id)
        for name in os.listdir(folder):
            if name.endswith(".cvf"):
                with open(os.path.join(folder, name), "rb") as f:
                    return f.read().decode("latin-1")
        return ""

    def kept_archive(self, request_id):
        path = os.path.join(self.logs, request_id, "BugReport.zip")
        return zipfile.ZipFile(path) if os.path.exists(path) else None


def shlex_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def log_value(log, item):
    m = re.search(r"^\s*" + re.escape(item) + r"\s[^:]*:\s*(.*?)\s*$", log, re.M)
    return m.group(1) if m else ""


def cgi_tests(server):
    # A fault whose message and caption carry the visitor's text.
    query = "s=fault&id=f1&m=" + urllib.parse.quote("<script>alert(1)</script>")
    agent = "<b>agent</b>"
    status, headers, body = server.fetch(query, agent=agent)
    page = body.decode("latin-1")
    check(" 200" in status, "fault: status 200 (%s)" % status)
    check(headers.get("content-type") == "text/html", "fault: text/html")
    check(headers.get("content-length") == str(len(body)), "fault: Content-Length %s is the page's %d bytes"
          % (headers.get("content-length"), len(body)))
    check("<script>" not in page and "<b>" not in page, "fault: no markup of the visitor's in the page")
    check("No record for &lt;script&gt;alert(1)&lt;/script&gt;" in page, "fault: the message, escaped")
    check("<title>No record for &lt;script&gt;alert(1)&lt;/script&gt; &lt;b&gt;agent&lt;/b&gt;</title>" in page,
          "fault: the caption's %_ExceptMsg% and %HTTP_USER_AGENT% escaped in the title")
    check(re.search(r"<!-- Corvane ID: [0-9A-F]{8} -->$", page) is not None, "fault: the page ends with its id")
    check('value="Ok"' in page, "fault: the Ok button")
    check(server.exit_code(query) == 1, "fault: exit code 1 (%s)" % server.exit_code(query))
    log = server.log_text("f1")
    user, computer = log_value(log, "3.1 ID"), log_value(log, "5.1 Name")
    check(bool(user) and bool(computer), "fault: user and computer names in the log (%r, %r)" % (user, computer))
    check("Computer" not in page and "3.1 ID" not in page and "Privileges" not in page,
          "fault: the page holds no part of the report")
    for secret in (user, computer):
        if len(secret) >= 4:
            check(secret not in page, "fault: %r not in the page" % secret)
    check(server.kept_archive("f1") is not None, "fault: the failed send's archive kept, the answer came anyway")

    # The whole report, when the program asks for it.
    status, headers, body = server.fetch("s=full&id=u1&m=x")
    page = body.decode("latin-1")
    check("2.6 Message" in page and "Exception:" in page, "full: the report in the page")
    check(headers.get("content-length") == str(len(body)), "full: Content-Length right")

    # A POST whose answer began before the fault: no second header, the page follows,
    # and what the program wrote is the report's last page.
    query = "s=post&id=p1&m=y"
    status, headers, body = server.fetch(query, post="hello world")
    server.exit_code(query)
    page = body.decode("latin-1")
    check(page.startswith("<html><body><p>Posted: hello world</p><title>"),
          "post: the program's half page, then the error page (%r)" % page[:80])
    check("Status:" not in page and "Content-Length" not in page, "post: no second header")
    archive = server.kept_archive("p1")
    names = archive.namelist() if archive else []
    check("LastHTMLPage.html" in names, "post: LastHTMLPage.html in the report's archive (%s)" % names)
    if "LastHTMLPage.html" in names:
        saved = archive.read("LastHTMLPage.html")
        check(saved == b"Content-Type: text/html\r\n\r\n<html><body><p>Posted: hello world</p>",
              "post: the saved page is what the program wrote (%r)" % saved[:100])

    # Two faulting requests at once: each visitor gets their own page.
    queries = ["s=fault&id=c%d&m=request%d" % (i, i) for i in (1, 2)]
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(server.fetch, queries))
    ids = set()
    for i, (status, headers, body) in enumerate(answers, 1):
        page = body.decode("latin-1")
        other = 3 - i
        check("No record for request%d" % i in page and "request%d" % other not in page,
              "concurrent: request %d has its own page" % i)
        check(headers.get("content-length") == str(len(body)), "concurrent: request %d Content-Length right" % i)
        ids.update(re.findall(r"Corvane ID: ([0-9A-F]{8})", page))
    check(len(ids) == 2, "concurrent: two page ids %s" % ids)


def run_program(program, args, env_extra, stdout=None):
    env = dict(os.environ)
    env.pop("REQUEST_METHOD", None)
    env.update(env_extra)
    return subprocess.run(["bash", WINE_RUN, program] + args, env=env, stdin=subprocess.DEVNULL,
                          stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)


def wincgi_tests(work, program):
    folder = os.path.join(work, "wincgi")
    os.makedirs(folder)
    trace = os.path.join(folder, "trace.txt")

    def request_file(name, text):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    out = request_file("out.txt", "")
    good = "[CGI]\r\nRequest Method=GET\r\n[System]\r\nOutput File=%s\r\n" % windows_path(out)
    # (name, request file text or None for a missing file, its name, third parameter,
    #  recognised)
    cases = [
        ("request and output named", good, "req1.ini", windows_path(out), True),
        ("output from [System]", good, "req2.ini", "", True),
        ("102400 bytes", good + ";" * (102400 - len(good.encode()) - 2) + "\r\n", "req3.ini", "", True),
        ("102401 bytes", good + ";" * (102401 - len(good.encode()) - 2) + "\r\n", "req4.ini", "", False),
        ("empty Request Method", good.replace("GET", ""), "req5.ini", "", False),
        ("missing output file", good, "req6.ini", windows_path(out + ".missing"), False),
        ("no request file", None, "req7.ini", "", False),
        ("a name with *", None, "req*.ini", "", False),
    ]
    for name, text, file_name, third, recognised in cases:
        path = request_file(file_name, text) if text is not None else os.path.join(folder, file_name)
        if os.path.exists(trace):
            os.remove(trace)
        run_program(program, [windows_path(path), "", third],
                    {"CV_WEB_SCENARIO": "recognise", "CV_WEB_TRACE": trace, "CV_WEB_FOLDER": windows_path(folder)})
        with open(trace) as f:
            line = f.read().strip()
        expected = "kind|wincgi|%s" % windows_path(out) if recognised else "kind|none|"
        check(line == expected, "wincgi %s: %s (%s)" % (name, expected, line))

    # A fault: header and page in the output file.
    run = run_program(program, [windows_path(os.path.join(folder, "req1.ini")), "", windows_path(out)],
                      {"CV_WEB_SCENARIO": "fault", "CV_WEB_FOLDER": windows_path(folder), "QUERY_STRING": "m=%3Ci%3E"})
    with open(out, "rb") as f:
        answer = f.read().decode("latin-1")
    head, _, page = answer.partition("\r\n\r\n")
    check(head.startswith("Status: 200 Error\r\nContent-Type: text/html\r\n"), "wincgi fault: the header block")
    check(("Content-Length: %d" % len(page.encode("latin-1"))) in head, "wincgi fault: Content-Length right")
    check("No record for &lt;i&gt;" in page and "<i>" not in page, "wincgi fault: the message, escaped")
    check(run.returncode == 1, "wincgi fault: exit code 1 (%d)" % run.returncode)

    # Not recognised: the output file named on the command line is left alone.
    with open(out, "w") as f:
        f.write("untouched")
    run = run_program(program, [windows_path(os.path.join(folder, "req5.ini")), "", windows_path(out)],
                      {"CV_WEB_SCENARIO": "fault", "CV_WEB_FOLDER": windows_path(folder), "CV_WEB_DIALOG": "0"})
    with open(out) as f:
        check(f.read() == "untouched", "wincgi unrecognised: the output file untouched")


def console_tests(work, program):
    folder = os.path.join(work, "console")
    os.makedirs(folder)
    run = run_program(program, [], {"CV_WEB_SCENARIO": "fault", "CV_WEB_FOLDER": windows_path(folder),
                                    "QUERY_STRING": "m=plain"})
    text = run.stdout.decode("latin-1")
    check("2.6 Message       : No record for plain" in text, "console: the report on standard output")
    check("<html" not in text.lower() and "Status:" not in text, "console: no page without REQUEST_METHOD")


def main():
    cgi_program, wincgi_program = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="cv_webcgi.")
    try:
        server = Server(work, cgi_program)
        try:
            cgi_tests(server)
        finally:
            server.stop()
        wincgi_tests(work, wincgi_program)
        console_tests(work, cgi_program)
    finally:
        if not FAILURES:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work folder kept:", work)
    print("%d failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
