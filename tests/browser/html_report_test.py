#!/usr/bin/env python3
"""The HTML report of `readprep clean` in a real browser (headless chromium).

    html_report_test.py READPREP EXAMPLES_DIR

Runs the example through `readprep clean`, then has chromium load the page: the page's own
count of script errors (data-errors on its root, shown by --dump-dom) must be 0, and 1 on a
copy with an error planted, so that the count is known to work; the screenshot must not be
blank; the page's text must name the sample and the report's figures. Where chromium cannot
start the test is skipped with a message (exit status 77), unless REQUIRE_BROWSER=1.
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    readprep, examples = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out")
        run = subprocess.run([readprep, "clean", "-o", out, "-t", "2", "--quiet", "--sample", "ex1",
                              os.path.join(examples, "r_1.fq"), os.path.join(examples, "r_2.fq"),
                              "--single", os.path.join(examples, "s.fq")],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print("readprep clean failed: " + run.stderr)
            return 1
        page = os.path.join(out, "ex1.html")
        with open(os.path.join(out, "ex1.json")) as f:
            report = json.load(f)
        base, dom = headless.start(work, page)
        if base is None:
            return dom  # the skip or failure status, its reason printed
        failures = []
        if headless.error_count(dom) != 0:
            failures.append("script errors on the page: %s" % headless.error_count(dom))
        text = headless.text_of(dom)
        pairs = report["inputs"]["paired"][0]["records"]
        merged = report["finals"]["merged"]["records"]
        for wanted in ("readprep clean: ex1", "{:,}".format(pairs) + " pairs",
                       "{:,}".format(report["tasks"][2]["pairs_merged"]) + " of",
                       "{:,}".format(2 * merged), "Where the reads went", "Quality by position",
                       "Base content by position", "Adapter content", "Read lengths after",
                       "Duplication", "Merged lengths", "k-mer frequency spectrum", "Settings"):
            if wanted not in text:
                failures.append("the page's text lacks " + repr(wanted))
        if dom.count("<svg") < 8:
            failures.append("%d charts on the page" % dom.count("<svg"))
        # A planted error must be counted: else a count of 0 says nothing.
        planted = os.path.join(work, "planted.html")
        with open(page) as f, open(planted, "w") as g:
            g.write(f.read().replace("</body>", "<script>no_such_function();</script></body>"))
        if headless.error_count(headless.dump_dom(base, planted)) != 1:
            failures.append("a planted script error was not counted")
        shot = os.path.join(work, "shot.png")
        if not headless.screenshot(base, page, shot):
            failures.append("no screenshot")
        elif len(headless.png_colours(shot)) < 8:
            failures.append("the screenshot is blank")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
