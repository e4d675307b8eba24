#!/usr/bin/env python3
"""Truth data and scorers of bench/quality.sh.

  quality_truth.py genome OUT.fa FASTA.gz... [--tar TAR.gz MEMBER...]
  quality_truth.py make DIR            # after art_illumina wrote DIR/art_*
  quality_truth.py perfect DIR OUT     # what a perfect tool would write, to check the scorers
  quality_truth.py trim DIR TOOL FASTQ...
  quality_truth.py lowc DIR TOOL TASK FASTQ... [--base FASTQ...]
  quality_truth.py dup DIR TOOL FASTQ...
  quality_truth.py merge DIR SET TOOL MERGED.fq
  quality_truth.py real-trim DIR NAME=FASTQ,FASTQ... ; real-merge DIR NAME=MERGED.fq ...

Every pair is named r<id>/1, r<id>/2, so that a read is traced through any tool by its name
(tools keep the name up to the first / or space; a merged read carries one of the two). The
scorers print one markdown table row each. Everything random is drawn from one seeded
generator, so the data is the same on every run.
"""
import gzip
import random
import re
import sys
import tarfile
from pathlib import Path

READ_LEN = 150
# TruSeq read-through: read 1 runs into the index adapter, read 2 into the universal one, and
# past them the flow cell reads poly-A.
ADAPTER1 = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACATCACGATCTCGTATGCCGTCTTCTGCTTG"
ADAPTER2 = "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTAGATCTCGGTGGTCGCCGTATCATT"
PAIRS = 100_000
SHORT, LOWC = 8_000, 1_000
EXACT, SUBS, SWAPPED = 5_000, 10_333, 1_667  # 17 % copies of earlier ordinary pairs
LOWC_KINDS = ["polyA", "polyG", "di", "tri", "Nrich"]
# Microsatellite units as they occur in genomes; the three-letter ones are not caught by a
# test of the two most frequent letters.
TRI_UNITS = ["AAT", "AAG", "CCG", "AGG", "CAG", "CTG", "ATC", "AGC"]
DI_UNITS = ["AC", "AG", "AT", "CG", "GT", "TC"]
NAME = re.compile(r"^@r(\d+)(?:/([12]))?")
COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


def read_fasta(text):
    seqs, name, parts = {}, None, []
    for line in text.splitlines():
        if line.startswith(">"):
            if name:
                seqs[name] = "".join(parts).upper()
            name, parts = line[1:].split()[0], []
        elif line.strip():
            parts.append(line.strip())
    if name:
        seqs[name] = "".join(parts).upper()
    return seqs


def fastq_records(path):
    with open(path) as f:
        while True:
            head = f.readline()
            if not head:
                return
            seq = f.readline().rstrip("\n")
            f.readline()
            qual = f.readline().rstrip("\n")
            yield head.rstrip("\n"), seq, qual


def write_fastq(path, records):
    with open(path, "w") as f:
        for name, seq, qual in records:
            f.write(f"@{name}\n{seq}\n+\n{qual}\n")


def art_pairs(prefix):
    """The pairs art_illumina wrote under PREFIX (1.fq, 2.fq, .sam):
    (seq1, q1, seq2, q2, insert, genome sequence)."""
    inserts = {}
    with open(f"{prefix}.sam") as f:
        for line in f:
            if line.startswith("@"):
                continue
            cols = line.split("\t", 9)
            inserts.setdefault(cols[0], abs(int(cols[8])))
    pairs = []
    for (h1, s1, q1), (h2, s2, q2) in zip(fastq_records(f"{prefix}1.fq"), fastq_records(f"{prefix}2.fq")):
        name = h1[1:].split()[0].rsplit("/", 1)[0]
        assert name == h2[1:].split()[0].rsplit("/", 1)[0], "art_illumina pairs out of step"
        pairs.append((s1, q1, s2, q2, inserts[name], name.rsplit("-", 1)[0]))
    return pairs


def sequence_errors(rng, seq, qual):
    """Substitutes bases with the probability their quality letters give, as a sequencer does."""
    out = list(seq)
    for i, q in enumerate(qual):
        if out[i] != "N" and rng.random() < 10 ** (-(ord(q) - 33) / 10):
            out[i] = rng.choice([b for b in "ACGT" if b != out[i]])
    return "".join(out)


def genome_piece(rng, genome, total, length):
    """A piece of LENGTH bases from a random place and strand of the genome's sequences, and the
    name of its sequence."""
    at = rng.randrange(total)
    for name, seq in genome:
        if at < len(seq):
            break
        at -= len(seq)
    at = min(at, len(seq) - length)
    piece = seq[at:at + length]
    return (piece if rng.random() < 0.5 else revcomp(piece)), name


def low_complexity_pair(rng, kind, genome, total):
    if kind == "polyA":
        r1 = "A" * READ_LEN
        return r1, revcomp(r1)
    if kind == "polyG":  # two-colour chemistry with no signal reads G on both mates
        return "G" * READ_LEN, "G" * READ_LEN
    unit = rng.choice(DI_UNITS if kind == "di" else TRI_UNITS) if kind != "Nrich" else ""
    if unit:
        frag = (unit * (2 * READ_LEN))[rng.randrange(len(unit)):][:2 * READ_LEN]
    else:
        frag, _ = genome_piece(rng, genome, total, 2 * READ_LEN)
        share = rng.uniform(0.35, 0.7)
        frag = "".join("N" if rng.random() < share else b for b in frag)
    return frag[:READ_LEN], revcomp(frag)[:READ_LEN]


def substitute(rng, r1, r2, n):
    frag = list(r1 + r2)
    for at in rng.sample(range(len(frag)), n):
        frag[at] = rng.choice([b for b in "ACGT" if b != frag[at]])
    frag = "".join(frag)
    return frag[:len(r1)], frag[len(r1):]


def make(out):
    """Writes DIR/main_{1,2}.fq, short_{1,2}.fq, m250_*, m180_* and their truth tables."""
    out = Path(out)
    rng = random.Random(20261229)
    genome = list(read_fasta((out / "genome.fa").read_text()).items())
    total = sum(len(s) for _, s in genome)
    art = art_pairs(out / "art_main")
    rng.shuffle(art)
    ordinary_n = PAIRS - SHORT - LOWC - EXACT - SUBS - SWAPPED
    assert len(art) >= ordinary_n + SHORT + LOWC, "art_illumina made too few pairs"
    ordinary, donors = art[:ordinary_n], art[ordinary_n:]
    classes = (["ordinary"] * ordinary_n + ["short"] * SHORT + ["lowc"] * LOWC + ["exact"] * EXACT +
               ["subs"] * SUBS + ["swapped"] * SWAPPED)
    rng.shuffle(classes)
    first = classes.index("ordinary")  # a copy needs an earlier pair to copy
    classes[0], classes[first] = classes[first], classes[0]
    pairs, truth, sources = [], [], []
    lowc_kinds = [LOWC_KINDS[i % len(LOWC_KINDS)] for i in range(LOWC)]
    rng.shuffle(lowc_kinds)
    for i, kind in enumerate(classes):
        row = {"id": i, "class": kind, "insert": 0, "copy_of": "-", "swapped": 0, "subs": 0, "kind": "-",
               "genome": "-"}
        if kind == "ordinary":
            s1, q1, s2, q2, row["insert"], row["genome"] = ordinary.pop()
            sources.append(i)
        elif kind in ("short", "lowc"):
            _, q1, _, q2, _, _ = donors.pop()
            if kind == "short":
                ins = rng.randint(20, READ_LEN - 1)
                frag, row["genome"] = genome_piece(rng, genome, total, ins)
                s1 = (frag + ADAPTER1 + "A" * READ_LEN)[:READ_LEN]
                s2 = (revcomp(frag) + ADAPTER2 + "A" * READ_LEN)[:READ_LEN]
                row["insert"] = ins
            else:
                row["kind"] = lowc_kinds.pop()
                s1, s2 = low_complexity_pair(rng, row["kind"], genome, total)
                q1 = "".join("#" if b == "N" else q for b, q in zip(s1, q1))
                q2 = "".join("#" if b == "N" else q for b, q in zip(s2, q2))
            s1, s2 = sequence_errors(rng, s1, q1), sequence_errors(rng, s2, q2)
        else:
            src = rng.choice(sources)
            s1, q1, s2, q2 = pairs[src]
            row["insert"], row["genome"], row["copy_of"] = truth[src]["insert"], truth[src]["genome"], src
            if kind == "subs":
                row["subs"] = rng.randint(1, 4)
                s1, s2 = substitute(rng, s1, s2, row["subs"])
            elif kind == "swapped":
                s1, q1, s2, q2 = s2, q2, s1, q1
                row["swapped"] = 1
        pairs.append((s1, q1, s2, q2))
        truth.append(row)
    write_fastq(out / "main_1.fq", ((f"r{i}/1", p[0], p[1]) for i, p in enumerate(pairs)))
    write_fastq(out / "main_2.fq", ((f"r{i}/2", p[2], p[3]) for i, p in enumerate(pairs)))
    short = [i for i, row in enumerate(truth) if row["class"] == "short"]
    write_fastq(out / "short_1.fq", ((f"r{i}/1", pairs[i][0], pairs[i][1]) for i in short))
    write_fastq(out / "short_2.fq", ((f"r{i}/2", pairs[i][2], pairs[i][3]) for i in short))
    cols = ["id", "class", "insert", "copy_of", "swapped", "subs", "kind", "genome"]
    with open(out / "main_truth.tsv", "w") as f:
        f.write("\t".join(cols) + "\n")
        for row in truth:
            f.write("\t".join(str(row[c]) for c in cols) + "\n")
    for name in ("m250", "m180"):
        merge_set = art_pairs(out / f"art_{name}")
        write_fastq(out / f"{name}_1.fq", ((f"r{i}/1", p[0], p[1]) for i, p in enumerate(merge_set)))
        write_fastq(out / f"{name}_2.fq", ((f"r{i}/2", p[2], p[3]) for i, p in enumerate(merge_set)))
        with open(out / f"{name}_truth.tsv", "w") as f:
            f.write("id\tclass\tinsert\tgenome\n")
            for i, p in enumerate(merge_set):
                f.write(f"{i}\tordinary\t{p[4]}\t{p[5]}\n")


def genome(out, args):
    """Joins the genomes into one FASTA, one short-named sequence each."""
    seqs = []
    if "--tar" in args:
        at = args.index("--tar")
        tar_path, members, args = args[at + 1], args[at + 2:], args[:at]
        with tarfile.open(tar_path) as tar:
            for m in tar.getmembers():
                if any(m.name.endswith(want) for want in members):
                    seqs += read_fasta(tar.extractfile(m).read().decode()).items()
    for path in args:
        seqs += read_fasta(gzip.open(path, "rt").read()).items()
    with open(out, "w") as f:
        for name, seq in seqs:
            seq = re.sub("[^ACGT]", "A", seq)  # art_illumina reads no other letters
            accession = re.search(r"N[CZ]_[0-9]+\.[0-9]+", name)  # gi|110640213|ref|NC_008253.1|
            f.write(f">{accession.group(0) if accession else name.replace('|', '_')}\n")
            f.write("\n".join(seq[i:i + 80] for i in range(0, len(seq), 80)) + "\n")
            print(f"{name}: {len(seq)} bases", file=sys.stderr)


def perfect(data, out):
    """Writes the outputs of a tool that is never wrong: OUT/trim_*, lowc_*, dup_* of the main
    pairs and OUT/merge_SET.fq of each merge set, which every scorer must score as such."""
    data, out = Path(data), Path(out)
    out.mkdir(parents=True, exist_ok=True)
    truth = truth_of(data)
    for m in (1, 2):
        reads = list(fastq_records(data / f"main_{m}.fq"))
        outputs = {"trim": [], "lowc": [], "dup": []}
        for t, (head, seq, qual) in zip(truth, reads):
            n = int(t["insert"]) if t["class"] == "short" else len(seq)
            outputs["trim"].append((head[1:], seq[:n], qual[:n]))
            if t["class"] != "lowc":
                outputs["lowc"].append((head[1:], seq, qual))
            if t["copy_of"] == "-":
                outputs["dup"].append((head[1:], seq, qual))
        for name, records in outputs.items():
            write_fastq(out / f"{name}_{m}.fq", records)
    for name in ("m250", "m180", "short"):
        rows = truth_of(data, "main" if name == "short" else name)
        merged = (int(t["insert"]) for t in rows if name != "short" or t["class"] == "short")
        ids = (t["id"] for t in rows if name != "short" or t["class"] == "short")
        write_fastq(out / f"merge_{name}.fq",
                    ((f"r{i}", "A" * n, "I" * n) for i, n in zip(ids, merged) if n < 2 * READ_LEN))


def truth_of(data, name="main"):
    with open(Path(data) / f"{name}_truth.tsv") as f:
        cols = f.readline().rstrip("\n").split("\t")
        return [dict(zip(cols, line.rstrip("\n").split("\t"))) for line in f]


def lengths(paths):
    """(id, mate) -> length of the reads in the files (mate 0 for a read named without one)."""
    got = {}
    for path in paths:
        for head, seq, _ in fastq_records(path):
            m = NAME.match(head)
            if not m:
                sys.exit(f"quality_truth.py: {path}: read {head} is not named r<id>/<mate>")
            got[(int(m.group(1)), int(m.group(2) or 0))] = len(seq)
    return got


def paired(paths):
    """The ids whose two mates are both in the files."""
    got = lengths(paths)
    return {i for (i, mate) in got if mate == 1 and (i, 2) in got}


def pct(n, d):
    return f"{n:,} ({100 * n / d:.1f} %)" if d else "0"


def row(*cells):
    print("| " + " | ".join(str(c) for c in cells) + " |")


def score_trim(data, tool, paths):
    truth = truth_of(data)
    got = lengths(paths)
    exact = left = cut = 0
    short = [t for t in truth if t["class"] == "short"]
    for t in short:
        i, ins = int(t["id"]), int(t["insert"])
        l1, l2 = got.get((i, 1), 0), got.get((i, 2), 0)
        if l1 == ins and l2 == ins:
            exact += 1
        elif l1 < ins or l2 < ins:
            cut += 1
        else:
            left += 1
    long_mates = [(int(t["id"]), m) for t in truth if t["class"] not in ("short", "lowc") for m in (1, 2)]
    shortened = sum(1 for key in long_mates if got.get(key, 0) < READ_LEN)
    row(tool, pct(exact, len(short)), f"{left:,}", f"{cut:,}", pct(shortened, len(long_mates)))


def score_lowc(data, tool, task, paths, base):
    truth = truth_of(data)
    kept = paired(paths)
    # DupRm also removes duplicates: only pairs its run without the complexity test kept count.
    counted = paired(base) if base else None
    by_kind = {k: [0, 0] for k in LOWC_KINDS}
    # Short inserts apart: past the adapter their reads are poly-A, which a test of complexity
    # rightly finds poor before the adapter is cut.
    lost = {"ordinary": [0, 0], "short": [0, 0]}
    for t in truth:
        i = int(t["id"])
        if t["class"] == "lowc":
            by_kind[t["kind"]][1] += 1
            by_kind[t["kind"]][0] += i not in kept
        elif counted is None or i in counted:
            kind = "short" if t["class"] == "short" else "ordinary"
            lost[kind][1] += 1
            lost[kind][0] += i not in kept
    removed = sum(v[0] for v in by_kind.values())
    row(tool, task, *(f"{v[0]} / {v[1]}" for v in by_kind.values()), pct(removed, LOWC),
        *(pct(*lost[k]) for k in ("ordinary", "short")))


def score_dup(data, tool, paths):
    truth = truth_of(data)
    kept = paired(paths)
    groups = {}
    for t in truth:
        if t["class"] == "lowc":
            continue
        src = int(t["copy_of"]) if t["copy_of"] != "-" else int(t["id"])
        groups.setdefault(src, []).append(t)
    found = {k: [0, 0] for k in ("exact", "subs 1", "subs 2", "subs 3", "subs 4", "swapped")}
    wrong = singles = 0
    for src, members in groups.items():
        # A tool may keep a copy in place of the source: the group's representative is the kept
        # member closest to the source (the source, an exact copy, the fewest substitutions, a
        # swapped copy last). Every other kept member is a duplicate it missed.
        closest = sorted(members, key=lambda t: (t["class"] != "ordinary", t["class"] == "swapped", int(t["subs"])))
        rep = next((int(t["id"]) for t in closest if int(t["id"]) in kept), None)
        for t in members:
            i = int(t["id"])
            if t["class"] in ("ordinary", "short"):
                singles += 1
                wrong += rep is None  # the whole group went: the original was lost
                continue
            key = t["class"] if t["class"] != "subs" else f"subs {t['subs']}"
            found[key][1] += 1
            found[key][0] += i not in kept or i == rep
    cells = [f"{v[0]:,} / {v[1]:,}" for v in found.values()]
    row(tool, *cells, pct(wrong, singles))


def score_merge(data, name, tool, merged_path, unmerged=None):
    truth = truth_of(data, "main" if name == "short" else name)
    if name == "short":
        truth = [t for t in truth if t["class"] == "short"]
    got = {i: n for (i, _), n in lengths([merged_path]).items()}
    correct = wrong_len = wrong_none = missed = overlapping = 0
    for t in truth:
        i, ins = int(t["id"]), int(t["insert"])
        overlap = ins if ins < READ_LEN else 2 * READ_LEN - ins
        overlapping += overlap >= 10
        if i not in got:
            missed += overlap >= 10
        elif got[i] == ins:
            correct += 1
        elif overlap > 0:
            wrong_len += 1
        else:
            wrong_none += 1
    row(tool, pct(correct, len(truth)), f"{wrong_len:,}", f"{wrong_none:,}", f"{missed:,} / {overlapping:,}")


def compared(tools):
    """The tools the others are compared with: ours, and the first peer as a yardstick of how
    much two peers agree."""
    return [(n, g) for n, g in tools if n.startswith("readprep")] + \
        [next((n, g) for n, g in tools if not n.startswith("readprep"))]


def real_trim(data, outputs):
    """Mates each tool shortened, and how often each tool agrees with each of ours."""
    tools = [(name, lengths(paths.split(","))) for name, paths in (s.split("=", 1) for s in outputs)]
    full = lengths([Path(data) / "real_1.fq", Path(data) / "real_2.fq"])
    ours = compared(tools)
    for name, got in tools:
        trimmed = sum(1 for k, n in full.items() if got.get(k, 0) < n)
        agree = [pct(sum(1 for k in full if got.get(k, 0) == g.get(k, 0)), len(full)) for _, g in ours]
        row(name, pct(trimmed, len(full)), *agree)


def real_merge(data, outputs):
    tools = [(name, {i: n for (i, _), n in lengths([p]).items()}) for name, p in (s.split("=", 1) for s in outputs)]
    pairs = len(lengths([Path(data) / "real_1.fq"]))
    ours = compared(tools)
    for name, got in tools:
        agree = []
        for _, g in ours:
            either = set(got) | set(g)
            same = sum(1 for i in either if got.get(i) == g.get(i))
            agree.append(f"{same} / {len(either)}")
        row(name, pct(len(got), pairs), *agree)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    cmd, data, rest = argv[1], argv[2], argv[3:]
    if cmd == "genome":
        genome(data, rest)
    elif cmd == "make":
        make(data)
    elif cmd == "perfect":
        perfect(data, rest[0])
    elif cmd == "trim":
        score_trim(data, rest[0], rest[1:])
    elif cmd == "lowc":
        paths = rest[2:]
        base = []
        if "--base" in paths:
            at = paths.index("--base")
            paths, base = paths[:at], paths[at + 1:]
        score_lowc(data, rest[0], rest[1], paths, base)
    elif cmd == "dup":
        score_dup(data, rest[0], rest[1:])
    elif cmd == "merge":
        score_merge(data, rest[0], rest[1], rest[2])
    elif cmd == "real-trim":
        real_trim(data, rest)
    elif cmd == "real-merge":
        real_merge(data, rest)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
