#!/usr/bin/env bash
# The main job: builds qar-client and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
scripts/build.sh
"$build"/qar-client --version
