#!/usr/bin/env bash
# The report archive end to end: zip_writer_tests writes archives under Wine, then
# check_archives.py opens them with unzip, Python's zipfile and 7-Zip.
# usage: zip_tests.sh ZIP_WRITER_TESTS.exe OUT_FOLDER
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
exe="$1"
out="$2"
rm -rf "$out"
mkdir -p "$out"
CV_ZIP_OUT="$out" "$root/tools/setup/wine-run.sh" "$exe" --gtest_color=no
/usr/bin/python3 "$here/check_archives.py" "$out"
