#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QAR_BUILD_DIR).
#
# Every run configures first, which is where the source folders are listed: a file added or removed
# since the last run is then built or dropped. Configuring a tree whose sources did not change writes
# nothing, so a second run in a built tree does no work, and `ninja -n` has nothing to do (the build
# does not re-check the folders at each step). Arguments (cmake -D options) or a CMAKE_BUILD_TYPE in
# the environment configure with them; a configured tree keeps its build type otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
if [[ $# -gt 0 || -n ${CMAKE_BUILD_TYPE:-} || ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
else
  cmake -S . -B "$build" > /dev/null
fi
cmake --build "$build" -j "${QAR_JOBS:-$(nproc)}"
