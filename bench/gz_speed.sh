#!/usr/bin/env bash
# Times gzip files against plain ones on one data set of bench/make_data.sh.
#
#   bench/gz_speed.sh DATA
#
# Rows, each the median wall time of RUNS interleaved rounds (3 by default) and its peak
# resident memory:
#   every task alone at 8 threads, on the plain inputs and on the same inputs gzip (pigz -6),
#     outputs plain;
#   PairedReadMerge writing plain and gzip outputs (-gz_level default) at 1, 2 and 8 threads;
#   the default task list at 8 threads on plain files, and on gzip inputs with gzip finals
#     (intermediates plain), with their ratio; with BASELINE set, that binary on the plain
#     files too (a build from before a change, for "not slower than before").
# Settings by environment: READPREP (default build/readprep), BASELINE, RUNS, ONLY (a regular
# expression: the jobs whose names match), WORK (scratch, default a new folder under the temp
# dir, removed).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bench/gz_speed.sh DATA" >&2; exit 1; }
data=$(cd "$1" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
readprep=${READPREP:-$repo/build/readprep}
baseline=${BASELINE:-}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d)}
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT
for f in r_1.fq r_2.fq adapters.fa; do
  [ -r "$data/$f" ] || { echo "gz_speed.sh: $data/$f is missing" >&2; exit 1; }
done
for f in r_1.fq r_2.fq; do
  [ -r "$data/$f.gz" ] || { echo "compressing $f" >&2; pigz -6 -k "$data/$f"; }
done

# name -> "binary|arguments" of every job; arguments use IN (the input suffix) and OUT.
declare -A jobs
order=()
add() {
  [[ $1 =~ ${ONLY:-.} ]] || return 0
  jobs[$1]=$2
  order+=("$1")
}
task_args() {  # $1 task, $2 input suffix
  local i=$2
  case $1 in
    DupRm) echo "-tasks DupRm -ipfq $data/r_1.fq$i,$data/r_2.fq$i -drm_op d_1.fq,d_2.fq" ;;
    Trim) echo "-tasks Trim -ipfq $data/r_1.fq$i,$data/r_2.fq$i -trm_vecfa $data/adapters.fa -trm_op t_1.fq,t_2.fq -trm_os t_s.fq" ;;
    PairedReadMerge) echo "-tasks PairedReadMerge -ipfq $data/r_1.fq$i,$data/r_2.fq$i -prm_op m_1.fq,m_2.fq -prm_os m_s.fq" ;;
    SFrqEst) echo "-tasks SFrqEst -ipfq $data/r_1.fq$i,$data/r_2.fq$i" ;;
  esac
}
for t in DupRm Trim PairedReadMerge SFrqEst; do
  add "$t plain in" "$readprep|$(task_args $t '') -pthreads 8 -opfq f_1.fq,f_2.fq -osfq f_s.fq"
  add "$t gzip in" "$readprep|$(task_args $t .gz) -pthreads 8 -opfq f_1.fq,f_2.fq -osfq f_s.fq"
done
for n in 1 2 8; do
  add "merge plain out x$n" "$readprep|-tasks PairedReadMerge -ipfq $data/r_1.fq,$data/r_2.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq -pthreads $n -noclean -opfq f_1.fq,f_2.fq -osfq f_s.fq"
  add "merge gzip out x$n" "$readprep|-tasks PairedReadMerge -ipfq $data/r_1.fq,$data/r_2.fq -prm_op m_1.fq.gz,m_2.fq.gz -prm_os m_s.fq.gz -pthreads $n -noclean -opfq f_1.fq,f_2.fq -osfq f_s.fq"
done
default_args() {  # $1 input suffix, $2 finals suffix
  echo "-ipfq $data/r_1.fq$1,$data/r_2.fq$1 -trm_vecfa $data/adapters.fa -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq -opfq f_1.fq$2,f_2.fq$2 -osfq f_s.fq$2 -pthreads 8"
}
add "default plain" "$readprep|$(default_args '' '')"
add "default gzip in+finals" "$readprep|$(default_args .gz .gz)"
[ -z "$baseline" ] || add "default plain, BASELINE" "$baseline|$(default_args '' '')"

declare -A times mems
for ((r = 1; r <= runs; r++)); do
  for name in "${order[@]}"; do
    bin=${jobs[$name]%%|*}
    args=${jobs[$name]#*|}
    rm -rf "$work/run" && mkdir -p "$work/run"
    # shellcheck disable=SC2086
    (cd "$work/run" && /usr/bin/time -f "%e %M" -o "$work/time" "$bin" $args -silent > /dev/null) ||
      { echo "gz_speed.sh: $name failed" >&2; exit 1; }
    read -r t m < "$work/time"
    times[$name]+="$t "
    mems[$name]+="$m "
    echo "round $r: $name $t s" >&2
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "pairs: $(( $(wc -l < "$data/r_1.fq") / 4 )); runs: $runs"
printf '%-28s %10s %12s\n' job "wall s" "peak MB"
for name in "${order[@]}"; do
  t=$(echo "${times[$name]}" | median)
  m=$(echo "${mems[$name]}" | median)
  printf '%-28s %10s %12d\n' "$name" "$t" $((m / 1024))
done
[ -n "${times["default plain"]:-}" ] && [ -n "${times["default gzip in+finals"]:-}" ] || exit 0
p=$(echo "${times["default plain"]}" | median)
g=$(echo "${times["default gzip in+finals"]}" | median)
echo "default run, gzip over plain: $(awk -v g="$g" -v p="$p" 'BEGIN {printf "%.3f", g / p}')"
if [ -n "$baseline" ]; then
  b=$(echo "${times["default plain, BASELINE"]}" | median)
  echo "default run, plain over BASELINE: $(awk -v b="$b" -v p="$p" 'BEGIN {printf "%.3f", p / b}')"
fi
