"""Loopback peers for the web upload tests, each printing "ready" when it listens.

  http PORT SPOOL [CERT KEY]   an HTTP server (HTTPS with CERT and KEY) on 127.0.0.1:
      POST /upload/<case>  saves the request's headers and body as SPOOL/<case>.headers
                           and SPOOL/<case>.body, answers 200
      POST /auth/<case>    the same, but only with Basic authentication of user
                           "tester" and password "p@ss!" (else 401)
      POST /status/<n>     answers status n with the text "Status <n>"
      POST /notanumber     answers a status line whose code is not a number
      POST /silent         reads the body and never answers
      GET  /loop           302 to itself, for ever
      *    /echo/...       200 with a page naming the method, path, cookie, authorization
                           and body (and an input "m_id" with value "41")
      POST /redirect/absolute  302 to this server's /echo/landing?from=abs as an absolute
                           URL, setting the cookie "cv=1"
      POST /redirect/see-other 303 to /echo/other
      GET  /redirect/refresh   200 with "Refresh: 0;url=/echo/refreshed"
      GET  /redirect/elsewhere 302 to another port
      GET  /trickle        announces 100000 bytes and sends one every 50 ms
      GET  /big            a 9 MiB answer
  ftp PORT ROOT            pyftpdlib: user "tester", password "p@ss!", writes into ROOT;
                           a file whose name holds "full" is refused after its data with
                           "552 Disk full." (the transfer itself completes)
"""
import base64
import os
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

AUTH = "Basic " + base64.b64encode(b"tester:p@ss!").decode()


def run_http(port, spool, cert=None, key=None):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def read_body(self):
            length = int(self.headers.get("Content-Length", "0"))
            data = b""
            while len(data) < length:
                chunk = self.rfile.read(length - len(data))
                if not chunk:
                    break
                data += chunk
            return data

        def answer(self, code, text, body=b"", extra=()):
            self.send_response(code, text)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def save(self, case, body):
            name = os.path.basename(case) or "root"
            with open(os.path.join(spool, name + ".headers"), "w", encoding="latin-1") as f:
                f.write("".join("%s: %s\n" % (k, v) for k, v in self.headers.items()))
            with open(os.path.join(spool, name + ".body"), "wb") as f:
                f.write(body)

        def do_POST(self):
            body = self.read_body()
            path = self.path
            if path.startswith("/upload/"):
                self.save(path[len("/upload/"):], body)
                self.answer(200, "OK", b"stored")
            elif path.startswith("/auth/"):
                if self.headers.get("Authorization") != AUTH:
                    self.answer(401, "Unauthorized", b"", [("WWW-Authenticate", 'Basic realm="cv"')])
                else:
                    self.save(path[len("/auth/"):], body)
                    self.answer(200, "OK", b"stored")
            elif path.startswith("/status/"):
                code = int(path[len("/status/"):])
                self.answer(code, "Status %d" % code, b"refused")
            elif path.startswith("/echo/"):
                self.echo(body)
            elif path.startswith("/redirect/"):
                self.redirect()
            elif path == "/notanumber":
                self.wfile.write(b"HTTP/1.1 2x0 Odd\r\nContent-Length: 0\r\n\r\n")
                self.close_connection = True
            elif path == "/silent":
                time.sleep(3600)
            else:
                self.answer(404, "Not Found")

        def echo(self, body):
            page = ("<html><p>%s %s</p><p>Cookie: %s</p><p>Authorization: %s</p><p>Body: %s</p>"
                    "<input type=\"hidden\" name=\"m_id\" value=\"41\"/></html>" % (
                        self.command, self.path, self.headers.get("Cookie", ""),
                        self.headers.get("Authorization", ""), body.decode("latin-1")))
            self.answer(200, "OK", page.encode("latin-1"))

        def redirect(self):
            port = self.server.server_address[1]
            if self.path == "/redirect/absolute":
                self.answer(302, "Found", b"", [("Location", "http://127.0.0.1:%d/echo/landing?from=abs" % port),
                                                ("Set-Cookie", "cv=1; path=/")])
            elif self.path == "/redirect/see-other":
                self.answer(303, "See Other", b"", [("Location", "/echo/other")])
            elif self.path == "/redirect/refresh":
                self.answer(200, "OK", b"<html>wait</html>", [("Refresh", "0;url=/echo/refreshed")])
            elif self.path == "/redirect/elsewhere":
                self.answer(302, "Found", b"", [("Location", "http://127.0.0.1:%d/echo/x" % (port + 1))])
            else:
                self.answer(404, "Not Found")

        def do_GET(self):
            self.path = self.path.split("?")[0] if not self.path.startswith("/echo/") else self.path
            if self.path == "/loop":
                self.answer(302, "Found", b"", [("Location", "/loop")])
            elif self.path.startswith("/echo/"):
                self.echo(b"")
            elif self.path.startswith("/redirect/"):
                self.redirect()
            elif self.path == "/trickle":
                self.send_response(200, "OK")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                try:
                    for _ in range(100000):
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(0.05)
                except OSError:
                    pass
            elif self.path == "/big":
                size = 9 * 1024 * 1024
                self.send_response(200, "OK")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                try:
                    self.wfile.write(b"y" * size)
                except OSError:
                    pass
            else:
                self.answer(404, "Not Found")

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", port), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


def run_ftp(port, root):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    authorizer.add_user("tester", "p@ss!", root, perm="elradfmwMT")

    class Handler(FTPHandler):
        def respond(self, resp, logfun=None):
            # The data arrived, but the server refuses to keep it: as a full disk does.
            if resp.startswith("226") and "full" in os.path.basename(getattr(self, "_cv_stored", "")):
                resp = "552 Disk full."
            return super().respond(resp) if logfun is None else super().respond(resp, logfun)

        def ftp_STOR(self, file, mode="w"):
            self._cv_stored = file
            return super().ftp_STOR(file, mode)

    Handler.authorizer = authorizer
    Handler.auth_failed_timeout = 0.1  # a refused login answers at once
    Handler.passive_ports = None
    Handler.masquerade_address = None
    server = FTPServer(("127.0.0.1", port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "http":
        run_http(int(sys.argv[2]), sys.argv[3], *(sys.argv[4:6]))
    elif kind == "ftp":
        run_ftp(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit("unknown peer " + kind)
