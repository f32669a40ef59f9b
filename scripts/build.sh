#!/usr/bin/env bash
# Configures and builds everything into build/ (or $QAR_BUILD_DIR).
#
# A tree that is configured already is only built: ninja configures again by itself when a
# CMakeLists.txt or a cmake/ file changes, so a second run in a built tree does nothing. Arguments
# (cmake -D options) or a CMAKE_BUILD_TYPE in the environment configure again with them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
if [[ $# -gt 0 || -n ${CMAKE_BUILD_TYPE:-} || ! -f "$build/build.ninja" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
fi
cmake --build "$build" -j "$(nproc)"
