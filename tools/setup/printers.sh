#!/usr/bin/env bash
# Starts the CUPS scheduler when it is not running and makes the test queues:
#   CVTestLaser  - the sample LaserJet driver (13 papers), the default printer
#   CVTestDeskjet - the sample DeskJet driver (a different paper list)
#   CVTestRaw    - a raw queue, whose driver reports no papers
# All print to /dev/null. Idempotent.
set -euo pipefail
if ! lpstat -r 2>/dev/null | grep -q "is running"; then
  mkdir -p /run/cups
  cupsd || { echo "printers.sh: cupsd did not start" >&2; exit 1; }
  for _ in $(seq 50); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.1; done
fi
lpstat -r | grep -q "is running" || { echo "printers.sh: the CUPS scheduler is not running" >&2; exit 1; }
have() { lpstat -p "$1" >/dev/null 2>&1; }
have CVTestLaser   || lpadmin -p CVTestLaser -E -v file:///dev/null -m drv:///sample.drv/laserjet.ppd
have CVTestDeskjet || lpadmin -p CVTestDeskjet -E -v file:///dev/null -m drv:///sample.drv/deskjet.ppd
have CVTestRaw     || lpadmin -p CVTestRaw -E -v file:///dev/null -m raw 2>/dev/null \
                   || lpadmin -p CVTestRaw -E -v file:///dev/null
lpadmin -d CVTestLaser
