// The low-complexity test of a read or of the joined reads of a pair. One object is built by
// the driver and shared read-only by every worker thread.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "seq_code.h"

namespace orv {
struct low_complexity {
  int32_t lc_n = 30;     // ambiguous percentage at or above which a sequence is low complexity
  int32_t lc_mono = 50;  // percentage of the most frequent class
  int32_t lc_di = 80;    // percentage of the two most frequent classes together

  // True when the sequence is of low complexity; the empty sequence is.
  bool operator()(std::string_view s) const {
    const int64_t n = static_cast<int64_t>(s.size());
    if (n == 0) return true;
    std::array<int64_t, 5> counts{};  // A C G T, then every other character
    for (char c : s) ++counts[static_cast<size_t>(base_class(c))];
    if (counts[4] * 100 / n >= lc_n) return true;
    std::sort(counts.begin(), counts.end());
    const int64_t top = counts[4], second = counts[3];
    if (top * 100 / n >= lc_mono) return true;
    return (top + second) * 100 / n >= lc_di;
  }
};
}  // namespace orv
