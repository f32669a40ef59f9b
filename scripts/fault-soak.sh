#!/usr/bin/env bash
# The fault soak's long form, for people: random writes, overwrites, truncates, reads and mappings
# through a mount of qar-client, each checked against a model of the file's bytes, while a
# `qar-testbed --cluster DIR --processes --masters 3` cluster has its chunkservers killed, stopped,
# paused and started again and its active master stopped and started again (the test
# FaultSoakTest.* of build/tests/qar_integration_tests; ctest runs its short form under the label
# fault-soak). Every call must succeed and every read match; afterwards every file is read again,
# also through a fresh mount. Expects a build (scripts/build.sh); needs FUSE.
#
#   scripts/fault-soak.sh [--minutes M | --seconds S] [--fault-interval MIN-MAX] [--seed N]
#
# Defaults: 30 minutes, a fault step every 20-40 seconds, a fresh seed. The seed and each fault's
# time and command are printed as they happen; --seed with the printed seed replays the same calls
# and the same sequence of faults.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
seconds=1800
interval=20-40
seed=
usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 1; }
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) seconds=$(( ${2:?} * 60 )); shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --fault-interval) interval=${2:?}; shift 2 ;;
    --seed) seed=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ && $interval =~ ^[0-9]+(-[0-9]+)?$ && $seed =~ ^[0-9]*$ ]] || usage

binary=$build/tests/qar_integration_tests
[ -x "$binary" ] || { echo "fault-soak: no $binary: run scripts/build.sh first" >&2; exit 1; }
# Paced by time alone: no number of calls brings a fault step sooner.
export QAR_FAULT_SOAK=long QAR_FAULT_SOAK_SECONDS=$seconds QAR_FAULT_SOAK_FAULT_SECONDS=$interval
export QAR_FAULT_SOAK_FAULT_CALLS=1000000000
if [ -n "$seed" ]; then export QAR_FAULT_SOAK_SEED=$seed; fi
exec "$binary" --gtest_filter='FaultSoakTest.*'
