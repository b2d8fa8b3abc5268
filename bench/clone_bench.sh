#!/usr/bin/env bash
# The loopback update and the one-pak patch of bench/link_bench.py on btrfs and on XFS, each made
# in a sparse image and loop-mounted here (as root), with the copies out of changed files shared
# with the installed file and without, beside rsync --fsync. Every image is unmounted, detached
# and removed at the end, also when a run fails.
# Usage: bench/clone_bench.sh BUILD_DIR [WORK_DIR] [RUNS]   (WORK_DIR defaults to ./clone-bench)
# The loop device reads and writes its image directly (--direct-io), so that the mounted file
# system's page cache is the only one, as on a disk of its own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
work="$(mkdir -p "${2:-clone-bench}" && cd "${2:-clone-bench}" && pwd)"
runs="${3:-3}"
[ "$(id -u)" -eq 0 ] || { echo "clone_bench: mounting needs root" >&2; exit 2; }

device=""
mounted=""
cleanup() {
  [ -n "$mounted" ] && umount "$mounted"
  [ -n "$device" ] && losetup -d "$device"
  rm -f "$work"/*.img
  mounted=""
  device=""
}
trap cleanup EXIT

for fs in btrfs xfs; do
  image="$work/$fs.img"
  truncate -s 24G "$image"
  case $fs in
    btrfs) mkfs.btrfs -q "$image" ;;
    xfs) mkfs.xfs -q -m reflink=1 "$image" ;;
  esac
  device=$(losetup --find --show --direct-io=on "$image")
  mkdir -p "$work/mnt"
  mount "$device" "$work/mnt"
  mounted="$work/mnt"
  echo "== $fs ($(findmnt -n -o OPTIONS "$work/mnt"))"
  python3 "$here/link_bench.py" --build "$build" --work "$work/mnt/work" --runs "$runs" --update-only --clones both
  python3 "$here/link_bench.py" --build "$build" --work "$work/mnt/work" --runs "$runs" --patch-only --clones both
  cleanup
done
