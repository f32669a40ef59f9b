#!/usr/bin/env bash
# Starts a throw-away moto S3 server on a loopback port for the object-store tests.
# Usage: start-moto.sh <state-dir> [--supervised]. Leaves <state-dir>/moto.env (variables for the
# tests) and <state-dir>/moto.stop (stops the server); see supervision.sh for the wait and for
# --supervised. Without a Python that has moto and botocore it exits 0
# without an env file, so the tests that need it skip naming this script; under CI=true it fails
# instead, since CI must run them.
set -euo pipefail
state=$1
. "$(dirname "$0")/supervision.sh"
dir=$state/moto
mkdir -p "$dir"
missing() {
  echo "start-moto: $1; object-store tests will report it missing" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  done_without_server
}
python=$(command -v python3 || true)
[ -n "$python" ] || missing "python3 not found"
# The image's interpreter may be a shim; the tests call the real one.
python=$("$python" -c 'import sys; print(sys.executable)') || missing "python3 does not run"
"$python" -c 'import moto.server, botocore' 2>/dev/null || missing "$python cannot import moto.server and botocore"
port=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$python" -m moto.server -H 127.0.0.1 -p "$port" > "$dir/moto.out" 2>&1 &
moto_pid=$!
echo "kill $moto_pid 2>/dev/null || true" > "$state/moto.stop"
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  if ! kill -0 "$moto_pid" 2>/dev/null; then cat "$dir/moto.out" >&2; missing "moto exited at start"; fi
  if ! start_time_left; then
    kill "$moto_pid" 2>/dev/null || true
    missing "moto (pid $moto_pid) never answered on 127.0.0.1:$port within $start_seconds s"
  fi
  sleep 0.1
done
cat > "$state/moto.env" <<ENV
QAR_TEST_S3_ENDPOINT=127.0.0.1:$port
QAR_TEST_S3_PYTHON=$python
ENV
echo "start-moto: S3 on 127.0.0.1:$port"
supervise "$moto_pid"
