#!/usr/bin/env bash
# Runs a web test program under Wine with its peers on 127.0.0.1, all started here and
# stopped when it ends (tests/send/web/web_peers.py): an HTTP server, three HTTPS
# servers (a certificate for "127.0.0.1" from the test CA, one for another name from
# the same CA, one from a CA nobody trusts), an FTP server (pyftpdlib), tinyproxy
# with Basic authentication and a bug-tracker stand-in (tracker_standin.py). The test CA
# is made here with openssl for this run only; the program adds it to the current
# user's root store and removes it, and this script removes it again whatever
# happened, so no test CA stays in the prefix.
# The program finds them through CV_HTTP_PORT, CV_HTTPS_PORT, CV_HTTPS_WRONG_NAME_PORT,
# CV_HTTPS_UNTRUSTED_PORT, CV_FTP_PORT, CV_CLOSED_PORT, CV_WEB_SPOOL, CV_FTP_ROOT,
# CV_PROXY_PORT, CV_TRACKER_PORT, CV_TEST_CA (DER file) and CV_TEST_CA_SHA1 (Windows paths on Wine's Z: drive).
# Usage: run_web_peers.sh PROGRAM.exe [ARGS...]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
PY=/usr/bin/python3

work=$(mktemp -d /tmp/cv_web.XXXXXX)
pids=()
ca_sha1=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -n "$ca_sha1" ]]; then
    "$ROOT/tools/setup/wine-run.sh" reg delete \
      "HKCU\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$ca_sha1" /f >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every port at once, held until this script ends (tests/support/peers.py): no two
# peers get the same one and nobody else takes one between its choice and its peer.
coproc HOLD { exec "$PY" "$ROOT/tests/support/peers.py" hold tcp tcp tcp tcp tcp tcp tcp tcp; }
read -r http_port https_port wrong_port untrusted_port ftp_port closed_port tracker_port proxy_port <&"${HOLD[0]}" ||
  { echo "run_web_peers.sh: no ports for the peers" >&2; exit 1; }

# Certificates: Wine matches a DNS name "127.0.0.1", not an IP address entry.
cd "$work"
ossl() { openssl "$@" >/dev/null 2>&1 || { echo "run_web_peers.sh: openssl $1 failed" >&2; exit 1; }; }
make_ca() { # name
  ossl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=Corvane test $1" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
make_server() { # name, ca, dns name
  ossl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3"
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$3" >"$1.ext"
  ossl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
}
make_ca ca
make_ca stranger
make_server good ca 127.0.0.1
make_server wrongname ca wrong.test
make_server untrusted stranger 127.0.0.1
ossl x509 -in ca.pem -outform DER -out ca.der
ca_sha1=$(openssl x509 -in ca.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g' | tr a-f A-F)

mkdir -p "$work/spool" "$work/ftp"
"$PY" "$HERE/web_peers.py" http "$http_port" "$work/spool" >"$work/http.out" 2>&1 &
pids+=($!)
"$PY" "$HERE/web_peers.py" http "$https_port" "$work/spool" good.pem good.key >"$work/https.out" 2>&1 &
pids+=($!)
"$PY" "$HERE/web_peers.py" http "$wrong_port" "$work/spool" wrongname.pem wrongname.key >"$work/wrong.out" 2>&1 &
pids+=($!)
"$PY" "$HERE/web_peers.py" http "$untrusted_port" "$work/spool" untrusted.pem untrusted.key >"$work/untrusted.out" 2>&1 &
pids+=($!)
"$PY" "$HERE/web_peers.py" ftp "$ftp_port" "$work/ftp" >"$work/ftp.out" 2>&1 &
pids+=($!)
# the tracker stand-in (tracker_standin.py: Mantis's pages, not Mantis)
"$PY" "$HERE/tracker_standin.py" "$tracker_port" "$ROOT/tests/data/trackers" >"$work/tracker.out" 2>&1 &
pids+=($!)
# tinyproxy with Basic authentication (user "proxyuser", password "pr0xy-9"), CONNECT
# allowed to any port of 127.0.0.1.
chmod 755 "$work"
mkdir -p "$work/proxy" && chmod 777 "$work/proxy"
cat >"$work/proxy/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $proxy_port
Listen 127.0.0.1
Timeout 30
MaxClients 20
Allow 127.0.0.1
BasicAuth proxyuser pr0xy-9
ConnectPort 0
LogFile "$work/proxy/tinyproxy.log"
LogLevel Info
PidFile "$work/proxy/tinyproxy.pid"
CONF
/usr/bin/tinyproxy -d -c "$work/proxy/tinyproxy.conf" >"$work/proxy.out" 2>&1 &
pids+=($!)
"$PY" "$ROOT/tests/support/peers.py" ready "$work/http.out" "the http peer" "$work/https.out" "the https peer" \
  "$work/wrong.out" "the wrong peer" "$work/untrusted.out" "the untrusted peer" "$work/ftp.out" "the ftp peer" \
  "$work/tracker.out" "the tracker peer" || exit 1
"$PY" "$ROOT/tests/support/peers.py" listening "$proxy_port" tinyproxy || { cat "$work/proxy.out" >&2; exit 1; }
cd "$ROOT"

winpath() { echo "Z:${1//\//\\}"; }
export CV_HTTP_PORT="$http_port" CV_HTTPS_PORT="$https_port" CV_HTTPS_WRONG_NAME_PORT="$wrong_port"
export CV_HTTPS_UNTRUSTED_PORT="$untrusted_port" CV_FTP_PORT="$ftp_port" CV_CLOSED_PORT="$closed_port"
export CV_WEB_SPOOL="$(winpath "$work/spool")" CV_FTP_ROOT="$(winpath "$work/ftp")"
export CV_TEST_CA="$(winpath "$work/ca.der")" CV_TEST_CA_SHA1="$ca_sha1" CV_PROXY_PORT="$proxy_port" CV_TRACKER_PORT="$tracker_port"
rc=0
"$ROOT/tools/setup/wine-run.sh" "$@" || rc=$?
# The proxy refusals in a fresh process: Wine keeps proxy connections and tunnels.
if [[ "$*" != *gtest_filter* ]]; then
  CV_WEB_PROXY_REFUSALS=1 "$ROOT/tools/setup/wine-run.sh" "$1" --gtest_filter=WebPeers.ProxyRefusals "${@:2}" || rc=$?
fi
exit $rc
