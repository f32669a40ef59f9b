#!/usr/bin/env bash
# Starts the fast S3 test server (build/tests/qar-s3-server) on a loopback port, for the
# object-store benchmarks, the cluster's /s3 and the signature tests.
# Usage: start-fast-s3.sh <state-dir> [--supervised] (see supervision.sh). Leaves
# <state-dir>/fast-s3.env (variables for the tests) and
# <state-dir>/fast-s3.stop (stops the server). It knows the credentials of the env file and those the
# test master hands out ("key-<link>" with "secret-<link>"). Without the built server it exits 0
# without an env file, so the tests that need it skip naming this script; under CI=true it fails.
set -euo pipefail
state=$1
. "$(dirname "$0")/supervision.sh"
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${QAR_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
dir=$state/fast-s3
mkdir -p "$dir"
missing() {
  echo "start-fast-s3: $1; tests of the fast S3 server will report it missing" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  done_without_server
}
server=${QAR_S3_SERVER:-$build/tests/qar-s3-server}
[ -x "$server" ] || missing "$server not built"
key=fast-key
secret=fast-secret-$RANDOM$RANDOM
"$server" --credential "$key=$secret" --derive key-=secret- > "$dir/server.out" 2> "$dir/server.err" &
pid=$!
echo "kill $pid 2>/dev/null || true" > "$state/fast-s3.stop"
port=
until port=$(sed -n 's/^port //p' "$dir/server.out") && [ -n "$port" ]; do
  if ! kill -0 "$pid" 2>/dev/null; then cat "$dir/server.err" >&2; missing "qar-s3-server exited at start"; fi
  if ! start_time_left; then
    kill "$pid" 2>/dev/null || true
    missing "qar-s3-server (pid $pid) did not say its port within $start_seconds s"
  fi
  sleep 0.1
done
cat > "$state/fast-s3.env" <<ENV
QAR_TEST_FAST_S3_ENDPOINT=127.0.0.1:$port
QAR_TEST_FAST_S3_KEY=$key
QAR_TEST_FAST_S3_SECRET=$secret
ENV
echo "start-fast-s3: S3 on 127.0.0.1:$port"
supervise "$pid"
