// The HTML report of a `readprep clean` run: one self-contained page (inline SVG and one small
// script, nothing fetched) for a browser, offline.
#pragma once
#include <cstdint>
#include <string>

#include "parameter.h"
#include "read_profile.h"
#include "run_report.h"

namespace report {
struct html_input {
  std::string sample;
  const Parameter* p = nullptr;
  const run_t* run = nullptr;
  const read_profile* before = nullptr;  // the inputs
  const read_profile* after = nullptr;   // the finals' reads
  int64_t pairs_in = 0, singles_in = 0, pairs_out = 0, merged_out = 0, singles_out = 0;
};

// n with a comma between thousands (1,234,567), as the page and the summary print counts.
std::string with_commas(int64_t n);

// The page. Its root element carries data-errors, the count of script errors the page saw.
std::string html_report(const html_input& in);
}  // namespace report
