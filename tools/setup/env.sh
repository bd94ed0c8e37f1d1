# Environment for running the 32-bit target under Wine; sourced by the scripts.
CV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export WINEPREFIX="${CV_WINEPREFIX:-$CV_ROOT/.tools/wineprefix}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# Without this an unhandled fault starts winedbg and the process hangs.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
CV_SHIM="$CV_ROOT/.tools/faultshim.so"
CV_XVFB_DISPLAY="${CV_XVFB_DISPLAY:-:93}"
