#!/usr/bin/env bash
# Makes the data sets of bench/compare.sh: OUTDIR/100k, OUTDIR/1M and OUTDIR/5M (or the sizes
# given, in pairs), each with r_1.fq, r_2.fq, adapters.fa and the simulated genome.fa.
# The bytes depend on the size alone. Keep OUTDIR out of the repository: 5M takes 3.4 GB.
#
#   bench/make_data.sh OUTDIR [PAIRS ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: bench/make_data.sh OUTDIR [PAIRS ...]" >&2; exit 1; }
out=$1
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000 5000000)
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build}
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target make_reads > /dev/null
for n in "${sizes[@]}"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "make_data.sh: PAIRS must be a positive number, got $n" >&2; exit 1; }
  case $n in
    *000000) name=$((n / 1000000))M ;;
    *000) name=$((n / 1000))k ;;
    *) name=$n ;;
  esac
  echo "making $out/$name" >&2
  "$build/make_reads" "$n" "$out/$name"
done
