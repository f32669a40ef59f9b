# Sourced by the scripts that run the tests: starts every scripts/test-servers/start-*.sh into a
# temporary folder, exports the variables their env files name, and stops the servers when the
# sourcing shell exits, whatever happens.
servers_dir=$(mktemp -d /tmp/qar-test-servers.XXXXXX)
stop_test_servers() {
  for f in "$servers_dir"/*.stop; do [ -e "$f" ] && bash "$f" || true; done
  rm -rf "$servers_dir"
}
trap stop_test_servers EXIT
for starter in scripts/test-servers/start-*.sh; do
  [ -e "$starter" ] || continue
  echo "== starting $(basename "$starter")"
  # Each starter leaves an env file for the tests and a stop script.
  bash "$starter" "$servers_dir"
done
for envfile in "$servers_dir"/*.env; do
  [ -e "$envfile" ] || continue
  set -a; source "$envfile"; set +a
done
