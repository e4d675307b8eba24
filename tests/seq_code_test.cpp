#include "seq_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "low_complexity.h"
#include "small_sort.h"
#include "test_util.h"

namespace {
struct Str2IdCase {
  const char* letters;
  bool ok;
  int64_t code;
};
class Str2Id : public ::testing::TestWithParam<Str2IdCase> {};
TEST_P(Str2Id, PacksFirstLetterHigh) {
  const Str2IdCase& c = GetParam();
  int64_t code = -1;
  EXPECT_EQ(orv::str2ID(code, c.letters), c.ok) << "letters=" << c.letters;
  EXPECT_EQ(code, c.code) << "letters=" << c.letters;
}
INSTANTIATE_TEST_SUITE_P(Cases, Str2Id,
                         ::testing::Values(Str2IdCase{"", true, 0}, Str2IdCase{"ACGT", true, 27},
                                           Str2IdCase{"acgt", true, 27},
                                           Str2IdCase{"ACNT", false, 1},
                                           Str2IdCase{"AC", true, 1}));

TEST(SeqCode, Id2StrAndReverseComplementBits) {
  EXPECT_EQ(orv::ID2Str(27, 4), "ACGT");
  EXPECT_EQ(orv::ID2Str(27, 6), "AAACGT");
  EXPECT_EQ(orv::ID2Str(27, 0), "");
  EXPECT_EQ(orv::get_rvc_bits(1, 3), 47);   // AAC -> GTT
  EXPECT_EQ(orv::get_rvc_bits(27, 4), 27);  // ACGT is its own reverse complement
  EXPECT_EQ(orv::get_rvc_bits(5, 0), 0);
  // 31 letters: the widest packing in use stays non-negative and round-trips.
  const std::string s31 = "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTG";
  int64_t code = 0;
  ASSERT_TRUE(orv::str2ID(code, s31));
  EXPECT_GT(code, 0);
  EXPECT_EQ(orv::ID2Str(code, 31), s31);
  int64_t rc = 0;
  orv::str2ID(rc, orv::get_rvc_str(s31));
  EXPECT_EQ(orv::get_rvc_bits(code, 31), rc);
}

TEST(SeqCode, ReverseComplementStringKeepsCaseAndMapsOthersToN) {
  EXPECT_EQ(orv::get_rvc_str("ACGTn"), "nACGT");
  EXPECT_EQ(orv::get_rvc_str("AcgN"), "ncgT");
  EXPECT_EQ(orv::get_rvc_str(""), "");
  EXPECT_EQ(orv::get_rvc_str("R.a"), "tnn");
}

std::vector<uint32_t> kmers(const std::string& s, int k) {
  std::vector<uint32_t> out;
  orv::get_bitkmer(s, std::back_inserter(out), k);
  return out;
}

// Every window packed from scratch: what the rolling scan must reproduce.
std::vector<uint32_t> naive_kmers(const std::string& s, int k) {
  std::vector<uint32_t> out;
  for (size_t p = 0; p + static_cast<size_t>(k) <= s.size(); ++p) {
    int64_t fwd = 0;
    if (!orv::str2ID(fwd, s.substr(p, static_cast<size_t>(k)))) continue;
    const auto f = static_cast<uint32_t>(fwd);
    const auto r = static_cast<uint32_t>(orv::get_rvc_bits(fwd, k));
    out.push_back(f < r ? f : r);
  }
  return out;
}

TEST(SeqCode, BitKmerExamples) {
  EXPECT_EQ(kmers("ACGTN", 3), (std::vector<uint32_t>{6, 6}));
  EXPECT_TRUE(kmers("AC", 3).empty());
  EXPECT_EQ(kmers("AAANTTT", 3), (std::vector<uint32_t>{0, 0}));
  // k = 16 keeps all 32 bits: TTTT...G (forward) against its reverse complement C...AAAA.
  const std::string t16 = "GTTTTTTTTTTTTTTT";
  EXPECT_EQ(kmers(t16, 16), naive_kmers(t16, 16));
  EXPECT_EQ(kmers("ACGTACGTACGTACGTA", 16).size(), 2u);
}

TEST(SeqCode, BitKmerMatchesNaiveScanOnRandomReads) {
  std::mt19937 rng(7);
  const char letters[] = "ACGTacgtNR";
  for (int trial = 0; trial < 300; ++trial) {
    std::string s(rng() % 60, 'A');
    for (char& c : s) c = letters[rng() % (trial % 2 ? 10 : 8)];
    for (int k : {1, 3, 7, 14, 16}) ASSERT_EQ(kmers(s, k), naive_kmers(s, k)) << s << " k=" << k;
  }
}

// The bucket sort of one read's values against std::sort: short and long arrays, values
// crowding few buckets, and a prefix of a longer vector (the rest left alone).
TEST(SortSmall, MatchesStdSort) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> scratch64;
  std::vector<uint32_t> scratch32;
  for (size_t n : {0, 1, 31, 32, 300, 5000}) {
    for (int spread : {64, 6}) {  // 6: every value in the lowest 4 buckets of 8-bit ranges
      std::vector<uint64_t> v(n + 3);
      for (auto& x : v) x = rng() >> (64 - spread);
      const std::vector<uint64_t> tail(v.begin() + static_cast<long>(n), v.end());
      std::vector<uint64_t> want(v.begin(), v.begin() + static_cast<long>(n));
      std::sort(want.begin(), want.end());
      orv::sort_small(v, n, spread == 64 ? 64 : 8, scratch64);
      EXPECT_EQ(std::vector<uint64_t>(v.begin(), v.begin() + static_cast<long>(n)), want)
          << "n=" << n << " spread=" << spread;
      EXPECT_EQ(std::vector<uint64_t>(v.begin() + static_cast<long>(n), v.end()), tail);
      std::vector<uint32_t> codes(n);  // 14-mer codes, the whole vector
      for (auto& c : codes) c = static_cast<uint32_t>(rng() >> 36);
      std::vector<uint32_t> sorted = codes;
      std::sort(sorted.begin(), sorted.end());
      orv::sort_small(codes, n, 28, scratch32);
      EXPECT_EQ(codes, sorted) << "n=" << n;
    }
  }
}

// The scan behind both users (the canonical codes here, Trim's vector index and read scan):
// every valid window with its forward and reverse-complement codes, the forward-only form
// giving the same windows, and a sink that stops the scan.
TEST(SeqCode, KmerScanMatchesNaiveWindows) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const std::string s =
        test_util::random_bases(rng, rng() % 50, trial % 2 ? "ACGTacgtN" : "ACGT");
    for (int k : {1, 4, 13, 16}) {
      std::vector<std::array<uint32_t, 3>> want, got, fwd_only;
      for (size_t p = 0; p + static_cast<size_t>(k) <= s.size(); ++p) {
        int64_t fwd = 0;
        if (!orv::str2ID(fwd, s.substr(p, static_cast<size_t>(k)))) continue;
        want.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(fwd),
                        static_cast<uint32_t>(orv::get_rvc_bits(fwd, k))});
      }
      orv::for_each_kmer(s, k, [&](size_t p, uint32_t f, uint32_t r) {
        got.push_back({static_cast<uint32_t>(p), f, r});
      });
      orv::for_each_kmer<false>(s, k, [&](size_t p, uint32_t f, uint32_t) {
        fwd_only.push_back({static_cast<uint32_t>(p), f, 0});
      });
      ASSERT_EQ(got, want) << s << " k=" << k;
      ASSERT_EQ(fwd_only.size(), want.size()) << s << " k=" << k;
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(fwd_only[i][1], want[i][1]) << s << " k=" << k << " window " << i;
      size_t seen = 0;  // a sink returning true after the second window
      orv::for_each_kmer(s, k, [&](size_t, uint32_t, uint32_t) { return ++seen == 2; });
      EXPECT_EQ(seen, std::min<size_t>(want.size(), 2)) << s << " k=" << k;
    }
  }
}

TEST(SeqCode, CaseRuleFollowsFirstLetter) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"ACGTNNACGT", "ACGTAAACGT"},
               {"acgtnnacgt", "acgtaaacgt"},
               {"acgtNNacgt", "acgtNNacgt"},
               {"ACnN", "ACnA"},
               {"", ""},
               {"NNn", "AAn"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    orv::apply_case_rule(s);
    EXPECT_EQ(s, c.out) << "in=" << c.in;
  }
}

TEST(LowComplexity, DefaultThresholds) {
  const orv::low_complexity lc{30, 50, 80};
  const struct {
    std::string seq;
    bool low;
  } cases[] = {
      {"", true},
      {"ACGTACGTAC", false},
      {"AAAAATTTTT", true},                                       // top 50 % equals lc_mono
      {"NNNAAAAAAC", true},                                       // 30 % ambiguous equals lc_n
      {"ACGNNTA", false},                                         // 28 % ambiguous
      {std::string(9, 'A') + std::string(8, 'C') + "GGT", true},  // top two 85 %
      {"aaaaattttt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lc(c.seq), c.low) << "seq=" << c.seq;
}

// Each rule holds at its threshold itself ("at or above"), here the two-letter rule: the top
// two letters of AAAACCCCGT make 80 %, the top letter 40 %.
TEST(LowComplexity, TwoLetterRuleHoldsAtEquality) {
  const struct {
    int32_t lc_di;
    bool low;
  } cases[] = {{79, true}, {80, true}, {81, false}};
  for (const auto& c : cases)
    EXPECT_EQ((orv::low_complexity{30, 50, c.lc_di})("AAAACCCCGT"), c.low) << "lc_di=" << c.lc_di;
}

TEST(LowComplexity, OtherClassCountsAmongTheTopTwo) {
  const orv::low_complexity lc{30, 50, 70};
  const std::string s =
      std::string(49, 'A') + std::string(29, 'N') + std::string(11, 'C') + std::string(11, 'G');
  EXPECT_TRUE(lc(s));
  EXPECT_FALSE((orv::low_complexity{30, 50, 80})(s));  // 78 % is below 80
}

// Entropy mode: a read of M. tuberculosis H37Rv, 85 % C and G, which the composition rule calls
// low; the repeats of one to three letters, with errors in them, are low by their triplets.
const std::string kGcRich =
    "GCGGATCCCGACCCGGGCGTGCCCATCGTCGGACCGCCGCCACCCGGCCAGGTGGCCGGCCCCGGGCCGGCGCCGCACCAGCCGGCGCAGC"
    "CTGCGCCGC";

std::string repeated(std::string_view unit, size_t n) {
  std::string s;
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}
// One substitution every `every` letters, from letter 7 on.
std::string with_errors(std::string s, size_t every) {
  for (size_t i = 7; i < s.size(); i += every) s[i] = s[i] == 'T' ? 'G' : 'T';
  return s;
}

TEST(LowComplexityEntropy, RepeatsAndNRichAreLowGcRichReadsAreNot) {
  const orv::low_complexity lc = orv::low_complexity::entropy(30, 50);
  std::mt19937 rng(5);
  const std::string random150 = test_util::random_bases(rng, 150);
  const std::string random20 = test_util::random_bases(rng, 20);
  std::string n_rich = random150, n_poor = random150;
  for (size_t i = 0; i < 150; i += 3) n_rich[i] = 'N';  // 34 %
  for (size_t i = 0; i < 150; i += 4) n_poor[i] = 'N';  // 25 %
  std::string lower = kGcRich;
  for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
  const struct {
    std::string seq;
    bool low;
  } cases[] = {
      {"", true},
      {"ACG", true},    // a single triplet: nothing to judge by
      {"ACGT", false},  // two different triplets
      {"AAAA", true},
      {kGcRich, false},
      {lower, false},
      {random150, false},
      {random20, false},
      {n_poor, false},
      {n_rich, true},        // -lc_n 30
      {"NNNACGTTGC", true},  // 30 % ambiguous
      {repeated("A", 150), true},
      {with_errors(repeated("G", 150), 25), true},  // 4 % errors
      {repeated("CA", 20), true},
      {with_errors(repeated("CA", 150), 25), true},
      {repeated("CA", 150) + repeated("TG", 150), true},  // a joined pair's strands
      {repeated("ACG", 20), true},                        // three letters in thirds
      {with_errors(repeated("ACG", 150), 25), true},
      {with_errors(repeated("CAG", 150) + repeated("CTG", 150), 25), true},
  };
  for (const auto& c : cases) EXPECT_EQ(lc(c.seq), c.low) << "seq=" << c.seq;
  EXPECT_TRUE((orv::low_complexity{30, 50, 80})(kGcRich));  // top two 85 %
}

// The triplets never span a letter other than A, C, G and T; either case counts alike.
TEST(LowComplexityEntropy, TripletPairs) {
  const struct {
    const char* seq;
    int64_t others, triplets, equal_pairs;
  } cases[] = {
      {"AAAA", 0, 2, 1},     {"AAAAA", 0, 3, 3},  {"AAANAAA", 1, 2, 1},
      {"AANAANAA", 2, 0, 0}, {"acgACG", 0, 4, 1}, {"ACGRACG", 1, 2, 1},
  };
  for (const auto& c : cases) {
    const orv::triplet_pairs_t t = orv::triplet_pairs(c.seq);
    EXPECT_EQ(t.others, c.others) << c.seq;
    EXPECT_EQ(t.triplets, c.triplets) << c.seq;
    EXPECT_EQ(t.equal_pairs, c.equal_pairs) << c.seq;
  }
}

// "Below" the threshold, not at it: 6 CCC among 16 triplets make 15 equal pairs of 120, a share
// of 1/8 and a score of exactly 50; one more pair (ATA twice) is below.
TEST(LowComplexityEntropy, ThresholdHoldsBelowNotAt) {
  const std::string at50 = "CCCCCCCCGATGTCAATA", below50 = "CCCCCCCCGATATCAATA";
  EXPECT_DOUBLE_EQ(orv::triplet_entropy_percent(at50), 50.0);
  const struct {
    std::string seq;
    int32_t lc_entropy;
    bool low;
  } cases[] = {
      {at50, 49, false},
      {at50, 50, false},
      {at50, 51, true},
      {below50, 50, true},
      {repeated("A", 50), 0, false},  // no score is below 0
      {"ACGTTGCA", 100, false},       // six different triplets score 100
      {"ACGTACGT", 100, true},
      {"ACG", 0, false},
      {"ACG", 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orv::low_complexity::entropy(30, c.lc_entropy)(c.seq), c.low)
        << c.seq << " at " << c.lc_entropy;
}

// The test compares shares without a logarithm; it must say what the score says at every
// threshold, over lengths and letter mixes from repeats to random sequence.
TEST(LowComplexityEntropy, TestAgreesWithTheScore) {
  std::mt19937 rng(11);
  const char* alphabets[] = {"ACGT", "CCGGGCCA", "AC", "ACGTN", "AAAAAAC"};
  for (int i = 0; i < 400; ++i) {
    const std::string s =
        test_util::random_bases(rng, 3 + rng() % 300, alphabets[static_cast<size_t>(i) % 5]);
    const double score = orv::triplet_entropy_percent(s);
    for (int32_t t = 0; t <= 100; ++t) {
      if (std::abs(score - t) < 1e-9) continue;  // equality is the table's
      EXPECT_EQ(orv::low_complexity::entropy(100, t)(s), score < t) << s << " at " << t;
    }
  }
}

// A pair's fragment: the composition rule tests read 1 then read 2 as they are; the entropy test
// reads read 2 on read 1's strand, so the two strands of a repeat count as one.
TEST(LowComplexityEntropy, PairReadsReadTwoOnTheStrandOfReadOne) {
  const std::string cag = with_errors(repeated("CAG", 150), 25);
  std::string ctg = with_errors(repeated("CAG", 150), 23);  // other errors, on the other strand
  std::reverse(ctg.begin(), ctg.end());
  for (char& c : ctg) c = orv::complement(c);
  const orv::low_complexity entropy = orv::low_complexity::entropy(30, 45);
  std::string fragment;
  EXPECT_FALSE(entropy(cag + ctg));  // joined as they are: 47.5
  EXPECT_TRUE(entropy(cag, ctg, fragment));
  std::mt19937 rng(9);
  const std::string ordinary = test_util::random_bases(rng, 150);
  const struct {
    std::string r1, r2;
    bool low;  // in entropy mode at 50
  } cases[] = {
      {"", "", true},
      {ordinary, ordinary, false},
      {std::string(12, 'N') + ordinary.substr(0, 18), ordinary.substr(20, 10), true},  // 30 % N
      {std::string(11, 'N') + ordinary.substr(0, 19), ordinary.substr(20, 10), false},
      {repeated("A", 100), repeated("T", 100), true},
      {kGcRich, kGcRich.substr(0, 50), false},
      {"ACG", "", true},  // a triplet of each read, none across the join
      {"AC", "GT", true},
  };
  const orv::low_complexity at50 = orv::low_complexity::entropy(30, 50);
  const orv::low_complexity composition{30, 50, 80};
  for (const auto& c : cases) {
    EXPECT_EQ(at50(c.r1, c.r2, fragment), c.low) << c.r1 << " " << c.r2;
    EXPECT_EQ(composition(c.r1, c.r2, fragment), composition(c.r1 + c.r2)) << c.r1 << " " << c.r2;
  }
}
}  // namespace
