#!/usr/bin/env bash
# Not a test: the mail figures, each against a baseline measured in the same run.
#  1. One report (the golden report as body, a 1 MB zip attached) sent to aiosmtpd on
#     loopback by SendMailSMTP under Wine, by python3's smtplib and by curl: the mean
#     time per message (smtplib and SendMailSMTP timed inside their process, curl as
#     one process per message).
#  2. Composing a 10 MB attachment part (host build) against `base64 -w 80`.
# Usage: mail_bench.sh TARGET_BUILD HOST_BUILD [COUNT]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
target=$1 host=$2 count=${3:-20}
PY=/usr/bin/python3
work=$(mktemp -d /tmp/cv_mailbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

head -c 1048576 /dev/urandom >"$work/BugReport.zip"
cp "$ROOT/tests/data/log/golden_report.txt" "$work/body.txt"
# The server's port, held until this script ends (tests/support/peers.py).
coproc HOLD { exec "$PY" "$ROOT/tests/support/peers.py" hold tcp; }
read -r port <&"${HOLD[0]}"
mkdir -p "$work/spool"
"$PY" "$HERE/mail_peers.py" smtp "$port" "$work/spool" >"$work/smtp.out" 2>&1 &
pids+=($!)
"$PY" "$ROOT/tests/support/peers.py" ready "$work/smtp.out" aiosmtpd

winpath() { echo "Z:${1//\//\\}"; }
"$ROOT/tools/setup/wine-run.sh" "$target/tests/send/mail/mail_bench.exe" "$port" "$count" \
  "$(winpath "$work/body.txt")" "$(winpath "$work/BugReport.zip")" "$(winpath "$work/message.txt")" | tee "$work/ours.txt"
ours=$(sed -n 's/.* \([0-9.]*\) ms per message.*/\1/p' "$work/ours.txt")

smtplib=$("$PY" - "$port" "$count" "$work/message.txt" <<'PYEOF'
import smtplib, sys, time
port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = open(path, "rb").read()
data = data[:-1]  # the wire form ends with the end mark; smtplib adds its own
data = data.replace(b"\r\n..", b"\r\n.")  # smtplib stuffs the dots itself
start = time.perf_counter()
for _ in range(count):
    s = smtplib.SMTP("127.0.0.1", port)
    s.helo()
    s.sendmail("bugs@kalo.test", ["dev@kalo.test"], data)
    s.close()
print("%.1f" % ((time.perf_counter() - start) * 1000 / count))
PYEOF
)
head -c -1 "$work/message.txt" | sed 's/^\.\././' >"$work/curl.txt"
start=$(date +%s%N)
for _ in $(seq "$count"); do
  curl -s --url "smtp://127.0.0.1:$port" --mail-from bugs@kalo.test --mail-rcpt dev@kalo.test \
       --upload-file "$work/curl.txt" >/dev/null
done
curl_ms=$(( ($(date +%s%N) - start) / 1000000 / count ))
echo "smtplib: $smtplib ms per message; curl: $curl_ms ms per message (a process each)"
"$PY" -c "print('SendMailSMTP / smtplib = %.2f, SendMailSMTP / curl = %.2f' % ($ours / $smtplib, $ours / max($curl_ms, 1)))"

head -c 10485760 /dev/urandom >"$work/big.bin"
"$host/tests/send/mail/mail_compose_bench" "$work/big.bin" 5 | tee "$work/compose.txt"
compose=$(sed -n 's/.* \([0-9.]*\) ms per part.*/\1/p' "$work/compose.txt")
start=$(date +%s%N)
for _ in 1 2 3 4 5; do base64 -w 80 "$work/big.bin" >/dev/null; done
b64_ms=$(( ($(date +%s%N) - start) / 1000000 / 5 ))
echo "base64 -w 80: $b64_ms ms per file"
"$PY" -c "print('BuildAttachmentPart / base64 = %.2f' % ($compose / max($b64_ms, 1)))"
