#!/usr/bin/env bash
# Self test of tools/check_layers.py on three small trees of its own, so that it does
# not depend on the state of the real sources: a clean tree must pass, and a tree
# with upward includes must fail naming each offending file and line, and only those.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
CHECK=("/usr/bin/python3" "$ROOT/tools/check_layers.py")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

put() { # path (relative to a fixture root), contents
  mkdir -p "$(dirname "$1")"
  printf '%s\n' "$2" > "$1"
}

# ---------------------------------------------------------------- clean tree
clean="$tmp/clean"
put "$clean/runtime/Exception.h" '#pragma once
#include <windows.h>'
put "$clean/runtime/Exception_win32.cpp" '#include "runtime/Exception.h"
#include <string>'
put "$clean/ExceptionLog/base/Text.h" '#pragma once
#include "runtime/Exception.h"'
put "$clean/ExceptionLog/core/Hook.h" '#pragma once
#include "ExceptionLog/base/Text.h"
#include "ExceptionLog/core/Tables.inc"'
put "$clean/ExceptionLog/core/Tables.inc" '// generated tables'
put "$clean/ExceptionLog/debug/Reader.cpp" '#include "ExceptionLog/core/Hook.h"
#include "cv_own_units.inc"
// #include "ExceptionLog/send/Mail.h" is only a comment
/* #include "app/Form1.h"
   #include "ExceptionLog/ui/Dialog.h" */
#include <vector>'
put "$clean/ExceptionLog/send/Mail.c" '#include "ExceptionLog/ui/Dialog.h"
#include "ExceptionLog/report/Log.h"
#include "runtime/Exception.h"'
put "$clean/ExceptionLog/ui/Dialog.hpp" '  #  include "ExceptionLog/report/Log.h"'
put "$clean/ExceptionLog/report/Log.h" '#include "ExceptionLog/debug/Reader.h"'
# Not library code: never read.
put "$clean/app/main.cpp" '#include "ExceptionLog/send/Mail.h"'
put "$clean/tests/t.cpp" '#include "app/Form1.h"'

out=$("${CHECK[@]}" "$clean" 2>&1) && st=0 || st=$?
if ((st != 0)); then
  fail "clean tree: exit $st, expected 0; output:"$'\n'"$out"
elif ! grep -qE '^layers: 11 includes in 9 files, all downward$' <<<"$out"; then
  fail "clean tree: unexpected summary:"$'\n'"$out"
fi

# ---------------------------------------------------------------- tree with offences
bad="$tmp/bad"
put "$bad/runtime/Exception.h" '#pragma once
#include <windows.h>
#include "ExceptionLog/core/Hook.h"'
put "$bad/runtime/Exception_win32.cpp" '#include "runtime/Exception.h"'
put "$bad/ExceptionLog/base/X.h" '#pragma once
#include "runtime/Exception.h"
#include "ExceptionLog/send/Y.h"'
put "$bad/ExceptionLog/core/Hook.h" '#pragma once
#include "ExceptionLog/base/X.h"'
put "$bad/ExceptionLog/core/Hook.cpp" '#include "ExceptionLog/core/Hook.h"
#include "app/Form1.h"
#include "../debug/Reader.h"'
put "$bad/ExceptionLog/send/Y.h" '#include "ExceptionLog/ui/Dialog.h"'
put "$bad/ExceptionLog/Loose.h" '#include "runtime/Exception.h"'

out=$("${CHECK[@]}" "$bad" 2>&1) && st=0 || st=$?
if ((st != 1)); then
  fail "tree with offences: exit $st, expected 1; output:"$'\n'"$out"
fi
expect=(
  'runtime/Exception.h:3: includes "ExceptionLog/core/Hook.h"'
  'ExceptionLog/base/X.h:3: includes "ExceptionLog/send/Y.h"'
  'ExceptionLog/core/Hook.cpp:2: includes "app/Form1.h"'
  'ExceptionLog/core/Hook.cpp:3: includes "../debug/Reader.h"'
  'ExceptionLog/Loose.h: is in none of the floors'
)
for e in "${expect[@]}"; do
  grep -qF "$e" <<<"$out" || fail "tree with offences: no line for: $e"$'\n'"$out"
done
# Exactly those five lines and the summary; the downward includes are not named.
n=$(grep -c '' <<<"$out")
((n == ${#expect[@]} + 1)) || fail "tree with offences: $n lines, expected $((${#expect[@]} + 1)):"$'\n'"$out"
grep -qE 'floor send \([0-9]+\), which floor base \(1\) may not use' <<<"$out" \
  || fail "tree with offences: the base line does not name both floors:"$'\n'"$out"

# ---------------------------------------------------------------- rooms
# Inside a floor the rooms are ordered too: threads may use hooks, options may not use
# threads. A path belongs to its longest folder: "core/hooksmith" is no room, so it
# is the floor's own, and may not use a room.
rooms="$tmp/rooms"
put "$rooms/ExceptionLog/core/hooks/Hook.h" '#pragma once'
put "$rooms/ExceptionLog/core/threads/Tracking.h" '#include "ExceptionLog/core/hooks/Hook.h"
#include "ExceptionLog/core/options/Options.h"'
put "$rooms/ExceptionLog/core/options/Options.h" '#include "ExceptionLog/core/threads/Tracking.h"'
put "$rooms/ExceptionLog/core/hooksmith/Smith.h" '#include "ExceptionLog/core/hooks/Hook.h"'
put "$rooms/ExceptionLog/debug/stacks/Stacks.h" '#include "ExceptionLog/core/threads/Tracking.h"
#include "ExceptionLog/debug/modules/Modules.h"'
put "$rooms/ExceptionLog/debug/modules/Modules.h" '#include "ExceptionLog/debug/stacks/Stacks.h"'

out=$("${CHECK[@]}" "$rooms" 2>&1) && st=0 || st=$?
((st == 1)) || fail "rooms: exit $st, expected 1; output:"$'\n'"$out"
expect=(
  'ExceptionLog/core/options/Options.h:1: includes "ExceptionLog/core/threads/Tracking.h" from floor core/threads'
  'ExceptionLog/core/hooksmith/Smith.h:1: includes "ExceptionLog/core/hooks/Hook.h" from floor core/hooks'
  'ExceptionLog/debug/modules/Modules.h:1: includes "ExceptionLog/debug/stacks/Stacks.h" from floor debug/stacks'
)
for e in "${expect[@]}"; do
  grep -qF "$e" <<<"$out" || fail "rooms: no line for: $e"$'\n'"$out"
done
n=$(grep -c '' <<<"$out")
((n == ${#expect[@]} + 1)) || fail "rooms: $n lines, expected $((${#expect[@]} + 1)):"$'\n'"$out"

# ---------------------------------------------------------------- a wrong root
out=$("${CHECK[@]}" "$tmp/nothing-here" 2>&1) && st=0 || st=$?
((st == 2)) || fail "missing root: exit $st, expected 2; output:"$'\n'"$out"

if ((failures)); then
  echo "layers self test: $failures failed" >&2
  exit 1
fi
echo "layers self test: passed"
