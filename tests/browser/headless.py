"""Headless chromium for the browser tests: starting it, the DOM after a page's scripts ran,
a page's own count of script errors, and whether a screenshot shows anything.

A page counts its errors into data-errors on its root element (window errors and
console.error); a page of another tool gets the counter put first into a copy of it.
Standard library only.
"""
import os
import re
import shutil
import struct
import subprocess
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
    """The DOM once the page's scripts have run (virtual time lets their timers fire)."""
    r = subprocess.run(base + ["--virtual-time-budget=10000", "--dump-dom", "file://" + page],
                       capture_output=True, text=True, timeout=180)
    return r.stdout


# The counter of script errors, as readprep's own report carries it.
ERROR_COUNTER = ("<script>(function(){var root=document.documentElement,n=0;"
                 "root.setAttribute('data-errors','0');"
                 "function bump(){n++;root.setAttribute('data-errors',String(n));}"
                 "window.addEventListener('error',bump);var e=console.error;"
                 "console.error=function(){bump();return e.apply(console,arguments);};})();</script>")


def with_error_counter(page, copy):
    """A copy of another tool's page with the counter run before anything else on it."""
    with open(page, encoding="utf-8", errors="replace") as f:
        text = f.read()
    head = re.search(r"<head[^>]*>", text, re.I)
    at = head.end() if head else 0
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text[:at] + ERROR_COUNTER + text[at:])
    return copy


def error_count(dom):
    """The page's count of its script errors, or None where it has none."""
    m = re.search(r'<html[^>]*data-errors="(\d+)"', dom)
    return int(m.group(1)) if m else None


def screenshot(base, page, shot, size="1280,2000"):
    subprocess.run(base + ["--window-size=" + size, "--virtual-time-budget=10000",
                           "--screenshot=" + shot, "file://" + page],
                   capture_output=True, timeout=180)
    return os.path.exists(shot)


def text_of(dom):
    """The page's text: the DOM without its tags, scripts and styles."""
    dom = re.sub(r"<(script|style)[^>]*>.*?</\1>", " ", dom, flags=re.S | re.I)
    return re.sub(r"<[^>]+>", " ", dom)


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




def start(work, page):
    """The browser's arguments and the DOM of page; or None and the exit status of a test that
    cannot run (skipped, or failed where REQUIRE_BROWSER=1), with its reason printed."""
    required = os.environ.get("REQUIRE_BROWSER") == "1"
    browser = chromium()
    if browser is None:
        print("no chromium on this machine" + ("" if required else ": skipped"))
        return None, 1 if required else SKIP
    base = browser_args(browser, os.path.join(work, "profile"))
    dom = dump_dom(base, page)
    if not dom:
        print("chromium did not start" + ("" if required else ": skipped"))
        return None, 1 if required else SKIP
    return base, dom
