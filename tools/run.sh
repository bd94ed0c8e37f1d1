#!/usr/bin/env bash
# Sets up this machine, builds the target and starts the Format tester under Wine,
# on the current display (or on an Xvfb of the project's when DISPLAY is unset).
# Arguments are passed on to the program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
die() { echo "run.sh: $*" >&2; exit 1; }
bash "$ROOT/tools/setup/setup.sh" || die "the set-up failed (see above)"
bash "$ROOT/tools/setup/printers.sh" || die "the printer queues could not be made (see above)"
bash "$ROOT/tools/build.sh" target || die "the target build failed (see above)"
exe="$ROOT/build/target/app/Kalo.exe"
[[ -f "$exe" ]] || die "the build did not make the Format tester ($exe)"
exec "$ROOT/tools/setup/wine-run.sh" "$exe" "$@"
