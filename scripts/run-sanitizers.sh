#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan into build-asan/ (or $QAR_BUILD_DIR), starts the
# servers the tests need and runs the whole suite with leak detection. Any finding fails the run,
# also one in a process a test started (a mounted client, a test cluster's servers): every
# instrumented process writes its reports to a file of its own, which is kept in
# <build>/sanitizer-logs/ and printed at the end, since the daemons have no terminal to print them.
#
# QAR_JOBS caps the parallel compiles and tests (default: one per CPU). Arguments go to ctest
# (`-R <regex>` runs some of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build-asan}
jobs=${QAR_JOBS:-$(nproc)}
QAR_BUILD_DIR=$build QAR_JOBS=$jobs scripts/build.sh -DQAR_SANITIZE=address,undefined -DQAR_BUILD_BENCHMARKS=OFF

# The test servers (the fast S3 server among them) come from this build, not from build/, which
# need not exist.
QAR_BUILD_DIR=$build source scripts/start-test-servers.sh

logs=$(cd "$build" && pwd)/sanitizer-logs
rm -rf "$logs" && mkdir -p "$logs"
# The sanitizers add ".<pid>" to log_path. Undefined behaviour stops the process like any other
# finding (it would otherwise only be printed). UBSan's own copy of the runtime takes its report
# path from the preloaded library (see scripts/ubsan-log-path.c), which ASan must allow to come
# before it.
cc -shared -fPIC -O2 -o "$build/ubsan-log-path.so" scripts/ubsan-log-path.c -ldl
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:verify_asan_link_order=0:log_path=$logs/asan
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Leaks inside libraries we call, out of our reach, each with its reason in the file.
export LSAN_OPTIONS=suppressions=$(pwd)/scripts/lsan-suppressions.txt:print_suppressions=0
export QAR_UBSAN_LOG_PATH=$logs/ubsan
export LD_PRELOAD=$(cd "$build" && pwd)/ubsan-log-path.so

status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@" || status=$?

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  echo "== ${#reports[@]} sanitizer report(s) in $logs:"
  for report in "${reports[@]}"; do
    echo "---- $report"
    cat "$report"
  done
  [ "$status" -ne 0 ] || status=1
else
  echo "== no sanitizer reports"
fi
exit "$status"
