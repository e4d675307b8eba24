# The workflow's settings and sample sheet, and the helpers of its rules.
import os
import re
import sys

sys.path.insert(0, os.path.join(workflow.basedir, "scripts"))
from sample_sheet import SheetError, read_sheet, resolve


TASK_NAMES = ("DupRm", "Trim", "PairedReadMerge", "SFrqEst")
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
VECTORS = None
if config.get("vectors") and "Trim" in TASKS:
    VECTORS = resolve(str(config["vectors"]), os.path.dirname(SHEET))
    if not os.path.isfile(VECTORS):
        raise WorkflowError(f"config vectors: {VECTORS} is no file (a relative path is taken from the "
                            f"folder of the sample sheet {SHEET}); set --config vectors=PATH, or "
                            "vectors='' to trim by quality and complexity only")


def option_flags(options):
    """readprep flags from the config's options: NAME: VALUE as -NAME VALUE, true as -NAME."""
    flags = []
    for name, value in (options or {}).items():
        if value is True:
            flags.append(f"-{name}")
        elif value is not False and value is not None:
            flags += [f"-{name}", str(value)]
    return flags


# The task outputs, all in the job's own temporary directory "$tmp" (removed when the job ends).
INTERMEDIATES = {
    "DupRm": '-drm_op "$tmp/d_1.fq,$tmp/d_2.fq"',
    "Trim": '-trm_op "$tmp/t_1.fq,$tmp/t_2.fq" -trm_os "$tmp/t_s.fq"',
    "PairedReadMerge": '-prm_op "$tmp/m_1.fq,$tmp/m_2.fq" -prm_os "$tmp/m_s.fq"',
}


def in_sample(name):
    return os.path.join(OUTDIR, "{sample}", name)


SAMPLE_OUTPUT = {
    "r1": in_sample("{sample}_1.fq.gz"),
    "r2": in_sample("{sample}_2.fq.gz"),
    "single": in_sample("{sample}_s.fq.gz"),
    "report": in_sample("report.json"),
}
if "SFrqEst" in TASKS:
    SAMPLE_OUTPUT["estimates"] = in_sample("estimates.tsv.gz")


def sample_input(wildcards):
    sample = SAMPLES[wildcards.sample]
    files = {"paired": sample.paired(), "single": sample.single}
    if VECTORS:
        files["vectors"] = VECTORS
    return files


def readprep_arguments(wildcards, output):
    """The readprep command line of one sample, but for the intermediates."""
    sample = SAMPLES[wildcards.sample]
    args = []
    if sample.paired():
        args += ["-ipfq", ",".join(sample.paired())]
    if sample.single:
        args += ["-isfq", ",".join(sample.single)]
    if VECTORS:
        args += ["-trm_vecfa", VECTORS]
    args += ["-tasks", ",".join(TASKS)]
    args += ["-opfq", f"{output.r1},{output.r2}", "-osfq", output.single, "-json", output.report]
    if "SFrqEst" in TASKS:
        args += ["-fe_tsv", output.estimates]
    return args + option_flags(config.get("options"))
