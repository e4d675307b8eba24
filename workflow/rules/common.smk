# The workflow's settings and sample sheet, and the helpers of its rules.
import os
import re
import sys

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
from sample_sheet import SheetError, read_sheet, resolve


TASK_NAMES = ("dedup", "trim", "merge", "kmer")
OUTDIR = str(config.get("outdir") or "results")
SHEET = str(config.get("samples") or os.path.join(workflow.basedir, "config", "samples.tsv"))
try:
    SAMPLES = read_sheet(SHEET)
except SheetError as e:
    raise WorkflowError(str(e))
TASKS = [t.strip() for t in str(config.get("tasks") or ",".join(TASK_NAMES)).split(",") if t.strip()]
for t in TASKS:
    if t not in TASK_NAMES:
        raise WorkflowError(f"config tasks: {t!r} is not one of {', '.join(TASK_NAMES)}")
# The 3' adapters: empty for readprep's built-in Illumina sets, "none" for no adapter trimming,
# else a FASTA file (a relative path is taken from the folder of the sample sheet).
ADAPTERS = str(config.get("adapters") or "")
if ADAPTERS not in ("", "none"):
    ADAPTERS = resolve(ADAPTERS, os.path.dirname(SHEET))
    if not os.path.isfile(ADAPTERS):
        raise WorkflowError(f"config adapters: {ADAPTERS} is no file (a relative path is taken from "
                            f"the folder of the sample sheet {SHEET}); set --config adapters=PATH, "
                            "adapters='' for the built-in Illumina adapters, or adapters=none")


def option_flags(options):
    """readprep clean options from the config's: NAME: VALUE as --NAME VALUE, true as --NAME."""
    flags = []
    for name, value in (options or {}).items():
        if value is True:
            flags.append(f"--{name}")
        elif value is not False and value is not None:
            flags += [f"--{name}", str(value)]
    return flags


def in_sample(name):
    return os.path.join(OUTDIR, "{sample}", name)


# What readprep clean writes into a sample's folder.
SAMPLE_OUTPUT = {
    "r1": in_sample("{sample}_R1.fq.gz"),
    "r2": in_sample("{sample}_R2.fq.gz"),
    "merged": in_sample("{sample}_merged.fq.gz"),
    "single": in_sample("{sample}_singles.fq.gz"),
    "report": in_sample("{sample}.json"),
    "html": in_sample("{sample}.html"),
    "log": in_sample("{sample}.log"),
}
if "kmer" in TASKS:
    SAMPLE_OUTPUT["estimates"] = in_sample("{sample}_estimates.tsv.gz")


def sample_input(wildcards):
    sample = SAMPLES[wildcards.sample]
    files = {"paired": sample.paired(), "single": sample.single}
    if ADAPTERS not in ("", "none"):
        files["adapters"] = ADAPTERS
    return files


def readprep_arguments(wildcards, output):
    """The options and files of one sample's readprep clean, but for threads and scratch folder
    (the files come last, after "--", so that no file name passes for an option)."""
    sample = SAMPLES[wildcards.sample]
    args = ["-o", os.path.dirname(output.report), "--sample", wildcards.sample,
            "--tasks", ",".join(TASKS)]
    if ADAPTERS:
        args += ["--adapters", ADAPTERS]
    # Pairs as R1 R2 per lane; without pairs the first single-end file stands alone.
    single = list(sample.single)
    files = sample.paired() or single[:1]
    if not sample.paired():
        single = single[1:]
    for f in single:
        args += ["--single", f]
    return args + option_flags(config.get("options")) + ["--"] + files
