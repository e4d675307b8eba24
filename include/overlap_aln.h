// Gap-free overlap finder of the paired-read merging: one diagonal on which a and b agree,
// anchored by an exact 7-base seed and extended to the nearer end of both sequences on each
// side, with a bounded number of mismatches.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "orv_utils.h"
#include "seq_code.h"

namespace orv {
// (start in a, end in a, start in b, end in b), 0-based, both ends inclusive; all -1 when
// there is no overlap.
using overlap_t = std::tuple<int32_t, int32_t, int32_t, int32_t>;

// Settings only: calls keep nothing in the object, so one object serves all worker threads.
// Each thread keeps its own seed table (thread-local, reused from call to call).
class suffix_prefix_gap_free_aln {
 public:
  static constexpr int32_t kSeedLen = 7;
  static constexpr int32_t kCodes = 1 << (2 * kSeedLen);  // 14-bit seed codes

  // min_overlap: least compared length; perc_sim: least percent identity over it, 0..100;
  // end_skip: bases left out at each end of the overlap and at the end of a when seeding.
  suffix_prefix_gap_free_aln(int32_t min_overlap, int32_t perc_sim, int32_t end_skip)
      : min_overlap(min_overlap), perc_sim(perc_sim), end_skip(end_skip) {
    // A negative skip would stretch seeds and flanks past the ends of the sequences.
    if (end_skip < 0) abording("suffix_prefix_gap_free_aln: end_skip must not be negative");
    if (perc_sim < 0 || perc_sim > 100)
      abording("suffix_prefix_gap_free_aln: perc_sim must be in [0, 100]");
  }

  // Sequences shorter than 2^31 bases.
  overlap_t operator()(std::string_view a, std::string_view b) const;

  int32_t min_overlap;
  int32_t perc_sim;
  int32_t end_skip;

 private:
  // The seed table as flat arrays indexed by seed code. Only the entries of the codes seeded
  // in a call are written, and only the presence bits of those codes are cleared at its end:
  // clearing all 16384 entries per call would cost more than the search itself.
  struct seed_table {
    std::array<uint64_t, kCodes / 64> seeded{};  // presence bit per code: fits in L1
    std::vector<int32_t> pos_a, pos_b;           // rightmost seed in a; last match in b or -1
    std::vector<uint16_t> codes;                 // codes seeded in this call
    std::vector<uint16_t> hits;                  // seeded codes that also occur in b
    seed_table() : pos_a(kCodes), pos_b(kCodes) {
      codes.reserve(kCodes);
      hits.reserve(kCodes);
    }
    bool has(uint32_t code) const { return (seeded[code >> 6] >> (code & 63)) & 1; }
    void mark(uint32_t code) { seeded[code >> 6] |= uint64_t{1} << (code & 63); }
    void reset() {
      // A whole word at a time: its other bits were set in this call too, or were clear.
      for (uint16_t c : codes) seeded[c >> 6] = 0;
      codes.clear();
      hits.clear();
    }
  };
  static seed_table& table() {
    static thread_local seed_table t;
    return t;
  }
  // Letters are compared case-blind; N matches anything.
  static bool mismatch(char x, char y) {
    if (x == y) return false;  // the common case inside an overlap
    x = orv::upper(x);
    y = orv::upper(y);
    return x != y && x != 'N' && y != 'N';
  }
};

inline overlap_t suffix_prefix_gap_free_aln::operator()(std::string_view a,
                                                        std::string_view b) const {
  const int32_t la = static_cast<int32_t>(a.size());
  const int32_t lb = static_cast<int32_t>(b.size());
  const int32_t m = end_skip;
  const overlap_t none{-1, -1, -1, -1};
  const int32_t q = (la - m) / kSeedLen;
  if (q < 1 || lb < kSeedLen) return none;
  const int32_t u = (la - m) % kSeedLen;

  seed_table& t = table();
  // Seeds of a: non-overlapping 7-mers, the last ending m bases before the end of a. A code
  // seen twice keeps its rightmost position.
  for (int32_t s = 0; s < q; ++s) {
    const int32_t v = u + kSeedLen * s;
    uint32_t code = 0;
    bool valid = true;
    for (int32_t i = 0; i < kSeedLen; ++i) {
      const int c = nt_code(a[static_cast<size_t>(v + i)]);
      if (c < 0) {
        valid = false;
        break;
      }
      code = (code << 2) | static_cast<uint32_t>(c);
    }
    if (!valid) continue;
    if (!t.has(code)) {
      t.mark(code);
      t.codes.push_back(static_cast<uint16_t>(code));
      t.pos_b[code] = -1;
    }
    t.pos_a[code] = v;
  }
  if (t.codes.empty()) return none;

  // Probe every 7-mer of b; a later occurrence overwrites an earlier one.
  {
    uint32_t code = 0;
    int32_t run = 0;  // valid letters ending at i
    for (int32_t i = 0; i < lb; ++i) {
      const int c = nt_code(b[static_cast<size_t>(i)]);
      if (c < 0) {
        run = 0;
        continue;
      }
      code = ((code << 2) | static_cast<uint32_t>(c)) & (kCodes - 1);
      if (++run < kSeedLen || !t.has(code)) continue;
      if (t.pos_b[code] < 0) t.hits.push_back(static_cast<uint16_t>(code));
      t.pos_b[code] = i - (kSeedLen - 1);
    }
  }

  // Candidates in ascending seed code; the first that passes wins.
  std::sort(t.hits.begin(), t.hits.end());
  overlap_t found = none;
  for (uint16_t code : t.hits) {
    const int32_t v = t.pos_a[code], w = t.pos_b[code];
    const int32_t left = std::min(v, w) - m;
    const int32_t right = std::min(lb - w - kSeedLen, la - v - kSeedLen) - m;
    const int32_t len = left + kSeedLen + right;
    if (len < min_overlap) continue;
    const int32_t allowed =
        static_cast<int32_t>(int64_t{len} * (100 - perc_sim) / 100);  // no overflow on long reads
    // One count covers both flanks: the right flank fails on its own count only when the
    // two together fail too.
    int32_t mismatches = 0;
    bool rejected = false;
    for (int32_t k = 1; k <= left && !rejected; ++k)
      if (mismatch(a[static_cast<size_t>(v - k)], b[static_cast<size_t>(w - k)]))
        rejected = ++mismatches > allowed;
    for (int32_t k = kSeedLen; k < kSeedLen + right && !rejected; ++k)
      if (mismatch(a[static_cast<size_t>(v + k)], b[static_cast<size_t>(w + k)]))
        rejected = ++mismatches > allowed;
    if (rejected) continue;
    found = overlap_t{v - left, v + kSeedLen - 1 + right, w - left, w + kSeedLen - 1 + right};
    break;
  }
  t.reset();
  return found;
}
}  // namespace orv
