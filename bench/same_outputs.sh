#!/usr/bin/env bash
# Checks that two builds of readprep give the same results: the default task list on DATA
# (a folder of bench/make_data.sh) at each thread count and batch size, every file it writes
# and its standard output compared, less the timing lines, the program name and the echoed
# -batch and -pthreads. The reports of very frequent reads come in no fixed order and name
# their place in a batch, so their sequences are compared as a sorted list.
#
#   bench/same_outputs.sh BEFORE AFTER DATA ["THREADS ..."] ["BATCHES ..."]
#
# Defaults: threads "1 3 8", batches "10000 500000". Exit status 1 at the first difference.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: bench/same_outputs.sh BEFORE AFTER DATA [THREADS] [BATCHES]" >&2; exit 1; }
before=$(realpath "$1")
after=$(realpath "$2")
data=$(cd "$3" && pwd)
read -r -a threads <<< "${4:-1 3 8}"
read -r -a batches <<< "${5:-10000 500000}"
work=$(mktemp -d "${TMPDIR:-/tmp}/readprep_same.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One digest for a run: its files, its standard output in normal form, its reports.
digest() {
  local dir=$1
  {
    (cd "$dir" && md5sum ./*.fq)
    awk 'NR == 4 || /mins \*\*\*/ || /^\t -(batch|pthreads) / {next}
         /^>/ {getline; next} {print}' "$dir/log" | md5sum
    awk '/^>/ {getline; print}' "$dir/log" | sort | md5sum
  } | md5sum | cut -d' ' -f1
}

reference=""
for t in "${threads[@]}"; do
  for b in "${batches[@]}"; do
    for bin in "$before" "$after"; do
      dir=$work/run
      rm -rf "$dir" && mkdir "$dir"
      (cd "$dir" && "$bin" -ipfq "$data/r_1.fq,$data/r_2.fq" -trm_vecfa "$data/adapters.fa" \
         -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq \
         -prm_os m_s.fq -opfq f_1.fq,f_2.fq -osfq f_s.fq -noclean -pthreads "$t" -batch "$b" > log)
      sum=$(digest "$dir")
      echo "$(basename "$bin") -pthreads $t -batch $b: $sum"
      [ -n "$reference" ] || reference=$sum
      if [ "$sum" != "$reference" ]; then
        echo "same_outputs.sh: $bin at -pthreads $t -batch $b differs from the first run" >&2
        exit 1
      fi
    done
  done
done
echo "all runs identical"
