#!/usr/bin/env bash
# Stress matrix: one generated data set run through the default task list with every thread
# count of 1, 2, 3, 5, 8 and the number of cores, and every batch size of 10000, 123457 and
# 500000. Every run must write byte-identical files (finals and intermediates, -noclean) and
# print the same standard output, apart from the timing values, the -batch and -pthreads lines
# of the echo, and the high-frequency reports of SFrqEst, which are compared as a multiset of
# sequences (they come from the worker threads in no fixed order, and their position counts
# within a batch). Not part of CI: at the default size it takes tens of minutes.
#
#   bench/stress_matrix.sh [PAIRS, default 2000000] [WORKDIR, default a new one in /tmp]
#
# The data depend on PAIRS alone. WORKDIR keeps the data, one directory per run with its
# standard output, and the file summary.txt; each run's output files are hashed and removed.
# BUILD (default build) is the build directory. Exit status 0 only when all runs agree.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
pairs=${1:-2000000}
work=${2:-$(mktemp -d /tmp/readprep_stress_XXXXXX)}
build=${BUILD:-$repo/build}
mkdir -p "$work"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target readprep >/dev/null
bin=$build/readprep

# The pairs of bench/make_data.sh's generator (duplicates, adapter read-through, low-quality
# tails, low-complexity pairs), and as single-end input the first reads of a smaller set of it.
# Its simulated genome gets 100 copies of one 960-base stretch, so that SFrqEst finds reads above
# 1000 and their reports are compared too.
cmake --build "$build" -j "$(nproc)" --target make_reads >/dev/null
if [ ! -s "$work/data/s.fq" ]; then
  echo "generating $pairs pairs in $work/data" >&2
  mkdir -p "$work/data"
  "$build/make_reads" 1 "$work/data/plain"
  # Lines of 80 bases: the first 12 sequence lines (960 bases) replace 12 lines every 1250.
  awk 'NR == 1 { print; next }
       NR <= 13 { unit[NR] = $0 }
       { k = (NR - 2) % 1250; print (NR > 1250 && NR <= 125001 && k < 12) ? unit[k + 2] : $0 }' \
      "$work/data/plain/genome.fa" > "$work/data/genome.fa"
  rm -rf "$work/data/plain"
  "$build/make_reads" "$pairs" "$work/data" "$work/data/genome.fa"
  "$build/make_reads" $((pairs / 20)) "$work/data/single" "$work/data/genome.fa"
  mv "$work/data/single/r_1.fq" "$work/data/s.fq"
  rm -rf "$work/data/single"
fi

# Standard output as compared: timing values and the two echo lines that differ by design
# masked, the high-frequency reports (">position" and the sequence after it) taken out and
# kept sorted in a file of their own.
normalise() {
  : > "$2"
  awk -v reports="$2" '
    /^>[0-9]+$/ { getline seq; print seq > reports; next }
    /^\t -batch [0-9]+$/ || /^\t -pthreads [0-9]+$/ { next }
    { gsub(/\*\*\* [-0-9.e+]+ mins \*\*\*/, "*** T mins ***"); print }
  ' "$1" > "$1.masked"
  sort -o "$2" "$2"
}

outputs=(d_1.fq d_2.fq t_1.fq t_2.fq t_s.fq m_1.fq m_2.fq m_s.fq f_1.fq f_2.fq f_s.fq)
threads=(1 2 3 5 8)
cores=$(nproc)
[[ " ${threads[*]} " == *" $cores "* ]] || threads+=("$cores")
batches=(10000 123457 500000)
summary=$work/summary.txt
: > "$summary"
reference=""
failed=0
for b in "${batches[@]}"; do
  for t in "${threads[@]}"; do
    run=$work/run_t${t}_b${b}
    rm -rf "$run"
    mkdir -p "$run"
    ln -s ../data/r_1.fq ../data/r_2.fq ../data/s.fq ../data/adapters.fa "$run/"
    start=$(date +%s%N)
    (cd "$run" && "$bin" -ipfq r_1.fq,r_2.fq -isfq s.fq -trm_vecfa adapters.fa \
        -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq \
        -prm_op m_1.fq,m_2.fq -prm_os m_s.fq -opfq f_1.fq,f_2.fq -osfq f_s.fq \
        -pthreads "$t" -batch "$b" -noclean > stdout.txt 2> stderr.txt) || {
      echo "run t=$t b=$b failed with status $?" | tee -a "$summary"
      failed=1
      continue
    }
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    normalise "$run/stdout.txt" "$run/reports.txt"
    (cd "$run" && sha256sum "${outputs[@]}" stdout.txt.masked reports.txt) > "$run/sums.txt"
    reports=$(wc -l < "$run/reports.txt")
    (cd "$run" && rm -f "${outputs[@]}")
    [ -s "$run/stderr.txt" ] && { echo "run t=$t b=$b wrote to standard error" | tee -a "$summary"; failed=1; }
    if [ -z "$reference" ]; then
      reference=$run
      verdict="reference"
    elif cmp -s "$reference/sums.txt" "$run/sums.txt"; then
      verdict="identical"
    else
      verdict="DIFFERENT: $(diff "$reference/sums.txt" "$run/sums.txt" | sed -n 's/^> [0-9a-f]*  //p' | tr '\n' ' ')"
      failed=1
    fi
    printf "threads %3s  batch %6s  %4d.%01d s  %s high-frequency reports  %s\n" \
        "$t" "$b" $((ms / 1000)) $((ms % 1000 / 100)) "$reports" "$verdict" | tee -a "$summary"
  done
done
runs=$(( ${#threads[@]} * ${#batches[@]} ))
records=$(( $(wc -l < "$work/data/r_1.fq") / 4 ))
singles=$(( $(wc -l < "$work/data/s.fq") / 4 ))
echo "$runs runs on $records pairs and $singles single-end reads; summary in $summary" | tee -a "$summary"
[ $failed -eq 0 ] && echo "all runs identical" | tee -a "$summary"
exit $failed
