// Quality-aware overlap finder of the strict paired-read merging: every gap-free diagonal on
// which a and b overlap by at least min_overlap bases is scored by the log-likelihood ratio of
// "the two reads come from one fragment" against "they agree by accident", with each base's
// error probability taken from its phred quality; the best diagonal wins if it scores at least
// min_score and beats every other diagonal by at least margin. A mismatch between two bases of
// high quality costs much, one at a low-quality base little, so a true overlap with errors in
// the reads' tails stays found while a chance agreement of a few bases does not pass.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "overlap_aln.h"

namespace orv {
namespace detail {
// Bases as one bit each, every other letter as all four: two known bases differ exactly when
// their codes share no bit, and an unknown letter never does.
constexpr uint8_t kOverlapUnknown = 15;
constexpr std::array<uint8_t, 256> make_overlap_codes() {
  std::array<uint8_t, 256> c{};
  for (auto& x : c) x = kOverlapUnknown;
  c['A'] = c['a'] = 1;
  c['C'] = c['c'] = 2;
  c['G'] = c['g'] = 4;
  c['T'] = c['t'] = 8;
  return c;
}
constexpr std::array<uint8_t, 256> kOverlapCodes = make_overlap_codes();
}  // namespace detail

class quality_overlap_scorer {
 public:
  // Qualities are phred + 33 characters, clamped to 0..kMaxPhred.
  static constexpr int kMaxPhred = 63;

  // The rule's settings, in natural-log units of the likelihood ratio.
  struct settings {
    int32_t min_overlap = 10;  // least overlap considered
    float min_score = 13;      // least score of the best diagonal
    float margin = 6;          // least lead of the best diagonal over the runner-up
    float max_second = 30;     // a runner-up this good is a second overlap: a repeat
    float max_drop = 12;       // largest fall of the running score inside the best diagonal
    bool staggered = false;    // consider diagonals on which b starts before a
  };

  explicit quality_overlap_scorer(const settings& s) : set(s) {
    if (set.min_overlap < 1) abording("quality_overlap_scorer: min_overlap must be positive");
  }

  // The best diagonal and its runner-up (the lowest float when there is none); offset is
  // where b[0] falls on a (negative: b starts before a).
  struct result_t {
    float best = std::numeric_limits<float>::lowest();
    float second = std::numeric_limits<float>::lowest();
    float drop = 0;  // the largest fall of the best diagonal's running score
    int32_t offset = 0;
    bool any = false;
  };
  // Sequences and qualities of equal length each, shorter than 2^31.
  result_t score(std::string_view a, std::string_view qa, std::string_view b,
                 std::string_view qb) const;

  bool accepts(const result_t& r) const {
    return r.any && r.best >= set.min_score && r.best - r.second >= set.margin &&
           r.second < set.max_second && r.drop < set.max_drop;
  }

  // The accepted overlap of a and b as (start in a, end in a, start in b, end in b), the
  // whole diagonal with no end left out; all -1 when no diagonal is accepted.
  overlap_t operator()(std::string_view a, std::string_view qa, std::string_view b,
                       std::string_view qb) const {
    const result_t r = score(a, qa, b, qb);
    if (!accepts(r)) return {-1, -1, -1, -1};
    const int32_t la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
    const int32_t i0 = std::max(0, r.offset), i1 = std::min(la, r.offset + lb);
    return {i0, i1 - 1, i0 - r.offset, i1 - 1 - r.offset};
  }

  // Score of one compared position: both bases known, agreeing or not.
  static float match_score(int qa, int qb) { return tables().match[index(qa, qb)]; }
  static float mismatch_score(int qa, int qb) { return tables().mismatch[index(qa, qb)]; }

  settings set;

 private:
  static constexpr int kQ = kMaxPhred + 1;
  static constexpr uint8_t kUnknown = detail::kOverlapUnknown;
  static constexpr int32_t kBlock = 32;  // bases counted between two looks at the count
  static size_t index(int qa, int qb) { return static_cast<size_t>(qa * kQ + qb); }
  struct score_tables {
    std::array<float, kQ * kQ> match{}, mismatch{};
    score_tables() {
      for (int x = 0; x < kQ; ++x)
        for (int y = 0; y < kQ; ++y) {
          // A base no better than a random one (phred 0 or 1) carries no evidence.
          const double ea = std::min(0.75, std::pow(10.0, -x / 10.0));
          const double eb = std::min(0.75, std::pow(10.0, -y / 10.0));
          // One fragment: the two calls agree when both are right or both wrong the same
          // way; by accident, any given pair of letters has probability 1/16.
          const double same = (1 - ea) * (1 - eb) + ea * eb / 3;
          const double differ = ea * (1 - eb) + eb * (1 - ea) + 2 * ea * eb / 3;
          match[index(x, y)] = static_cast<float>(std::log(4 * same));
          mismatch[index(x, y)] = static_cast<float>(std::log(4 * differ / 3));
        }
    }
  };
  static const score_tables& tables() {
    static const score_tables t;
    return t;
  }
  struct buffers {
    std::vector<uint8_t> ca, cb, qa, qb;
  };
  static buffers& scratch() {
    static thread_local buffers t;
    return t;
  }
  static void encode(std::string_view s, std::string_view q, std::vector<uint8_t>& codes,
                     std::vector<uint8_t>& quals) {
    codes.resize(s.size());
    quals.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      codes[i] = detail::kOverlapCodes[static_cast<unsigned char>(s[i])];
      const int v = static_cast<unsigned char>(q[i]) - 33;
      quals[i] = static_cast<uint8_t>(std::clamp(v, 0, kMaxPhred));
    }
  }
  // The score of the n positions from x / px against y / py; with drop, also the largest
  // fall of the running score into it.
  static float diagonal(const uint8_t* x, const uint8_t* px, const uint8_t* y, const uint8_t* py,
                        int32_t n, float* drop) {
    const score_tables& tab = tables();
    float s = 0, peak = 0;
    for (int32_t k = 0; k < n; ++k) {
      if ((x[k] & y[k]) == 0)
        s += tab.mismatch[index(px[k], py[k])];
      else if (x[k] == y[k] && x[k] != kUnknown)
        s += tab.match[index(px[k], py[k])];
      if (drop) {
        peak = std::max(peak, s);
        *drop = std::max(*drop, peak - s);
      }
    }
    return s;
  }
};

inline quality_overlap_scorer::result_t quality_overlap_scorer::score(std::string_view a,
                                                                      std::string_view qa,
                                                                      std::string_view b,
                                                                      std::string_view qb) const {
  result_t r;
  const int32_t la = static_cast<int32_t>(a.size()), lb = static_cast<int32_t>(b.size());
  const int32_t m = set.min_overlap;
  if (la < m || lb < m) return r;
  buffers& t = scratch();
  encode(a, qa, t.ca, t.qa);
  encode(b, qb, t.cb, t.qb);
  auto at = [&](int32_t o, int32_t& n) {
    const int32_t i0 = std::max(0, o);
    n = std::min(la, o + lb) - i0;
    return std::array<const uint8_t*, 4>{t.ca.data() + i0, t.qa.data() + i0, t.cb.data() + (i0 - o),
                                         t.qb.data() + (i0 - o)};
  };
  for (int32_t o = set.staggered ? m - lb : 0; o <= la - m; ++o) {
    int32_t n = 0;
    // Named pointers, not a structured binding: clang 14 cannot capture one in the simd loop.
    const std::array<const uint8_t*, 4> d4 = at(o, n);
    const uint8_t *x = d4[0], *px = d4[1], *y = d4[2], *py = d4[3];
    // Most diagonals are chance ones, three in four bases differing: a cheap count of the
    // differences, given up as soon as it is too high, leaves them out before any quality is
    // looked up. A diagonal with more than a quarter of its bases differing scores far below
    // any that is accepted.
    int32_t differ = 0;
    bool chance = false;
    for (int32_t k0 = 0; k0 < n && !chance; k0 += kBlock) {
      const int32_t k1 = std::min(n, k0 + kBlock);
      int32_t d = 0;
#pragma omp simd reduction(+ : d)
      for (int32_t k = k0; k < k1; ++k) d += (x[k] & y[k]) == 0;
      differ += d;
      chance = 4 * differ > n;
    }
    if (chance) continue;
    const float s = diagonal(x, px, y, py, n, nullptr);
    if (!r.any || s > r.best) {
      r.second = r.best;
      r.best = s;
      r.offset = o;
      r.any = true;
    } else if (s > r.second) {
      r.second = s;
    }
  }
  if (r.any) {
    // A run of differences inside the best diagonal (an indel, or the end of a repeat the
    // two reads share) shows as a fall of its running score.
    int32_t n = 0;
    const std::array<const uint8_t*, 4> d4 = at(r.offset, n);
    const uint8_t *x = d4[0], *px = d4[1], *y = d4[2], *py = d4[3];
    diagonal(x, px, y, py, n, &r.drop);
  }
  return r;
}
}  // namespace orv
