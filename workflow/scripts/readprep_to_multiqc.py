#!/usr/bin/env python3
"""Turns readprep run reports (-json, schema version 1) into MultiQC custom content.

Usage: readprep_to_multiqc.py OUTDIR SAMPLE=REPORT.json [SAMPLE=REPORT.json ...]

Writes into OUTDIR, for `multiqc OUTDIR`:
  readprep_general_stats_mqc.json  general statistics: pairs in, duplicates, trimmed, merged,
                                   final pairs
  readprep_reads_mqc.json          stacked bar: where the reads of the inputs went
  readprep_merged_length_mqc.json  line plot: lengths of the merged reads
  readprep_kmer_spectrum_mqc.json  line plot: k-mer spectrum of SFrqEst
A plot that no sample has data for is not written. Standard library only, so that it runs on
the Python that runs MultiQC.
"""
import json
import os
import sys

SCHEMA_VERSION = 2
# Version 2 only added keys: a report of version 1 holds every key read here.
READS_VERSIONS = (1, 2)
PROG = "readprep_to_multiqc"

PARENT = {
    "parent_id": "readprep",
    "parent_name": "readprep",
    "parent_description": "Duplicate removal, trimming, pair merging and k-mer frequency "
                          "estimation, from the run reports of readprep (-json).",
}

GENERAL_STATS_COLUMNS = [
    ("pairs_in", "Pairs in", "Read pairs in the paired input files (all lanes)", "Blues"),
    ("duplicates", "Duplicates", "Duplicate pairs removed by DupRm", "OrRd"),
    ("trimmed", "Trimmed", "Reads changed by Trim (cut by a vector or primer match or by quality)", "Purples"),
    ("merged", "Merged", "Pairs merged into one read by PairedReadMerge", "Greens"),
    ("final_pairs", "Final pairs", "Read pairs in the final paired files", "Blues"),
]

# Stacked bar categories, in reads of the inputs (a pair is two reads), in the order drawn.
READ_CATEGORIES = [
    ("final_pairs", "In final pairs", "#1f78b4"),
    ("merged", "Merged (two reads into one)", "#33a02c"),
    ("final_single", "Final single-end reads, not merged", "#a6cee3"),
    ("duplicate", "Duplicates removed", "#e31a1c"),
    ("low_complexity", "Low complexity removed", "#ff7f00"),
    ("too_short", "Too short after trimming", "#6a3d9a"),
]


class ReportError(Exception):
    pass


def tasks(report, name):
    return [t for t in report["tasks"] if t["task"] == name]


def load(path):
    try:
        with open(path) as f:
            report = json.load(f)
    except OSError as e:
        raise ReportError(f"{path}: cannot be read ({e.strerror})") from None
    except ValueError as e:
        raise ReportError(f"{path}: not a JSON file ({e})") from None
    if not isinstance(report, dict) or report.get("schema_version") not in READS_VERSIONS:
        version = report.get("schema_version") if isinstance(report, dict) else None
        raise ReportError(f"{path}: report schema version {version}, this converter reads "
                          f"versions 1 to {SCHEMA_VERSION}")
    try:
        for figure in (general_stats, read_fates, merged_lengths, kmer_spectrum):
            figure(report)
    except (KeyError, IndexError, TypeError, AttributeError) as e:
        raise ReportError(f"{path}: a field of schema version {report['schema_version']} is missing or "
                          f"malformed ({type(e).__name__}: {e})") from None
    return report


def general_stats(report):
    """The general statistics row of one report; a column whose task did not run is left out."""
    row = {"pairs_in": sum(f["records"] for f in report["inputs"]["paired"][0::2])}
    for key, task, figure in (("duplicates", "DupRm", "duplicate_pairs_removed"),
                              ("trimmed", "Trim", "reads_changed"),
                              ("merged", "PairedReadMerge", "pairs_merged")):
        runs = tasks(report, task)
        if runs:
            row[key] = sum(t[figure] for t in runs)
    row["final_pairs"] = report["finals"]["paired"][0]["records"]
    return row


def read_fates(report):
    """Where the reads of the inputs went, in reads; None where the counts do not add up to the
    reads of the inputs (a task order whose later tasks drop merged reads, say)."""
    inputs = report["inputs"]
    reads_in = sum(f["records"] for f in inputs["paired"]) + sum(f["records"] for f in inputs["single"])
    drm, trm, prm = tasks(report, "DupRm"), tasks(report, "Trim"), tasks(report, "PairedReadMerge")
    merged = sum(t["pairs_merged"] for t in prm)
    finals = report["finals"]
    fates = {
        "final_pairs": 2 * finals["paired"][0]["records"],
        "merged": 2 * merged,
        # readprep clean keeps the merged reads in a final of their own; the other command
        # line appends them to the singles final
        "final_single": finals["single"]["records"] - (0 if "merged" in finals else merged),
        "duplicate": 2 * sum(t["duplicate_pairs_removed"] for t in drm),
        "low_complexity": 2 * sum(t["low_complexity_pairs_removed"] for t in drm)
                          + sum(t["reads_dropped_low_complexity"] for t in trm),
        "too_short": sum(t["reads_dropped_short"] for t in trm),
    }
    if min(fates.values()) < 0 or sum(fates.values()) != reads_in:
        return None
    return fates


def histogram(rows, key, value):
    """A histogram's rows as {key: value}, keys ascending."""
    return {r[key]: r[value] for r in sorted(rows, key=lambda r: r[key])}


def merged_lengths(report):
    """Merged-read lengths summed over every PairedReadMerge of the run; None without one."""
    runs = tasks(report, "PairedReadMerge")
    if not runs:
        return None
    total = {}
    for t in runs:
        for length, reads in histogram(t["merged_length_histogram"], "length", "reads").items():
            total[length] = total.get(length, 0) + reads
    return dict(sorted(total.items()))


def kmer_spectrum(report):
    """The k-mer spectrum of the run's last SFrqEst; None without one."""
    runs = tasks(report, "SFrqEst")
    if not runs:
        return None
    return histogram(runs[-1]["kmer_spectrum"], "count", "kmers")


def content(samples):
    """The MultiQC custom content files for {sample: report}, as {file name: object}."""
    out = {}
    out["readprep_general_stats_mqc.json"] = {
        "id": "readprep_general_stats",
        "plot_type": "generalstats",
        "pconfig": [{key: {"title": title, "description": desc, "namespace": "readprep",
                           "format": "{:,.0f}", "scale": scale, "min": 0}}
                    for key, title, desc, scale in GENERAL_STATS_COLUMNS],
        "data": {name: general_stats(r) for name, r in samples.items()},
    }
    fates = {}
    for name, r in samples.items():
        f = read_fates(r)
        if f is None:
            print(f"{PROG}: {name}: the read counts of its report do not add up to its input reads "
                  "in the categories of the read plot; left out of that plot", file=sys.stderr)
        else:
            fates[name] = f
    if fates:
        out["readprep_reads_mqc.json"] = dict(PARENT, **{
            "id": "readprep_reads",
            "section_name": "Where the reads went",
            "description": "Reads of the input files (a pair counts as two reads) by where they "
                           "ended: in the final pairs, merged into one read, in the final "
                           "single-end file, or removed and why.",
            "plot_type": "bargraph",
            "categories": {key: {"name": label, "color": color} for key, label, color in READ_CATEGORIES},
            "pconfig": {"id": "readprep_reads_plot", "title": "readprep: where the reads went",
                        "ylab": "Reads", "cpswitch_counts_label": "Reads"},
            "data": fates,
        })
    lines = (("merged_length", merged_lengths, "Merged read lengths",
              "Lengths of the reads made by merging overlapping pairs.",
              {"xlab": "Merged read length (bases)", "ylab": "Merged reads", "xDecimals": False}),
             ("kmer_spectrum", kmer_spectrum, "k-mer spectrum",
              "For each count, the number of distinct canonical k-mers contained in that many reads "
              "(the last SFrqEst of the run).",
              {"xlab": "Reads containing the k-mer", "ylab": "Distinct k-mers",
               "xLog": True, "yLog": True, "xDecimals": False}))
    for key, figure, title, desc, pconfig in lines:
        data = {name: figure(r) for name, r in samples.items()}
        data = {name: d for name, d in data.items() if d}
        if data:
            out[f"readprep_{key}_mqc.json"] = dict(PARENT, **{
                "id": f"readprep_{key}",
                "section_name": title,
                "description": desc,
                "plot_type": "linegraph",
                "pconfig": dict({"id": f"readprep_{key}_plot", "title": f"readprep: {title}"}, **pconfig),
                "data": data,
            })
    return out


def parse_args(argv):
    if len(argv) < 2 or argv[0] in ("-h", "--help"):
        raise ReportError("usage: readprep_to_multiqc.py OUTDIR SAMPLE=REPORT.json [SAMPLE=REPORT.json ...]")
    outdir, pairs = argv[0], argv[1:]
    samples = {}
    for arg in pairs:
        name, sep, path = arg.partition("=")
        if not sep or not name or not path:
            raise ReportError(f"argument {arg!r} is not SAMPLE=REPORT.json")
        if name in samples:
            raise ReportError(f"sample {name} is given twice")
        samples[name] = path
    return outdir, samples


def main(argv):
    try:
        outdir, paths = parse_args(argv)
        samples = {name: load(path) for name, path in paths.items()}
        files = content(samples)
        os.makedirs(outdir, exist_ok=True)
        for name, obj in files.items():
            with open(os.path.join(outdir, name), "w") as f:
                json.dump(obj, f, indent=1)
                f.write("\n")
    except (ReportError, OSError) as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
