#!/usr/bin/env bash
# Times gzip files against plain ones on one data set of bench/make_data.sh.
#
#   bench/gz_speed.sh DATA
#
# Rows, each the median wall time of RUNS interleaved rounds (3 by default) and its peak
# resident memory:
#   every task alone and the default task list at 8 threads, on the plain inputs and on the
#     same inputs gzip -1, gzip -6 (one member each) and bgzip (members of 64 KiB), with
#     their outputs plain, synced (the default) and under -nosync, and each time over the
#     plain one's; with BASELINE set, that binary on every one of them too (a build from
#     before a change);
#   PairedReadMerge writing plain and gzip outputs (-gz_level default) at 1, 2 and 8 threads;
#   the default task list at 8 threads on gzip -6 inputs with gzip finals (intermediates
#     plain), over the plain run.
# The compressed inputs are made beside the plain ones when missing (gzip, bgzip from
# Debian's tabix). Settings by environment: READPREP (default build/readprep), BASELINE,
# RUNS, ONLY (a regular expression: the jobs whose names match), WORK (scratch, default a new
# folder under the temp dir, removed).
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
# The input forms by their suffix after r_1 and r_2, and how each is made from the plain file.
forms=(plain gzip1 gzip6 bgzip)
declare -A suffix=([plain]=.fq [gzip1]=.gzip1.fq.gz [gzip6]=.gzip6.fq.gz [bgzip]=.bgzip.fq.gz)
declare -A making=([gzip1]="gzip -1 -c" [gzip6]="gzip -6 -c" [bgzip]="bgzip -c")
for form in gzip1 gzip6 bgzip; do
  for r in r_1 r_2; do
    out=$data/$r${suffix[$form]}
    [ -r "$out" ] && continue
    echo "making $out" >&2
    ${making[$form]} "$data/$r.fq" > "$out.tmp" && mv "$out.tmp" "$out"
  done
done

# name -> "binary|arguments" of every job; arguments use OUT names in the run's folder.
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
    DupRm) echo "-tasks DupRm -ipfq $data/r_1$i,$data/r_2$i -drm_op d_1.fq,d_2.fq" ;;
    Trim) echo "-tasks Trim -ipfq $data/r_1$i,$data/r_2$i -trm_vecfa $data/adapters.fa -trm_op t_1.fq,t_2.fq -trm_os t_s.fq" ;;
    PairedReadMerge) echo "-tasks PairedReadMerge -ipfq $data/r_1$i,$data/r_2$i -prm_op m_1.fq,m_2.fq -prm_os m_s.fq" ;;
    SFrqEst) echo "-tasks SFrqEst -ipfq $data/r_1$i,$data/r_2$i" ;;
    default) echo "-ipfq $data/r_1$i,$data/r_2$i -trm_vecfa $data/adapters.fa -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq" ;;
  esac
}
matrix=(DupRm Trim PairedReadMerge SFrqEst default)
binaries=(new)
[ -z "$baseline" ] || binaries+=(base)
declare -A binary=([new]=$readprep [base]=$baseline)
for t in "${matrix[@]}"; do
  for sync in synced nosync; do
    flag=""
    [ $sync = synced ] || flag=-nosync
    for b in "${binaries[@]}"; do
      for form in "${forms[@]}"; do
        add "$t $sync $form $b" "${binary[$b]}|$(task_args "$t" "${suffix[$form]}") -pthreads 8 -opfq f_1.fq,f_2.fq -osfq f_s.fq $flag"
      done
    done
  done
done
for n in 1 2 8; do
  add "merge plain out x$n" "$readprep|-tasks PairedReadMerge -ipfq $data/r_1.fq,$data/r_2.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq -pthreads $n -noclean -opfq f_1.fq,f_2.fq -osfq f_s.fq"
  add "merge gzip out x$n" "$readprep|-tasks PairedReadMerge -ipfq $data/r_1.fq,$data/r_2.fq -prm_op m_1.fq.gz,m_2.fq.gz -prm_os m_s.fq.gz -pthreads $n -noclean -opfq f_1.fq,f_2.fq -osfq f_s.fq"
done
add "default gzip6 in+finals" "$readprep|$(task_args default .gzip6.fq.gz) -pthreads 8 -opfq f_1.fq.gz,f_2.fq.gz -osfq f_s.fq.gz"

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
t_of() { echo "${times[$1]:-}" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
echo "machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "pairs: $(( $(wc -l < "$data/r_1.fq") / 4 )); runs: $runs"
printf '%-32s %7s %7s %7s %7s %9s %9s %9s %8s\n' "job (8 threads), binary" plain gzip1 gzip6 bgzip \
  "gzip1/pl" "gzip6/pl" "bgzip/pl" "peak MB"
for t in "${matrix[@]}"; do
  for sync in synced nosync; do
    for b in "${binaries[@]}"; do
      [ -n "${times["$t $sync plain $b"]:-}" ] || continue
      p=$(t_of "$t $sync plain $b")
      row=() rel=() peak=0
      for form in "${forms[@]}"; do
        x=$(t_of "$t $sync $form $b")
        row+=("$x")
        [ "$form" = plain ] || rel+=("$(ratio "$x" "$p")")
        m=$(echo "${mems["$t $sync $form $b"]}" | median)
        [ "$m" -le "$peak" ] || peak=$m
      done
      printf '%-32s %7s %7s %7s %7s %9s %9s %9s %8d\n' "$t $sync, $b" "${row[@]}" "${rel[@]}" $((peak / 1024))
    done
  done
done
for name in "${order[@]}"; do
  [[ $name =~ ^merge|in\+finals ]] || continue
  printf '%-32s %7s s %8d MB\n' "$name" "$(t_of "$name")" $(($(echo "${mems[$name]}" | median) / 1024))
done
if [ -n "${times["default gzip6 in+finals"]:-}" ] && [ -n "${times["default synced plain new"]:-}" ]; then
  echo "default run, gzip -6 inputs and gzip finals over plain: $(ratio "$(t_of "default gzip6 in+finals")" "$(t_of "default synced plain new")")"
fi
