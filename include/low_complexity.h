// The low-complexity test of a read or of the joined reads of a pair. One object is built by
// the driver and shared read-only by every worker thread.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "seq_code.h"

namespace orv {
// The triplets (3-mers of A, C, G and T in either case; none spans another letter) of a
// sequence, and how many pairs of them are equal: the triplet counts of DUST.
struct triplet_pairs_t {
  int64_t others = 0;  // letters other than A, C, G and T
  int64_t triplets = 0;
  int64_t equal_pairs = 0;  // sum over the 64 triplets of count x (count - 1) / 2
};

// Counts the triplets of one or more pieces, none spanning two of them.
class triplet_counter {
 public:
  // The piece as it is, or, with other_strand, its reverse complement.
  template <bool other_strand = false>
  void add(std::string_view s) {
    uint32_t code = 0;
    int32_t run = 0;  // letters with a code since the last one without
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
      const int x = nt_code(s[other_strand ? n - 1 - i : i]);
      if (x < 0) {
        ++t_.others;
        run = 0;
        continue;
      }
      code = ((code << 2) | static_cast<uint32_t>(other_strand ? 3 - x : x)) & 63u;
      if (++run < 3) continue;
      t_.equal_pairs += counts_[code]++;  // the new triplet pairs with each earlier equal one
      ++t_.triplets;
    }
  }
  const triplet_pairs_t& pairs() const { return t_; }

 private:
  std::array<int64_t, 64> counts_{};
  triplet_pairs_t t_;
};

inline triplet_pairs_t triplet_pairs(std::string_view s) {
  triplet_counter c;
  c.add(s);
  return c.pairs();
}

// The entropy score of a sequence, in percent of its highest value: the Renyi entropy of order
// 2 of its triplets, -log(share of equal pairs among all pairs of triplets), over log 64. The
// share is an unbiased estimate of the chance that two triplets drawn at random are equal
// (1/64 for uniform random sequence at every length), so what ordinary sequence scores on
// average does not drift with length, as a count of distinct triplets or Shannon's estimate do.
// Fewer than two triplets score 0; a share below 1/64 scores 100.
inline double triplet_entropy_percent(std::string_view s) {
  const triplet_pairs_t t = triplet_pairs(s);
  if (t.triplets < 2) return 0;
  if (t.equal_pairs == 0) return 100;
  const double n = static_cast<double>(t.triplets);
  const double share = 2.0 * static_cast<double>(t.equal_pairs) / (n * (n - 1));
  return std::clamp(100.0 * std::log2(1 / share) / 6.0, 0.0, 100.0);  // 0, not -0, at 1
}

struct low_complexity {
  int32_t lc_n = 30;     // ambiguous percentage at or above which a sequence is low complexity
  int32_t lc_mono = 50;  // percentage of the most frequent class
  int32_t lc_di = 80;    // percentage of the two most frequent classes together
  // Entropy mode: the triplet entropy score takes the place of the lc_mono and lc_di tests.
  bool by_entropy = false;
  // 64^(-lc_entropy / 100): a share of equal triplet pairs above it scores below lc_entropy.
  double equal_share_limit = 1;

  static low_complexity entropy(int32_t lc_n, int32_t lc_entropy) {
    low_complexity lc;
    lc.lc_n = lc_n;
    lc.by_entropy = true;
    lc.equal_share_limit = std::pow(64.0, -static_cast<double>(lc_entropy) / 100.0);
    return lc;
  }

  // True when the sequence is of low complexity; the empty sequence is.
  bool operator()(std::string_view s) const {
    const int64_t n = static_cast<int64_t>(s.size());
    if (n == 0) return true;
    if (by_entropy) {
      triplet_counter c;
      c.add(s);
      return low_entropy(c.pairs(), n);
    }
    std::array<int64_t, 5> counts{};  // A C G T, then every other character
    for (char c : s) ++counts[static_cast<size_t>(base_class(c))];
    if (counts[4] * 100 / n >= lc_n) return true;
    std::sort(counts.begin(), counts.end());
    const int64_t top = counts[4], second = counts[3];
    if (top * 100 / n >= lc_mono) return true;
    return (top + second) * 100 / n >= lc_di;
  }

  // The test of a pair's fragment, read 1 followed by read 2, joined in fragment (scratch) when
  // the composition rule needs it. The entropy test reads read 2 on read 1's strand, as one
  // strand of the fragment: the two strands of a repeat would otherwise count twice the
  // triplets and score up to 17 points more. No triplet spans the two reads.
  bool operator()(std::string_view r1, std::string_view r2, std::string& fragment) const {
    if (!by_entropy) {
      fragment.assign(r1);
      fragment.append(r2);
      return (*this)(fragment);
    }
    const int64_t n = static_cast<int64_t>(r1.size() + r2.size());
    if (n == 0) return true;
    triplet_counter c;
    c.add(r1);
    c.add<true>(r2);
    return low_entropy(c.pairs(), n);
  }

 private:
  // The lc_n test, then the score below lc_entropy, compared without a logarithm: share >
  // 64^(-lc_entropy / 100). At -lc_entropy 0 the limit is 1, which no share passes.
  bool low_entropy(const triplet_pairs_t& t, int64_t n) const {
    if (t.others * 100 / n >= lc_n) return true;
    if (t.triplets < 2) return equal_share_limit < 1;
    const double k = static_cast<double>(t.triplets);
    return 2.0 * static_cast<double>(t.equal_pairs) > equal_share_limit * k * (k - 1);
  }
};
}  // namespace orv
