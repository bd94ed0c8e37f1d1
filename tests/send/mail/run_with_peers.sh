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

# Every port at once, held until this script ends (tests/support/peers.py): no two
# peers get the same one and nobody else takes one between its choice and its peer.
coproc HOLD { exec "$PY" "$ROOT/tests/support/peers.py" hold tcp tcp tcp tcp tcp tcp udp; }
read -r smtp_port p1 p2 p3 p4 closed_port dns_port <&"${HOLD[0]}" ||
  { echo "run_with_peers.sh: no ports for the peers" >&2; exit 1; }
peer_ports="$p1 $p2 $p3 $p4"

mkdir -p "$work/spool"
"$PY" "$HERE/mail_peers.py" smtp "$smtp_port" "$work/spool" >"$work/smtp.out" 2>&1 &
pids+=($!)
# shellcheck disable=SC2086
"$PY" "$HERE/mail_peers.py" peer $peer_ports >"$work/peer.out" 2>&1 &
pids+=($!)
/usr/sbin/dnsmasq --keep-in-foreground --conf-file=/dev/null --port="$dns_port" \
  --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts \
  --mx-host=one.test,localhost,10 --mx-host=two.test,127.0.0.1,10 \
  --log-queries --log-facility="$work/dns.log" --pid-file="$work/dnsmasq.pid" \
  --user="$(id -un)" >"$work/dnsmasq.out" 2>&1 &
pids+=($!)

"$PY" "$ROOT/tests/support/peers.py" ready "$work/smtp.out" aiosmtpd "$work/peer.out" "the scripted peers" ||
  exit 1
# dnsmasq answers before the test starts: a silent server would cost each attempt its wait.
"$PY" "$ROOT/tests/support/peers.py" dns "$dns_port" dnsmasq || { cat "$work/dnsmasq.out" >&2; exit 1; }

winpath() { echo "Z:${1//\//\\}"; }
export CV_SMTP_PORT="$smtp_port" CV_PEER_PORTS="$peer_ports" CV_CLOSED_PORT="$closed_port" CV_DNS_PORT="$dns_port"
export CV_MAIL_SPOOL="$(winpath "$work/spool")" CV_DNS_LOG="$(winpath "$work/dns.log")"
rc=0
"$ROOT/tools/setup/wine-run.sh" "$@" || rc=$?
exit $rc
