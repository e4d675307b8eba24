"""Tests of the workflow's scripts: the sample sheet reader and the MultiQC converter.
Run: python3 -m unittest discover -s workflow/test   (standard library only)"""
import contextlib
import copy
import io
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))

import readprep_to_multiqc as mqc  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "profiles", "slurm"))
import status as slurm_status  # noqa: E402
from sample_sheet import SheetError, read_sheet  # noqa: E402

FIXTURE = os.path.join(HERE, "data", "report.json")
HEADER = "sample\tr1\tr2\tsingle\n"


def fixture():
    with open(FIXTURE) as f:
        return json.load(f)


class SampleSheetTest(unittest.TestCase):
    def sheet(self, text, name="samples.tsv"):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        d = tmp.name
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(text)
        return d, path

    def test_lanes_interleave_and_paths_are_relative_to_the_sheet(self):
        d, path = self.sheet("# comment line\n\nsingle\tsample\tr2\tr1\n"
                             "\tlanes\tL1_2.fq,sub/L2_2.fq\tL1_1.fq,sub/L2_1.fq\n"
                             "/abs/s.fq,s2.fq\tsingle_only\t\t\n")
        samples = read_sheet(path)
        self.assertEqual(list(samples), ["lanes", "single_only"])
        j = lambda *p: os.path.join(d, *p)  # noqa: E731
        self.assertEqual(samples["lanes"].paired(),
                         [j("L1_1.fq"), j("L1_2.fq"), j("sub", "L2_1.fq"), j("sub", "L2_2.fq")])
        self.assertEqual(samples["lanes"].single, [])
        self.assertEqual(samples["single_only"].paired(), [])
        self.assertEqual(samples["single_only"].single, ["/abs/s.fq", j("s2.fq")])

    def test_an_empty_last_column_may_leave_out_its_tab(self):
        d, path = self.sheet(HEADER + "a\tx_1.fq\tx_2.fq\nb\ty_1.fq\ty_2.fq\t\n")
        samples = read_sheet(path)
        self.assertEqual(list(samples), ["a", "b"])
        self.assertEqual(samples["a"].single, [])
        self.assertEqual(samples["a"].paired(), [os.path.join(d, "x_1.fq"), os.path.join(d, "x_2.fq")])

    def test_bad_sheets_are_refused_saying_why(self):
        cases = [
            ("sample\tr1\tr2\n", "the header must name"),
            (HEADER.replace("single", "singles"), "found: sample, r1, r2, singles"),
            ("sample\tr1\tr2\tsingle\tsingle\n", "once each"),
            ("", "no header line"),
            (HEADER, "no sample below"),
            (HEADER + "a\tx_1.fq\n", "line 2: 2 tab-separated fields, the header has 4"),
            (HEADER + "a\tx_1.fq\tx_2.fq\t\t\n", "line 2: 5 tab-separated fields, the header has 4"),
            (HEADER + "multiqc_content\tx_1.fq\tx_2.fq\t\n",
             "sample name 'multiqc_content' is taken by the workflow's own results"),
            (HEADER + "multiqc_report.html\tx_1.fq\tx_2.fq\t\n", "is taken by the workflow's own results"),
            (HEADER + "a b\tx_1.fq\tx_2.fq\t\n", "sample name 'a b'"),
            (HEADER + "-a\tx_1.fq\tx_2.fq\t\n", "sample name '-a'"),
            (HEADER + "a\tx_1.fq\tx_2.fq\t\na\ty_1.fq\ty_2.fq\t\n", "line 3: sample a is listed twice"),
            (HEADER + "a\tx_1.fq,y_1.fq\tx_2.fq\t\n", "2 r1 file(s) but 1 r2 file(s)"),
            (HEADER + "a\tx_1.fq,,y_1.fq\tx_2.fq,y_2.fq\t\n", "empty file name in column r1"),
            (HEADER + "a\t\t\t\n", "sample a names no file"),
            (HEADER + "a\tx_1.fq\tx_2.fq\tx_1.fq\n", "x_1.fq more than once"),
        ]
        for i, (text, message) in enumerate(cases):
            with self.subTest(case=i):
                _, path = self.sheet(text)
                with self.assertRaises(SheetError) as e:
                    read_sheet(path)
                self.assertIn(message, str(e.exception))

    def test_missing_sheet(self):
        with self.assertRaisesRegex(SheetError, "no/such.tsv: cannot be read"):
            read_sheet("no/such.tsv")


class ConverterFiguresTest(unittest.TestCase):
    def test_fixture_figures(self):
        r = fixture()
        self.assertEqual(mqc.general_stats(r), {"pairs_in": 150, "duplicates": 12, "trimmed": 60,
                                                "merged": 70, "final_pairs": 60})
        fates = mqc.read_fates(r)
        self.assertEqual(fates, {"final_pairs": 120, "merged": 140, "final_single": 20, "duplicate": 24,
                                 "low_complexity": 8, "too_short": 8})
        self.assertEqual(sum(fates.values()), 2 * 150 + 20)
        self.assertEqual(mqc.merged_lengths(r), {151: 40, 160: 30})
        self.assertEqual(mqc.kmer_spectrum(r), {1: 1000, 2: 90, 7: 10})
        # readprep clean: the merged reads in a final of their own, the same fates
        clean = fixture()
        clean["finals"]["merged"] = {"file": "m.fq.gz", "records": 70, "bases": 0}
        clean["finals"]["single"]["records"] -= 70
        self.assertEqual(mqc.read_fates(clean), fates)

    def test_other_task_lists(self):
        def only(*names):
            def change(r):
                r["tasks"] = [t for t in r["tasks"] if t["task"] in names]
            return change

        def repeat(name):
            def change(r):
                t = copy.deepcopy(next(t for t in r["tasks"] if t["task"] == name))
                r["tasks"].append(t)
                if name == "SFrqEst":
                    t["kmer_spectrum"] = [{"count": 3, "kmers": 5}]
            return change

        def sfrqest_only(r):
            only("SFrqEst")(r)
            r["finals"]["paired"][0]["records"] = 150
            r["finals"]["single"]["records"] = 20

        # (change, general statistics, read fates or None, merged lengths, k-mer spectrum)
        cases = [
            (sfrqest_only, {"pairs_in": 150, "final_pairs": 150},
             {"final_pairs": 300, "merged": 0, "final_single": 20, "duplicate": 0, "low_complexity": 0,
              "too_short": 0}, None, {1: 1000, 2: 90, 7: 10}),
            # counts that no longer add up: no bar for this sample, the table is still right
            (only("Trim", "PairedReadMerge"), {"pairs_in": 150, "trimmed": 60, "merged": 70, "final_pairs": 60},
             None, {151: 40, 160: 30}, None),
            (repeat("PairedReadMerge"), {"pairs_in": 150, "duplicates": 12, "trimmed": 60, "merged": 140,
                                         "final_pairs": 60}, None, {151: 80, 160: 60}, {1: 1000, 2: 90, 7: 10}),
            (repeat("SFrqEst"), None, "unchanged", {151: 40, 160: 30}, {3: 5}),
        ]
        base = fixture()
        for i, (change, stats, fates, lengths, spectrum) in enumerate(cases):
            with self.subTest(case=i):
                r = fixture()
                change(r)
                self.assertEqual(mqc.general_stats(r), stats or mqc.general_stats(base))
                self.assertEqual(mqc.read_fates(r), mqc.read_fates(base) if fates == "unchanged" else fates)
                self.assertEqual(mqc.merged_lengths(r), lengths)
                self.assertEqual(mqc.kmer_spectrum(r), spectrum)


class ConverterCommandTest(unittest.TestCase):
    def run_main(self, args):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = mqc.main(args)
        return status, err.getvalue()

    def write(self, d, name, obj):
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(obj if isinstance(obj, str) else json.dumps(obj))
        return path

    def test_writes_multiqc_custom_content(self):
        with tempfile.TemporaryDirectory() as d:
            broken = fixture()
            broken["finals"]["single"]["records"] += 1
            nomerge = fixture()
            nomerge["tasks"] = [t for t in nomerge["tasks"] if t["task"] != "PairedReadMerge"]
            nomerge["finals"]["paired"][0]["records"] += 70
            nomerge["finals"]["single"]["records"] -= 70
            args = [os.path.join(d, "out"), f"s1={FIXTURE}", f"s2={self.write(d, 'b.json', broken)}",
                    f"s3={self.write(d, 'c.json', nomerge)}"]
            status, err = self.run_main(args)
            self.assertEqual(status, 0, err)
            self.assertIn("s2: the read counts of its report do not add up", err)
            out = {}
            for n in os.listdir(os.path.join(d, "out")):
                with open(os.path.join(d, "out", n)) as f:
                    out[n] = json.load(f)
            kinds = {n: (o["plot_type"], sorted(o["data"])) for n, o in out.items()}
            self.assertEqual(kinds, {
                "readprep_general_stats_mqc.json": ("generalstats", ["s1", "s2", "s3"]),
                "readprep_reads_mqc.json": ("bargraph", ["s1", "s3"]),
                "readprep_merged_length_mqc.json": ("linegraph", ["s1", "s2"]),
                "readprep_kmer_spectrum_mqc.json": ("linegraph", ["s1", "s2", "s3"]),
            })
            stats = out["readprep_general_stats_mqc.json"]
            self.assertEqual([list(c) for c in stats["pconfig"]],
                             [["pairs_in"], ["duplicates"], ["trimmed"], ["merged"], ["final_pairs"]])
            self.assertEqual(stats["data"]["s3"], {"pairs_in": 150, "duplicates": 12, "trimmed": 60,
                                                   "final_pairs": 130})
            self.assertEqual(list(out["readprep_reads_mqc.json"]["categories"]),
                             [key for key, _, _ in mqc.READ_CATEGORIES])
            self.assertEqual(out["readprep_merged_length_mqc.json"]["data"]["s1"], {"151": 40, "160": 30})

    def test_bad_input_stops_with_a_message(self):
        with tempfile.TemporaryDirectory() as d:
            newer = dict(fixture(), schema_version=3)
            lacking = fixture()
            del lacking["tasks"][1]["reads_dropped_short"]
            cases = [
                ([d], "usage: readprep_to_multiqc.py OUTDIR SAMPLE=REPORT.json"),
                ([d, FIXTURE], "is not SAMPLE=REPORT.json"),
                ([d, f"a={FIXTURE}", f"a={FIXTURE}"], "sample a is given twice"),
                ([d, "a=" + os.path.join(d, "none.json")], "none.json: cannot be read"),
                ([d, "a=" + self.write(d, "t.json", "{\"schema_version\": 1,")], "t.json: not a JSON file"),
                ([d, "a=" + self.write(d, "v.json", newer)], "v.json: report schema version 3, this converter reads versions 1 to 2"),
                ([d, "a=" + self.write(d, "l.json", lacking)], "l.json: a field of schema version 1 is missing"),
            ]
            for i, (args, message) in enumerate(cases):
                with self.subTest(case=i):
                    status, err = self.run_main(args)
                    self.assertEqual(status, 1)
                    self.assertIn(message, err)
            self.assertEqual([n for n in os.listdir(d) if n.endswith("_mqc.json")], [])




class SlurmStatusTest(unittest.TestCase):
    def test_states_as_snakemake_is_told(self):
        cases = [(None, "running"), ("PENDING", "running"), ("RUNNING", "running"),
                 ("COMPLETING", "running"), ("REQUEUED", "running"), ("COMPLETED", "success"),
                 ("CANCELLED", "failed"), ("CANCELLED+", "failed"), ("FAILED", "failed"),
                 ("TIMEOUT", "failed"), ("OUT_OF_MEMORY", "failed"), ("NODE_FAIL", "failed")]
        for state, told in cases:
            with self.subTest(state=state):
                self.assertEqual(slurm_status.verdict(state), told)


if __name__ == "__main__":
    unittest.main()
