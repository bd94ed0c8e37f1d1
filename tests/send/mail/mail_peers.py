"""Loopback peers for the mail tests.

  smtp PORT SPOOL   a real SMTP server (aiosmtpd) on 127.0.0.1:PORT. AUTH LOGIN is
                    offered without TLS and accepts user "tester" with password
                    "s3cret!"; RCPT TO a local part "refuse" gets 550, and "slow" the
                    reply to the final "." 3 s late. Each message's content is written
                    to SPOOL/NNN-<recipient>.eml and each session's commands are
                    appended to SPOOL/sessions.log.
  peer P1 P2 P3 P4  scripted TCP peers for what no server does on demand: on P1 a
                    greeting in two packets 500 ms apart, on P2 no greeting at all, on
                    P3 a continuation line trickling for ever, one byte every 20 ms, on
                    P4 a server that answers every command and stops reading after
                    DATA's "354".

Both print "ready" when they listen and run until killed.
"""
import asyncio
import os
import socket
import sys
import threading
import time


def run_smtp(port, spool):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import AuthResult

    lock = threading.Lock()
    counter = [0]

    def log(line):
        with lock, open(os.path.join(spool, "sessions.log"), "a", encoding="latin-1") as f:
            f.write(line + "\n")

    class Handler:
        async def handle_HELO(self, server, session, envelope, hostname):
            log("HELO")
            session.host_name = hostname
            return "250 {}".format(server.hostname)

        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            log("EHLO")
            session.host_name = hostname
            return responses

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            log("RCPT " + address)
            if address.split("@")[0] == "refuse":
                return "550 No such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            # A local part "slow" holds the final reply 3 s: a report still on its way.
            if any(r.split("@")[0] == "slow" for r in envelope.rcpt_tos):
                await asyncio.sleep(3)
            with lock:
                counter[0] += 1
                n = counter[0]
            name = "%03d-%s.eml" % (n, envelope.rcpt_tos[0] if envelope.rcpt_tos else "none")
            with open(os.path.join(spool, name), "wb") as f:
                f.write(envelope.original_content)
            log("DATA %s from %s" % (name, envelope.mail_from))
            return "250 Message accepted for delivery"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == b"tester" and auth_data.password == b"s3cret!"
        log("AUTH %s %s" % (mechanism, "ok" if ok else "refused"))
        # handled=False: the server itself answers 535 to a refusal.
        return AuthResult(success=ok, handled=False)

    controller = Controller(Handler(), hostname="127.0.0.1", port=port, auth_require_tls=False,
                            authenticator=authenticator, auth_exclude_mechanism=["PLAIN"],
                            server_hostname="mail.test")
    controller.start()
    print("ready", flush=True)
    while True:
        time.sleep(3600)


def serve(port, scenario):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)

    def one(conn):
        try:
            scenario(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def loop():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=one, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def two_packets(conn):
    conn.sendall(b"220-peer.test first part\r\n")
    time.sleep(0.5)
    conn.sendall(b"220 peer.test second part\r\n")
    conn.recv(1024)


def silent(conn):
    time.sleep(120)


def trickle(conn):
    conn.sendall(b"220-")
    while True:
        conn.sendall(b"x")
        time.sleep(0.02)


def stops_reading(conn):
    conn.sendall(b"220 stall.test\r\n")
    data = b""
    while True:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
        lines = data.split(b"\r\n")
        data = lines.pop()
        for line in lines:
            command = line[:4].upper()
            if command == b"DATA":
                # From here on nothing more is read: the client's send must give up.
                conn.sendall(b"354 go ahead\r\n")
                time.sleep(120)
                return
            conn.sendall(b"250 OK\r\n")


def run_peer(ports):
    for port, scenario in zip(ports, (two_packets, silent, trickle, stops_reading)):
        serve(port, scenario)
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    if sys.argv[1] == "smtp":
        run_smtp(int(sys.argv[2]), sys.argv[3])
    else:
        run_peer([int(p) for p in sys.argv[2:6]])
