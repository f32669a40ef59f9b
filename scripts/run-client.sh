#!/usr/bin/env bash
# The main job: builds qar-client and the test servers, starts a local cluster (a test master, six
# test chunkservers and the object-store test server) in a temporary directory, mounts the client
# on a temporary folder as a daemon, writes, reads back and lists files in /plain (two copies), /ec
# (4+2 stripes) and /s3 (object store), then unmounts and stops the cluster. A trap cleans up on
# any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
scripts/build.sh
[ -x "$build/tests/qar-testbed" ] || cmake --build "$build" --target qar-testbed

work=$(mktemp -d /tmp/qar-run-client-XXXXXX)
mnt=$work/mnt
mnt2=$work/mnt2
mkdir -p "$mnt" "$mnt2" "$work/cluster"
cluster_pid=
mounted() { grep -qs " $1 " /proc/mounts; }
cleanup() {
  status=$?
  # Both mounts go before the cluster, and before anything under $work is removed: a removal
  # through a live mount would delete the volume's files.
  for point in "$mnt2" "$mnt"; do
    if mounted "$point"; then
      fusermount -u "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
    fi
  done
  if [ -n "$cluster_pid" ] && kill -0 "$cluster_pid" 2>/dev/null; then
    kill -TERM "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
  fi
  if mounted "$mnt" || mounted "$mnt2"; then
    echo "run-client: a mount under $work is still there; leaving $work" >&2
  else
    rm -rf "$work"
  fi
  exit $status
}
trap cleanup EXIT INT TERM

echo "== starting the cluster in $work/cluster"
"$build"/tests/qar-testbed --cluster "$work/cluster" > "$work/cluster.out" 2> "$work/cluster.err" &
cluster_pid=$!
for _ in $(seq 300); do
  grep -q '^ready' "$work/cluster.out" 2>/dev/null && break
  kill -0 "$cluster_pid" 2>/dev/null || { cat "$work/cluster.err" >&2; echo "run-client: the cluster did not start" >&2; exit 1; }
  sleep 0.1
done
grep '^ready' "$work/cluster.out" || { echo "run-client: the cluster is not ready" >&2; exit 1; }
set -a
. "$work/cluster/cluster.env"
set +a

echo "== mounting qar-client on $mnt"
"$build"/qar-client -H "$QAR_CLUSTER_MASTER_HOST" -P "$QAR_CLUSTER_MASTER_PORT" -U "$QAR_CLUSTER_USER" \
  --password-file "$QAR_CLUSTER_PASSWORD_FILE" --log-file "$work/client.log" "$mnt"
grep " $mnt " /proc/mounts

echo "== writing and reading back"
head -c 3000000 /dev/urandom > "$work/data.bin"
for dir in plain ec; do
  cp "$work/data.bin" "$mnt/$dir/written.bin"
  echo "hello from run-client.sh in /$dir" > "$mnt/$dir/note.txt"
  # close() leaves the write-back running (flush-on-close is off by default); another client sees
  # the whole file once it is synced.
  sync "$mnt/$dir/written.bin" "$mnt/$dir/note.txt"
done
# A second client reads from the servers, not from this mount's page cache.
"$build"/qar-client -H "$QAR_CLUSTER_MASTER_HOST" -P "$QAR_CLUSTER_MASTER_PORT" -U "$QAR_CLUSTER_USER" \
  --password-file "$QAR_CLUSTER_PASSWORD_FILE" --log-file "$work/client2.log" "$mnt2"
for dir in plain ec; do
  cmp "$work/data.bin" "$mnt2/$dir/written.bin"
  echo "/$dir/written.bin: 3000000 bytes read back intact; /$dir/note.txt: $(cat "$mnt2/$dir/note.txt")"
done
fusermount -u "$mnt2"

echo "== listing"
for dir in plain ec s3; do
  echo "/$dir:"
  ls -l "$mnt/$dir"
done
for file in "$mnt"/plain/hello.txt "$mnt"/ec/hello.txt "$mnt"/s3/hello.txt; do
  [ -e "$file" ] && echo "${file#$mnt}: $(cat "$file")"
done
df -h "$mnt"

echo "== unmounting and stopping the cluster"
fusermount -u "$mnt"
kill -TERM "$cluster_pid"
wait "$cluster_pid"
cluster_pid=
echo "run-client: done"
