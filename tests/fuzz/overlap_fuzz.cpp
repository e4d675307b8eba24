// The gap-free suffix-prefix overlap finder on arbitrary settings and sequences. Input:
// min_overlap, perc_sim and end_skip bytes, then a, a NUL, b. A found overlap must lie
// inside both sequences, be as long on both, and hold no more mismatches than allowed.
#include <algorithm>
#include <string>

#include "fuzz_util.h"
#include "overlap_aln.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_util::require;
  std::string_view in = fuzz_util::text(data, size);
  // At least 1: with 0 and a large end_skip an empty overlap (start after end) passes, by the
  // rule that compares len with min_overlap; the merging task asks for 7.
  const int32_t min_overlap = 1 + fuzz_util::take_byte(in) % 64;
  const int32_t perc_sim = fuzz_util::take_byte(in) % 104;  // a few beyond 100 to be refused
  const int32_t end_skip = static_cast<int8_t>(fuzz_util::take_byte(in)) % 20;  // some < 0
  const size_t nul = in.find('\0');
  const std::string a(in.substr(0, nul));
  const std::string b(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  try {
    const orv::suffix_prefix_gap_free_aln aln(min_overlap, perc_sim, end_skip);
    const auto [sa, ea, sb, eb] = aln(a, b);
    if (sa < 0) {
      require(ea < 0 && sb < 0 && eb < 0, "half an overlap");
      return 0;
    }
    const int32_t la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
    require(sa <= ea && ea < la && sb <= eb && eb < lb && sb >= 0, "overlap outside");
    require(ea - sa == eb - sb, "overlap of two lengths");
    const int32_t len = ea - sa + 1;
    require(len >= min_overlap, "overlap shorter than min_overlap");
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    int32_t mismatches = 0;
    for (int32_t i = 0; i < len; ++i) {
      const char x = up(a[static_cast<size_t>(sa + i)]), y = up(b[static_cast<size_t>(sb + i)]);
      mismatches += x != y && x != 'N' && y != 'N';
    }
    require(mismatches <= static_cast<int64_t>(len) * (100 - perc_sim) / 100,
            "more mismatches than allowed");
  } catch (const orv::fatal_exit&) {
  }
  return 0;
}
