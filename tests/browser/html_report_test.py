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
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

SKIP = 77


def chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def browser_args(browser, profile):
    args = [browser, "--headless", "--disable-gpu", "--disable-dev-shm-usage",
            "--no-first-run", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        args.append("--no-sandbox")  # chromium refuses to run as root with its sandbox
    return args


def dump_dom(base, page):
    r = subprocess.run(base + ["--dump-dom", "file://" + page], capture_output=True, text=True,
                       timeout=120)
    return r.stdout


def png_colours(path):
    """The distinct pixel rows' contents of a PNG, decoded with zlib alone (8-bit RGB/RGBA)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8, "bit depth %d" % depth
            channels = {2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    colours = set()
    prev = bytearray(stride)
    for y in range(height):
        row = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, line = row[0], bytearray(row[1:])
        for i in range(stride):  # undo the PNG filters
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        for x in range(0, stride, channels * 7):  # every 7th pixel is enough to tell
            colours.add(bytes(line[x:x + 3]))
    return colours


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    readprep, examples = sys.argv[1], sys.argv[2]
    required = os.environ.get("REQUIRE_BROWSER") == "1"
    browser = chromium()
    failures = []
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
        report = json.load(open(os.path.join(out, "ex1.json")))
        if browser is None:
            print("no chromium on this machine" + ("" if required else ": skipped"))
            return 1 if required else SKIP
        base = browser_args(browser, os.path.join(work, "profile"))
        dom = dump_dom(base, page)
        if not dom:
            print("chromium did not start" + ("" if required else ": skipped"))
            return 1 if required else SKIP
        errors = re.search(r'<html[^>]*data-errors="(\d+)"', dom)
        if not errors or errors.group(1) != "0":
            failures.append("script errors on the page: " + (errors.group(1) if errors else "no count"))
        text = re.sub(r"<[^>]+>", " ", dom)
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
        errors = re.search(r'<html[^>]*data-errors="(\d+)"', dump_dom(base, planted))
        if not errors or errors.group(1) != "1":
            failures.append("a planted script error was not counted")
        shot = os.path.join(work, "shot.png")
        subprocess.run(base + ["--window-size=1280,2000", "--screenshot=" + shot,
                               "file://" + page], capture_output=True, timeout=120)
        if not os.path.exists(shot):
            failures.append("no screenshot")
        elif len(png_colours(shot)) < 8:
            failures.append("the screenshot is blank")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
