#!/usr/bin/env python3
"""Makes the MultiQC page that Debian's multiqc writes work in a browser, offline.

    multiqc_standalone.py MULTIQC_REPORT.html

Debian's multiqc package leaves out three JavaScript libraries of the upstream page (Highcharts,
which is not free, and clipboard.js and lz-string, which it does not package). Its page then
stops at "Loading report..": the plot data is never decompressed (LZString is not defined) and
the table's copy button throws (the browser's own Clipboard interface cannot be constructed).
The workflow draws its plots flat (plots_force_flat in multiqc_config.yaml: images, no
Highcharts), and this script puts small stand-ins first into the page's head: a decoder of
lz-string's base64 form (what MultiQC's Python side compresses with), a copy button that copies
with the browser's clipboard, and the few Highcharts calls of the page's start-up, which do
nothing. A page that holds them already is left as it
is. Standard library only.
"""
import re
import sys

MARK = "<!-- readprep: stand-ins for the libraries Debian's multiqc leaves out -->"

STAND_INS = MARK + r"""
<script>
(function () {
  // lz-string's decompressFromBase64: 6 bits a character, LZW codes of growing width.
  function decompressFromBase64(input) {
    if (input == null) return "";
    if (input === "") return null;
    var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    var value = alphabet.indexOf(input.charAt(0)), position = 32, index = 1;
    function bits(n) {
      var out = 0;
      for (var power = 1, i = 0; i < n; i++, power <<= 1) {
        var bit = value & position;
        position >>= 1;
        if (position === 0) { position = 32; value = alphabet.indexOf(input.charAt(index++)); }
        if (bit > 0) out |= power;
      }
      return out;
    }
    var dictionary = [0, 1, 2], enlargeIn = 4, dictSize = 4, numBits = 3, result = [], w, c;
    switch (bits(2)) {
      case 0: c = String.fromCharCode(bits(8)); break;
      case 1: c = String.fromCharCode(bits(16)); break;
      default: return "";
    }
    dictionary[3] = c; w = c; result.push(c);
    for (;;) {
      if (index > input.length) return "";
      var code = bits(numBits), entry;
      if (code === 0 || code === 1) {
        dictionary[dictSize++] = String.fromCharCode(bits(code === 0 ? 8 : 16));
        code = dictSize - 1;
        enlargeIn--;
      } else if (code === 2) {
        return result.join("");
      }
      if (enlargeIn === 0) { enlargeIn = Math.pow(2, numBits); numBits++; }
      if (dictionary[code]) entry = dictionary[code];
      else if (code === dictSize) entry = w + w.charAt(0);
      else return null;
      result.push(entry);
      dictionary[dictSize++] = w + entry.charAt(0);
      enlargeIn--;
      w = entry;
      if (enlargeIn === 0) { enlargeIn = Math.pow(2, numBits); numBits++; }
    }
  }
  if (typeof window.LZString === "undefined")
    window.LZString = { decompressFromBase64: decompressFromBase64 };
  // The flat plots need no Highcharts, but the page's start-up sets its options: what that
  // start-up calls, doing nothing (no interactive plot is drawn).
  if (typeof window.Highcharts === "undefined")
    window.Highcharts = {
      getOptions: function () { return {}; },
      setOptions: function () {},
      numberFormat: function (v, decimals) { return Number(v).toFixed(decimals || 0); },
      chart: function () {},
      Point: { prototype: { tooltipFormatter: function () { return ""; } } }
    };
  // clipboard.js's interface as MultiQC uses it: new Clipboard(selector).on(event, handler).
  window.Clipboard = function (selector) {
    var handlers = {};
    document.addEventListener("click", function (event) {
      var button = event.target.closest ? event.target.closest(selector) : null;
      if (!button) return;
      var target = button.getAttribute("data-clipboard-target");
      var source = target ? document.querySelector(target) : null;
      var text = source ? source.innerText : button.getAttribute("data-clipboard-text");
      function done(ok) {
        var handler = handlers[ok ? "success" : "error"];
        if (handler) handler({ trigger: button, text: text, clearSelection: function () {} });
      }
      if (navigator.clipboard && text != null)
        navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(false); });
      else
        done(false);
    });
    this.on = function (name, handler) { handlers[name] = handler; return this; };
  };
})();
</script>
"""


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        with open(path, encoding="utf-8") as f:
            page = f.read()
    except OSError as e:
        print(f"multiqc_standalone: {path}: cannot be read ({e.strerror})", file=sys.stderr)
        return 1
    if MARK in page:
        return 0
    head = re.search(r"<head[^>]*>", page, re.I)
    if not head:
        print(f"multiqc_standalone: {path}: no <head> in the page", file=sys.stderr)
        return 1
    page = page[:head.end()] + "\n" + STAND_INS + page[head.end():]
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(page)
    import os
    os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
