#!/usr/bin/python3
"""Ports and start-up of the loopback peers a test runs against.

A port chosen by binding to port 0 and closing again is free only for a moment: until
the peer binds it, another process (a peer of a test running beside this one, a
client's ephemeral port) may take it, and two ports chosen one after the other may
even be the same. So every port of a run is chosen at once and each stays bound by
this module, without listening, until the run ends. The peers bind the same ports with
SO_REUSEADDR, which Linux allows beside a socket that does not listen (aiosmtpd,
pyftpdlib, Python's socketserver with allow_reuse_address, lighttpd, tinyproxy and
dnsmasq all set it); nothing else on the machine can bind or pick them meanwhile.
A connection to a held port that no peer listens on is refused, as a closed port's
should be.

As a module:
    held = peers.hold(["tcp", "tcp", "udp"])   # held.ports: [p1, p2, p3]
    ...start the peers on held.ports...
    peers.wait_listening(port)                  # or wait_ready(file), wait_dns(port)
    held.close()                                # at the end of the run

From a shell script:
    coproc HOLD { exec /usr/bin/python3 peers.py hold tcp tcp udp; }
    read -r a b c <&"${HOLD[0]}"                # held until the script exits
    /usr/bin/python3 peers.py ready FILE WHAT [FILE WHAT...]
    /usr/bin/python3 peers.py listening PORT WHAT
    /usr/bin/python3 peers.py dns PORT WHAT

A "udp" port is held for TCP as well: a DNS server listens on both.
Every wait is bounded (10 s by default); it returns as soon as the peer is up.
"""
import socket
import sys
import time

DEFAULT_WAIT = 10.0


class Held:
    """Sockets bound to 127.0.0.1 on the ports in `ports`, none listening."""

    def __init__(self, kinds):
        self.sockets = []
        self.ports = []
        try:
            for kind in kinds:
                self.ports.append(self._bind(kind))
        except BaseException:
            self.close()
            raise

    def _new(self, type_):
        s = socket.socket(socket.AF_INET, type_)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        return s

    def _bind(self, kind):
        if kind == "tcp":
            s = self._new(socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            self.sockets.append(s)
            return s.getsockname()[1]
        if kind != "udp":
            raise ValueError("port kind must be tcp or udp, not %r" % kind)
        # The same number for both protocols: try ports the kernel hands out for TCP
        # until the UDP one is free as well.
        for _ in range(50):
            t = self._new(socket.SOCK_STREAM)
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            u = self._new(socket.SOCK_DGRAM)
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                t.close()
                u.close()
                continue
            self.sockets += [t, u]
            return port
        raise OSError("no port free for both TCP and UDP on 127.0.0.1")

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def hold(kinds):
    """Chooses one port per entry of kinds ("tcp" or "udp"), all distinct, and holds them."""
    return Held(kinds)


def _until(check, timeout):
    end = time.monotonic() + timeout
    while True:
        if check():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(0.05)


def wait_ready(path, timeout=DEFAULT_WAIT):
    """True once the file at path holds a line "ready" (a peer prints it when it listens)."""

    def ready():
        try:
            with open(path, "rb") as f:
                return any(line.strip() == b"ready" for line in f)
        except OSError:
            return False

    return _until(ready, timeout)


def wait_listening(port, timeout=DEFAULT_WAIT):
    """True once a TCP connection to 127.0.0.1:port is accepted."""

    def accepted():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    return _until(accepted, timeout)


def wait_dns(port, timeout=DEFAULT_WAIT):
    """True once a DNS server on 127.0.0.1:port answers an MX query over UDP."""
    query = b"ZZ\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05ready\x04test\x00\x00\x0f\x00\x01"

    def answers():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, ("127.0.0.1", port))
                s.recv(512)
                return True
            except OSError:
                return False

    return _until(answers, timeout)


def _main(argv):
    if len(argv) >= 2 and argv[0] == "hold":
        with hold(argv[1:]) as held:
            print(" ".join(str(p) for p in held.ports), flush=True)
            # Held until standard input ends: a coprocess's does when the script that
            # started it exits, so the ports go with the run whatever ends it.
            try:
                sys.stdin.buffer.read()
            except (OSError, ValueError):
                pass
        return 0
    if len(argv) >= 3 and argv[0] == "ready" and len(argv) % 2 == 1:
        for path, what in zip(argv[1::2], argv[2::2]):
            if not wait_ready(path):
                sys.stderr.write("%s did not start:\n" % what)
                try:
                    with open(path, errors="replace") as f:
                        sys.stderr.write(f.read())
                except OSError:
                    pass
                return 1
        return 0
    if len(argv) == 3 and argv[0] in ("listening", "dns"):
        ok = (wait_listening if argv[0] == "listening" else wait_dns)(int(argv[1]))
        if not ok:
            sys.stderr.write("%s does not answer on port %s\n" % (argv[2], argv[1]))
        return 0 if ok else 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
