#!/usr/bin/env bash
# Makes the CUPS queue CVTestNoPaper, whose driver (tests/data/app/nopaper.ppd)
# lists no paper sizes: the raw queue is no such printer under Wine, which gives
# printers without a driver of their own a generic paper list. Idempotent.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$ROOT/tools/setup/printers.sh"
if ! lpstat -p CVTestNoPaper >/dev/null 2>&1; then
  lpadmin -p CVTestNoPaper -E -v file:///dev/null -P "$ROOT/tests/data/app/nopaper.ppd" 2>/dev/null
fi
lpstat -p CVTestNoPaper >/dev/null
