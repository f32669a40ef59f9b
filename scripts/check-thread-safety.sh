#!/usr/bin/env bash
# Checks the lock annotations (thread_annotations.h) of the product with clang's thread-safety
# analysis, every finding an error: configures a clang tree in build-tsa/ (or $QAR_TSA_BUILD_DIR) and
# compiles each source of the annotated folders there with -fsyntax-only. Nothing is built but the
# generated headers, so that the check costs CI well under a minute.
#
# QAR_TSA_FOLDERS: the folders (or single sources) to check (default below); a folder whose classes
#   gain annotations joins the list.
set -euo pipefail
cd "$(dirname "$0")/.."
# The physical path: CMake records sources by it, and a clone reached through a link must still match.
cd "$(pwd -P)"
build=${QAR_TSA_BUILD_DIR:-build-tsa}
folders=(${QAR_TSA_FOLDERS:-client/src/read client/src/master client/src/metadata client/src/data/mapped_block_memory.cc
  client/src/data/heap_trimmer.cc client/src/data/inode_read_gate.cc client/src/data/recent_reads.cc
  client/src/mount/directory_snapshots.cc client/src/mount/fuse_request_loop.cc client/src/mount/settled_files.cc client/src/locks/lock_wait_places.cc})
if ! command -v clang++ >/dev/null; then
  echo "check-thread-safety: clang++ is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety" -DQAR_BUILD_TESTS=OFF -DQAR_BUILD_BENCHMARKS=OFF \
  -DQAR_BUILD_FUZZERS=OFF >/dev/null
cmake --build "$build" --target qar_version_header >/dev/null

# One line per source: its directory, then its compile command made syntax-only.
commands=$(python3 - "$build/compile_commands.json" "$(pwd)" "${folders[@]}" <<'PY'
import json, shlex, sys
entries = json.load(open(sys.argv[1]))
root, folders = sys.argv[2], [f.rstrip("/") for f in sys.argv[3:]]
for e in entries:
    rel = e["file"][len(root) + 1:]
    if not any(rel == f or rel.startswith(f + "/") for f in folders):
        continue
    args = shlex.split(e["command"])
    if args[0].endswith("ccache"):
        args = args[1:]
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT"):
            skip = True
        elif a not in ("-c", "-MD"):
            out.append(a)
    print(e["directory"] + "\t" + shlex.join(out + ["-fsyntax-only"]))
PY
)
[ -n "$commands" ] || { echo "check-thread-safety: no sources in ${folders[*]}" >&2; exit 1; }

# The check must be able to fail: a member written without its lock, compiled as the sources are.
canary=$(mktemp --suffix=.cc)
trap 'rm -f "$canary"' EXIT
cat >"$canary" <<'CC'
#include "qar_common/core/mutex.h"
struct Canary {
  qar::Mutex mutex;
  int value GUARDED_BY(mutex) = 0;
  void set() { value = 1; }
};
CC
if clang++ -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I server/src "$canary" 2>/dev/null; then
  echo "check-thread-safety: a write without its lock went unnoticed; the annotations check nothing" >&2
  exit 1
fi
count=$(wc -l <<<"$commands")
# Each line runs in its own shell; the first finding fails the check once every source was seen.
tr '\n' '\0' <<<"$commands" | xargs -0 -P "${QAR_JOBS:-$(nproc)}" -I{} bash -c \
  'line=$1; cd "${line%%$'"'"'\t'"'"'*}" && eval "${line#*$'"'"'\t'"'"'}"' _ {}
echo "== thread-safety analysis clean: $count sources in ${folders[*]}"
