#!/usr/bin/env bash
# Not a test: the web upload figures against curl, measured in the same run. A 1 MB
# and a 10 MB file of random bytes, uploaded COUNT times each to the loopback peers of
# web_peers.py: by UploadFilesHTTP under Wine against `curl -F` (multipart POST), by
# UploadFilesFTP against `curl -T`. Our times are taken inside the Wine process, curl's
# as one process per upload.
# Usage: web_bench.sh TARGET_BUILD [COUNT]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../../.." && pwd)"
target=$1 count=${2:-5}
PY=/usr/bin/python3
work=$(mktemp -d /tmp/cv_webbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
# The peers' ports, held until this script ends (tests/support/peers.py).
coproc HOLD { exec "$PY" "$ROOT/tests/support/peers.py" hold tcp tcp; }
read -r http_port ftp_port <&"${HOLD[0]}"
mkdir -p "$work/spool" "$work/ftp"
"$PY" "$HERE/web_peers.py" http "$http_port" "$work/spool" >"$work/http.out" 2>&1 &
pids+=($!)
"$PY" "$HERE/web_peers.py" ftp "$ftp_port" "$work/ftp" >"$work/ftp.out" 2>&1 &
pids+=($!)
"$PY" "$ROOT/tests/support/peers.py" ready "$work/http.out" "the http peer" "$work/ftp.out" "the ftp peer"

winpath() { echo "Z:${1//\//\\}"; }
ms_per() { # command... : mean ms of COUNT runs
  local start; start=$(date +%s%N)
  for _ in $(seq "$count"); do "$@" >/dev/null; done
  echo $(( ($(date +%s%N) - start) / 1000000 / count ))
}
for size in 1 10; do
  head -c $((size * 1048576)) /dev/urandom >"$work/BugReport.zip"
  "$ROOT/tools/setup/wine-run.sh" "$target/tests/send/web/web_bench.exe" "$http_port" "$ftp_port" \
    "$(winpath "$work/BugReport.zip")" "$count" | tee "$work/ours.txt"
  http_ms=$(sed -n 's/UploadFilesHTTP: \([0-9.]*\) ms.*/\1/p' "$work/ours.txt")
  ftp_ms=$(sed -n 's/UploadFilesFTP: \([0-9.]*\) ms.*/\1/p' "$work/ours.txt")
  curl_http=$(ms_per curl -s -F "cv_upload_file_0=@$work/BugReport.zip" "http://127.0.0.1:$http_port/upload/curl")
  curl_ftp=$(ms_per curl -s -T "$work/BugReport.zip" "ftp://tester:p%40ss%21@127.0.0.1:$ftp_port/curl.zip")
  echo "$size MB: curl -F $curl_http ms, curl -T $curl_ftp ms per upload"
  "$PY" -c "print('$size MB: UploadFilesHTTP / curl -F = %.2f, UploadFilesFTP / curl -T = %.2f' % ($http_ms / max($curl_http, 1), $ftp_ms / max($curl_ftp, 1)))"
done
