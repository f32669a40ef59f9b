#!/usr/bin/env bash
# Builds, starts the servers the tests need, and runs every test. QAR_JOBS caps the parallel
# compiles and tests (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QAR_BUILD_DIR:-build}
scripts/build.sh

# Servers started here are stopped on exit, whatever happens.
servers_dir=$(mktemp -d /tmp/qar-test-servers.XXXXXX)
cleanup() {
  for f in "$servers_dir"/*.stop; do [ -e "$f" ] && bash "$f" || true; done
  rm -rf "$servers_dir"
}
trap cleanup EXIT
for starter in scripts/test-servers/start-*.sh; do
  [ -e "$starter" ] || continue
  echo "== starting $(basename "$starter")"
  bash "$starter" "$servers_dir"
  # Each starter leaves an env file for the tests and a stop script.
done
for envfile in "$servers_dir"/*.env; do
  [ -e "$envfile" ] || continue
  set -a; source "$envfile"; set +a
done

ctest --test-dir "$build" -j "${QAR_JOBS:-$(nproc)}" --output-on-failure --timeout 600

if [ -x scripts/run-fuzzers.sh ]; then
  scripts/run-fuzzers.sh
fi
