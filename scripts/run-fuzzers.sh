#!/usr/bin/env bash
# Builds every tests/fuzz/*_fuzz.cc with clang into build-fuzz/ (or $QAR_FUZZ_BUILD_DIR) and runs
# each for a bounded time under small memory limits. Any crash, leak, time-out or allocation beyond
# the limits fails the run; the input that caused it is left in <build>/artifacts/.
#
# QAR_FUZZ_SECONDS: the time shared by all harnesses (default 30, at least 5 each).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_FUZZ_BUILD_DIR:-build-fuzz}
total_seconds=${QAR_FUZZ_SECONDS:-30}

shopt -s nullglob
sources=(tests/fuzz/*_fuzz.cc)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no fuzz harnesses"
  exit 0
fi
names=()
for source in "${sources[@]}"; do
  names+=("$(basename "$source" .cc)")
done

# The harnesses are defined beside the tests, so the tests' directory is configured too; only the
# harnesses are built. The libraries are instrumented as well, so that the readers' own code gets
# coverage guidance and AddressSanitizer's checks, not only the harness files.
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
CC=clang CXX=clang++ CFLAGS="$instrument" CXXFLAGS="$instrument" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQAR_BUILD_FUZZERS=ON -DQAR_BUILD_TESTS=ON -DQAR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"

per_harness=$(( total_seconds / ${#names[@]} ))
[ "$per_harness" -ge 5 ] || per_harness=5

# A small quarantine keeps AddressSanitizer's own memory well under the RSS limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
mkdir -p "$build/artifacts"
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  binary=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  echo "== fuzzing $name for ${per_harness}s"
  "$binary" "$corpus" -max_total_time="$per_harness" -timeout=10 -rss_limit_mb=256 -malloc_limit_mb=8 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" 2>"$build/$name.log" || {
    tail -n 40 "$build/$name.log"
    echo "== $name found a fault; the input is in $build/artifacts/"
    exit 1
  }
  grep -E '^Done|stat::number_of_executed_units' "$build/$name.log" || true
done
echo "== all fuzz harnesses ran clean"
