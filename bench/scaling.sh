#!/usr/bin/env bash
# Thread scaling of readprep: each task alone and the default task list, with -nosync, at
# each thread count, beside the floor of moving the same bytes on one thread (cat of the two
# inputs into the outputs' folder, the page cache warm).
#
#   bench/scaling.sh DATA ["THREADS ..."]
#
# DATA as for bench/compare.sh; THREADS defaults to "1 2 4 8 15". A count above the machine's
# cores is printed as not measured. Each run is pinned with taskset to cores 0 to N-1 (the
# floor to core 0); the runs interleave (every job at every count once per round, RUNS rounds,
# 3 by default) and the table keeps the median wall time, then the speed-up of each count over
# one thread. Settings by environment: READPREP (the binary, default build/readprep), RUNS,
# JOBS (of DupRm Trim PairedReadMerge SFrqEst default, default all), WORK (scratch folder,
# default a new one under the temp dir, removed).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/scaling.sh DATA [THREADS]" >&2; exit 1; }
data=$(cd "$1" 2>/dev/null && pwd) || { echo "scaling.sh: no data folder $1" >&2; exit 1; }
read -r -a counts <<< "${2:-1 2 4 8 15}"
repo=$(cd "$(dirname "$0")/.." && pwd)
readprep=$(realpath "${READPREP:-$repo/build/readprep}")
[ -x "$readprep" ] || { echo "scaling.sh: $readprep is not built" >&2; exit 1; }
runs=${RUNS:-3}
read -r -a jobs <<< "${JOBS:-DupRm Trim PairedReadMerge SFrqEst default}"
work_given=${WORK:-}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/readprep_scaling.XXXXXX")}
mkdir -p "$work"
[ -n "$work_given" ] || trap 'rm -rf "$work"' EXIT
r1=$data/r_1.fq
r2=$data/r_2.fq
vec=$data/adapters.fa
args_of() {
  case $1 in
    DupRm) echo "-tasks DupRm -drm_op d_1.fq,d_2.fq" ;;
    Trim) echo "-tasks Trim -trm_vecfa $vec -trm_op t_1.fq,t_2.fq -trm_os t_s.fq" ;;
    PairedReadMerge) echo "-tasks PairedReadMerge -prm_op m_1.fq,m_2.fq -prm_os m_s.fq" ;;
    SFrqEst) echo "-tasks SFrqEst" ;;
    default) echo "-trm_vecfa $vec -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq" \
                  "-prm_op m_1.fq,m_2.fq -prm_os m_s.fq" ;;
    *) echo "scaling.sh: no job $1 in JOBS" >&2; exit 1 ;;
  esac
}
for job in "${jobs[@]}"; do args_of "$job" > /dev/null; done
measured=()
for t in "${counts[@]}"; do [ "$t" -le "$(nproc)" ] && measured+=("$t"); done

# Runs a command in an empty folder on the given cores; prints its wall seconds.
timed() {
  local cores=$1
  shift
  rm -rf "$work/run" && mkdir "$work/run"
  sync
  (cd "$work/run" && taskset -c "$cores" /usr/bin/time -f %e -o "$work/time.txt" "$@" \
     > "$work/out.txt" 2> "$work/err.txt") ||
    { echo "scaling.sh: failed: $*" >&2; tail -5 "$work/err.txt" >&2; exit 1; }
  tail -1 "$work/time.txt"
}
cat "$r1" "$r2" > /dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
results=$work/results
: > "$results"
for round in $(seq 1 "$runs"); do
  wall=$(timed 0 bash -c "cat $r1 > a; cat $r2 > b")
  echo "floor 1 $wall" >> "$results"
  echo "round $round: floor ${wall} s" >&2
  for job in "${jobs[@]}"; do
    for t in "${measured[@]}"; do
      # shellcheck disable=SC2046  # the job's arguments are words without blanks
      wall=$(timed "0-$((t - 1))" "$readprep" -ipfq "$r1,$r2" -opfq o_1.fq,o_2.fq -osfq o_s.fq \
               -nosync -pthreads "$t" $(args_of "$job"))
      echo "$job $t $wall" >> "$results"
      echo "round $round: $job, $t threads: ${wall} s" >&2
    done
  done
done
median() {
  awk -v j="$1" -v t="$2" '$1 == j && $2 == t {print $3}' "$results" | sort -g |
    awk '{ v[NR] = $0 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

pairs=$(( $(wc -l < "$r1") / 4 ))
echo "$pairs pairs, -nosync, wall s, median of $runs runs; $(nproc) cores; load before:" \
  "$load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
header="| job |"
rule="|---|"
for t in "${counts[@]}"; do header+=" $t |"; rule+="---|"; done
for t in "${counts[@]}"; do [ "$t" -gt 1 ] && { header+=" $t / 1 |"; rule+="---|"; }; done
echo "$header"
echo "$rule"
for job in "${jobs[@]}"; do
  row="| $job |"
  one=$(median "$job" 1)
  for t in "${counts[@]}"; do
    if [ "$t" -le "$(nproc)" ]; then row+=" $(median "$job" "$t") |"; else row+=" not measured |"; fi
  done
  for t in "${counts[@]}"; do
    [ "$t" -gt 1 ] || continue
    if [ "$t" -le "$(nproc)" ] && [ -n "$one" ]; then
      row+=" $(awk -v a="$one" -v b="$(median "$job" "$t")" 'BEGIN {printf "%.1f x", a / b}') |"
    else
      row+=" |"
    fi
  done
  echo "$row"
done
echo
echo "floor (cat of the inputs into the outputs' folder, one thread): $(median floor 1) s"
