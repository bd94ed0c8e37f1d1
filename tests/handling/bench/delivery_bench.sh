#!/usr/bin/env bash
# Not a test: the delivery figures, against baselines measured in the same run. The test
# host's "deliver" scenario faults once per run with DialogType 0 and sends its report to
# aiosmtpd on loopback, with SendOptions bit 7 clear (the delivery blocks the program)
# and set (a send thread). From the host's own clock: fault to the server's "250" after
# the message (the after event), and fault to the program running again (the click
# that faulted has returned). Baselines: the same size of message sent by SendMailSMTP
# from a plain program (mail_bench.exe) and by python3's smtplib.
# Usage: delivery_bench.sh TARGET_BUILD [COUNT]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
target=$1 count=${2:-5}
PY=/usr/bin/python3
work=$(mktemp -d /tmp/cv_deliverbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The server's port, held until this script ends (tests/support/peers.py).
coproc HOLD { exec "$PY" "$ROOT/tests/support/peers.py" hold tcp; }
read -r port <&"${HOLD[0]}"
mkdir -p "$work/spool"
"$PY" "$ROOT/tests/send/mail/mail_peers.py" smtp "$port" "$work/spool" >"$work/smtp.out" 2>&1 &
pids+=($!)
"$PY" "$ROOT/tests/support/peers.py" ready "$work/smtp.out" aiosmtpd

winpath() { echo "Z:${1//\//\\}"; }
for send in 0x10 0x90; do
  for i in $(seq "$count"); do
    run="$work/run_${send}_$i"
    mkdir -p "$run/temp"
    CV_DELIVER_PORT=$port CV_DELIVER_SEND=$send CV_HOST_TEMP="$(winpath "$run/temp")" \
      "$ROOT/tools/setup/wine-run.sh" "$target/tests/handling/corvane_host_deliver.exe" deliver "$(winpath "$run")" \
      >/dev/null 2>&1 || true
  done
  "$PY" - "$work" "$send" <<'PYEOF'
import glob, statistics, sys
work, send = sys.argv[1], sys.argv[2]
sent, running = [], []
for trace in sorted(glob.glob(f"{work}/run_{send}_*/trace.txt")):
    ticks = {}
    for line in open(trace):
        parts = line.strip().split("|")
        if parts[0] in ("exception_tick", "click_returned") or parts[:2] == ["action", "5"]:
            ticks.setdefault(parts[0], int(parts[-1]))
    if "exception_tick" in ticks and "action" in ticks:
        sent.append(ticks["action"] - ticks["exception_tick"])
        running.append(ticks["click_returned"] - ticks["exception_tick"])
name = "send thread" if send == "0x90" else "inline"
print(f"{name}: fault to message accepted {statistics.median(sent)} ms, "
      f"fault to program running again {statistics.median(running)} ms (median of {len(sent)})")
open(f"{work}/{send}.txt", "w").write(f"{statistics.median(sent)} {statistics.median(running)}\n")
PYEOF
done
size=$(ls -S "$work/spool"/*.eml | head -1 | xargs stat -c %s)
echo "message size: $size bytes"

# The baselines: a message of that size by SendMailSMTP from a plain program and by smtplib.
head -c $((size * 3 / 4)) /dev/urandom >"$work/BugReport.zip"
printf 'A fault in Kalo.\r\n' >"$work/body.txt"
"$ROOT/tools/setup/wine-run.sh" "$target/tests/send/mail/mail_bench.exe" "$port" "$count" \
  "$(winpath "$work/body.txt")" "$(winpath "$work/BugReport.zip")" "$(winpath "$work/message.txt")" | tee "$work/plain.txt"
plain=$(sed -n 's/.* \([0-9.]*\) ms per message.*/\1/p' "$work/plain.txt")
smtplib=$("$PY" - "$port" "$count" "$work/message.txt" <<'PYEOF'
import smtplib, sys, time
port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
data = open(path, "rb").read()[:-1].replace(b"\r\n..", b"\r\n.")
start = time.perf_counter()
for _ in range(count):
    s = smtplib.SMTP("127.0.0.1", port)
    s.helo()
    s.sendmail("bugs@kalo.test", ["dev@kalo.test"], data)
    s.close()
print("%.1f" % ((time.perf_counter() - start) * 1000 / count))
PYEOF
)
echo "smtplib: $smtplib ms per message"
read -r inline_sent inline_run <"$work/0x10.txt"
read -r thread_sent thread_run <"$work/0x90.txt"
"$PY" -c "print('fault to accepted: inline / SendMailSMTP = %.1f, inline / smtplib = %.1f, send thread / inline = %.2f; program running again: send thread / inline = %.2f' % ($inline_sent / $plain, $inline_sent / $smtplib, $thread_sent / $inline_sent, $thread_run / $inline_run))"
