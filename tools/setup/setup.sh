#!/usr/bin/env bash
# Prepares this Debian 12 x86-64 machine to build the 32-bit Windows target and run
# it under Wine: packages, QEMU 10's qemu-i386 and its binfmt_misc registration, the
# fault-code shim, a project-local Wine prefix and the minizip sources.
# Every step is skipped when already done; a failing step names itself and says what
# to do. Run as root (the machines of this project are).
# -E: the ERR trap below also fires inside functions (private_apt, debian_mirror...)
# and command substitutions, so a failure there still names its step.
set -Eeuo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
TOOLS="$ROOT/.tools"
mkdir -p "$TOOLS"
# shellcheck source=env.sh
source "$ROOT/tools/setup/env.sh"

step() { echo "== setup: $*"; }
fail() {
  echo "setup FAILED at step '$CURRENT_STEP': $*" >&2
  exit 1
}
CURRENT_STEP=start
trap 'fail "command failed (line $LINENO${FUNCNAME[0]:+, in $FUNCNAME}): $BASH_COMMAND"' ERR

# The Debian mirror the machine already uses, for the private apt lists below.
debian_mirror() {
  local m
  m=$( { grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
          grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '{print $2}'; } \
       | grep -v security | grep -E '/debian/?$' | head -n1 || true)
  echo "${m:-http://deb.debian.org/debian}" | sed 's:/*$::'
}

# ---------------------------------------------------------------- fetches
# A private apt configuration: used for the trixie qemu and bookworm's zlib sources
# without touching the system's own sources.
private_apt() { # name, list type (deb or deb-src), suite
  local dir="$TOOLS/apt-$1" mirror line
  mirror=$(debian_mirror)
  line="$2 $mirror $3 main"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  : > "$dir/status"
  echo "$line" > "$dir/sources.list"
  APT_PRIVATE=(-o Dir::Etc::sourcelist="$dir/sources.list" -o Dir::Etc::sourceparts=/nonexistent
               -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache"
               -o Dir::State::status="$dir/status" -o APT::Architecture=amd64
               -o APT::Architectures::=amd64 -o Debug::NoLocking=1)
  local errors
  errors=$(apt-get "${APT_PRIVATE[@]}" update -q 2>&1 | grep -E '^(W|E):' || true)
  [[ -z "$errors" ]] || fail "apt-get update on the private list ($line) reported:"$'\n'"$errors"
  [[ -n "$(find "$dir/lists" -mindepth 1 -maxdepth 1 ! -name partial -print -quit)" ]] \
    || fail "apt-get update on the private list ($line) failed: the Debian mirror cannot be reached"
}

# QEMU 10's package and zlib's sources come from private apt lists, which need only
# apt-get and dpkg: they are fetched in the background while the packages install
# (unpacking them waits for the packages: bzip2 is one of them). Each fetch's output
# goes to a log of its own; a failure names the step and shows that log.
QEMU="$TOOLS/qemu/usr/bin/qemu-i386"
fetch_qemu() {
  CURRENT_STEP="QEMU 10 qemu-i386"
  step "fetching qemu-user from Debian 13"
  private_apt trixie deb trixie
  rm -rf "$TOOLS/qemu-deb" && mkdir -p "$TOOLS/qemu-deb"
  (cd "$TOOLS/qemu-deb" && apt-get "${APT_PRIVATE[@]}" download qemu-user) \
    || fail "could not download qemu-user from trixie"
}
fetch_zlib_source() {
  CURRENT_STEP="minizip sources"
  step "fetching zlib sources for minizip"
  private_apt bookworm-src deb-src bookworm
  rm -rf "$TOOLS/zlib-src" && mkdir -p "$TOOLS/zlib-src"
  (cd "$TOOLS/zlib-src" && apt-get "${APT_PRIVATE[@]}" source --download-only zlib >/dev/null) \
    || fail "apt-get source zlib failed"
}
background() { # name, function: runs it in the background, its output in $TOOLS/<name>.log
  "$2" >"$TOOLS/$1.log" 2>&1 &
  eval "pid_$1=\$!"
}
# wait_background name step: the background step's end; its log is shown, and on failure so is the step.
wait_background() {
  local pid_var="pid_$1" rc=0
  [[ -n "${!pid_var:-}" ]] || return 0
  wait "${!pid_var}" || rc=$?
  cat "$TOOLS/$1.log"
  CURRENT_STEP=$2
  ((rc == 0)) || fail "the background step failed (log above: $TOOLS/$1.log)"
}
[[ -x "$QEMU" ]] || background qemu fetch_qemu
[[ -f "$TOOLS/minizip/zip.c" ]] || background zlib fetch_zlib_source

# ---------------------------------------------------------------- packages
CURRENT_STEP="Debian packages"
PKGS=(
  # the target build (cmake/toolchain-mingw32.cmake; windres and objdump in tests/)
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 libz-mingw-w64-dev
  # the host build (tools/build.sh host): clang with its sanitizer and fuzzer runtimes,
  # zlib for find_package(ZLIB), LLVM 14's DWARF reader for tools/cvdata.cmake
  clang libclang-rt-14-dev zlib1g-dev llvm-14-dev
  # both builds; ccache keeps the example's project from compiling the library again
  # (cmake/compiler-cache.sh)
  cmake ninja-build googletest ccache
  # gcc -m32 for the fault-code shim below
  gcc-multilib
  # Wine, the fonts the prefix step copies and substitutes, and the display of
  # tools/setup/wine-run.sh (Xvfb, xdpyinfo)
  wine wine32:i386 wine64 fonts-wine fonts-urw-base35 xvfb x11-utils
  # the printer queues of tools/setup/printers.sh and tests/app; Wine's 32-bit side
  # reaches CUPS through libcups2:i386
  cups cups-client libcups2:i386
  # tools/check_layers.py
  python3
  # tar unpacking the .orig.tar.bz2 of zlib in the minizip step
  bzip2
  # independent readers of the report archive and the screenshot (tests/report/zip,
  # tests/send/screenshot): Info-ZIP, 7-Zip, pngcheck, libpng for the host tests, and
  # Debian's python3 with PIL
  zip unzip 7zip pngcheck libpng-dev python3-pil
  # the mail tests' peers on loopback: an SMTP server (aiosmtpd) and a DNS server
  # answering MX queries (dnsmasq-base: the program only, no system service on port 53);
  # curl is one of the mail benchmark's baselines
  python3-aiosmtpd dnsmasq-base curl
  # the web upload tests' peers: an FTP server (pyftpdlib), a proxy (tinyproxy: the
  # program only, the tests start their own) and openssl for the test CA
  python3-pyftpdlib tinyproxy openssl
  # the web server that runs the CGI tests' program (tests/debug/web starts its own on
  # loopback; the system's service is stopped after installing)
  lighttpd
  # the reader of the reports' minidumps (tests/handling/dump_archive.sh)
  lldb-14
  # the locales the language and zone tests start Wine in (tests/handling, the
  # modules_locale_* entries)
  locales tzdata
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  step "installing ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -q || fail "apt-get update failed: the Debian registry cannot be reached; check the network and /etc/apt/sources.list.d"
  # --force-unsafe-io: dpkg skips its fsync after each file, which on a fresh machine's
  # virtual disk is a good part of the install's time; a crash mid-install means
  # installing again, which this step does anyway.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" \
    || fail "apt-get install failed for: ${missing[*]}"
  # A server on port 80 of this machine is nobody's business here.
  if [[ " ${missing[*]} " == *" lighttpd "* ]]; then service lighttpd stop >/dev/null 2>&1 || true; fi
else
  step "packages present"
fi

# ---------------------------------------------------------------- qemu-i386
CURRENT_STEP="QEMU 10 qemu-i386"
if [[ ! -x "$QEMU" ]]; then
  wait_background qemu "$CURRENT_STEP"
  dpkg -x "$TOOLS"/qemu-deb/qemu-user_*.deb "$TOOLS/qemu"
  rm -rf "$TOOLS/qemu-deb"
  [[ -x "$QEMU" ]] || fail "qemu-user package had no usr/bin/qemu-i386"
fi
"$QEMU" --version | head -n1

# ---------------------------------------------------------------- binfmt_misc
CURRENT_STEP="binfmt_misc registration of qemu-i386"
BINFMT=/proc/sys/fs/binfmt_misc
if [[ ! -e $BINFMT/register ]]; then
  mount -t binfmt_misc binfmt_misc $BINFMT 2>/dev/null \
    || fail "binfmt_misc cannot be mounted on $BINFMT: this needs root and a kernel with binfmt_misc"
fi
# An enabled entry whose interpreter is a QEMU 10 is kept as it is: with the F flag
# the kernel holds the binary open, and re-pointing it at every clone's copy would
# pull the rug from Wine processes that are running.
registered_ok() {
  [[ -e $BINFMT/qemu-i386 ]] && grep -qx enabled $BINFMT/qemu-i386 || return 1
  local interp; interp=$(sed -n 's/^interpreter //p' $BINFMT/qemu-i386)
  [[ -x "$interp" ]] && "$interp" --version | head -n1 | grep -qE 'version (1[0-9]|[2-9][0-9])\.'
}
if ! registered_ok; then
  step "registering $QEMU"
  [[ -e $BINFMT/qemu-i386 ]] && echo -1 > $BINFMT/qemu-i386
  printf '%s' ":qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:$QEMU:F" \
    > $BINFMT/register || fail "writing $BINFMT/register was refused"
fi
grep -qx enabled $BINFMT/qemu-i386 || fail "qemu-i386 entry not enabled"

# ---------------------------------------------------------------- fault-code shim
CURRENT_STEP="fault-code shim"
SHIM_SRC="$ROOT/tools/setup/faultshim.c"
if [[ ! -f "$CV_SHIM" || "$SHIM_SRC" -nt "$CV_SHIM" ]]; then
  step "building $CV_SHIM"
  gcc -m32 -O2 -shared -fPIC -o "$CV_SHIM" "$SHIM_SRC" -ldl || fail "gcc -m32 could not build the shim (is gcc-multilib installed?)"
fi

# ---------------------------------------------------------------- locales
# Wine takes the system locale from LC_ALL only when the C library knows it. Generated
# in the background while the Wine prefix is made; waited for after it.
CURRENT_STEP="test locales"
wanted_locales=(ru_RU.UTF-8 ja_JP.UTF-8 hi_IN.UTF-8)
missing_locales=()
for l in "${wanted_locales[@]}"; do
  locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}" || missing_locales+=("$l")
done
make_locales() {
  CURRENT_STEP="test locales"
  step "generating locales ${missing_locales[*]}"
  for l in "${missing_locales[@]}"; do
    grep -qx "$l UTF-8" /etc/locale.gen 2>/dev/null || echo "$l UTF-8" >>/etc/locale.gen
  done
  locale-gen >/dev/null || fail "locale-gen failed"
}
if ((${#missing_locales[@]})); then
  background locales make_locales
else
  step "test locales present"
fi

# ---------------------------------------------------------------- Wine prefix
CURRENT_STEP="Wine prefix"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  step "creating the Wine prefix $WINEPREFIX (takes ~20 s)"
  mkdir -p "$WINEPREFIX"
  env -u DISPLAY wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed; try removing $WINEPREFIX"
  wineserver -w
fi
if [[ ! -f "$WINEPREFIX/.cv-aedebug" ]]; then
  # An unhandled fault must end the process. With Auto=1 Wine starts the debugger
  # without asking, and the launcher's winedbg.exe=d override makes that start fail,
  # so the process ends with its fault code (Auto=0 would wait on a dialog).
  # A persistent wineserver would never let "wineserver -w" return: stop it first.
  wineserver -k >/dev/null 2>&1 || true
  for view in 32 64; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f /reg:$view \
      >/dev/null 2>&1 || fail "could not set AeDebug in the Wine registry"
  done
  wineserver -w
  touch "$WINEPREFIX/.cv-aedebug"
fi
# Wine's own fonts (Tahoma, MS Sans Serif, from fonts-wine) are found only in the
# prefix's Fonts folder; the Format tester's window asks for them by name.
fontdir="$WINEPREFIX/drive_c/windows/Fonts"
for f in /usr/share/wine/fonts/*; do
  if [[ -e "$f" && ! -e "$fontdir/${f##*/}" ]]; then mkdir -p "$fontdir"; cp "$f" "$fontdir/"; fi
done
# Wine has no "MS Serif"; a serif face of the system stands in for it.
if [[ ! -f "$WINEPREFIX/.cv-fonts" ]]; then
  wineserver -k >/dev/null 2>&1 || true
  for view in 32 64; do
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' /v "MS Serif" /t REG_SZ \
      /d "Nimbus Roman" /f /reg:$view >/dev/null 2>&1 || fail "could not set the font substitute for MS Serif"
  done
  wineserver -w
  touch "$WINEPREFIX/.cv-fonts"
fi

CURRENT_STEP="window management"
# No window manager runs on the displays the tests use (Xvfb). For a window it takes
# as managed, Wine's X11 driver waits up to two seconds at every hide or destroy for a
# manager to confirm the window withdrawn, which nobody does: every closed dialog, box
# and form cost the tests that wait. Unmanaged windows ("Managed" = N) are placed and
# framed by Wine itself, with their captions drawn as the dialog tests' Decorated = N
# asks; on a desktop with a window manager (tools/run.sh with DISPLAY set) Wine then
# draws and moves the Format tester's frame itself.
# The send-progress window's test stays managed: it checks that a window kept in front
# takes the foreground back from another thread's window, which Wine does not do for
# unmanaged windows (as no desktop of a user would have it).
if [[ ! -f "$WINEPREFIX/.cv-window-management" ]]; then
  wineserver -k >/dev/null 2>&1 || true
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 \
    || fail "could not switch window management off in the Wine registry"
  wine reg add 'HKCU\Software\Wine\AppDefaults\send_progress_tests.exe\X11 Driver' /v Managed /t REG_SZ /d Y /f \
    >/dev/null 2>&1 || fail "could not keep the send-progress test's windows managed"
  wineserver -w
  touch "$WINEPREFIX/.cv-window-management"
fi

# The window tests' further display slots (tests/CMakeLists.txt, CV_TEST_DISPLAYS,
# 2 by default) each run in a prefix of their own: a copy of the one above, made while
# no server of either runs, and made again when a step above changed the original.
CURRENT_STEP="Wine prefixes of the display slots"
for ((slot = 1; slot < ${CV_TEST_DISPLAYS:-2}; slot++)); do
  copy="$WINEPREFIX-display$slot"
  newest=$(ls -t "$WINEPREFIX"/.cv-* 2>/dev/null | head -n1)
  if [[ ! -f "$copy/.cv-copied" || ( -n "$newest" && "$newest" -nt "$copy/.cv-copied" ) ]]; then
    step "copying the Wine prefix for display slot $slot"
    WINEPREFIX="$copy" wineserver -k >/dev/null 2>&1 || true
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w
    rm -rf "$copy"
    cp -a "$WINEPREFIX" "$copy" || fail "could not copy $WINEPREFIX to $copy"
    touch "$copy/.cv-copied"
  fi
done

wait_background locales "test locales"

# ---------------------------------------------------------------- minizip
CURRENT_STEP="minizip sources"
if [[ ! -f "$TOOLS/minizip/zip.c" ]]; then
  wait_background zlib "$CURRENT_STEP"
  tarball=$(ls "$TOOLS"/zlib-src/zlib_*.orig.tar.* | head -n1)
  mkdir -p "$TOOLS/minizip"
  tar -xf "$tarball" -C "$TOOLS/zlib-src"
  cp "$TOOLS"/zlib-src/zlib-*/contrib/minizip/{zip.c,zip.h,ioapi.c,ioapi.h,iowin32.c,iowin32.h,crypt.h} "$TOOLS/minizip/"
  rm -rf "$TOOLS/zlib-src"
fi

step "done"
