"""Stand-ins for bug trackers' web pages, not the trackers: Mantis and Bugzilla are
not packaged for Debian 12 (only clients), and the submitters drive their pages, not
an API. One personality per tracker under its path (/mantis/, /bugzilla/, /fogbugz/:
FogBugz's pages follow only the names the submitter uses); the pages
come from tests/data/trackers/<tracker>/ (each names the template whose form names it
follows); the behaviour is what a submitter meets there: a login kept in a cookie,
redirects as the tracker sends them (Mantis: an absolute Location after the login,
relative ones after the other forms, or "Refresh: 0;url=" in its IIS mode),
refusals without a session, and a search over the issues' titles that finds every
issue of the same class (Bugzilla ranks an issue of another identifier first, as its
relevance order may).

  tracker_standin.py PORT PAGES_ROOT     prints "ready", serves until killed

Control (for the test, outside the tracker's paths):
  POST /_control/reset   fields: scenario (empty, count41, count9999, closed, other, relevance;
                         Mantis refusing a step: searchbroken, insertrefused, modifyrefused),
                         refresh (1: the login answers with a Refresh header)
  GET  /_control/transcript   the requests since the reset: method, path, whether the
                         session cookie came, then each field (name=value, escaped) and
                         each file (name, file name, size, CRC-32) in order
  GET  /_control/issues  the issues as "id|status|title|description" lines
"""
import email
import email.policy
import html
import os
import string
import sys
import threading
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGES = sys.argv[2] if len(sys.argv) > 2 else "."
LOCK = threading.Lock()
STATE = {}
SESSIONS = {"mantis": "MANTIS_STRING_COOKIE", "bugzilla": "Bugzilla_logincookie", "fogbugz": "sFogBugz"}
DESCRIPTION = "x = 5 and &amp;lt; kept\r\nsecond line"


def reset(scenario, refresh):
    issues = {}
    if scenario in ("count41", "closed", "modifyrefused"):
        issues[41] = {"title": "[v1.0 - 41]: EAccessViolation (1A2B)", "status": "90" if scenario == "closed" else "50",
                      "description": DESCRIPTION}
    elif scenario == "count9999":
        issues[7] = {"title": "[v1.0 - 9999]: EAccessViolation (1A2B)", "status": "50", "description": DESCRIPTION}
    elif scenario == "relevance":
        issues[12] = {"title": "[v1.0 - 3]: EAccessViolation (FFFF)", "status": "50", "description": "other"}
        issues[41] = {"title": "[v1.0 - 41]: EAccessViolation (1A2B)", "status": "50", "description": DESCRIPTION}
    elif scenario == "other":
        # the same class, another identifier: the search finds it, but it is another fault
        issues[12] = {"title": "[v1.0 - 3]: EAccessViolation (FFFF)", "status": "50", "description": "other"}
    STATE.clear()
    STATE.update(issues=issues, next=100, transcript=[], refresh=refresh == "1", scenario=scenario)


reset("empty", "0")


def page(name, tracker="mantis", **values):
    with open(os.path.join(PAGES, tracker, name + ".html"), encoding="latin-1") as f:
        return string.Template(f.read()).safe_substitute(values).encode("latin-1")


def escape(value):
    return value.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location, cookie=None):
        headers = [("Location", location)]
        if cookie:
            headers.append(("Set-Cookie", cookie))
        self.answer(302, b"", headers)

    def fields(self):
        """The request's fields and files in order, from the query and the body."""
        url = urllib.parse.urlsplit(self.path)
        fields = urllib.parse.parse_qsl(url.query, keep_blank_values=True, encoding="latin-1")
        files = []
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("application/x-www-form-urlencoded"):
            fields += urllib.parse.parse_qsl(body.decode("latin-1"), keep_blank_values=True, encoding="latin-1")
        elif ctype.startswith("multipart/form-data"):
            msg = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body,
                                           policy=email.policy.compat32)
            for part in msg.get_payload():
                name = part.get_param("name", header="content-disposition")
                filename = part.get_param("filename", header="content-disposition")
                data = part.get_payload(decode=True) or b""
                if filename is not None:
                    files.append((name, filename, data))
                else:
                    fields.append((name, data.decode("latin-1")))
        return url.path, fields, files

    def record(self, path, fields, files, tracker):
        cookie = SESSIONS.get(tracker, "-") + "=" in self.headers.get("Cookie", "")
        lines = ["%s %s%s" % (self.command, path, " (session)" if cookie else "")]
        lines += ["  %s=%s" % (n, escape(v)) for n, v in fields]
        lines += ["  file %s=%s %d bytes crc %08X" % (n, f, len(d), zlib.crc32(d)) for n, f, d in files]
        STATE["transcript"].append("\n".join(lines))
        return cookie

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def handle_any(self):
        with LOCK:
            path, fields, files = self.fields()
            if path.startswith("/_control/"):
                return self.control(path, fields)
            tracker = path.strip("/").split("/")[0]
            session = self.record(path, fields, files, tracker)
            name = path.rsplit("/", 1)[-1]
            if tracker == "bugzilla":
                return self.bugzilla(name, dict(fields), files, session)
            if tracker == "fogbugz":
                return self.fogbugz(name, dict(fields), files, session)
            return self.mantis(name, dict(fields), files, session)

    def control(self, path, fields):
        f = dict(fields)
        if path == "/_control/reset":
            reset(f.get("scenario", "empty"), f.get("refresh", "0"))
            self.answer(200, b"reset")
        elif path == "/_control/transcript":
            # "<nl>" for each line break: the submitter's connection reads breaks as blanks
            self.answer(200, "<nl>".join(STATE["transcript"]).replace("\n", "<nl>").encode("latin-1"))
        elif path == "/_control/issues":
            rows = ["%d|%s|%s|%s" % (i, v["status"], v["title"], escape(v["description"]))
                    for i, v in sorted(STATE["issues"].items())]
            self.answer(200, ("\n".join(rows) + "\n").encode("latin-1"))
        else:
            self.answer(404)

    def mantis(self, name, f, files, session):
        port = self.server.server_address[1]
        if name == "login.php":
            if f.get("username") == "tester" and f.get("password") == "s3cret p@ss":
                cookie = SESSIONS["mantis"] + "=c0ffee; path=/"
                target = "http://127.0.0.1:%d/mantis/%s" % (port, f.get("return", "my_view_page.php"))
                if STATE["refresh"]:
                    # the IIS mode of print_header_redirect: no Location, a Refresh header
                    return self.answer(200, b"<html></html>", [("Refresh", "0;url=" + target),
                                                                ("Set-Cookie", cookie)])
                return self.redirect(target, cookie)
            return self.redirect("login_page.php?error=1")
        if name == "login_page.php":
            return self.answer(200, page("login_page", error="<p>Your account may be disabled</p>"))
        if not session:
            return self.redirect("login_page.php")
        if name == "login_select_proj_page.php":
            return self.answer(200, page("login_select_proj_page"))
        if name == "set_project.php":
            if f.get("project_id") not in ("3", "4"):
                return self.answer(200, page("login_select_proj_page"))
            return self.redirect("my_view_page.php")
        if name == "my_view_page.php":
            return self.answer(200, page("my_view_page"))
        if name == "view_all_set.php":
            STATE["search"] = f.get("search", "")
            return self.redirect("view_all_bug_page.php")
        if name == "view_all_bug_page.php" and STATE["scenario"] == "searchbroken":
            return self.answer(200, b"<html>Invalid filter.</html>")
        if name == "view_all_bug_page.php":
            search = STATE.get("search", "")
            cls = search.split(" (")[0]
            rows = ["<tr><td><a href=\"bug_update_page.php?bug_id=%d\"><img src=\"update.png\" /></a></td>"
                    "<td>%s</td></tr>" % (i, html.escape(v["title"]))
                    for i, v in sorted(STATE["issues"].items()) if cls and cls in v["title"]]
            return self.answer(200, page("view_all_bug_page", search=html.escape(search), rows="\n".join(rows)))
        if name == "bug_update_page.php":
            issue = STATE["issues"].get(int(f.get("bug_id", "0") or 0))
            if issue is None:
                return self.answer(200, b"<html>Issue not found.</html>")
            statuses = "".join('<option value="%s"%s>%s</option>' % (v, ' selected="selected"' if v == issue["status"]
                                                                    else "", t)
                               for v, t in (("10", "new"), ("50", "assigned"), ("80", "resolved"), ("90", "closed")))
            return self.answer(200, page("bug_update_page", id=f["bug_id"], statuses=statuses,
                                         summary=html.escape(issue["title"]),
                                         description=html.escape(issue["description"], quote=False),
                                         additional=""))
        if name == "bug_update.php":
            issue = STATE["issues"].get(int(f.get("bug_id", "0") or 0))
            if issue is None or "summary" not in f or STATE["scenario"] == "modifyrefused":
                return self.answer(200, b"<html>A necessary field was empty.</html>")
            issue["title"] = f["summary"]
            issue["description"] = f.get("description", "")
            return self.answer(200, page("operation_successful", id=f["bug_id"]))
        if name == "bug_report_advanced_page.php":
            return self.answer(200, page("bug_report_advanced_page"))
        if name == "bug_report.php":
            if not f.get("summary") or not f.get("category") or STATE["scenario"] == "insertrefused":
                return self.answer(200, b"<html>A necessary field was empty.</html>")
            number = STATE["next"]
            STATE["next"] += 1
            STATE["issues"][number] = {"title": f["summary"], "status": "10", "description": f.get("description", "")}
            return self.answer(200, page("operation_successful", id=number))
        return self.answer(404)


    def bugzilla(self, name, f, files, session):
        if name == "enter_bug.cgi" and self.command == "POST":
            if f.get("Bugzilla_login") == "tester" and f.get("Bugzilla_password") == "s3cret p@ss":
                return self.answer(200, page("enter_bug", "bugzilla", form=""),
                                   [("Set-Cookie", SESSIONS["bugzilla"] + "=b0b; path=/")])
            return self.answer(200, page("login", "bugzilla", project=html.escape(f.get("project", "")),
                                         error="<p>The username or password you entered is not valid.</p>"))
        if not session:
            return self.answer(200, page("login", "bugzilla", project="", error=""))
        if name == "enter_bug.cgi":
            if f.get("product") != "Kalo":
                return self.answer(200, b"<html>Product does not exist</html>")
            form = page("enter_bug_form", "bugzilla", product="Kalo").decode("latin-1")
            return self.answer(200, page("enter_bug", "bugzilla", form=form))
        if name == "buglist.cgi":
            search = f.get("content", "")
            cls = search.split(" (")[0]
            found = [(i, v) for i, v in STATE["issues"].items() if cls and cls in v["title"]]
            # relevance: an issue of another identifier may come first
            found.sort(key=lambda item: (search in item[1]["title"], item[0]))
            rows = ["<tr><td><a href=\"show_bug.cgi?id=%d\">%d</a></td><td>%s</td></tr>" % (i, i, html.escape(v["title"]))
                    for i, v in found]
            query = urllib.parse.urlencode(f)
            return self.answer(200, page("buglist", "bugzilla", rows="\n".join(rows), query=html.escape(query)))
        if name == "show_bug.cgi":
            issue = STATE["issues"].get(int(f.get("id", "0") or 0))
            if issue is None:
                return self.answer(200, b"<html>Bug #0 does not exist.</html>")
            knob = ('<input type="radio" name="knob" value="reopen">Reopen bug' if issue["status"] == "90" else
                    '<input type="radio" name="knob" value="none" checked>Leave as NEW')
            return self.answer(200, page("show_bug", "bugzilla", id=f["id"], title=html.escape(issue["title"]),
                                         knob=knob))
        if name == "process_bug.cgi":
            issue = STATE["issues"].get(int(f.get("id", "0") or 0))
            if issue is None or not f.get("short_desc") or f.get("delta_ts") is None:
                return self.answer(200, b"<html>You must enter a summary for this bug.</html>")
            issue["title"] = f["short_desc"]
            return self.answer(200, page("process_bug", "bugzilla", id=f["id"]))
        if name == "post_bug.cgi":
            if not f.get("short_desc") or not f.get("component") or f.get("form_name") != "enter_bug":
                return self.answer(200, b"<html>You must enter a summary for this bug.</html>")
            number = STATE["next"]
            STATE["next"] += 1
            STATE["issues"][number] = {"title": f["short_desc"], "status": "10", "description": f.get("comment", "")}
            return self.answer(200, page("post_bug", "bugzilla", id=number))
        if name == "attachment.cgi":
            bug = int(f.get("bugid", "0") or 0)
            if bug not in STATE["issues"] or f.get("action") != "insert":
                return self.answer(200, b"<html>Invalid bug id.</html>")
            if not files or not files[0][2]:
                return self.answer(200, b"<html>The file you are trying to attach is empty.</html>")
            return self.answer(200, page("attachment", "bugzilla", id=1, bug=bug))
        return self.answer(404)


    def fogbugz(self, name, f, files, session):
        if name != "default.asp":
            return self.answer(404)
        if f.get("pre") == "preLogon":
            if f.get("sPerson") == "tester" and f.get("sPassword") == "s3cret p@ss" and f.get("sExtra", "x") == "x":
                return self.answer(200, page("home", "fogbugz"), [("Set-Cookie", SESSIONS["fogbugz"] + "=f0g; path=/")])
            return self.answer(200, page("logon", "fogbugz", error="<p>Incorrect password or username</p>"))
        if not session:
            return self.answer(200, page("logon", "fogbugz", error=""))
        if f.get("pre") == "preSearch":
            search = f.get("searchFor", "")
            cls = search.split(" (")[0]
            rows = ["<tr><td><a href=\"default.asp?pg=pgEditBug&amp;command=edit&amp;ixBug=%d\">%s</a></td></tr>"
                    % (i, html.escape(v["title"])) for i, v in sorted(STATE["issues"].items()) if cls and cls in v["title"]]
            return self.answer(200, page("list", "fogbugz", search=html.escape(search),
                                         searchlink=urllib.parse.quote(search), rows="\n".join(rows)))
        if f.get("pre") == "preSubmitBug":
            if not f.get("sTitle") or f.get("ixProject") != "3":
                return self.answer(200, b"<html>Please enter a title.</html>")
            number = int(f.get("ixBug", "0") or 0)
            if f.get("command") == "new":
                number = STATE["next"]
                STATE["next"] += 1
                STATE["issues"][number] = {"title": f["sTitle"], "status": "10", "description": f.get("sEvent", "")}
            elif number in STATE["issues"]:
                STATE["issues"][number]["title"] = f["sTitle"]
            else:
                return self.answer(200, b"<html>Case not found.</html>")
            return self.answer(200, page("submitted", "fogbugz", id=number))
        if f.get("pg") == "pgEditBug":
            if f.get("command") == "new":
                return self.answer(200, page("edit", "fogbugz", command="new", id="0", id7="0", title="", closed="",
                                             projsel="", areasel=""))
            number = int(f.get("ixBug", "0") or 0)
            issue = STATE["issues"].get(number)
            if issue is None:
                return self.answer(200, b"<html>Case not found.</html>")
            closed = ('<a href="default.asp?pg=pgEditReleaseNotes&amp;ixBug=%d">Release notes</a>' % number
                      if issue["status"] == "90" else "")
            return self.answer(200, page("edit", "fogbugz", command="edit", id=number, id7=number * 7,
                                         title=html.escape(issue["title"]), closed=closed, projsel="selected",
                                         areasel="selected"))
        return self.answer(200, page("home", "fogbugz"))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    print("ready", flush=True)
    server.serve_forever()
