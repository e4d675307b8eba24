#!/usr/bin/env bash
# Profiles readprep's tasks with perf: for each job, the wall time, the share of each phase
# (reading, parsing, the task's own computing, sorting, clustering, formatting and writing)
# and the hottest functions.
#
#   bench/profile.sh DATA THREADS [JOB ...]
#
# DATA as for bench/compare.sh; JOB is DupRm, Trim, PairedReadMerge, SFrqEst or default (all
# five when none is given). Runs on cores 0 to THREADS-1 unless CORES is set; READPREP names
# the binary (default build/readprep). Sampling waits with spinning workers (see
# tools/phases.py), so the wall time printed is a little above an ordinary run's.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: bench/profile.sh DATA THREADS [JOB ...]" >&2; exit 1; }
data=$(cd "$1" && pwd)
threads=$2
shift 2
jobs=("$@")
[ ${#jobs[@]} -gt 0 ] || jobs=(DupRm Trim PairedReadMerge SFrqEst default)
repo=$(cd "$(dirname "$0")/.." && pwd)
readprep=${READPREP:-$repo/build/readprep}
readprep=$(cd "$(dirname "$readprep")" && pwd)/$(basename "$readprep")
cores=${CORES:-0-$((threads - 1))}
command -v perf > /dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y linux-perf >&2
work=$(mktemp -d "${TMPDIR:-/tmp}/readprep_profile.XXXXXX")
trap 'rm -rf "$work"' EXIT
r1=$data/r_1.fq
r2=$data/r_2.fq
vec=$data/adapters.fa
hz=200
for job in "${jobs[@]}"; do
  case $job in
    DupRm) args=(-tasks DupRm -drm_op d_1.fq,d_2.fq) ;;
    Trim) args=(-tasks Trim -trm_vecfa "$vec" -trm_op t_1.fq,t_2.fq -trm_os t_s.fq) ;;
    PairedReadMerge) args=(-tasks PairedReadMerge -prm_op m_1.fq,m_2.fq -prm_os m_s.fq) ;;
    SFrqEst) args=(-tasks SFrqEst) ;;
    default) args=(-trm_vecfa "$vec" -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq
                   -prm_op m_1.fq,m_2.fq -prm_os m_s.fq) ;;
    *) echo "profile.sh: no job $job" >&2; exit 1 ;;
  esac
  rm -rf "$work/run" && mkdir "$work/run"
  start=$(date +%s.%N)
  # The tunable set here spares readprep its restart with it, which perf would not follow.
  (cd "$work/run" && OMP_WAIT_POLICY=active GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432 \
     taskset -c "$cores" \
     perf record -q -F $hz --call-graph dwarf,8192 -o "$work/perf.data" \
     "$readprep" -ipfq "$r1,$r2" -opfq o_1.fq,o_2.fq -osfq o_s.fq -pthreads "$threads" \
     "${args[@]}" > "$work/log" 2> "$work/perf.err") ||
    { echo "profile.sh: $job failed"; cat "$work/perf.err" "$work/log" | tail -5; exit 1; }
  wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN {printf "%.2f", e - s}')
  echo "### $job, $threads threads: $wall s under perf"
  echo
  perf script -i "$work/perf.data" -F comm,pid,tid,ip,sym 2> /dev/null |
    python3 "$repo/bench/tools/phases.py" "$(awk -v h=$hz 'BEGIN {print 1 / h}')"
  echo
  echo "hottest functions (all threads, self time; libgomp is the workers waiting):"
  perf report -i "$work/perf.data" --no-children --sort dso,sym --stdio 2> /dev/null |
    grep -E '^ +[0-9.]+%' | sed -n '1,8s/^ */    /p'
  echo
done
