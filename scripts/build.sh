#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QAR_BUILD_DIR).
#
# Every run configures first, which is where the source folders are listed: a file added or removed
# since the last run is then built or dropped. Configuring a tree whose sources did not change writes
# nothing, so a second run in a built tree does no work, and `ninja -n` has nothing to do (the build
# does not re-check the folders at each step). Arguments (cmake -D options) or a CMAKE_BUILD_TYPE in
# the environment configure with them; a configured tree keeps its build type otherwise.
#
# scripts/build.sh --check-idle configures as above and then builds nothing: it fails if the build
# would have any work, naming the first steps that would run and ninja's reasons for them. CI runs it
# right after a build, so that a configuration that changes between its first and later runs (which
# recompiles most of the project on the second build of a fresh clone) is caught.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
check_idle=false
if [[ ${1:-} == --check-idle ]]; then
  check_idle=true
  shift
fi
if [[ $# -gt 0 || -n ${CMAKE_BUILD_TYPE:-} || ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
else
  cmake -S . -B "$build" > /dev/null
fi
if ! $check_idle; then
  cmake --build "$build" -j "${QAR_JOBS:-$(nproc)}"
  exit 0
fi
plan=$(ninja -C "$build" -n -d explain 2>&1)
if grep -q '^ninja: no work to do' <<< "$plan"; then
  echo "build.sh: $build is up to date; a second build does no work"
  exit 0
fi
steps=$(grep -c '^\[' <<< "$plan" || true)
{
  echo "build.sh: a build right after a build of $build would still run $steps steps; the first:"
  grep -m 10 '^\[' <<< "$plan" | sed 's/^/  /'
  echo "ninja's reasons for the first of them:"
  grep '^ninja explain:' <<< "$plan" | grep -v -e ' is dirty$' -e 'phony edge' | head -n 10 | sed 's/^/  /'
} >&2
exit 1
