#!/usr/bin/env bash
# Times readprep against the peers of the field on the same files, cores and thread count.
#
#   bench/compare.sh DATA THREADS
#
# DATA is a folder made by bench/make_data.sh (r_1.fq, r_2.fq, adapters.fa). Each task runs
# alone and the default task list runs whole; each job's peers run on the same files:
#   DupRm            clumpify.sh dedupe subs=4
#   Trim             skewer, fastp, cutadapt (adapters, quality ends, minimum length 70)
#   PairedReadMerge  FLASH, vsearch --fastq_mergepairs
#   SFrqEst          kmercountexact.sh, KMC, jellyfish (canonical 14-mer counts)
#   default list     fastp with dedup, adapter and quality trimming and merging in one run
# Every command is pinned with taskset to the same THREADS cores. The runs interleave (one of
# each command per round, RUNS rounds, 3 by default); the table keeps the median wall time,
# the user+sys time of that run and the peak resident memory (GNU time -v), and ends with our
# wall time over the fastest peer's for each job. Missing peers are installed with apt-get.
#
# readprep syncs its final outputs to the disk before it reports success; the peers leave
# theirs to the page cache. So each readprep job also runs with -nosync, as the peers do, and
# the last table gives both ratios. Before every timed command the disk is synced (untimed),
# so that no command waits for the writeback of the one before it. The last table also gives,
# for each job, the disk floor: the median time of writing as many bytes as the job's finals
# into the same folder and syncing them (dd of a file in the page cache, conv=fsync, 3 runs),
# what the synced run cannot go below on this disk however fast the rest is, and the synced
# time over the larger of the -nosync time and the floor. And each readprep job runs once
# more on 15 threads (taskset to cores 0 to 14), for the scaling past THREADS, where the
# machine has 15 cores ("not measured" elsewhere).
#
# The table goes to standard output, progress to standard error. Settings by environment:
#   READPREP  the binary (default build/readprep of this repository)
#   RUNS      rounds (default 3)
#   CORES     the taskset core list (default 0 to THREADS-1)
#   WORK      scratch folder for the outputs (default a new one under the temp dir, removed)
#   JOBS      the jobs to run, of DupRm Trim PairedReadMerge SFrqEst default (default all)
set -euo pipefail

usage() {
  echo "usage: bench/compare.sh DATA THREADS" >&2
  exit 1
}
[ $# -eq 2 ] || usage
data=$(cd "$1" 2>/dev/null && pwd) || { echo "compare.sh: no data folder $1" >&2; exit 1; }
threads=$2
[[ $threads =~ ^[1-9][0-9]*$ ]] || { echo "compare.sh: THREADS must be a positive number, got $threads" >&2; exit 1; }
for f in r_1.fq r_2.fq adapters.fa; do
  [ -r "$data/$f" ] || { echo "compare.sh: $data/$f is missing (make it with bench/make_data.sh)" >&2; exit 1; }
done
repo=$(cd "$(dirname "$0")/.." && pwd)
readprep=${READPREP:-$repo/build/readprep}
[ -x "$readprep" ] || { echo "compare.sh: $readprep is not built (make build)" >&2; exit 1; }
readprep=$(cd "$(dirname "$readprep")" && pwd)/$(basename "$readprep")
runs=${RUNS:-3}
cores=${CORES:-0-$((threads - 1))}
pairs=$(( $(wc -l < "$data/r_1.fq") / 4 ))
read -r -a jobs_order <<< "${JOBS:-DupRm Trim PairedReadMerge SFrqEst default}"
for job in "${jobs_order[@]}"; do
  case $job in
    DupRm | Trim | PairedReadMerge | SFrqEst | default) ;;
    *) echo "compare.sh: no job $job in JOBS (DupRm Trim PairedReadMerge SFrqEst default)" >&2; exit 1 ;;
  esac
done

machine() {
  local model
  model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
  echo "$model, $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GB; load before: $1; after: $(cut -d' ' -f1-3 /proc/loadavg)"
}

# Seconds to write BYTES into DIR and sync them: dd of a random file already in the page cache,
# so that only the writing and the sync are timed; the median of RUNS (3).
disk_floor() {  # DIR BYTES [RUNS]: bench/disk_floor.sh
  bash "$repo/bench/disk_floor.sh" "$@"
}

# More threads than cores would time the scheduler, not the tools.
if [ "$threads" -gt "$(nproc)" ]; then
  echo "| job | $pairs pairs, $threads threads |"
  echo "|---|---|"
  for job in "${jobs_order[@]}"; do echo "| $job | not measurable: $(nproc) cores |"; done
  exit 0
fi

bbmap_dir=/usr/share/bbmap  # Debian installs bbmap's scripts off the PATH (its README.Debian)
need=()
command -v /usr/bin/time >/dev/null || need+=(time)
[ -x "$bbmap_dir/clumpify.sh" ] || need+=(bbmap)
for tool in skewer fastp cutadapt vsearch kmc jellyfish; do command -v $tool >/dev/null || need+=($tool); done
command -v flash >/dev/null || need+=(flash)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}" >&2
fi

work_given=${WORK:-}
work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/readprep_compare.XXXXXX")}
mkdir -p "$work"
[ -n "$work_given" ] || trap 'rm -rf "$work"' EXIT

r1=$data/r_1.fq
r2=$data/r_2.fq
vec=$data/adapters.fa
ad1=$(sed -n 2p "$vec")
ad2=$(sed -n 4p "$vec")
t=$threads
ours="$readprep -ipfq $r1,$r2 -opfq o_1.fq,o_2.fq -osfq o_s.fq -pthreads $t"
wide=15  # the machine's cores, where it has them: the 15-thread run of each readprep job
ours_wide="$readprep -ipfq $r1,$r2 -opfq o_1.fq,o_2.fq -osfq o_s.fq -pthreads $wide"
java_mem=-Xmx8g  # fixed, so that the heap does not depend on the free memory of the moment

# name|job|command, run in an empty folder; the first two of each job are ours, and the
# 15-thread run, the third, is dropped below where it is not measured.
nosync="readprep -nosync"
widename="readprep $wide threads"
commands=(
  "readprep|DupRm|$ours -tasks DupRm -drm_op d_1.fq,d_2.fq > log"
  "$nosync|DupRm|$ours -nosync -tasks DupRm -drm_op d_1.fq,d_2.fq > log"
  "$widename|DupRm|$ours_wide -tasks DupRm -drm_op d_1.fq,d_2.fq > log"
  "clumpify|DupRm|$bbmap_dir/clumpify.sh $java_mem in=$r1 in2=$r2 out=c_1.fq out2=c_2.fq dedupe subs=4 threads=$t"
  "readprep|Trim|$ours -tasks Trim -trm_vecfa $vec -trm_op t_1.fq,t_2.fq -trm_os t_s.fq > log"
  "$nosync|Trim|$ours -nosync -tasks Trim -trm_vecfa $vec -trm_op t_1.fq,t_2.fq -trm_os t_s.fq > log"
  "$widename|Trim|$ours_wide -tasks Trim -trm_vecfa $vec -trm_op t_1.fq,t_2.fq -trm_os t_s.fq > log"
  "skewer|Trim|skewer -x $ad1 -y $ad2 -m pe -q 3 -l 70 -t $t -o sk $r1 $r2"
  "fastp|Trim|fastp -i $r1 -I $r2 -o f_1.fq -O f_2.fq --adapter_fasta $vec --cut_front --cut_tail -W 1 -M 3 -l 70 -y -w $t -j f.json -h f.html"
  "cutadapt|Trim|cutadapt -j $t -a $ad1 -A $ad2 -q 3,3 -m 70 -o c_1.fq -p c_2.fq $r1 $r2"
  "readprep|PairedReadMerge|$ours -tasks PairedReadMerge -prm_op m_1.fq,m_2.fq -prm_os m_s.fq > log"
  "$nosync|PairedReadMerge|$ours -nosync -tasks PairedReadMerge -prm_op m_1.fq,m_2.fq -prm_os m_s.fq > log"
  "$widename|PairedReadMerge|$ours_wide -tasks PairedReadMerge -prm_op m_1.fq,m_2.fq -prm_os m_s.fq > log"
  "FLASH|PairedReadMerge|flash -t $t -M 150 -x 0.1 -o fl $r1 $r2"
  "vsearch|PairedReadMerge|vsearch --fastq_mergepairs $r1 --reverse $r2 --threads $t --fastq_allowmergestagger --fastqout v_m.fq --fastqout_notmerged_fwd v_1.fq --fastqout_notmerged_rev v_2.fq"
  "readprep|SFrqEst|$ours -tasks SFrqEst -fe_k 14 > log"
  "$nosync|SFrqEst|$ours -nosync -tasks SFrqEst -fe_k 14 > log"
  "$widename|SFrqEst|$ours_wide -tasks SFrqEst -fe_k 14 > log"
  "kmercountexact|SFrqEst|$bbmap_dir/kmercountexact.sh $java_mem in=$r1 in2=$r2 k=14 threads=$t"
  "KMC|SFrqEst|mkdir tmp && kmc -k14 -t$t -ci1 -m8 @$work/kmc_inputs kc tmp"
  "jellyfish|SFrqEst|jellyfish count -m 14 -s 100M -t $t -C -o jf.jf $r1 $r2"
  "readprep|default|$ours -trm_vecfa $vec -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq > log"
  "$nosync|default|$ours -nosync -trm_vecfa $vec -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq > log"
  "$widename|default|$ours_wide -trm_vecfa $vec -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq -prm_op m_1.fq,m_2.fq -prm_os m_s.fq > log"
  "fastp|default|fastp -i $r1 -I $r2 -o f_1.fq -O f_2.fq --merge --merged_out f_m.fq --dedup --adapter_fasta $vec --cut_front --cut_tail -W 1 -M 3 -l 70 -y -w $t -j f.json -h f.html"
)
printf '%s\n%s\n' "$r1" "$r2" > "$work/kmc_inputs"
# Only the jobs asked for; the 15-thread runs only where the machine has 15 cores, and not
# again when THREADS is 15 (the first run is that one).
wide_measured=$([ "$(nproc)" -ge "$wide" ] && [ "$threads" -ne "$wide" ] && echo yes || echo no)
selected=()
for c in "${commands[@]}"; do
  IFS='|' read -r name job _ <<< "$c"
  [ "$name" != "$widename" ] || [ "$wide_measured" = yes ] || continue
  [[ " ${jobs_order[*]} " == *" $job "* ]] && selected+=("$c")
done
commands=("${selected[@]}")

# Warm the page cache, so that the first command does not pay for the disk.
cat "$r1" "$r2" > /dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# results: one line per run: index wall user+sys peak_kib
results=$work/results
: > "$results"
for round in $(seq 1 "$runs"); do
  for i in "${!commands[@]}"; do
    IFS='|' read -r name job cmd <<< "${commands[$i]}"
    dir=$work/run
    rm -rf "$dir"
    mkdir -p "$dir"
    sync
    run_cores=$cores
    [ "$name" != "$widename" ] || run_cores=0-$((wide - 1))
    if ! (cd "$dir" && taskset -c "$run_cores" /usr/bin/time -v -o "$work/time.txt" bash -c "$cmd" \
            > "$work/out.txt" 2> "$work/err.txt"); then
      echo "round $round: $name ($job) failed:" >&2
      tail -5 "$work/err.txt" "$work/time.txt" >&2
      echo "$i fail fail fail" >> "$results"
      continue
    fi
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0;
                      for (k = 1; k <= n; ++k) s = s * 60 + p[k]; print s}' "$work/time.txt")
    cpu=$(awk -F': ' '/User time/ {u = $2} /System time/ {s = $2} END {printf "%.2f", u + s}' "$work/time.txt")
    peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
    echo "$i $wall $cpu $peak" >> "$results"
    # The bytes of the job's finals, for its disk floor.
    [ "$name" != readprep ] || (cd "$dir" && cat o_1.fq o_2.fq o_s.fq | wc -c > "$work/finals.$job")
    echo "round $round: $name ($job): ${wall} s wall, ${cpu} s user+sys, $((peak / 1024)) MB" >&2
  done
done
rm -rf "$work/run"

# The median run of each command by wall time (the middle one; with an even count the lower).
median_of() {
  awk -v i="$1" '$1 == i && $2 != "fail"' "$results" | sort -k2,2g |
    awk '{ line[NR] = $0 } END { if (NR) print line[int((NR + 1) / 2)] }'
}

echo "$pairs pairs of 2 x 150, $threads threads (taskset -c $cores), median of $runs runs"
echo "machine: $(machine "$load_before")"
echo
echo "| job | tool | wall s | user+sys s | peak MB | s per M pairs |"
echo "|---|---|---|---|---|---|"
declare -A best_peer ours_wall nosync_wall wide_wall
for i in "${!commands[@]}"; do
  IFS='|' read -r name job _ <<< "${commands[$i]}"
  row=$(median_of "$i")
  if [ -z "$row" ]; then
    echo "| $job | $name | failed | | | |"
    continue
  fi
  read -r _ wall cpu peak <<< "$row"
  per=$(awk -v w="$wall" -v p="$pairs" 'BEGIN {printf "%.2f", w * 1e6 / p}')
  echo "| $job | $name | $wall | $cpu | $((peak / 1024)) | $per |"
  if [ "$name" = readprep ]; then
    ours_wall[$job]=$wall
  elif [ "$name" = "$nosync" ]; then
    nosync_wall[$job]=$wall
  elif [ "$name" = "$widename" ]; then
    wide_wall[$job]=$wall
  elif [ -z "${best_peer[$job]:-}" ] || awk -v a="$wall" -v b="${best_peer[$job]%% *}" 'BEGIN {exit !(a < b)}'; then
    best_peer[$job]="$wall $name"
  fi
done
echo
echo "| job | fastest peer | readprep / fastest peer | readprep -nosync / fastest peer | readprep $wide threads s | disk floor s | synced / max(-nosync, floor) |"
echo "|---|---|---|---|---|---|---|"
ratio() {
  [ -n "$1" ] && [ -n "$2" ] || { echo failed; return; }
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'
}
mkdir -p "$work/floor"
for job in "${jobs_order[@]}"; do
  floor=failed
  if [ -s "$work/finals.$job" ]; then
    echo "disk floor of $job: $(cat "$work/finals.$job") bytes" >&2
    floor=$(disk_floor "$work/floor" "$(cat "$work/finals.$job")")
  fi
  case $wide_measured in
    yes) wide_cell=${wide_wall[$job]:-failed} ;;
    *) wide_cell=$([ "$threads" -eq "$wide" ] && echo "${ours_wall[$job]:-failed}" || echo "not measured") ;;
  esac
  against=$(awk -v n="${nosync_wall[$job]:-}" -v f="$floor" 'BEGIN {
    if (n == "" || f == "failed") exit; print (n + 0 > f + 0 ? n : f) }')
  synced_cells="$wide_cell | $floor | $(ratio "${ours_wall[$job]:-}" "$against")"
  if [ -z "${best_peer[$job]:-}" ]; then
    echo "| $job | failed | | | $synced_cells |"
    continue
  fi
  read -r peer_wall peer_name <<< "${best_peer[$job]}"
  echo "| $job | $peer_name | $(ratio "${ours_wall[$job]:-}" "$peer_wall") | $(ratio "${nosync_wall[$job]:-}" "$peer_wall") | $synced_cells |"
done
