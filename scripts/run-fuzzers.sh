#!/usr/bin/env bash
# Builds every tests/fuzz/*_fuzz.cc with clang into build-fuzz/ (or $QAR_FUZZ_BUILD_DIR) and runs
# each for a bounded time under small memory limits, as many at once as there are cores. Any
# crash, leak, time-out or allocation beyond the limits fails the run; the input that caused it is
# left in <build>/artifacts/.
#
# QAR_FUZZ_SECONDS: the fuzzing time of the whole run (default 30), shared by the harnesses; each
#   gets at least $min_seconds.
# QAR_FUZZ_PENDING=run: also runs the harnesses listed in `pending` below.
#
# Each harness starts from three corpora: what earlier runs kept (<build>/corpus/<name>, where new
# inputs go), the valid inputs the harness writes itself when QAR_FUZZ_SEED_DIR is set
# (<build>/seeds/<name>), and the inputs that once found a fault (tests/fuzz/regressions/<name>).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_FUZZ_BUILD_DIR:-build-fuzz}
total_seconds=${QAR_FUZZ_SECONDS:-30}
min_seconds=5

# Harnesses that find a fault not fixed yet. They are built, so that they keep compiling, but run
# only with QAR_FUZZ_PENDING=run; take a name out once its fault is fixed. None today.
pending=()

# Harnesses that build a TLS client per input, whose library's memory grows under
# AddressSanitizer from input to input (some 3 MB a second, past the RSS limit after a minute and a
# half in one process): run in fork mode, whose child runs last a second more each, so that the
# growth ends with every child while each limit still fails the run.
forked=(tls_handshake_fuzz)

shopt -s nullglob
sources=(tests/fuzz/*_fuzz.cc)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no fuzz harnesses"
  exit 0
fi
all=()
for source in "${sources[@]}"; do
  all+=("$(basename "$source" .cc)")
done
listed() {  # listed NAME LIST...
  local name=$1
  shift
  local entry
  for entry in "$@"; do
    [ "$entry" = "$name" ] && return 0
  done
  return 1
}
names=()
for name in "${all[@]}"; do
  if listed "$name" "${pending[@]}" && [ "${QAR_FUZZ_PENDING:-}" != run ]; then
    echo "== $name is pending a fix; not run (QAR_FUZZ_PENDING=run runs it)"
    continue
  fi
  names+=("$name")
done

# The harnesses are defined beside the tests, so the tests' directory is configured too; only the
# harnesses are built. The libraries are instrumented as well, so that the readers' own code gets
# coverage guidance and AddressSanitizer's checks, not only the harness files.
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ CFLAGS="$instrument" CXXFLAGS="$instrument" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQAR_BUILD_FUZZERS=ON -DQAR_BUILD_TESTS=ON -DQAR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${QAR_JOBS:-$(nproc)}" --target "${all[@]}"
[ ${#names[@]} -gt 0 ] || exit 0

jobs=${QAR_JOBS:-$(nproc)}
[ "$jobs" -le ${#names[@]} ] || jobs=${#names[@]}
rounds=$(( (${#names[@]} + jobs - 1) / jobs ))
per_harness=$(( total_seconds / rounds ))
[ "$per_harness" -ge "$min_seconds" ] || per_harness=$min_seconds

# A small quarantine keeps AddressSanitizer's own memory well under the RSS limit. Undefined
# behaviour stops the run like any other finding (it would otherwise only be printed, and in fork
# mode not even that).
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$build/artifacts"

# Found before any harness runs: a search of the build folder while the harnesses run meets the
# folders they make and remove, and a vanished folder fails the search (and with it the harness).
declare -A binaries=()
for name in "${names[@]}"; do
  binaries[$name]=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  [ -n "${binaries[$name]}" ] || { echo "== $name was not built"; exit 1; }
done

# Runs one harness; its output goes to <build>/<name>.log, its verdict to the exit status.
fuzz_one() {
  local name=$1
  local corpus="$build/corpus/$name" seeds="$build/seeds/$name" scratch="$build/tmp/$name" binary status=0
  mkdir -p "$corpus"
  rm -rf "$seeds" "$scratch" "$build/$name.status" && mkdir -p "$seeds" "$scratch"
  binary=${binaries[$name]}
  local corpora=("$corpus" "$seeds")
  [ -d "tests/fuzz/regressions/$name" ] && corpora+=("tests/fuzz/regressions/$name")
  local mode=(-print_final_stats=1)
  if listed "$name" "${forked[@]}"; then
    mode=(-fork=1 -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  fi
  # The files a harness writes for the code under test go to a directory removed afterwards.
  TMPDIR="$scratch" QAR_FUZZ_SEED_DIR="$seeds" "$binary" "${corpora[@]}" "${mode[@]}" \
    -max_total_time="$per_harness" -timeout=10 -rss_limit_mb=256 -malloc_limit_mb=8 -max_len=4096 \
    -artifact_prefix="$build/artifacts/$name-" >"$build/$name.log" 2>&1 || status=$?
  rm -rf "$scratch"
  # The verdict is kept beside the log: the status `wait -n` hands back was once seen to be another
  # job's (a clean run reported as a fault).
  echo "$status" >"$build/$name.status"
  return "$status"
}

# Prints what a finished harness did, or why it failed.
report() {
  local name=$1 status log="$build/$1.log"
  status=$(cat "$build/$1.status" 2>/dev/null || echo "$2")
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "== $name found a fault; the input is in $build/artifacts/"
    return 1
  fi
  local runs
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  [ -n "$runs" ] || runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#' || true)
  echo "== $name: ${runs:-?} inputs in ${per_harness}s"
}

echo "== fuzzing ${#names[@]} harnesses, ${per_harness}s each, $jobs at a time"
declare -A running=()
failed=0
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status" || failed=1
  unset "running[$pid]"
}
for name in "${names[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    finish_one
  done
  fuzz_one "$name" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do
  finish_one
done
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "== all fuzz harnesses ran clean"
