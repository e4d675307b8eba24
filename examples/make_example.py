#!/usr/bin/env python3
"""Writes the bundled example: read pairs from a random genome with duplicates, adapter
read-through, low-quality tails and low-complexity pairs, plus the adapter file."""
import random

random.seed(2026)
ADAPTER1 = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"  # read-through seen at the end of read 1
ADAPTER2 = "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGT"   # and at the end of read 2
READ_LEN = 150
COMP = str.maketrans("ACGTN", "TGCAN")


def rc(s):
    return s.translate(COMP)[::-1]


def qualities(n, bad_tail):
    q = [chr(33 + random.randint(28, 40)) for _ in range(n)]
    for i in range(bad_tail):
        q[n - 1 - i] = "#"
    return "".join(q)


def mutate(s, errors):
    s = list(s)
    for _ in range(errors):
        i = random.randrange(len(s))
        s[i] = random.choice([c for c in "ACGT" if c != s[i]])
    return "".join(s)


genome = "".join(random.choice("ACGT") for _ in range(200000))
pairs = []
for i in range(600):
    kind = random.random()
    if kind < 0.10:      # short insert: both reads run into the adapter
        insert = random.randint(60, 140)
    elif kind < 0.55:    # overlapping reads, merged by PairedReadMerge
        insert = random.randint(160, 280)
    else:                # no overlap
        insert = random.randint(320, 500)
    start = random.randrange(len(genome) - insert)
    frag = genome[start:start + insert]
    r1 = (frag + ADAPTER1 + "A" * READ_LEN)[:READ_LEN]
    r2 = (rc(frag) + ADAPTER2 + "A" * READ_LEN)[:READ_LEN]
    tail1 = random.choice([0] * 8 + [5, 20])
    tail2 = random.choice([0] * 8 + [5, 20])
    pairs.append([r1, qualities(READ_LEN, tail1), r2, qualities(READ_LEN, tail2)])
    if random.random() < 0.15:  # a duplicate: exact or with one or two errors
        pairs.append([mutate(r1, random.randint(0, 2)), qualities(READ_LEN, 0),
                      mutate(r2, random.randint(0, 1)), qualities(READ_LEN, 0)])
for _ in range(8):  # low-complexity pairs
    pairs.insert(random.randrange(len(pairs)),
                 ["A" * 100 + "C" * 50, qualities(READ_LEN, 0),
                  "T" * 120 + "G" * 30, qualities(READ_LEN, 0)])

with open("r_1.fq", "w") as f1, open("r_2.fq", "w") as f2:
    for i, (r1, q1, r2, q2) in enumerate(pairs):
        name = f"EX:1:FC:1:{i + 1}"
        f1.write(f"@{name} 1:N:0\n{r1}\n+\n{q1}\n")
        f2.write(f"@{name} 2:N:0\n{r2}\n+\n{q2}\n")
with open("s.fq", "w") as fs:  # single-end reads
    for i in range(100):
        start = random.randrange(len(genome) - READ_LEN)
        fs.write(f"@EX:1:FC:2:{i + 1}\n{genome[start:start + READ_LEN]}\n+\n"
                 f"{qualities(READ_LEN, random.choice([0, 0, 10]))}\n")
with open("vectors.fa", "w") as fa:
    fa.write(f">TruSeq_read1_adapter\n{ADAPTER1}\n>TruSeq_read2_adapter\n{ADAPTER2}\n")
