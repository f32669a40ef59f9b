# Sourced by the starters of the test servers. A starter waits for its server as long as it takes, up
# to QAR_TEST_SERVER_START_SECONDS (300 by default), and then says which server never answered.
# With --supervised as its second argument it stays, once the server answers, as the server's
# parent: it prints "ready" and stops the server when its standard input closes (the end of the
# process that started it, however that comes) or on SIGTERM, so that the server lives and ends
# within that process's tree.
supervised=false
if [ "${2:-}" = --supervised ]; then supervised=true; fi
start_seconds=${QAR_TEST_SERVER_START_SECONDS:-300}
start_deadline=$((SECONDS + start_seconds))

# Whether the wait for a server's start may go on.
start_time_left() { [ "$SECONDS" -lt "$start_deadline" ]; }

# Ends a starter that has no server to offer (outside CI): a supervised one says "ready" all the
# same, and its caller learns from the missing env file that there is no server.
done_without_server() {
  if $supervised; then echo ready; fi
  exit 0
}

# Supervises the server of process $1 until told to stop, when asked to; returns at once otherwise.
supervise() {
  $supervised || return 0
  local pid=$1
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; exit 0' TERM INT
  echo ready
  while read -r _; do :; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
