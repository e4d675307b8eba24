"""Reads the workflow's sample sheet: one sample a line, tab-separated, with a header line
naming the columns sample, r1, r2 and single (in any order).

r1 and r2 hold a sample's read 1 and read 2 files, comma-separated where it has several lanes
(the n-th r1 file pairs with the n-th r2 file); single holds optional single-end files, also
comma-separated. Relative paths are taken relative to the folder of the sheet. Empty lines and
lines starting with "#" are skipped; a row may leave out the tab before an empty last column.
Standard library only.
"""
import os
import re

COLUMNS = ("sample", "r1", "r2", "single")
# The workflow's own results beside the samples' folders in the output folder.
RESERVED = ("multiqc_content", "multiqc_report_data", "multiqc_report.html", "multiqc.log")
# Sample names become folder names and MultiQC row names: keep them plain.
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")


class SheetError(Exception):
    """A sample sheet that cannot be used; the message says where and why."""


class Sample:
    def __init__(self, name, r1, r2, single):
        self.name = name
        self.r1 = r1
        self.r2 = r2
        self.single = single

    def paired(self):
        """The paired files in readprep's -ipfq order: L1_R1,L1_R2,L2_R1,L2_R2,..."""
        return [f for lane in zip(self.r1, self.r2) for f in lane]

    def files(self):
        return self.paired() + self.single


def resolve(path, folder):
    """An absolute path as it is; a relative one taken from folder."""
    return os.path.normpath(path if os.path.isabs(path) else os.path.join(folder, path))


def _file_list(value, folder, where, column):
    if value.strip() == "":
        return []
    names = [v.strip() for v in value.split(",")]
    if any(n == "" for n in names):
        raise SheetError(f"{where}: empty file name in column {column} ({value!r})")
    return [resolve(n, folder) for n in names]


def read_sheet(path):
    """The samples of the sheet at path, as a dict from sample name to Sample, in sheet order."""
    try:
        with open(path, newline="") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SheetError(f"sample sheet {path}: cannot be read ({e.strerror})") from None
    folder = os.path.dirname(path)
    rows = [(n, line) for n, line in enumerate(lines, 1)
            if line.strip() != "" and not line.startswith("#")]
    if not rows:
        raise SheetError(f"sample sheet {path}: no header line (columns {', '.join(COLUMNS)})")
    header_no, header = rows[0]
    columns = [c.strip() for c in header.split("\t")]
    missing = [c for c in COLUMNS if c not in columns]
    unknown = [c for c in columns if c not in COLUMNS]
    if missing or unknown or len(set(columns)) != len(columns):
        raise SheetError(f"{path} line {header_no}: the header must name the tab-separated columns "
                         f"{', '.join(COLUMNS)} once each (found: {', '.join(columns)})")
    samples = {}
    for n, line in rows[1:]:
        where = f"{path} line {n}"
        fields = line.split("\t")
        if len(fields) == len(columns) - 1:
            fields.append("")  # an empty last column, its tab left out (as editors save it)
        if len(fields) != len(columns):
            raise SheetError(f"{where}: {len(fields)} tab-separated fields, the header has {len(columns)}")
        row = dict(zip(columns, fields))
        name = row["sample"].strip()
        if not NAME.match(name):
            raise SheetError(f"{where}: sample name {name!r} must start with a letter or digit and hold "
                             "only letters, digits, '.', '_' and '-'")
        if name in RESERVED:
            raise SheetError(f"{where}: sample name {name!r} is taken by the workflow's own results "
                             f"({', '.join(RESERVED)}): rename the sample")
        if name in samples:
            raise SheetError(f"{where}: sample {name} is listed twice")
        r1 = _file_list(row["r1"], folder, where, "r1")
        r2 = _file_list(row["r2"], folder, where, "r2")
        single = _file_list(row["single"], folder, where, "single")
        if len(r1) != len(r2):
            raise SheetError(f"{where}: sample {name} has {len(r1)} r1 file(s) but {len(r2)} r2 file(s); "
                             "lanes pair up by position")
        if not r1 and not single:
            raise SheetError(f"{where}: sample {name} names no file")
        sample = Sample(name, r1, r2, single)
        files = sample.files()
        twice = sorted({f for f in files if files.count(f) > 1})
        if twice:
            raise SheetError(f"{where}: sample {name} names {twice[0]} more than once")
        samples[name] = sample
    if not samples:
        raise SheetError(f"sample sheet {path}: no sample below the header line")
    return samples
