#!/usr/bin/env bash
# Not a test: the anchors for the leak tracking's figures. The same three workloads as
# leaks_bench.exe (400,000 malloc/free pairs, a 1M-entry std::map, two threads of
# new/delete) built as a Linux program with clang -O2 and run plain, under
# LeakSanitizer (-fsanitize=leak) and under heaptrack, alternating, ROUNDS times each
# (5 unless told); prints each workload's median and its ratio against plain.
# Usage: leaks_anchors.sh [ROUNDS]   (heaptrack: apt-get install heaptrack)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
rounds=${1:-5}
work=$(mktemp -d /tmp/cv_leakanchors.XXXXXX)
trap 'rm -rf "$work"' EXIT
clang++ -std=c++20 -O2 -pthread "$HERE/leaks_anchor_host.cpp" -o "$work/plain"
clang++ -std=c++20 -O2 -pthread -fsanitize=leak "$HERE/leaks_anchor_host.cpp" -o "$work/lsan"
kinds=(plain lsan)
command -v heaptrack >/dev/null && kinds+=(heaptrack)
for _ in $(seq "$rounds"); do
  for k in "${kinds[@]}"; do
    case $k in
      plain) "$work/plain" ;;
      lsan) "$work/lsan" ;;
      heaptrack) (cd "$work" && heaptrack -o "$work/ht" "$work/plain" 2>/dev/null | grep -E '^[0-9.]+ [0-9.]+ [0-9.]+$'; rm -f "$work"/ht*) ;;
    esac >>"$work/$k.txt"
  done
done
/usr/bin/python3 - "$work" "${kinds[@]}" <<'PY'
import statistics, sys
work, kinds = sys.argv[1], sys.argv[2:]
rows = {k: [list(map(float, l.split())) for l in open(f"{work}/{k}.txt") if l.strip()] for k in kinds}
med = {k: [statistics.median(r[i] for r in rows[k]) for i in range(3)] for k in kinds}
names = ["400k malloc/free pairs", "1M-entry std::map", "2 threads new/delete"]
for i, n in enumerate(names):
    base = med["plain"][i]
    print(f"{n:24}" + "".join(f"  {k} {med[k][i]:8.1f} ms ({med[k][i] / base:5.2f}x)" for k in kinds))
PY
