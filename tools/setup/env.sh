# Environment for running the 32-bit target under Wine; sourced by the scripts.
CV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export WINEPREFIX="${CV_WINEPREFIX:-$CV_ROOT/.tools/wineprefix}"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# Without this an unhandled fault starts winedbg and the process hangs.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
CV_SHIM="$CV_ROOT/.tools/faultshim.so"
CV_XVFB_DISPLAY="${CV_XVFB_DISPLAY:-:93}"
# ctest gives each window test one display slot (tests/CMakeLists.txt), named in
# CTEST_RESOURCE_GROUP_0_DISPLAYS ("id:N,slots:1"). Slot 0 is the display and prefix
# above; slot N has the Xvfb on display CV_XVFB_DISPLAY + N (CV_SLOT_DISPLAY, which
# wine-run.sh uses) and the prefix "<prefix>-displayN" that the set-up makes.
CV_DISPLAY_SLOT=""
CV_SLOT_DISPLAY=""
if [[ "${CTEST_RESOURCE_GROUP_0_DISPLAYS:-}" =~ ^id:([0-9]+), ]] && ((BASH_REMATCH[1] > 0)); then
  CV_DISPLAY_SLOT=${BASH_REMATCH[1]}
  CV_SLOT_DISPLAY=":$(( ${CV_XVFB_DISPLAY#:} + CV_DISPLAY_SLOT ))"
  export WINEPREFIX="$WINEPREFIX-display$CV_DISPLAY_SLOT"
fi
