#!/usr/bin/env bash
# The disk's floor for a job that must make BYTES of files durable in DIR: the seconds that dd
# takes to copy a random file of BYTES, already in the page cache, into DIR with conv=fsync.
# No run that syncs as much to the same disk can be faster. Prints the median of RUNS copies
# (3 by default), in seconds; 0 BYTES print 0.000.
#
#   bench/disk_floor.sh DIR BYTES [RUNS]
#
# The source lies in DIR too (synced and read once before the copies, so that it is clean in
# the page cache and only the copy's writes reach the disk); the disk is synced before each
# copy, so that none waits for the writeback of another, and the copies are removed after.
set -euo pipefail

usage() {
  echo "usage: bench/disk_floor.sh DIR BYTES [RUNS]" >&2
  exit 1
}
[ $# -ge 2 ] && [ $# -le 3 ] || usage
dir=$1
bytes=$2
runs=${3:-3}
[ -d "$dir" ] && [ -w "$dir" ] || { echo "disk_floor.sh: $dir is no writable folder" >&2; exit 1; }
[[ $bytes =~ ^[0-9]+$ ]] || { echo "disk_floor.sh: BYTES must be a whole number, got $bytes" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "disk_floor.sh: RUNS must be a positive number, got $runs" >&2; exit 1; }

# A job without finals (SFrqEst alone writes none) has nothing to wait for.
if [ "$bytes" -eq 0 ]; then
  echo 0.000
  exit 0
fi

src=$(mktemp "$dir/.disk_floor_src.XXXXXX")
dst=$src.copy
trap 'rm -f "$src" "$dst"' EXIT
head -c "$bytes" /dev/urandom > "$src"
sync
cat "$src" > /dev/null

times=()
for _ in $(seq 1 "$runs"); do
  rm -f "$dst"
  sync
  start=$(date +%s.%N)
  dd if="$src" of="$dst" bs=4M conv=fsync status=none
  end=$(date +%s.%N)
  times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')")
done
rm -f "$dst"
# The middle run (with an even count, the lower of the two in the middle).
printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $0 } END { print t[int((NR + 1) / 2)] }'
