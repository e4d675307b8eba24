#!/usr/bin/env python3
"""The workflow's MultiQC page in a real browser (headless chromium).

    multiqc_page_test.py MULTIQC_REPORT.html SAMPLE...

A copy of the page, with a counter of script errors run before its own scripts, must load
without a script error; its screenshot must not be blank; its text must name every sample, and
it must hold the readprep plots. Skipped (exit status 77) where chromium cannot start, unless
REQUIRE_BROWSER=1.
"""
import os
import re
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "browser"))
import headless  # noqa: E402

PLOTS = ("readprep_reads_plot", "readprep_merged_length_plot", "readprep_kmer_spectrum_plot")


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    page, samples = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory() as work:
        # The copy sits beside nothing: the page must need no file of its own folder.
        copy = headless.with_error_counter(page, os.path.join(work, "multiqc_report.html"))
        base, dom = headless.start(work, copy)
        if base is None:
            return dom
        failures = []
        if headless.error_count(dom) != 0:
            failures.append("script errors on the page: %s" % headless.error_count(dom))
        text = headless.text_of(dom)
        for s in samples:
            if s not in text:
                failures.append("the page's text does not name sample " + s)
        for plot in PLOTS:  # drawn flat: an image in each plot's box
            at = dom.find('id="%s"' % plot)
            if at < 0 or "<img" not in dom[at:at + 4000]:
                failures.append("the page holds no " + plot)
        if re.search(r'class="[^"]*mqc_loading_warning[^"]*"(?![^>]*display: none)', dom):
            failures.append('the page still shows "Loading report.."')
        shot = os.path.join(work, "shot.png")
        if not headless.screenshot(base, copy, shot, "1400,2400"):
            failures.append("no screenshot")
        else:
            if len(headless.png_colours(shot)) < 8:
                failures.append("the screenshot is blank")
            keep = os.environ.get("MULTIQC_SCREENSHOT")
            if keep:
                shutil.copy(shot, keep)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
