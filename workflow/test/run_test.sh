#!/usr/bin/env bash
# End-to-end test of the workflow (needs snakemake and multiqc). Usage: run_test.sh PATH_TO_READPREP
# Three samples made from examples/ (one lane with single-end reads, two lanes, gzip files) run
# through the workflow; each must give what a direct readprep clean run on the same files gives.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The samples: paths in the sheet are relative to it, or absolute.
ex=$repo/examples
mkdir -p "$work/sheet/lanes" "$work/sheet/gz" "$work/tmp"
head -n 1400 "$ex/r_1.fq" > "$work/sheet/lanes/L1_R1.fq"
head -n 1400 "$ex/r_2.fq" > "$work/sheet/lanes/L1_R2.fq"
tail -n +1401 "$ex/r_1.fq" > "$work/sheet/lanes/L2_R1.fq"
tail -n +1401 "$ex/r_2.fq" > "$work/sheet/lanes/L2_R2.fq"
for f in r_1 r_2 s; do gzip -c "$ex/$f.fq" > "$work/sheet/gz/$f.fq.gz"; done
printf 'sample\tr1\tr2\tsingle\n' > "$work/sheet/samples.tsv"
printf 'one_lane\t%s\t%s\t%s\n' "$ex/r_1.fq" "$ex/r_2.fq" "$ex/s.fq" >> "$work/sheet/samples.tsv"
printf 'two_lanes\tlanes/L1_R1.fq,lanes/L2_R1.fq\tlanes/L1_R2.fq,lanes/L2_R2.fq\t\n' >> "$work/sheet/samples.tsv"
printf 'gzipped\tgz/r_1.fq.gz\tgz/r_2.fq.gz\tgz/s.fq.gz\n' >> "$work/sheet/samples.tsv"
samples="one_lane two_lanes gzipped"

# The workflow, run from another directory than the repository; intermediates go to $TMPDIR.
export TMPDIR=$work/tmp
out=$work/results
sheet=samples.tsv results=results
smk() {  # snakemake with the test's settings: sheet/$sheet into $work/$results
  (cd "$work" && snakemake -s "$repo/workflow/Snakefile" "$@" \
     --config samples="sheet/$sheet" outdir="$results" readprep="$bin" threads=2)
}
smk --cores 2 > "$work/run1.log" 2>&1 || { cat "$work/run1.log"; fail "the workflow run failed"; }
[ -z "$(ls -A "$work/tmp")" ] || fail "intermediates left in the jobs' temporary directory: $(ls "$work/tmp")"

# Direct runs of readprep clean on the same files.
direct() {  # SAMPLE FILES... : runs into $work/direct/SAMPLE
  local s=$1; shift
  local d=$work/direct/$s
  mkdir -p "$d/tmp"
  (cd "$work/sheet" && "$bin" clean -o "$d" --sample "$s" -t 2 --tmp-dir "$d/tmp" "$@" 2> "$d/stderr") \
    || { cat "$d/stderr"; fail "direct run of $s failed"; }
}
direct one_lane "$ex/r_1.fq" "$ex/r_2.fq" --single "$ex/s.fq"
direct two_lanes lanes/L1_R1.fq lanes/L1_R2.fq lanes/L2_R1.fq lanes/L2_R2.fq
direct gzipped gz/r_1.fq.gz gz/r_2.fq.gz --single gz/s.fq.gz

# Finals, estimates and reports equal the direct run's (times, memory, paths, command line aside);
# the MultiQC report names every sample with its figures and holds the three plots.
python3 - "$work" $samples <<'PY' || fail "the workflow's results differ from the direct runs"
import csv, gzip, json, os, sys
work, samples = sys.argv[1], sys.argv[2:]
ok = True
def check(cond, what):
    global ok
    if not cond:
        print("  differs:", what, file=sys.stderr)
        ok = False
def normal(x):
    if isinstance(x, dict):
        return {k: normal(v) for k, v in x.items()
                if k not in ("wall_seconds", "peak_memory_bytes", "command_line")}
    if isinstance(x, list):
        return [normal(v) for v in x]
    if isinstance(x, str):
        return os.path.basename(x)
    return x
def tsv(path):
    with gzip.open(path, "rt") as f:
        return [[os.path.basename(r[0])] + r[1:] for r in csv.reader(f, delimiter="\t")]
for s in samples:
    got, want = os.path.join(work, "results", s), os.path.join(work, "direct", s)
    for f in (f"{s}_R1.fq.gz", f"{s}_R2.fq.gz", f"{s}_merged.fq.gz", f"{s}_singles.fq.gz"):
        with gzip.open(os.path.join(got, f)) as a, gzip.open(os.path.join(want, f)) as b:
            check(a.read() == b.read(), f"{s}: {f}")
    check(tsv(os.path.join(got, f"{s}_estimates.tsv.gz")) == tsv(os.path.join(want, f"{s}_estimates.tsv.gz")),
          f"{s}: {s}_estimates.tsv.gz")
    reports = []
    for d in (got, want):
        with open(os.path.join(d, f"{s}.json")) as f:
            reports.append(json.load(f))
    a, b = (normal(r) for r in reports)
    for key in sorted(set(a) | set(b)):
        check(a.get(key) == b.get(key), f"{s}: {s}.json {key}")
    with open(os.path.join(got, f"{s}.log")) as f:
        check(f.read().rstrip().endswith("DONE!"), f"{s}: {s}.log does not end with DONE!")
    with open(os.path.join(got, "progress.log")) as f:
        check(f"readprep clean: {s} done in" in f.read(), f"{s}: no summary in progress.log")
    check(os.path.getsize(os.path.join(got, f"{s}.html")) > 10000, f"{s}: {s}.html")
html = open(os.path.join(work, "results", "multiqc_report.html")).read()
for plot in ("readprep_reads_plot", "readprep_merged_length_plot", "readprep_kmer_spectrum_plot"):
    check(f'id="{plot}"' in html, f"multiqc_report.html has no {plot}")
with open(os.path.join(work, "results", "multiqc_report_data", "multiqc_general_stats.txt")) as f:
    rows = {r["Sample"]: r for r in csv.DictReader(f, delimiter="\t")}
for s in samples:
    check(s in html, f"multiqc_report.html does not name {s}")
    with open(os.path.join(work, "direct", s, f"{s}.json")) as f:
        r = json.load(f)
    final = [v for k, v in rows.get(s, {}).items() if k.endswith("final_pairs")]
    check(final == [str(r["finals"]["paired"][0]["records"])], f"{s}: general statistics final pairs {final}")
sys.exit(0 if ok else 1)
PY

# The MultiQC page in a real browser: no script error, the plots drawn, every sample named.
python3 "$repo/workflow/test/multiqc_page_test.py" "$out/multiqc_report.html" $samples \
  || fail "the MultiQC page in the browser"

# Lint: nothing but the advice to give every rule a conda environment or container.
smk --lint json > "$work/lint.json" 2> "$work/lint.err" || true
python3 - "$work/lint.json" <<'PY' || fail "snakemake --lint: $(cat "$work/lint.json" "$work/lint.err")"
import json, sys
lint = json.load(open(sys.argv[1]))
titles = [l["title"] for l in lint["snakefiles"]] + [l["title"] for r in lint["rules"] for l in r["lints"]]
sys.exit(0 if set(titles) <= {"Specify a conda environment or container for each rule."} else 1)
PY

# A second run does nothing; deleting one sample's results reruns that sample and the report only.
smk --cores 2 > "$work/run2.log" 2>&1 || { cat "$work/run2.log"; fail "the second run failed"; }
grep -q "Nothing to be done" "$work/run2.log" || { cat "$work/run2.log"; fail "the second run did something"; }
before=$(stat -c %Y "$out/one_lane/one_lane.json" "$out/gzipped/gzipped.json")
rm -r "$out/two_lanes"
smk --cores 2 > "$work/run3.log" 2>&1 || { cat "$work/run3.log"; fail "the rerun failed"; }
ran=$(grep -E '^(local)?rule [a-z_]+:' "$work/run3.log" | sort | tr '\n' ' ')
[ "$ran" = "localrule all: rule multiqc: rule readprep: " ] || fail "the rerun ran: $ran"
[ "$(grep -c 'wildcards: sample=' "$work/run3.log")" = 1 ] && grep -q 'wildcards: sample=two_lanes' "$work/run3.log" \
  || fail "the rerun ran other samples: $(grep 'wildcards:' "$work/run3.log")"
[ "$before" = "$(stat -c %Y "$out/one_lane/one_lane.json" "$out/gzipped/gzipped.json")" ] \
  || fail "the rerun touched other samples' results"

# On a cluster: a dry run through the SLURM profile plans every job with the profile's resources.
results=slurm_results smk -n --profile "$repo/workflow/profiles/slurm" > "$work/slurm.log" 2>&1 \
  || { cat "$work/slurm.log"; fail "the dry run with the SLURM profile failed"; }
[ "$(grep -c '^rule readprep:' "$work/slurm.log")" = 3 ] && grep -q 'mem_mb=16000' "$work/slurm.log" \
  || { cat "$work/slurm.log"; fail "the SLURM dry run did not plan three readprep jobs with the profile's memory"; }
# A sample that readprep refuses (its two files hold different numbers of reads) fails its job,
# leaves neither finals nor report nor intermediates, and its log says why.
printf 'sample\tr1\tr2\tsingle\nbroken\tlanes/L1_R1.fq\tlanes/L2_R2.fq\t\n' > "$work/sheet/broken.tsv"
if sheet=broken.tsv results=broken smk --cores 2 > "$work/broken.log" 2>&1; then
  fail "the workflow succeeded on a sample that readprep refuses"
fi
grep -q '^readprep clean: ' "$work/broken/broken/progress.log" || fail "no readprep message in progress.log: $(cat "$work/broken/broken/progress.log")"
[ -z "$(ls "$work/broken/broken" | grep -v -E '^progress.log$')" ] \
  || fail "the failed job left: $(ls "$work/broken/broken")"
[ -z "$(ls -A "$work/tmp")" ] || fail "the failed job left its temporary directory: $(ls "$work/tmp")"
echo "workflow test passed"
