#!/usr/bin/env bash
# How much memory a large listing leaves in the client: starts a test master (qar-testbed), mounts
# qar-client on it, makes QAR_LISTING_ENTRIES empty files (default 200000) in one directory through
# the mount, lists it with `ls -l`, and prints the client's resident memory before the listing, right
# after it and every QAR_LISTING_INTERVAL seconds (default 5) for QAR_LISTING_SECONDS (default 60).
# The file attributes the listing caches expire after --file-attributes-cache-timeout (30 s by
# default); what stays resident after that is what the client keeps. Each line also counts the
# entries of the lookup and extended-attribute caches. QAR_CLIENT names the client to
# measure (default build/qar-client), so that two builds can be set side by side on one machine.
# Making the files takes minutes (about 1 ms each through FUSE). A trap unmounts and stops
# everything on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
client=${QAR_CLIENT:-$build/qar-client}
entries=${QAR_LISTING_ENTRIES:-200000}
interval=${QAR_LISTING_INTERVAL:-5}
seconds=${QAR_LISTING_SECONDS:-60}

source scripts/scratch-mount.sh qar-listing-memory

"$build"/tests/qar-testbed --port 0 --user u --password p > "$work/testbed.out" 2> "$work/testbed.err" &
server_pid=$!
deadline=$((SECONDS + 60))
until grep -q '^ready' "$work/testbed.out" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/testbed.err" >&2; echo "listing-memory: the master did not start" >&2; exit 1; }
  [ $SECONDS -lt $deadline ] || { echo "listing-memory: the master is not ready" >&2; exit 1; }
  sleep 0.2
done
port=$(sed -n 's/^master .* 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/testbed.out" | head -1)
echo p > "$work/password"
chmod 600 "$work/password"
"$client" -H 127.0.0.1 -P "$port" -U u --password-file "$work/password" --log-file "$work/client.log" "$mnt"
client_pid=$(pgrep -f -- "--log-file $work/client.log" | head -1)
# The resident size, with the entries the metadata caches hold (from the mount's /.-stats): memory
# that stays once they are 0 is the allocator's, freed but not given back.
resident() {
  awk '/^VmRSS:/ {printf "%.0f MiB", $2 / 1024}' "/proc/$client_pid/status"
  awk '/MetadataCache<(LookupCacheEntry|XattrCacheEntry)>::Entry/ {sub(/.*</, "", $2); sub(/>.*/, "", $2);
       printf " %s %s", $2, $1} END {print " cached"}' "$mnt/.-stats"
}

mkdir "$mnt/big"
python3 - "$mnt/big" "$entries" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    os.close(os.open(f"{folder}/entry-{i:07d}", os.O_CREAT | os.O_WRONLY, 0o644))
PY
echo "listing-memory: $entries entries made, client at $(resident)"
listed=$(ls -l "$mnt/big" | wc -l)
echo "listing-memory: $((listed - 1)) entries listed, client at $(resident)"
start=$SECONDS
while [ $((SECONDS - start)) -lt "$seconds" ]; do
  sleep "$interval"
  echo "listing-memory: $((SECONDS - start)) s after the listing, client at $(resident)"
done
