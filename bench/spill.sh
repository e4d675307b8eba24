#!/usr/bin/env bash
# DupRm alone, without a memory cap and with each cap given, on the same files and cores.
#
#   bench/spill.sh DATA THREADS [CAP ...]      (caps default: 4G 1G)
#
# DATA holds r_1.fq and r_2.fq, or r_1.fq.gz and r_2.fq.gz (bench/make_data.sh, gzip). Every
# run is pinned with taskset to cores 0 to THREADS-1, with -nosync (the spill files are never
# synced, so syncing the finals would only add the disk's time to every row alike). The
# table gives the wall time, the peak resident memory (GNU time -v) and the bytes spilled
# (the run's own line on standard error), and each capped run's time over the uncapped one;
# the finals of every capped run are compared byte for byte with the uncapped run's (their
# checksums), and a difference stops the script.
#
# Settings by environment: READPREP (default build/readprep), WORK (the scratch folder for
# the outputs and spill files, default a new one under the temp dir, removed), BATCH (-batch,
# default the program's).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/spill.sh DATA THREADS [CAP ...]" >&2; exit 1; }
data=$(cd "$1" && pwd)
threads=$2
shift 2
caps=("$@")
[ ${#caps[@]} -gt 0 ] || caps=(4G 1G)
repo=$(cd "$(dirname "$0")/.." && pwd)
readprep=${READPREP:-$repo/build/readprep}
[ -x "$readprep" ] || { echo "spill.sh: $readprep is not built" >&2; exit 1; }
r1=$data/r_1.fq r2=$data/r_2.fq
[ -r "$r1" ] || { r1=$r1.gz; r2=$r2.gz; }
[ -r "$r1" ] && [ -r "$r2" ] || { echo "spill.sh: no r_1.fq(.gz) and r_2.fq(.gz) in $data" >&2; exit 1; }
work_given=${WORK:-}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/readprep_spill.XXXXXX")}
mkdir -p "$work"
[ -n "$work_given" ] || trap 'rm -rf "$work"' EXIT
batch=()
[ -z "${BATCH:-}" ] || batch=(-batch "$BATCH")

reference="" base_time=""
echo "DupRm on $(basename "$r1") and $(basename "$r2") of $data, $threads threads (taskset -c 0-$((threads - 1))), -nosync"
echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| cap | wall s | peak MB | spilled MB | runs | time / uncapped | finals |"
echo "|---|---|---|---|---|---|---|"
for cap in none "${caps[@]}"; do
  run=$work/run
  rm -rf "$run" && mkdir -p "$run"
  flag=()
  [ "$cap" = none ] || flag=(-max_memory "$cap")
  sync
  ( cd "$run" && taskset -c "0-$((threads - 1))" /usr/bin/time -v -o time.txt \
      "$readprep" -ipfq "$r1,$r2" -opfq o_1.fq,o_2.fq -osfq o_s.fq -tasks DupRm \
      -drm_op d_1.fq,d_2.fq -pthreads "$threads" -nosync "${batch[@]}" "${flag[@]}" \
      > log 2> err ) || { echo "spill.sh: the run with cap $cap failed:" >&2; tail -5 "$run/err" "$run/log" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; ++i) s = s * 60 + p[i]; print s}' "$run/time.txt")
  peak=$(awk -F': ' '/Maximum resident/ {printf "%d", $2 / 1024}' "$run/time.txt")
  spilled=$(sed -n 's/^DupRm: spilled \([0-9]*\) MB in \([0-9]*\) runs$/\1 \2/p' "$run/err")
  [ -n "$spilled" ] || spilled="0 0"
  sums=$(cd "$run" && cat o_1.fq o_2.fq | md5sum | cut -c1-12)
  if [ -z "$reference" ]; then
    reference=$sums base_time=$wall verdict="reference"
  elif [ "$sums" = "$reference" ]; then
    verdict="identical"
  else
    echo "| $cap | $wall | $peak | ${spilled% *} | ${spilled#* } | | DIFFER |"
    echo "spill.sh: the finals with cap $cap differ from the uncapped run's" >&2
    exit 1
  fi
  ratio=$(awk -v a="$wall" -v b="$base_time" 'BEGIN {printf "%.2f", a / b}')
  echo "| $cap | $wall | $peak | ${spilled% *} | ${spilled#* } | $ratio | $verdict |"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
