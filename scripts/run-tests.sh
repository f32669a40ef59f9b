#!/usr/bin/env bash
# Builds, starts the servers the tests need, and runs every test. QAR_JOBS caps the parallel
# compiles and tests (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QAR_BUILD_DIR:-build}
scripts/build.sh
# A second build must have nothing to do: a configuration that differs from its first run would
# recompile most of the project at every later build.
scripts/build.sh --check-idle
# Lock rules first: the clang build compiles only, and fails in minutes rather than after the tests.
scripts/check-thread-safety.sh

source scripts/start-test-servers.sh

# Every test but the fault soak, which follows alone (about 80 s on two cores): it keeps three
# master and six chunkserver processes and a mount busy, and its faults come after a number of its
# own calls or a time, so tests beside it would change its pace.
ctest --test-dir "$build" -j "${QAR_JOBS:-$(nproc)}" --output-on-failure --timeout 600 -LE fault-soak
ctest --test-dir "$build" --output-on-failure -L fault-soak

scripts/check-format.sh

if [ -x scripts/run-fuzzers.sh ]; then
  scripts/run-fuzzers.sh
fi
