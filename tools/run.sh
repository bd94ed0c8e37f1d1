#!/usr/bin/env bash
# Sets up this machine, builds the target and starts the Format tester under Wine,
# on the current display (or on an Xvfb of the project's when DISPLAY is unset).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/tools/setup/setup.sh"
bash "$ROOT/tools/setup/printers.sh"
bash "$ROOT/tools/build.sh" target
exe="$ROOT/build/target/app/Kalo.exe"
[[ -f "$exe" ]] || exe="$ROOT/build/target/tests/smoke/smoke_tests.exe"
exec "$ROOT/tools/setup/wine-run.sh" "$exe" "$@"
