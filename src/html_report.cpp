// The HTML report: every chart drawn here as inline SVG, so that the page needs nothing but
// itself; its one script only counts the page's own errors (for the browser test).
#include "html_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "report_json.h"

namespace report {
namespace {
using series = std::vector<std::pair<double, double>>;  // (x, y) points

// Works in one pass over the bytes, so the "&" of an entity it has just written is not escaped
// again: "a<b & c" becomes "a&lt;b &amp; c". Bytes of multi-byte UTF-8 characters fall to the
// default case and pass unchanged.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fixed-point text for both coordinates and shown values, rounded to the decimals asked for:
// number(12.36, 1) gives "12.4", and with no decimals "12". snprintf cuts off text longer than 39
// characters instead of overrunning the buffer.
std::string number(double v, int decimals = 0) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// One curve of a line chart. The name is shown in the legend and as the hover title, and is
// escaped there; the color is put into the SVG as it stands.
struct line_t {
  std::string name, color;
  series points;
};

// Both kinds of chart share this geometry in viewBox units: the margins leave a plot area of
// 640-60-20 = 560 by 260-20-40 = 200.
constexpr int kWidth = 640, kHeight = 260, kLeft = 60, kRight = 20, kTop = 20, kBottom = 40;

// A line chart (log10 axes where asked), with its legend and axis labels.
std::string line_chart(const std::vector<line_t>& lines, const std::string& x_label,
                       const std::string& y_label, bool log_x = false, bool log_y = false,
                       double y_min = NAN, double y_max = NAN) {
  // Values below 1 are raised to 1 on a log axis, so a zero count lands at 0 instead of minus
  // infinity; 1000 lands at 3.
  auto tx = [&](double v) { return log_x ? std::log10(std::max(v, 1.0)) : v; };
  auto ty = [&](double v) { return log_y ? std::log10(std::max(v, 1.0)) : v; };
  // The ranges start inverted, so the first point sets both ends; they stay inverted only when no
  // line has a point, which is the test for "no data" below.
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const line_t& l : lines)
    for (const auto& [x, y] : l.points) {
      x0 = std::min(x0, tx(x));
      x1 = std::max(x1, tx(x));
      y0 = std::min(y0, ty(y));
      y1 = std::max(y1, ty(y));
    }
  std::string svg = "<svg viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\">";
  if (x0 > x1) return svg + "<text x=\"20\" y=\"40\">no data</text></svg>";
  // The limits replace y0 and y1 after the transform, so on a log axis they would have to be given
  // as log10 values. NAN, the default, leaves that end to the data.
  if (!std::isnan(y_min)) y0 = y_min;
  if (!std::isnan(y_max)) y1 = y_max;
  // A single position or a flat curve has no extent, and px and py would divide by zero; the range
  // is widened to 1, which puts such points at the left or bottom edge.
  if (x1 == x0) x1 = x0 + 1;
  if (y1 == y0) y1 = y0 + 1;
  const double w = kWidth - kLeft - kRight, h = kHeight - kTop - kBottom;
  // px and py take untransformed values and apply tx and ty themselves. SVG's y grows downwards,
  // so heights are subtracted from the bottom edge: 25 on a 0 to 100 axis lies at 20 + 200 - 0.25
  // * 200 = 170.
  auto px = [&](double x) { return kLeft + (tx(x) - x0) / (x1 - x0) * w; };
  auto py = [&](double y) { return kTop + h - (ty(y) - y0) / (y1 - y0) * h; };
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(kTop) + "\" width=\"" + number(w) +
         "\" height=\"" + number(h) + "\" class=\"frame\"/>";
  for (int i = 0; i <= 4; ++i) {  // axis ticks at fifths of the ranges
    // Dividing by 4 gives five ticks, both ends included: 0, 25, 50, 75 and 100 for a range of 0
    // to 100.
    const double xv = x0 + (x1 - x0) * i / 4, yv = y0 + (y1 - y0) * i / 4;
    // Ticks are evenly spaced in axis units, so on a log axis the label has to be turned back into
    // a value: position 3 is labelled 1000.
    const double xs = log_x ? std::pow(10, xv) : xv, ys = log_y ? std::pow(10, yv) : yv;
    // Linear ticks under 10 keep one decimal, as neighbours such as 2.5 and 3.0 would otherwise
    // round to the same label.
    svg += "<text class=\"tick\" x=\"" + number(kLeft + w * i / 4) + "\" y=\"" +
           number(kTop + h + 16) + "\" text-anchor=\"middle\">" +
           number(xs, xs < 10 && !log_x ? 1 : 0) + "</text>";
    svg += "<text class=\"tick\" x=\"" + number(kLeft - 6) + "\" y=\"" +
           number(kTop + h - h * i / 4 + 4) + "\" text-anchor=\"end\">" +
           number(ys, ys < 10 && !log_y ? 1 : 0) + "</text>";
  }
  svg += "<text class=\"label\" x=\"" + number(kLeft + w / 2) + "\" y=\"" + number(kHeight - 4) +
         "\" text-anchor=\"middle\">" + escaped(x_label) + "</text>";
  svg += "<text class=\"label\" transform=\"translate(12," + number(kTop + h / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + escaped(y_label) + "</text>";
  // Counts the lines drawn rather than those given, so a skipped empty line leaves no gap in the
  // legend. Entries stand 110 units apart, at x = 68, 178, 288 and so on.
  int legend = 0;
  for (const line_t& l : lines) {
    if (l.points.empty()) continue;
    // Path data in the order of the points: "M" moves to the first, " L" draws on to each later
    // one, as in "M60.0 170.0 L200.0 95.0". Points are not sorted here, so the caller's order is
    // the drawing order.
    std::string path;
    for (const auto& [x, y] : l.points)
      path += (path.empty() ? "M" : " L") + number(px(x), 1) + " " + number(py(y), 1);
    svg += "<path d=\"" + path + "\" fill=\"none\" stroke=\"" + l.color +
           "\" stroke-width=\"1.8\"><title>" + escaped(l.name) + "</title></path>";
    svg += "<text class=\"legend\" x=\"" + number(kLeft + 8 + 110 * legend) + "\" y=\"" +
           number(kTop + 14) + "\" fill=\"" + l.color + "\">" + escaped(l.name) + "</text>";
    ++legend;
  }
  return svg + "</svg>";
}

// A chart of bars, one per value of a histogram (counts against values).
std::string bar_chart(const histogram& h, const std::string& x_label, const std::string& y_label,
                      const std::string& color) {
  // The rows are collected first because the value range and the tallest count must be known
  // before the first bar can be placed.
  std::vector<std::pair<int64_t, int64_t>> rows;
  h.for_each([&rows](int64_t v, int64_t n) { rows.emplace_back(v, n); });
  std::string svg = "<svg viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
                    "\" role=\"img\">";
  if (rows.empty()) return svg + "<text x=\"20\" y=\"40\">no data</text></svg>";
  // Taking the first and last rows as the range relies on for_each visiting values in ascending
  // order; otherwise bars would fall outside the frame.
  const int64_t lo = rows.front().first, hi = rows.back().first;
  // Starting from 1 keeps the division by top below from ever being by zero.
  int64_t top = 1;
  for (const auto& r : rows) top = std::max(top, r.second);
  const double w = kWidth - kLeft - kRight, h2 = kHeight - kTop - kBottom;
  // Every integer from lo to hi gets a slot, whether it occurs or not, so missing values show as
  // gaps: values 1 to 4 get 560 / 4 = 140 units each. The + 1 also gives a single value the full
  // width.
  const double step = w / static_cast<double>(hi - lo + 1);
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(kTop) + "\" width=\"" + number(w) +
         "\" height=\"" + number(h2) + "\" class=\"frame\"/>";
  for (const auto& [v, n] : rows) {
    // The tallest bar fills the plot height: with a top of 200, a count of 50 is 50 units high.
    const double bh = h2 * static_cast<double>(n) / static_cast<double>(top);
    // A bar takes nine tenths of its slot, which separates neighbours, but at least 0.5 units so
    // it stays visible over wide ranges: 2000 slots of 0.28 units would otherwise give bars of
    // 0.25.
    svg += "<rect x=\"" + number(kLeft + step * static_cast<double>(v - lo), 1) + "\" y=\"" +
           number(kTop + h2 - bh, 1) + "\" width=\"" + number(std::max(step * 0.9, 0.5), 2) +
           "\" height=\"" + number(bh, 1) + "\" fill=\"" + color + "\"><title>" +
           std::to_string(v) + ": " + with_commas(n) + "</title></rect>";
  }
  // Only the two ends of the value range and the highest count are labelled; the count of a single
  // bar is in its hover title.
  svg += "<text class=\"tick\" x=\"" + number(kLeft) + "\" y=\"" + number(kTop + h2 + 16) + "\">" +
         std::to_string(lo) + "</text><text class=\"tick\" x=\"" + number(kLeft + w) + "\" y=\"" +
         number(kTop + h2 + 16) + "\" text-anchor=\"end\">" + std::to_string(hi) +
         "</text><text class=\"tick\" x=\"" + number(kLeft - 6) + "\" y=\"" + number(kTop + 4) +
         "\" text-anchor=\"end\">" + with_commas(top) + "</text>";
  svg += "<text class=\"label\" x=\"" + number(kLeft + w / 2) + "\" y=\"" + number(kHeight - 4) +
         "\" text-anchor=\"middle\">" + escaped(x_label) + "</text>";
  svg += "<text class=\"label\" transform=\"translate(12," + number(kTop + h2 / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + escaped(y_label) + "</text>";
  return svg + "</svg>";
}

// Divides the quality sum at each position by the number of bases counted there: a sum of 350 over
// 10 bases gives 35. Positions without bases are left out, which also avoids dividing by zero.
// Index i is plotted as position i + 1.
series mean_quality(const read_profile& p) {
  series s;
  for (size_t i = 0; i < p.bases().size(); ++i) {
    int64_t n = 0;
    for (const int64_t c : p.bases()[i]) n += c;
    if (n > 0)
      s.emplace_back(static_cast<double>(i + 1), static_cast<double>(p.quality_sums()[i]) / n);
  }
  return s;
}

// Makes one line per base, each point being that base's percentage of all counts at the position:
// 30 of 120 gives 25. The order of names must match the index order within an entry of bases(),
// since b selects both.
std::vector<line_t> base_content(const read_profile& p, const std::string& when) {
  const char* names[] = {"A", "C", "G", "T", "N"};
  const char* colors[] = {"#2e8b57", "#1e6fd9", "#e0a800", "#d6336c", "#777777"};
  std::vector<line_t> lines;
  for (size_t b = 0; b < 5; ++b) {
    line_t l{std::string(names[b]) + " " + when, colors[b], {}};
    for (size_t i = 0; i < p.bases().size(); ++i) {
      int64_t n = 0;
      for (const int64_t c : p.bases()[i]) n += c;
      if (n > 0)
        l.points.emplace_back(static_cast<double>(i + 1),
                              100.0 * static_cast<double>(p.bases()[i][b]) / n);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// The share of reads whose adapter has started by each position.
series adapter_content(const read_profile& p) {
  series s;
  // Without sampled records there is no denominator; an empty series lets line_chart leave the
  // line out.
  if (p.records_sampled() == 0) return s;
  const size_t positions = p.bases().size();
  std::vector<int64_t> starts(positions + 1, 0);
  p.adapter_starts().for_each([&](int64_t v, int64_t n) {
    // Starts outside the profiled positions are not added to the curve, though their reads still
    // count in the denominator.
    if (v >= 0 && static_cast<size_t>(v) < positions) starts[static_cast<size_t>(v)] += n;
  });
  // A running total makes the curve cumulative, so it never falls. With 200 reads sampled, 10
  // starts at index 0 and 30 at index 2, the points are 5, 5 and 20 %.
  int64_t so_far = 0;
  for (size_t i = 0; i < positions; ++i) {
    so_far += starts[i];
    s.emplace_back(static_cast<double>(i + 1),
                   100.0 * static_cast<double>(so_far) / static_cast<double>(p.records_sampled()));
  }
  return s;
}

// Keeps the order in which for_each visits the values, which is the order line_chart joins them
// in.
series points_of(const histogram& h) {
  series s;
  h.for_each([&s](int64_t v, int64_t n) {
    s.emplace_back(static_cast<double>(v), static_cast<double>(n));
  });
  return s;
}

// Returns a pointer into run.tasks, valid only as long as that vector is unchanged, or null where
// the run has no such task. With several of one code, only the first is reported.
const task_run_t* first_task(const run_t& run, uint8_t code) {
  for (const task_run_t& t : run.tasks)
    if (t.code == code) return &t;
  return nullptr;
}

// The class names here must match those written by the chart functions and html_report, such as
// frame, tick, label, legend, charts and fate. The text goes into the style element unescaped.
const char kStyle[] =
    "body{font-family:system-ui,sans-serif;margin:0;color:#1d2330;background:#f6f7f9}"
    "header{background:#1d2330;color:#fff;padding:16px 28px}header h1{margin:0;font-size:22px}"
    "main{padding:12px 28px;max-width:1400px}section{background:#fff;border-radius:8px;"
    "padding:12px 18px;margin:14px 0;box-shadow:0 1px 3px rgba(0,0,0,.12)}"
    "h2{font-size:17px;margin:4px 0 10px}.charts{display:flex;flex-wrap:wrap;gap:12px}"
    ".charts svg{width:640px;max-width:100%;height:auto}svg text{font-size:11px}"
    ".frame{fill:none;stroke:#bbb}.label{font-size:12px;fill:#333}.tick{fill:#555}"
    ".legend{font-size:12px;font-weight:600}table{border-collapse:collapse}"
    "td,th{padding:3px 12px 3px 0;text-align:left;font-size:13px}td.n{text-align:right;"
    "font-variant-numeric:tabular-nums}.fate{display:flex;height:26px;border-radius:4px;"
    "overflow:hidden;margin:8px 0}.fate div{height:100%}";

// Counts the page's own script errors into data-errors (window errors and console.error).
const char kErrorCounter[] =
    "(function(){var root=document.documentElement,n=0;root.setAttribute('data-errors','0');"
    "function bump(){n++;root.setAttribute('data-errors',String(n));}"
    "window.addEventListener('error',bump);var e=console.error;"
    "console.error=function(){bump();return e.apply(console,arguments);};})();";
}  // namespace

// A comma goes before each digit that has a multiple of three digits from itself to the end:
// 1234567 becomes 1,234,567. The i > 0 test prevents a leading comma in 123, and the sign is kept
// apart so it does not count as a digit.
std::string with_commas(int64_t n) {
  const std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out = n < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Builds the whole page in one string, section by section, and returns it. The pointers p, run,
// before and after are dereferenced unchecked, so the caller must set all four; tasks absent from
// the run are allowed for, and their own sections are left out.
std::string html_report(const html_input& in) {
  const Parameter& p = *in.p;
  const run_t& run = *in.run;
  // The error counter stands in the head, ahead of the body, so that it is already listening while
  // the rest of the page is parsed.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\" data-errors=\"0\"><head><meta charset=\"utf-8\">"
      "<title>readprep: " +
      escaped(in.sample) + "</title><style>" + kStyle + "</style><script>" + kErrorCounter +
      "</script></head><body>";
  page += "<header><h1>readprep clean: " + escaped(in.sample) + "</h1><div>" +
          number(run.wall_seconds, 1) + " s, peak memory " +
          number(static_cast<double>(run.peak_memory_bytes) / 1e6) + " MB</div></header><main>";

  // Where the reads went, counted in reads (a pair is two reads, a merged read stands for two).
  const task_run_t* drm = first_task(run, DupRm);
  const task_run_t* trm = first_task(run, Trim);
  const task_run_t* prm = first_task(run, PairedReadMerge);
  // The unit for all shares below: 1000 pairs and 50 single reads make 2050 reads.
  const int64_t reads_in = 2 * in.pairs_in + in.singles_in;
  struct fate_t {
    const char* what;
    int64_t reads;
    const char* color;
  };
  // Counts kept in pairs are doubled to match reads_in, and a task that did not run contributes 0.
  // Low complexity adds both sources: 10 pairs from one task and 3 reads from the other make 23.
  const fate_t fates[] = {
      {"kept in pairs", 2 * in.pairs_out, "#2e8b57"},
      {"merged (two reads each)", 2 * in.merged_out, "#1e6fd9"},
      {"single reads", in.singles_out, "#7fb3e6"},
      {"duplicates", drm ? 2 * drm->stats.drm.duplicate_pairs_removed : 0, "#d6336c"},
      {"low complexity",
       (drm ? 2 * drm->stats.drm.low_complexity_pairs_removed : 0) +
           (trm ? trm->stats.trm.reads_dropped_low_complexity : 0),
       "#e0a800"},
      {"too short after trimming", trm ? trm->stats.trm.reads_dropped_short : 0, "#777777"},
  };
  page += "<section><h2>Where the reads went</h2><div class=\"fate\">";
  // Fates without reads get no segment, and the reads_in test guards the division. Three decimals
  // keep rounding from showing as gaps: 1640 of 2050 reads is a width of 80.000%.
  for (const fate_t& f : fates)
    if (f.reads > 0 && reads_in > 0)
      page += "<div style=\"width:" + number(100.0 * static_cast<double>(f.reads) / reads_in, 3) +
              "%;background:" + f.color + "\" title=\"" + f.what + "\"></div>";
  page += "</div><table><tr><th>reads in</th><td class=\"n\">" + with_commas(reads_in) +
          "</td><td>" + with_commas(in.pairs_in) + " pairs, " + with_commas(in.singles_in) +
          " single-end reads</td></tr>";
  // The table, unlike the bar, lists fates with no reads too; with no input at all the percentage
  // cell is left empty.
  for (const fate_t& f : fates)
    page +=
        std::string("<tr><th><span style=\"color:") + f.color + "\">&#9632;</span> " + f.what +
        "</th><td class=\"n\">" + with_commas(f.reads) + "</td><td>" +
        (reads_in > 0 ? number(100.0 * static_cast<double>(f.reads) / reads_in, 1) + " %" : "") +
        "</td></tr>";
  page += "</table>";
  if (prm)
    page += "<p>" + with_commas(prm->stats.prm.pairs_merged) + " of " +
            with_commas(prm->stats.prm.pairs_read) + " pairs merged.</p>";
  page += "</section>";

  const read_profile& before = *in.before;
  const read_profile& after = *in.after;
  // The final 0 pins the bottom of the y axis, while the top still follows the data, so small
  // differences in quality are not magnified.
  page += "<section><h2>Quality by position</h2><div class=\"charts\">" +
          line_chart({{"before", "#d6336c", mean_quality(before)},
                      {"after", "#1e6fd9", mean_quality(after)}},
                     "position in the read", "mean quality (phred)", false, false, 0) +
          "</div><p>Every " + std::to_string(read_profile::kEvery) +
          "th read: " + with_commas(before.records_sampled()) + " of the inputs, " +
          with_commas(after.records_sampled()) + " of the outputs.</p></section>";
  // Both charts get the same fixed 0 to 100 axis, so before and after can be compared by eye.
  page += "<section><h2>Base content by position</h2><div class=\"charts\">" +
          line_chart(base_content(before, "before"), "position in the read", "% of bases", false,
                     false, 0, 100) +
          line_chart(base_content(after, "after"), "position in the read", "% of bases", false,
                     false, 0, 100) +
          "</div></section>";
  page +=
      "<section><h2>Adapter content</h2><div class=\"charts\">" +
      line_chart({{"before", "#d6336c", adapter_content(before)},
                  {"after", "#1e6fd9", adapter_content(after)}},
                 "position in the read", "% of reads with an adapter by here", false, false, 0) +
      "</div></section>";
  // These lengths come from the profile, so the bars count sampled reads and not the whole output,
  // as the axis label says.
  page += "<section><h2>Read lengths after</h2><div class=\"charts\">" +
          bar_chart(after.lengths(),
                    "read length (every " + std::to_string(read_profile::kEvery) +
                        "th read of the outputs)",
                    "reads", "#2e8b57") +
          "</div></section>";
  if (drm)
    page += "<section><h2>Duplication</h2><div class=\"charts\">" +
            bar_chart(drm->stats.drm.group_sizes, "pairs in a group of duplicates", "groups",
                      "#d6336c") +
            "</div><p>" + with_commas(drm->stats.drm.duplicate_groups) + " groups, " +
            with_commas(drm->stats.drm.duplicate_pairs_removed) +
            " duplicate pairs removed.</p></section>";
  if (prm)
    page += "<section><h2>Merged lengths (insert sizes)</h2><div class=\"charts\">" +
            bar_chart(prm->stats.prm.merged_lengths, "merged read length", "reads", "#1e6fd9") +
            "</div></section>";
  // Both axes are logarithmic because a few k-mers can occur very often while many occur rarely; a
  // linear scale would press the curve against the axes.
  if (const task_run_t* sfe = first_task(run, SFrqEst))
    page += "<section><h2>k-mer frequency spectrum</h2><div class=\"charts\">" +
            line_chart({{std::to_string(sfe->stats.sfe.k) + "-mers", "#2e8b57",
                         points_of(sfe->stats.sfe.kmer_spectrum)}},
                       "times a k-mer occurs (log)", "k-mers (log)", true, true) +
            "</div><p>" + with_commas(sfe->stats.sfe.distinct_kmers) + " distinct " +
            std::to_string(sfe->stats.sfe.k) + "-mers over " + with_commas(sfe->stats.sfe.reads) +
            " reads.</p></section>";

  page += "<section><h2>Settings</h2><table>";
  // Held in a named variable because items() only refers to the object, which must outlive the
  // loop.
  const detail::json settings = detail::parameters(p);
  for (const auto& [key, value] : settings.items())
    page += "<tr><th>" + escaped(key) + "</th><td>" + escaped(value.dump()) + "</td></tr>";
  page += "</table></section></main></body></html>\n";
  return page;
}
}  // namespace report
