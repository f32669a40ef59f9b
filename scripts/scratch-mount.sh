# Sourced by the memory scripts: a scratch folder with a mount point, and a trap that on any exit
# unmounts it, stops the server process whose pid is in $server_pid, and removes the folder (never
# through a live mount, which would delete the volume's files). $1 names the folder's prefix.
work=$(mktemp -d "/tmp/$1-XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt"
server_pid=
mounted() { grep -qs " $1 " /proc/mounts; }
cleanup() {
  status=$?
  if mounted "$mnt"; then fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  mounted "$mnt" || rm -rf "$work"
  exit $status
}
trap cleanup EXIT INT TERM
