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

# The fault soak (label fault-soak) runs alone after the rest, below.
ctest --test-dir "$build" -j "${QAR_JOBS:-$(nproc)}" --output-on-failure --timeout 600 -LE fault-soak
# The fault soak's short form: random file calls through a mount, checked against a model, while
# chunkservers are killed, stopped and paused and the active master is stopped (about two minutes,
# two cores busy). Alone, so that other tests do not slow its servers past the client's time-outs.
ctest --test-dir "$build" --output-on-failure -L fault-soak

scripts/check-format.sh

if [ -x scripts/run-fuzzers.sh ]; then
  scripts/run-fuzzers.sh
fi
