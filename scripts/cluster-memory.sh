#!/usr/bin/env bash
# How much a test cluster holds after use: starts `qar-testbed --cluster` (extra options from the
# command line, e.g. --processes or --chunk-size-bits 26), mounts qar-client on it, writes
# QAR_MEMORY_GIB GiB (default 8) into /plain in files of 1 GiB (dd, fsync), deletes them, and prints
# the resident memory of the cluster's processes and the bytes left in its directory; the goal is
# under 1 GiB each. Each file goes once it is written (QAR_MEMORY_DELETE=each, the default), so the
# disk holds at most one of them (two copies); QAR_MEMORY_DELETE=end keeps all of them until the end,
# which needs twice QAR_MEMORY_GIB free in the cluster's directory. Stops early, saying so, when the cluster grows past QAR_MEMORY_ABORT_MIB
# (default 6144), so that a cluster that keeps everything does not take the machine down.
#
# Then what reads leave in the client: a file of QAR_MEMORY_READ_MIB MiB (default 1024; 0 skips
# this) is written, read back whole with dd, and read by QAR_MEMORY_READERS processes at once
# (default 4), each making QAR_MEMORY_RANDOM_READS random 4 KiB direct reads (default 5000); the
# client's resident memory is printed before, right after each and every 5 s for 30 s after the last.
# QAR_CLIENT names the client (default build/qar-client), so that two builds can be set side by side.
# Expects a build (scripts/build.sh). A trap unmounts and stops everything on any exit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QAR_BUILD_DIR:-build}
gib=${QAR_MEMORY_GIB:-8}
abort_mib=${QAR_MEMORY_ABORT_MIB:-6144}
delete=${QAR_MEMORY_DELETE:-each}
client=${QAR_CLIENT:-$build/qar-client}
read_mib=${QAR_MEMORY_READ_MIB:-1024}
readers=${QAR_MEMORY_READERS:-4}
random_reads=${QAR_MEMORY_RANDOM_READS:-5000}
case "$delete" in each | end) ;; *) echo "cluster-memory: QAR_MEMORY_DELETE is each or end" >&2; exit 1 ;; esac

source scripts/scratch-mount.sh qar-cluster-memory
mkdir -p "$work/cluster"

"$build"/tests/qar-testbed --cluster "$work/cluster" "$@" > "$work/cluster.out" 2> "$work/cluster.err" &
server_pid=$!
# Its ready line, within a deadline.
deadline=$((SECONDS + 120))
until grep -q '^ready' "$work/cluster.out" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/cluster.err" >&2; echo "cluster-memory: the cluster did not start" >&2; exit 1; }
  [ $SECONDS -lt $deadline ] || { echo "cluster-memory: the cluster is not ready" >&2; exit 1; }
  sleep 0.2
done
set -a
. "$work/cluster/cluster.env"
set +a

# Resident KiB of the cluster's process and of every master, chunkserver and object-store process it
# lists.
resident_kib() {
  local total=0 pid
  . "$work/cluster/cluster.env"
  local listed='CHUNKSERVER_[0-9]*_PID\|MASTER_[0-9]*_PID\|OBJECT_STORE_PID\|PID'
  for pid in $(set | sed -n "s/^QAR_CLUSTER_\($listed\)=\([0-9]*\)$/\2/p" | sort -u); do
    [ "$pid" -gt 0 ] 2>/dev/null || continue
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo $total
}

"$client" -H "$QAR_CLUSTER_MASTER_HOST" -P "$QAR_CLUSTER_MASTER_PORT" -U "$QAR_CLUSTER_USER" \
  --password-file "$QAR_CLUSTER_PASSWORD_FILE" --log-file "$work/client.log" "$mnt"
client_pid=$(pgrep -f -- "--log-file $work/client.log" | head -1)
client_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$client_pid/status"; }

echo "cluster-memory: at start $(( $(resident_kib) / 1024 )) MiB resident"
written=0
for i in $(seq "$gib"); do
  dd if=/dev/zero of="$mnt/plain/fill-$i.bin" bs=1M count=1024 conv=fsync status=none
  written=$i
  rss=$(resident_kib)
  dir_mib=$(( $(du -sb --exclude=object-store "$work/cluster" | cut -f1) / 1048576 ))
  echo "cluster-memory: $i GiB written, $((rss / 1024)) MiB resident, $dir_mib MiB in the cluster's directory"
  [ "$delete" = end ] || rm -f "$mnt/plain/fill-$i.bin"
  if [ $((rss / 1024)) -gt "$abort_mib" ]; then
    echo "cluster-memory: stopped early: past $abort_mib MiB resident after $i GiB" >&2
    break
  fi
done
rm -f "$mnt"/plain/fill-*.bin
sync "$mnt/plain"

if [ "$read_mib" -gt 0 ]; then
  read_file=$mnt/plain/read.bin
  dd if=/dev/zero of="$read_file" bs=1M count="$read_mib" conv=fsync status=none
  echo "cluster-memory: client at $(client_mib) MiB before the reads"
  dd if="$read_file" of=/dev/null bs=1M status=none
  echo "cluster-memory: client at $(client_mib) MiB after reading $read_mib MiB in order"
  # Direct reads into a page-aligned buffer, so that the page cache answers none of them.
  python3 - "$read_file" "$readers" "$random_reads" <<'PY'
import mmap, os, random, sys
path, readers, reads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
blocks = os.path.getsize(path) // 4096
children = []
for r in range(readers):
    pid = os.fork()
    if pid == 0:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
        buffer = mmap.mmap(-1, 4096)
        rng = random.Random(r)
        for _ in range(reads):
            if os.preadv(fd, [buffer], rng.randrange(blocks) * 4096) != 4096:
                os._exit(1)
        os.close(fd)
        os._exit(0)
    children.append(pid)
sys.exit(max(os.waitpid(pid, 0)[1] for pid in children) != 0)
PY
  echo "cluster-memory: client at $(client_mib) MiB after $readers readers made $random_reads random 4 KiB reads each"
  for t in 5 10 15 20 25 30; do
    sleep 5
    echo "cluster-memory: client at $(client_mib) MiB $t s after the reads"
  done
  rm -f "$read_file"
fi
fusermount -u "$mnt"
rss=$(resident_kib)
dir_bytes=$(du -sb --exclude=object-store "$work/cluster" | cut -f1)
echo "cluster-memory: after $written GiB written and deleted: $((rss / 1024)) MiB resident" \
  "(goal < 1024), $((dir_bytes / 1048576)) MiB in the cluster's directory (goal < 1024);" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"
