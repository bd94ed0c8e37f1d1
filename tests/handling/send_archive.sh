#!/usr/bin/env bash
# End to end: a fault in the test host with e-mail sending on and SendOptions bits 3
# and 4 leaves "BugReport.zip" in the process's own folder of the temporary folder;
# check_send_archive.py opens it and the screenshot in it.
# usage: send_archive.sh CORVANE_HOST_SEND.exe OUT_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
exe="$1"
out="$2"
rm -rf "$out"
mkdir -p "$out/temp"
# Wine's drive Z: is the Linux root.
CV_HOST_TEMP="Z:${out//\//\\}\\temp" "$root/tools/setup/wine-run.sh" "$exe" send "Z:${out//\//\\}"
/usr/bin/python3 "$here/check_send_archive.py" "$out" corvane_host_send
