#!/usr/bin/env bash
# Runs a mail test program under Wine with its peers on 127.0.0.1, all started here
# and stopped when it ends: aiosmtpd (tests/send/mail/mail_peers.py smtp), the scripted
# TCP peers (mail_peers.py peer) and dnsmasq on a port of its own answering MX queries
# for one.test and two.test only, never asking anyone else (--no-resolv --no-hosts).
# The program finds them through CV_SMTP_PORT, CV_PEER_PORTS, CV_CLOSED_PORT,
# CV_DNS_PORT, CV_MAIL_SPOOL and CV_DNS_LOG (Windows paths on Wine's Z: drive).
# Usage: run_with_peers.sh PROGRAM.exe [ARGS...]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
PY=/usr/bin/python3

work=$(mktemp -d /tmp/cv_mail.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { # tcp or udp
  "$PY" -c 'import socket,sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}
wait_ready() { # file, what
  for _ in $(seq 100); do
    grep -q ready "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "run_with_peers.sh: $2 did not start:" >&2
  cat "$1" >&2
  exit 1
}

mkdir -p "$work/spool"
smtp_port=$(free_port tcp)
"$PY" "$HERE/mail_peers.py" smtp "$smtp_port" "$work/spool" >"$work/smtp.out" 2>&1 &
pids+=($!)
peer_ports="$(free_port tcp) $(free_port tcp) $(free_port tcp) $(free_port tcp)"
# shellcheck disable=SC2086
"$PY" "$HERE/mail_peers.py" peer $peer_ports >"$work/peer.out" 2>&1 &
pids+=($!)
closed_port=$(free_port tcp)

dns_port=$(free_port udp)
/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --port="$dns_port" \
  --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --mx-host=one.test,localhost,10 --mx-host=two.test,127.0.0.1,10 \
  --log-queries --log-facility="$work/dns.log" --pid-file="$work/dnsmasq.pid" \
  --user="$(id -un)" >"$work/dnsmasq.out" 2>&1 &
pids+=($!)

wait_ready "$work/smtp.out" aiosmtpd
wait_ready "$work/peer.out" "the scripted peers"
# dnsmasq answers before the test starts: a silent server would cost each attempt its wait.
"$PY" - "$dns_port" <<'PYEOF' || { echo "run_with_peers.sh: dnsmasq does not answer" >&2; cat "$work/dnsmasq.out" >&2; exit 1; }
import socket, sys, time
query = b"ZZ\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05ready\x04test\x00\x00\x0f\x00\x01"
for _ in range(50):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    try:
        s.sendto(query, ("127.0.0.1", int(sys.argv[1])))
        s.recv(512)
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)
PYEOF

winpath() { echo "Z:${1//\//\\}"; }
export CV_SMTP_PORT="$smtp_port" CV_PEER_PORTS="$peer_ports" CV_CLOSED_PORT="$closed_port" CV_DNS_PORT="$dns_port"
export CV_MAIL_SPOOL="$(winpath "$work/spool")" CV_DNS_LOG="$(winpath "$work/dns.log")"
rc=0
"$ROOT/tools/setup/wine-run.sh" "$@" || rc=$?
exit $rc
