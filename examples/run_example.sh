#!/usr/bin/env bash
# Runs the default task list on the bundled example. Usage: run_example.sh PATH_TO_READPREP
# The outputs land in out/example/ of the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
out="$(cd "$here/.." && pwd)/out/example"
mkdir -p "$out"
cd "$out"
"$bin" -ipfq "$here/r_1.fq,$here/r_2.fq" -isfq "$here/s.fq" \
  -trm_vecfa "$here/vectors.fa" \
  -drm_op d_1.fq,d_2.fq -trm_op t_1.fq,t_2.fq -trm_os t_s.fq \
  -prm_op m_1.fq,m_2.fq -prm_os m_s.fq \
  -opfq final_1.fq,final_2.fq -osfq final_s.fq -pthreads 4 \
  -json report.json -fe_tsv estimates.tsv > run.log || status=$?
# The log without the per-read estimates and the k-mer count line, which are long.
grep -v -E '^-?[0-9]+$' run.log | grep -v -E '^([0-9]+	)+$' || true
[ "${status:-0}" -eq 0 ] || { echo "readprep failed with status $status"; exit "$status"; }
echo "final outputs in $out (run report report.json, estimates by read estimates.tsv):"
wc -l final_1.fq final_2.fq final_s.fq
# The same example through the short interface; its summary goes to standard error.
echo
echo "the same example through readprep clean (outputs in $out/clean):"
"$bin" clean -o "$out/clean" -t 4 "$here/r_1.fq" "$here/r_2.fq" --single "$here/s.fq" 2>&1
