// The low-complexity test of a read or of the joined reads of a pair. One object is built by
// the driver and shared read-only by every worker thread.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace orv {
namespace detail {
// Class of every byte: A C G T (either case) 0..3, anything else 4. One load per letter: this
// runs on every read pair of duplicate removal and every read of trimming.
constexpr std::array<uint8_t, 256> make_class_table() {
  std::array<uint8_t, 256> t{};
  for (auto& c : t) c = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  return t;
}
inline constexpr std::array<uint8_t, 256> kClass = make_class_table();
}  // namespace detail

struct low_complexity {
  int32_t lc_n = 30;     // ambiguous percentage at or above which a sequence is low complexity
  int32_t lc_mono = 50;  // percentage of the most frequent class
  int32_t lc_di = 80;    // percentage of the two most frequent classes together

  // True when the sequence is of low complexity; the empty sequence is.
  bool operator()(std::string_view s) const {
    const int64_t n = static_cast<int64_t>(s.size());
    if (n == 0) return true;
    std::array<int64_t, 5> counts{};  // A C G T, then every other character
    for (char c : s) ++counts[detail::kClass[static_cast<unsigned char>(c)]];
    if (counts[4] * 100 / n >= lc_n) return true;
    std::sort(counts.begin(), counts.end());
    const int64_t top = counts[4], second = counts[3];
    if (top * 100 / n >= lc_mono) return true;
    return (top + second) * 100 / n >= lc_di;
  }
};
}  // namespace orv
