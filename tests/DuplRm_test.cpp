#include "dupl_rm.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dupl_pairs.h"
#include "sketch.h"
#include "test_util.h"

using namespace dupl_rm::detail;  // the steps of the task are what these tests check

namespace {
using seeds_t = std::vector<std::vector<int64_t>>;

// Reference forms of two steps: a list sized for its fragment, and a scratch of its own.
void get_seeds_per_fragment(std::vector<int64_t>& list, std::string_view fragment,
                            int32_t seed_len) {
  list.assign(seed_list_length(fragment.size(), seed_len) - 1, -1);
  dupl_rm::detail::get_seeds_per_fragment(std::span<int64_t>(list), fragment, seed_len);
}
void make_cluster(id_groups& out, const seed_lists& seeds, std::span<const int32_t> candidate,
                  int32_t max_mismatch, const std::vector<int32_t>& uf) {
  cluster_scratch scratch;
  dupl_rm::detail::make_cluster(out, seeds, candidate, max_mismatch, uf, scratch);
}

seed_lists make_seeds(const seeds_t& lists) {
  // A list keeps the index at which it is appended. The tests put the id last and number the lists
  // from 0 where groups are formed, because candidates and union-find entries are looked up by
  // that same number.
  seed_lists s;
  for (const auto& l : lists) s.append(l);
  return s;
}

using namespace dupl_pairs;
using test_util::captured;
using test_util::random_bases;

// ---- hash and sketches ----

struct HashCase {
  uint64_t seed;
  std::string bytes;
  uint64_t hash;
};
TEST(Murmur264, ValuesOfTheTwoChangedSteps) {
  const HashCase cases[] = {
      {0, "", 0},
      {0, "abc", 0x4af95545d99de17eULL},
      {1, "ACGTACGT", 0x6c7cf7ef080d9bf5ULL},
      {1, "ACGTACGTA", 0xce0a7bcc024c00d1ULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pell::murmur264{c.seed}(c.bytes), c.hash)
        << "seed=" << c.seed << " bytes=" << c.bytes;
}

// The larger string of a k-mer and its reverse complement, built the obvious way.
std::vector<orv::sketch> naive_sketches(const std::string& s, int w, const pell::murmur264& h) {
  std::vector<orv::sketch> out;
  // The size is cast to int before the comparison, so a string shorter than w gives no sketch
  // instead of wrapping around. "GAAC" with w = 3 gives i = 0 and 1.
  for (int i = 0; i + w <= static_cast<int>(s.size()); ++i) {
    const std::string kmer = s.substr(static_cast<size_t>(i), static_cast<size_t>(w));
    const std::string rc = orv::get_rvc_str(kmer);
    // The strict comparison leaves a palindrome on the forward strand. The sign of the position
    // tells the strand, except at i = 0, where -0 and 0 are the same.
    out.push_back(kmer < rc ? orv::sketch{h(rc), -i} : orv::sketch{h(kmer), i});
  }
  return out;
}

// One k-mer of a fragment: its index in the sketch list, the string whose hash is expected there,
// and the signed position.
struct KmerCase {
  std::string fragment;
  int w;
  size_t at;
  std::string hashed;
  int32_t pos;
};
TEST(SketchList, HashesTheBytewiseLargerStrand) {
  const pell::murmur264 h{7};
  const KmerCase cases[] = {
      {"GAAC", 3, 1, "GTT", -1},  // AAC < GTT: the reverse complement, position -i
      {"GGTT", 3, 1, "GTT", 1},   // GTT > AAC: unchanged
      {"ACGT", 4, 0, "ACGT", 0},  // a palindrome is hashed unchanged
      {"CANG", 4, 0, "CnTG", 0},  // N complements to n, and "CnTG" > "CANG"
  };
  for (const auto& c : cases) {
    const auto sk = orv::sketch_list{c.w, false}(c.fragment, h);
    // A fatal check, because the lines below index the list at c.at.
    ASSERT_GT(sk.size(), c.at) << c.fragment;
    EXPECT_EQ(sk[c.at].hash, h(c.hashed)) << c.fragment << " at " << c.at;
    EXPECT_EQ(sk[c.at].pos, c.pos) << c.fragment << " at " << c.at;
  }
  // With the flag set, the k-mer AAC at index 1 is hashed as it stands, although its reverse
  // complement GTT is larger.
  const auto fwd = orv::sketch_list{3, true}("GAAC", h);
  EXPECT_EQ(fwd[1].hash, h("AAC")) << "fwd_only";
}

TEST(SketchList, MatchesNaiveVersionOnRandomFragments) {
  std::mt19937 rng(11);
  const pell::murmur264 h{12345};
  // Both buffers live across the trials, so a short fragment after a long one also checks that
  // nothing of the earlier result is left in them.
  std::vector<orv::sketch> got;
  std::string rc;
  for (int t = 0; t < 400; ++t) {
    // Odd trials: A and T only, so that a k-mer and its reverse complement often share a long
    // prefix and the strands are told apart deep in the k-mer.
    std::string s(rng() % 60, 'A');
    // Even trials mix both cases, N, n, a dot and R, so complements of letters other than the four
    // bases are compared too.
    for (char& c : s) c = t % 2 ? "AT"[rng() % 2] : "ACGTacgtNn.R"[rng() % 12];
    // w runs from 1 to 24 while fragments run from 0 to 59 letters, so some trials have no k-mer
    // and must give an empty list.
    const int w = 1 + static_cast<int>(rng() % 24);
    orv::sketch_list{w, false}(got, s, h, rc);
    const auto want = naive_sketches(s, w, h);
    ASSERT_EQ(got.size(), want.size()) << s << " w=" << w;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].hash, want[i].hash) << s << " w=" << w << " i=" << i;
      EXPECT_EQ(got[i].pos, want[i].pos) << s << " w=" << w << " i=" << i;
    }
  }
}

// Window hashes over the little-endian bytes of w2 sorted hashes; the smallest wins.
uint64_t naive_super_sketch(const std::vector<orv::sketch>& sorted, int w2,
                            const pell::murmur264& h) {
  uint64_t best = UINT64_MAX;
  for (size_t i = 0; i + static_cast<size_t>(w2) <= sorted.size(); ++i) {
    std::string bytes;
    for (int t = 0; t < w2; ++t)
      for (int b = 0; b < 8; ++b)
        bytes += static_cast<char>(sorted[i + static_cast<size_t>(t)].hash >> (8 * b));
    best = std::min(best, h(bytes));
  }
  return best;
}

// Super-sketches are taken over windows of neighbouring hashes in sorted order. Sorting removes
// the influence of where a k-mer lies, which is what lets both strands of a fragment agree.
std::vector<orv::sketch> sorted_sketches(const std::string& s, const pell::murmur264& h) {
  auto sk = orv::sketch_list{17, false}(s, h);
  std::sort(sk.begin(), sk.end(), orv::cmp_sketch());
  return sk;
}

TEST(SuperSketch, SmallestWindowHashAndTooShortFragments) {
  std::mt19937 rng(5);
  const pell::murmur264 h{99};
  const orv::super_sketch ss{5};
  struct {
    size_t len;
    size_t sketches;
    bool made;
  } const cases[] = {{20, 4, false}, {21, 5, true}, {200, 184, true}};
  for (const auto& c : cases) {
    const auto sk = sorted_sketches(random_bases(rng, c.len), h);
    EXPECT_EQ(sk.size(), c.sketches) << "len=" << c.len;
    orv::sketch out{42, 43};
    EXPECT_EQ(ss(out, sk, h), c.made) << "len=" << c.len;
    if (c.made)
      EXPECT_EQ(out.hash, naive_super_sketch(sk, 5, h)) << "len=" << c.len;
    else
      EXPECT_EQ(out.hash, 42u) << "out is left unchanged";
  }
}

TEST(SuperSketch, ReverseComplementFragmentsShareIt) {
  std::mt19937 rng(6);
  const pell::murmur264 h{3};
  const std::string s = random_bases(rng, 200);
  // The k-mers of the reversed fragment are the reverse complements of the original ones. Since
  // the larger strand of each is hashed, the two sorted lists hold the same hashes; only the
  // positions differ.
  auto a = sorted_sketches(s, h), b = sorted_sketches(orv::get_rvc_str(s), h);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].hash, b[i].hash) << i;
  orv::sketch x, y;
  ASSERT_TRUE(orv::super_sketch{5}(x, a, h));
  ASSERT_TRUE(orv::super_sketch{5}(y, b, h));
  EXPECT_EQ(x.hash, y.hash);
}

// The batch step takes shortcuts (hashes without positions, its own sort); it must give
// what the functors give.
TEST(SuperSketch, BatchEntriesMatchTheFunctors) {
  std::mt19937 rng(4);
  const pell::murmur264 h{2024};
  seq_batch seqs;
  std::vector<std::string> r1, r2;
  for (size_t len : {0, 10, 11, 12, 60, 100, 150, 250, 1500}) {
    for (int t = 0; t < 8; ++t) {
      std::string a = random_bases(rng, len), b = random_bases(rng, len / 2);
      if (t % 3 == 1 && !a.empty()) a[rng() % a.size()] = 'N';
      if (t % 4 == 2)
        for (char& c : a) c = static_cast<char>(std::tolower(c));
      r1.push_back(a);
      r2.push_back(b);
    }
  }
  for (const auto& s : r1) seqs.push_back(s);
  for (const auto& s : r2) seqs.push_back(s);
  std::vector<orv::sketch> entries(1);  // entries are appended
  generate_super_sketches(entries, seqs, 100, orv::sketch_list{17, false}, orv::super_sketch{5}, h);
  ASSERT_EQ(entries.size(), r1.size() + 1);
  for (size_t i = 0; i < r1.size(); ++i) {
    std::string fragment = r1[i] + r2[i];
    orv::apply_case_rule(fragment);
    orv::sketch want;
    orv::super_sketch{5}(want, sorted_sketches(fragment, h), h);
    EXPECT_EQ(entries[i + 1].hash, want.hash) << "pair " << i << " length " << fragment.size();
    EXPECT_EQ(entries[i + 1].pos, static_cast<int32_t>(100 + i)) << "pair " << i;
  }
}

// ---- lengths and seeds ----

TEST(DrmLengths, FromFragmentLengthAndSimilarity) {
  struct {
    int32_t fraglen, perc_sim, max_mismatch, seed_len, nseeds;
  } const cases[] = {
      {200, 98, 4, 31, 6},  {300, 95, 15, 18, 16}, {200, 100, 0, 31, 6},
      {200, 101, 0, 31, 6},  // above 100 counts as 100
      {300, 98, 6, 31, 9},  {62, 98, 1, 31, 2},    {2, 98, 0, 2, 1},
  };
  for (const auto& c : cases) {
    const drm_lengths_t l = drm_lengths(c.fraglen, c.perc_sim);
    EXPECT_EQ(l.max_mismatch, c.max_mismatch) << c.fraglen << "/" << c.perc_sim;
    EXPECT_EQ(l.seed_len, c.seed_len) << c.fraglen << "/" << c.perc_sim;
    EXPECT_EQ(l.nseeds, c.nseeds) << c.fraglen << "/" << c.perc_sim;
  }
}

struct SeedCase {
  std::string r1, r2;
  int32_t seed_len;
  std::vector<int64_t> seeds;  // without the id
};
TEST(Seeds, BlocksLastSeedAndCaseRule) {
  const SeedCase cases[] = {
      {"ACGTA", "CCN", 3, {27, 49, 14}},  // N -> A in an upper-case fragment
      {"AAC", "", 3, {47}},
      {"GT", "T", 3, {47}},                // the reverse complement of AAC: same seed
      {"ACGT.A", "CGT", 3, {27, -1, 27}},  // a block holding '.'
      {"ACGRAC", "", 3, {27, -1}},         // an IUPAC letter other than N
      {"ACNACG", "", 3, {59, 27}},         // ACA seeds as TGT
      {"acNacg", "", 3, {-1, 27}},         // lower case: only n -> a, N stays invalid
      {"acnacg", "", 3, {59, 27}},
      {"acgtacca", "", 3, {27, 49, 14}},  // lower case seeds as upper case
      {"ACGTACGTAC", "", 31, {727835}},   // shorter than a seed: GTACGTACGT > ACGTACGTAC
      {"", "", 31, {}},
  };
  for (const auto& c : cases) {
    seq_batch seqs;
    seqs.push_back(c.r1);
    seqs.push_back(c.r2);
    seed_lists seeds;
    generate_seeds(seeds, seqs, c.seed_len, 41);
    ASSERT_EQ(seeds.size(), 1u);
    std::vector<int64_t> want = c.seeds;
    want.push_back(41);
    const auto got = seeds[0];
    EXPECT_EQ(std::vector<int64_t>(got.begin(), got.end()), want) << c.r1 << "/" << c.r2;
  }
}

TEST(Seeds, ListLengths) {
  // Each count is the whole blocks, plus one for a remainder, plus one for the id. 200 letters
  // with seeds of 31 give 6 + 1 + 1 = 8, while 62 letters divide evenly and give 2 + 1 = 3.
  struct {
    size_t len;
    int32_t seed_len;
    uint32_t values;
  } const cases[] = {{62, 31, 3}, {200, 31, 8}, {10, 31, 2}, {0, 31, 1}, {300, 18, 18}};
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    EXPECT_EQ(seed_list_length(c.len, c.seed_len), c.values) << c.len;
    std::vector<int64_t> list;
    get_seeds_per_fragment(list, random_bases(rng, c.len), c.seed_len);
    EXPECT_EQ(list.size() + 1, c.values) << c.len;
    // The slots started at -1, so a negative value here would be a slot left unwritten or a block
    // taken as invalid.
    for (int64_t v : list) EXPECT_GE(v, 0) << c.len;
  }
}

TEST(Seeds, ListsOfMixedLengthsKeepTheirOwnLengths) {
  seq_batch seqs;
  for (const char* s : {"ACGTAC", "ACG", "ACGTACG"}) seqs.push_back(s);
  for (const char* s : {"", "", ""}) seqs.push_back(s);
  seed_lists seeds;
  // A list that is already there must survive the batch, and the new ones must go behind it. Its
  // last value happens to be 3, hence the special case for index 0 below.
  seeds.append(std::vector<int64_t>{1, 2, 3});
  generate_seeds(seeds, seqs, 3, 1);
  ASSERT_EQ(seeds.size(), 4u);
  // With seeds of 3, "ACGTAC" has two blocks, "ACG" one, and "ACGTACG" two and a remainder; the id
  // adds one to each.
  const size_t lengths[] = {3, 3, 2, 4};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seeds[i].size(), lengths[i]) << i;
    EXPECT_EQ(seeds[i].back(), static_cast<int64_t>(i == 0 ? 3 : i)) << i;
  }
}

TEST(Seeds, ReserveFollowsTheAverageListLength) {
  // One long list, then many of an empty fragment's length: the room for more lists must
  // follow the average, not the first list (21 times too much here).
  seed_lists seeds;
  // This list and the 999 below make 21 + 999 = 1020 values in 1000 lists, an average of 1.02.
  seeds.append(std::vector<int64_t>(21, 0));
  for (int i = 0; i < 999; ++i) seeds.append(std::vector<int64_t>{i});
  const size_t more = 1000000;
  seeds.reserve_lists(more);
  // A million more lists need at least one value each for the id. The upper bound leaves room for
  // rounding up, but not for 21 values a list.
  EXPECT_GE(seeds.values_capacity(), 1020 + more);
  EXPECT_LE(seeds.values_capacity(), 1020 + 2 * more);
}

TEST(CmpSeed, OrdersBySignedSeedAndShortListsAsMinusOne) {
  // By seed 0 the lists count as 5, 3, -1, -1 and 8. Lists 2 and 3 tie and keep their order in the
  // stable sort; an unsigned comparison would put the -1 lists last instead.
  const seed_lists s = make_seeds({{5, 0}, {3, 1}, {-1, 2}, {3}, {8, 9, 4}});
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return cmp_seed{0}(s[a], s[b]); });
  EXPECT_EQ(order, (std::vector<size_t>{2, 3, 1, 0, 4}));  // the list {3} has no seed 0
  EXPECT_TRUE(cmp_seed{1}(s[0], s[4])) << "a list without seed 1 counts as -1 there";
}

// ---- validation ----

struct SimilarCase {
  std::vector<int64_t> a, b;
  int32_t m;
  bool similar;
};
TEST(IsSimilar, CountsDifferingTwoBitPositions) {
  const SimilarCase cases[] = {
      {{5, 7, 0}, {5, 6, 1}, 0, false},
      {{5, 7, 0}, {5, 6, 1}, 1, true},
      {{12, 0}, {3, 1}, 1, false},
      {{12, 0}, {3, 1}, 2, true},
      {{-1, 0}, {0, 1}, 1000, false},
      {{0, 0}, {-1, 1}, 1000, false},
      {{-1, 0}, {-1, 1}, 0, true},
      {{1, 2, 0}, {4, 8, 1}, 3, false},  // 2 + 2 positions
      {{1, 2, 0}, {4, 8, 1}, 4, true},
      // Lists of different lengths are never similar, even one holding only its id.
      {{0}, {5, 6, 1}, 100, false},
      {{5, 6, 1}, {5, 0}, 100, false},
      {{0}, {1}, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_similar(c.a, c.b, c.m), c.similar)
        << "a[0]=" << c.a[0] << " b[0]=" << c.b[0] << " sizes " << c.a.size() << "/" << c.b.size()
        << " m=" << c.m;
}

// The 2-bit count exactly as specified, with the arithmetic shift.
bool naive_similar(const std::vector<int64_t>& a, const std::vector<int64_t>& b, int m) {
  int total = 0;
  // The bound d + 1 leaves out the last value, the id, which differs between fragments and says
  // nothing about their likeness.
  for (size_t d = 0; d + 1 < a.size(); ++d) {
    if (a[d] == b[d]) continue;
    int64_t x = a[d] ^ b[d];
    int k = 0;
    do {
      if (x & 3) {
        if (++k > m) return false;
      }
      // If just one of the two seeds is -1, x is negative and the shift keeps its sign, so x never
      // becomes 0. The loop then ends through the count passing m, which makes such a pair
      // dissimilar for any budget.
      x >>= 2;
    } while (x != 0);
    total += k;
    if (total > m) return false;
  }
  return true;
}

TEST(IsSimilar, MatchesTheLoopOnRandomSeeds) {
  std::mt19937_64 rng(3);
  for (int t = 0; t < 3000; ++t) {
    std::vector<int64_t> a(4), b(4);
    for (size_t d = 0; d < 3; ++d) {
      // Dropping two bits leaves 62, the size of a seed of 31 bases, and keeps the value from
      // being negative.
      a[d] = static_cast<int64_t>(rng() >> 2);
      b[d] = a[d];
      // Up to three changes for each of three seeds, set against budgets of 0 to 7, give both
      // outcomes. Two changes may hit the same base and count once or cancel out, so the reference
      // does the counting.
      for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips)
        b[d] ^= static_cast<int64_t>(1 + (rng() & 2)) << (2 * (rng() % 31));  // 1, 3: one position
      // Only b gets invalid seeds, so these trials compare an invalid seed with a valid one.
      if (rng() % 16 == 0) b[d] = -1;
    }
    const int m = static_cast<int>(rng() % 8);
    EXPECT_EQ(is_similar(a, b, m), naive_similar(a, b, m)) << "t=" << t << " m=" << m;
  }
}

// m mismatches can spoil at most m blocks, so m + 1 passes reach an intact one unless the limit of
// five comes first. Six seeds with m = 1 need 2 passes; 16 seeds with m = 15 stop at 5.
TEST(SeedPasses, FewestOfSeedsBudgetAndFive) {
  struct {
    int32_t nseeds, m, passes;
  } const cases[] = {{6, 4, 5}, {6, 1, 2}, {6, 0, 1}, {3, 4, 3}, {16, 15, 5}, {0, 4, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(seed_passes(c.nseeds, c.m), c.passes) << c.nseeds << "/" << c.m;
}

// ---- pair lists (-drm_swapped) ----

std::vector<int64_t> pair_list(const std::string& r1, const std::string& r2, int32_t seed_len,
                               int32_t id = 0) {
  std::vector<int64_t> list(pair_list_length(r1.size(), r2.size(), seed_len), 0);
  get_pair_seeds(list, r1, r2, seed_len, id);
  return list;
}

TEST(PairSeeds, ForwardCodesReadByReadAndKeysOfEitherOrientation) {
  // Blocks of 4: ACGT = 27, AC = 1, TTTT = 255, G = 2; a block holding N has no seed.
  const int64_t shape2 = int64_t{2} << 32;
  struct {
    std::string r1, r2;
    std::vector<int64_t> list;
    std::vector<int64_t> keys;  // pair_seed_at 0, 1, 2
  } const cases[] = {
      {"ACGTAC", "TTTTG", {27, 1, 255, 2, shape2 | 7}, {27, 1, -1}},
      {"TTTTG", "ACGTAC", {255, 2, 27, 1, shape2 | 7}, {27, 1, -1}},
      {"ACNTAC", "TTTTG", {-1, 1, 255, 2, shape2 | 7}, {255, 1, -1}},
      {"ACNTAC", "TTNTG", {-1, 1, -1, 2, shape2 | 7}, {-1, 1, -1}},
      {"", "ACGTAC", {27, 1, 7}, {27, 1, -1}},
      {"ACGTACGTA", "TTTTG", {27, 27, 0, 255, 2, (int64_t{3} << 32) | 7}, {27, 2, 0}},
  };
  for (const auto& c : cases) {
    const std::vector<int64_t> list = pair_list(c.r1, c.r2, 4, 7);
    EXPECT_EQ(list, c.list) << c.r1 << " " << c.r2;
    EXPECT_EQ(list_id(list), 7);
    for (size_t j = 0; j < c.keys.size(); ++j)
      EXPECT_EQ(pair_seed_at(list, j), c.keys[j]) << c.r1 << " " << c.r2 << " key " << j;
  }
}

TEST(PairSeeds, SeedLengthGivesAKeyToEveryPass) {
  struct {
    int32_t read_len, perc_sim, seed_len, keys;
  } const cases[] = {
      {150, 98, 30, 5},  // 6 mismatches, 5 passes of 30 letters
      {100, 98, 20, 5},  // the fragment's seeds would be 31 long: three keys a read
      {50, 98, 16, 3},   // 2 mismatches, 3 passes; no key below 16 letters
      {151, 98, 30, 5},  // a last seed of 1 letter is no key
      {150, 95, 18, 8},  // 15 mismatches: the fragment's 18 letters are shorter
      {20, 98, 20, 1},   // exact copies only: one pass
  };
  for (const auto& c : cases) {
    const drm_lengths_t l = drm_lengths(2 * c.read_len, c.perc_sim);
    const int32_t len = pair_seed_len(c.read_len, l);
    EXPECT_EQ(len, c.seed_len) << c.read_len << " letters, " << c.perc_sim << " %";
    EXPECT_EQ(pair_key_seeds(c.read_len, len), c.keys) << c.read_len << " letters";
  }
}

// Copies of a and b with the given letters changed (positions in a + b).
std::pair<std::string, std::string> changed(std::string a, std::string b,
                                            const std::vector<size_t>& at) {
  for (size_t p : at) {
    char& c = p < a.size() ? a[p] : b[p - a.size()];
    c = c == 'A' ? 'C' : 'A';
  }
  return {a, b};
}

TEST(IsSimilarPair, EitherOrientationWithinTheBudget) {
  std::mt19937 rng(41);
  const std::string x = random_bases(rng, 150), y = random_bases(rng, 150);
  const std::string u = random_bases(rng, 120);
  const auto [x3, y3] = changed(x, y, {0, 149, 150});  // 3 letters: both ends of x, y's first
  const auto [x1, x1b] = changed(x, x, {200});
  struct {
    const char* what;
    std::string a1, a2, b1, b2;
    int32_t m;
    bool similar;
  } const cases[] = {
      {"the same pair", x, y, x, y, 0, true},
      {"mates swapped", x, y, y, x, 0, true},
      {"swapped, three letters changed", x, y, y3, x3, 3, true},
      {"swapped, one letter over the budget", x, y, y3, x3, 2, false},
      {"as it is, three letters changed", x, y, x3, y3, 3, true},
      {"reads of 150 and 120, swapped", x, u, u, x, 0, true},
      {"the same letters, the mates cut elsewhere", x, y, x + y.substr(0, 30), y.substr(30), 100,
       false},
      {"two alike reads, one letter off", x, x, x1, x1b, 1, true},
      {"unrelated pairs", x, y, u, x, 1000, false},
  };
  for (const auto& c : cases) {
    const auto a = pair_list(c.a1, c.a2, 30), b = pair_list(c.b1, c.b2, 30);
    EXPECT_EQ(is_similar_pair(a, b, c.m), c.similar) << c.what;
    EXPECT_EQ(is_similar_pair(b, a, c.m), c.similar) << c.what << " (b against a)";
  }
}

// A substitution at a block's end can turn its strand-independent seed to the other strand,
// which makes the block differ in most of its positions; a forward seed changes in one.
TEST(IsSimilarPair, ASubstitutionThatTurnsTheStrandOfASeedCountsOnce) {
  std::mt19937 rng(42);
  std::string x = random_bases(rng, 150);
  const std::string y = random_bases(rng, 150);
  x[0] = x[29] = 'G';  // G...G: the forward code is the larger
  std::string x2 = x;
  x2[0] = 'A';  // A...G: now the reverse complement (C...T) is
  std::vector<int64_t> fragment, fragment2;
  get_seeds_per_fragment(fragment, x + y, 30);
  get_seeds_per_fragment(fragment2, x2 + y, 30);
  fragment.push_back(0);
  fragment2.push_back(1);
  EXPECT_FALSE(is_similar(fragment, fragment2, 6)) << "the fault the forward seeds avoid";
  EXPECT_TRUE(is_similar_pair(pair_list(x, y, 30), pair_list(y, x2, 30, 1), 1));
}

// Copies the groups into plain vectors, which can be compared in one step and printed when a check
// fails.
std::vector<std::vector<int32_t>> groups_of(const id_groups& g) {
  std::vector<std::vector<int32_t>> out;
  for (size_t i = 0; i < g.size(); ++i) out.emplace_back(g[i].begin(), g[i].end());
  return out;
}

struct StarCase {
  const char* what;
  seeds_t lists;
  std::vector<int32_t> candidate;
  std::vector<int32_t> uf;
  std::vector<std::vector<int32_t>> groups;
};
TEST(MakeCluster, GreedyStarInCandidateOrder) {
  // With m = 1: 0 and 1 differ in one position, 0 and 4 in one, 1 and 4 in two.
  const StarCase cases[] = {
      {"a star around the first", {{0, 0}, {1, 1}, {4, 2}}, {0, 1, 2}, {0, 1, 2}, {{0, 1, 2}}},
      {"a member taken is no centre", {{1, 0}, {0, 1}, {4, 2}}, {0, 1, 2}, {0, 1, 2}, {{0, 1}}},
      {"only the last two", {{0xff, 0}, {1, 1}, {3, 2}}, {0, 1, 2}, {0, 1, 2}, {{1, 2}}},
      {"groups sorted and by centre",
       {{0, 0}, {0xff, 1}, {0xfe, 2}, {1, 3}},
       {3, 2, 1, 0},
       {0, 1, 2, 3},
       {{0, 3}, {1, 2}}},
      {"a pair already joined is skipped",
       {{0, 0}, {1, 1}, {4, 2}},
       {0, 1, 2},
       {1, 1, 2},
       {{0, 2}}},
      {"a singleton gives nothing", {{0, 0}}, {0}, {0}, {}},
  };
  for (const auto& c : cases) {
    const seed_lists s = make_seeds(c.lists);
    id_groups out;
    make_cluster(out, s, c.candidate, 1, c.uf);
    EXPECT_EQ(groups_of(out), c.groups) << c.what;
  }
}

// The greedy star as it reads: members in candidate order, a union-find of their own.
std::vector<std::vector<int32_t>> star_by_the_letter(const seed_lists& seeds,
                                                     const std::vector<int32_t>& candidate,
                                                     int32_t m, const std::vector<int32_t>& uf,
                                                     bool swapped = false) {
  const size_t n = candidate.size();
  std::vector<int32_t> local(n);
  std::iota(local.begin(), local.end(), 0);
  std::vector<bool> taken(n);
  for (size_t i = 0; i < n; ++i) {
    if (taken[i]) continue;
    for (size_t j = i + 1; j < n; ++j) {
      const auto a = list_id(seeds[static_cast<size_t>(candidate[i])]);
      const auto b = list_id(seeds[static_cast<size_t>(candidate[j])]);
      if (taken[j] || uf_root(a, uf) == uf_root(b, uf)) continue;
      const int32_t ri = uf_find(static_cast<int32_t>(i), local);
      const int32_t rj = uf_find(static_cast<int32_t>(j), local);
      const auto si = seeds[static_cast<size_t>(candidate[i])];
      const auto sj = seeds[static_cast<size_t>(candidate[j])];
      if (ri != rj && (swapped ? is_similar_pair(si, sj, m) : is_similar(si, sj, m))) {
        local[static_cast<size_t>(rj)] = ri;
        taken[j] = true;
      }
    }
  }
  std::vector<std::vector<int32_t>> groups(n);
  for (size_t i = 0; i < n; ++i)
    groups[static_cast<size_t>(uf_find(static_cast<int32_t>(i), local))].push_back(
        list_id(seeds[static_cast<size_t>(candidate[i])]));
  std::vector<std::vector<int32_t>> out;
  for (auto& g : groups)
    if (g.size() >= 2) {
      std::sort(g.begin(), g.end());
      out.push_back(g);
    }
  return out;
}

TEST(MakeCluster, LargeGroupsMatchTheStarAsItReads) {
  // Groups of a few to 900 members (large ones are compared on a copy of their lists, with
  // one seed position tested first when the lists have one length), near-identical lists,
  // some pairs already joined in uf, one scratch for all. Lengths of 4 to 6 may sum to what
  // lists of 5 would. Pair lists (-drm_swapped) are compared with the halves exchanged too,
  // where the seed tested first meets a place that depends on each member's split: 2 + 2
  // seeds or 3 + 1, every other list with its halves exchanged.
  enum class lists_t { one_length, mixed, pairs };
  for (const lists_t kind : {lists_t::one_length, lists_t::mixed, lists_t::pairs}) {
    const bool mixed = kind == lists_t::mixed, pairs = kind == lists_t::pairs;
    std::mt19937_64 rng(7);
    seeds_t lists;
    for (int32_t id = 0; id < 900; ++id) {
      const size_t len = mixed ? 4 + static_cast<size_t>(rng() % 3) : 5;
      std::vector<int64_t> l(len - 1);
      for (auto& v : l) {  // mostly one seed, some a base or two off, some far off
        const uint64_t r = rng() % 8;
        v = static_cast<int64_t>(r == 0 ? rng() >> 2 : r == 1 ? rng() % 16 : 5);
      }
      if (id % 11 == 0) l[rng() % l.size()] = -1;
      if (!pairs) {
        l.push_back(id);
      } else {
        const size_t n1 = id % 7 == 0 ? 3 : 2;
        const size_t split = id % 2 ? 4 - n1 : n1;
        if (id % 2) std::rotate(l.begin(), l.begin() + static_cast<long>(n1), l.end());
        l.push_back(static_cast<int64_t>((uint64_t{split} << 32) | static_cast<uint32_t>(id)));
      }
      lists.push_back(l);
    }
    const seed_lists seeds = make_seeds(lists);
    std::vector<int32_t> uf(lists.size());
    std::iota(uf.begin(), uf.end(), 0);
    for (size_t x = 3; x < uf.size(); x += 5) uf[x] = static_cast<int32_t>(x - 3);
    cluster_scratch scratch;
    size_t found = 0;
    for (const size_t size : {3, 15, 16, 40, 300, 900}) {
      std::vector<int32_t> candidate(size);
      for (size_t i = 0; i < size; ++i) candidate[i] = static_cast<int32_t>((i * 389) % 900);
      for (const int32_t m : {0, 2, 5}) {
        id_groups out;
        dupl_rm::detail::make_cluster(out, seeds, candidate, m, uf, scratch, pairs);
        EXPECT_EQ(groups_of(out), star_by_the_letter(seeds, candidate, m, uf, pairs))
            << size << " members, m=" << m << (mixed ? ", mixed lengths" : "")
            << (pairs ? ", pair lists" : "");
        found += out.size();
      }
    }
    EXPECT_GT(found, 100u);  // the lists are alike enough to form many groups
  }
}

TEST(UnionFind, GenerateClustersAndUpdate) {
  // Each entry points to a parent, and a root points to itself. In {3, 0, 1, 3, 4} the links go 2,
  // 1, 0, 3, so those four form one cluster; 4 is alone and is left out.
  struct {
    std::vector<int32_t> uf;
    std::vector<std::vector<int32_t>> clusters;
  } const cases[] = {
      {{0, 0, 2, 2, 4}, {{0, 1}, {2, 3}}},
      {{3, 0, 1, 3, 4}, {{0, 1, 2, 3}}},
      {{4, 4, 1, 1, 4, 5}, {{0, 1, 2, 3, 4}}},
      {{1, 1, 4, 4, 4}, {{0, 1}, {2, 3, 4}}},
      {{0, 1, 2}, {}},
  };
  for (const auto& c : cases) {
    id_groups cls;
    uf_generate_cls(cls, c.uf);
    EXPECT_EQ(groups_of(cls), c.clusters) << "uf[0]=" << c.uf[0];
  }
  std::vector<int32_t> uf(7);
  std::iota(uf.begin(), uf.end(), 0);
  update_uf(uf, std::vector<int32_t>{2, 4});
  update_uf(uf, std::vector<int32_t>{5, 6});
  // This group touches both earlier ones, {2, 4} through 4 and {5, 6} through 6, so all five ids
  // must end under one root. 1 and 3 stay alone.
  update_uf(uf, std::vector<int32_t>{4, 0, 6});
  id_groups cls;
  uf_generate_cls(cls, uf);
  EXPECT_EQ(groups_of(cls), (std::vector<std::vector<int32_t>>{{0, 2, 4, 5, 6}}));
  // These look-ups also shorten the paths, which the next check depends on.
  EXPECT_EQ(uf_find(6, uf), uf_find(2, uf));
  EXPECT_EQ(uf[6], uf_find(6, uf)) << "the path is compressed";
}

TEST(ValidateClusters, SizeLimitSkipsWholeGroupsAndMaxIsPrintedWhenSilent) {
  // Group 0: 20001 identical lists; group 1: three identical lists.
  const int32_t big = 20001;
  seed_lists s;
  for (int32_t i = 0; i < big + 3; ++i) s.append(std::vector<int64_t>{i < big ? 7 : 9, i});
  id_groups candidates;
  std::vector<int32_t> members(static_cast<size_t>(big));
  std::iota(members.begin(), members.end(), 0);
  candidates.add(members);
  candidates.add(std::vector<int32_t>{big, big + 1, big + 2});
  struct {
    int32_t limit;
    const char* printed;
    size_t clusters;
  } const cases[] = {{20000, "\t\t\tmax cls found: 3\n", 1},
                     {2147483647, "\t\t\tmax cls found: 20001\n", 2}};
  for (const auto& c : cases) {
    std::vector<int32_t> uf(static_cast<size_t>(big + 3));
    std::iota(uf.begin(), uf.end(), 0);
    EXPECT_EQ(captured([&] { validate_clusters(uf, candidates, s, 0, c.limit); }), c.printed)
        << "limit " << c.limit;
    id_groups cls;
    uf_generate_cls(cls, uf);
    EXPECT_EQ(cls.size(), c.clusters) << "limit " << c.limit;
  }
}

// The seed passes validate a group of up to 20000 fragments and skip a larger one whole,
// with the limit the pass chooses itself.
TEST(ClusteringViaSeeds, GroupsAboveTwentyThousandAreSkipped) {
  const struct {
    int32_t members;
    const char* printed;
    size_t clusters;
  } cases[] = {{20000, "\t\t\tmax cls found: 20000\n", 1}, {20001, "\t\t\tmax cls found: 0\n", 0}};
  for (const auto& c : cases) {
    seed_lists s;  // identical fragments of one seed each: one group in the only pass
    for (int32_t i = 0; i < c.members; ++i) s.append(std::vector<int64_t>{7, i});
    std::vector<int32_t> uf(static_cast<size_t>(c.members));
    std::iota(uf.begin(), uf.end(), 0);
    // One seed and no mismatches allow a single pass, hence one printed line. The silent flag is
    // set, yet the maximum is still printed.
    EXPECT_EQ(captured([&] { clustering_via_seeds(uf, s, 1, 0, true); }), c.printed)
        << c.members << " members";
    id_groups cls;
    uf_generate_cls(cls, uf);
    EXPECT_EQ(cls.size(), c.clusters) << c.members << " members";
  }
}

TEST(ClusteringViaSs, WithoutFragmentsPrintsAndDrawsNothing) {
  std::srand(1);  // the same sequence as a generator never seeded
  // The first draw is remembered and the generator is set back. If either call below drew a
  // number, the draw at the end would be the second of the sequence and differ.
  const int first = std::rand();
  std::srand(1);
  std::vector<int32_t> uf;
  // Both calls run with silent off, so the empty output shows that they return before printing
  // even a heading.
  EXPECT_EQ(captured([&] {
              clustering_via_ss(uf, seed_lists(), "unused_1.fq", "unused_2.fq", 10000,
                                orv::sketch_list{}, orv::super_sketch{}, 4, false);
              clustering_via_seeds(uf, seed_lists(), 6, 4, false);
            }),
            "");
  EXPECT_EQ(std::rand(), first);
}

// ---- the task ----

// Everything DupRm prints for one pair of files of 12 pairs holding one duplicate pair, with
// five seed passes of 11 groups each.
std::string twelve_pair_log(const std::string& f1, const std::string& f2, int low_complexity) {
  std::string log = "\tprocess files: " + f1 + " and " + f2 +
                    "\n\n\tgenerate seeds...\n\t\ttotal frags: 12\n"
                    "\tclustering via super sketches ...\n"
                    "\n\t\tsketching iteration: 0\n\t\t\tgenerate super sketches ...\n"
                    "\t\t\ttotal pairs, super_sketches: 12, 12\n"
                    "\t\t\t11 clusters to validate\n\t\t\tmax cls found: 2\n"
                    "\n\t\t\tduplicates: 1 (0 % increase)\n\tclustering via seeds ...\n";
  for (int j = 0; j < 5; ++j)
    log += "\t\tcluster by seed " + std::to_string(j) +
           "\n\t\t11 clusters to validate\n\t\t\tmax cls found: 2\n";
  return log +
         "\n\t\tnum duplicate frags: 1(8% total)\n\n\toutput non-redundant read-pairs...\n"
         "\t\tlow complexity fragments: " +
         std::to_string(low_complexity) + "\n\n";
}

class DupRmTask : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void write_pairs(const std::string& stem, const std::vector<read_pair>& pairs) const {
    dir.write(stem + "_1.fq", fastq_of(pairs, true));
    dir.write(stem + "_2.fq", fastq_of(pairs, false));
  }
  std::vector<std::string> paths(const std::vector<std::string>& names) const {
    return dir.files(names);
  }
  // Runs the task in this process.
  void task(const std::vector<std::string>& in, const std::vector<std::string>& out,
            int perc_sim = 98, int batch = 500000, bool silent = false) const {
    drm_t drm;
    drm.op = paths(out);
    drm.perc_sim = perc_sim;
    drm.swapped = swapped;
    orv::low_complexity lc;
    duplicate_removal(paths(in), drm, 17, 5, lc, batch, silent);
  }
  // Runs the task and returns what it printed.
  std::string run(const std::vector<std::string>& in, const std::vector<std::string>& out,
                  int perc_sim = 98, int batch = 500000, bool silent = false) const {
    return captured([&] { task(in, out, perc_sim, batch, silent); });
  }
  // Runs the task silently on a_1.fq, a_2.fq at each (threads, batch), expects every run to
  // write what the first did and returns the first's read-1 file.
  struct setting_t {
    int threads, batch;
  };
  std::string outputs_at_every_setting(const std::vector<setting_t>& settings) const {
    const int threads_before = omp_get_max_threads();
    std::string first1, first2;
    for (const auto& c : settings) {
      omp_set_num_threads(c.threads);
      run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, 98, c.batch, true);
      const std::string out1 = dir.read("d_1.fq"), out2 = dir.read("d_2.fq");
      if (first1.empty()) {
        first1 = out1;
        first2 = out2;
      }
      EXPECT_TRUE(out1 == first1 && out2 == first2)
          << "threads " << c.threads << " batch " << c.batch << " differ from the first run";
    }
    omp_set_num_threads(threads_before);
    return first1;
  }
  test_util::temp_dir dir;
  bool swapped = false;  // -drm_swapped
};

TEST_F(DupRmTask, IdenticalPairsAtFiveAndNineKeepTheFirstWithEveryLine) {
  std::mt19937 rng(21);
  auto pairs = random_pairs(rng, 12, 100, "p");
  pairs[9].r1 = pairs[5].r1;
  pairs[9].r2 = pairs[5].r2;
  write_pairs("a", pairs);
  const std::string printed = run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"});
  // Pairs 5 and 9 differ in name and quality, so this also checks that the earlier one is kept.
  EXPECT_EQ(dir.read("d_1.fq"), kept(pairs, all_but(12, {9}), true));
  EXPECT_EQ(dir.read("d_2.fq"), kept(pairs, all_but(12, {9}), false));
  EXPECT_EQ(printed, twelve_pair_log(dir.file("a_1.fq"), dir.file("a_2.fq"), 0));
  std::string silent_want;
  // One line from the super-sketch round and five from the seed passes; the pair stays in a group
  // of two each time.
  for (int j = 0; j < 6; ++j) silent_want += "\t\t\tmax cls found: 2\n";
  silent_want += "\t\tlow complexity fragments: 0\n\n";
  EXPECT_EQ(run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, 98, 500000, true), silent_want);
}

// A fragment of 200 letters whose blocks of 31 (and last 14) begin and end with T, so that
// every seed is its forward code and a base changed inside a block changes one position.
std::string t_framed(std::mt19937& rng) {
  std::string s = random_bases(rng, 200);
  // A code that begins with T starts with the digit 3. Its reverse complement begins with the
  // complement of the last T, an A with digit 0, so the forward code is the larger.
  for (size_t k = 0; k < 6; ++k) s[31 * k] = s[31 * k + 30] = 'T';
  s[186] = s[199] = 'T';
  return s;
}
std::string substituted(std::string s, const std::vector<size_t>& blocks) {
  for (size_t k : blocks) {
    // Place 15 is the middle of a block, so the framing T at both ends stays and the choice of
    // strand does not flip. The new base is always a different one.
    char& c = s[31 * k + 15];
    c = c == 'A' ? 'C' : 'A';
  }
  return s;
}
// Cuts after 100 letters, which falls inside block 3, letters 93 to 123. Seeds thus have to be
// taken from the joined fragment and not from each read.
read_pair pair_of(const std::string& name, const std::string& fragment) {
  return {name, fragment.substr(0, 100), fragment.substr(100)};
}

TEST_F(DupRmTask, NearDuplicatesWithinTheBudgetOnly) {
  std::mt19937 rng(8);
  const std::string x = t_framed(rng), y = t_framed(rng), e = t_framed(rng);
  std::vector<read_pair> pairs = {
      pair_of("y", y),
      pair_of("x", x),
      pair_of("y5", substituted(y, {0, 1, 2, 3, 5})),  // shares seed 4 with y, 5 mismatches
      pair_of("x4", substituted(x, {0, 1, 2, 3})),     // 4 mismatches: within 2% of 200
      pair_of("e", e),
      pair_of("e_copy", e),
  };
  write_pairs("a", pairs);
  // At 98 % the budget is 4, so x4 at index 3 and the exact copy at 5 go. y5 shares a seed with y
  // and is compared, but its 5 mismatches are too many. At 100 and above the budget is 0 and only
  // the exact copy goes.
  struct {
    int perc_sim;
    std::vector<size_t> removed;
  } const cases[] = {{98, {3, 5}}, {100, {5}}, {101, {5}}};
  for (const auto& c : cases) {
    run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, c.perc_sim);
    EXPECT_EQ(dir.read("d_1.fq"), kept(pairs, all_but(pairs.size(), c.removed), true))
        << "perc_sim " << c.perc_sim;
    EXPECT_EQ(dir.read("d_2.fq"), kept(pairs, all_but(pairs.size(), c.removed), false))
        << "perc_sim " << c.perc_sim;
  }
}

// A pair holding the reverse complement of another's fragment shares its super-sketch, but
// its seeds are compared position by position, so it is no duplicate.
TEST_F(DupRmTask, ReverseComplementedPairIsNotADuplicate) {
  std::mt19937 rng(9);
  auto pairs = random_pairs(rng, 4, 100, "p");
  pairs.push_back({"rc", orv::get_rvc_str(pairs[1].r2), orv::get_rvc_str(pairs[1].r1)});
  write_pairs("a", pairs);
  const std::string printed = run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"});
  EXPECT_NE(printed.find("\t\t\t4 clusters to validate\n"), std::string::npos)
      << "the two share a super-sketch:\n"
      << printed;
  EXPECT_EQ(dir.read("d_1.fq"), kept(pairs, all_but(5, {}), true));
}

TEST_F(DupRmTask, LowComplexityPairsAreDroppedAndCountedWhenSilent) {
  std::mt19937 rng(10);
  auto pairs = random_pairs(rng, 8, 100, "p");
  pairs[2].r1 = std::string(100, 'A');
  pairs[2].r2 = std::string(20, 'A') + random_bases(rng, 80);  // at least 60 % A
  pairs[6] = {"copy_of_2", pairs[2].r1, pairs[2].r2};  // its group's first is of low complexity
  pairs[4].r2 = std::string(100, 'N');                 // 50 % N
  write_pairs("a", pairs);
  for (bool silent : {false, true}) {
    const std::string printed = run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, 98, 500000, silent);
    EXPECT_NE(printed.find("\t\tlow complexity fragments: 3\n\n"), std::string::npos) << printed;
    if (!silent) {
      EXPECT_NE(printed.find("num duplicate frags: 1(12% total)"), std::string::npos) << printed;
    }
    EXPECT_EQ(dir.read("d_1.fq"), kept(pairs, all_but(8, {2, 4, 6}), true)) << silent;
    EXPECT_EQ(dir.read("d_2.fq"), kept(pairs, all_but(8, {2, 4, 6}), false)) << silent;
  }
}

TEST_F(DupRmTask, SeveralInputPairsIntoTwoOrFourOutputs) {
  std::mt19937 rng(12);
  auto a = random_pairs(rng, 3, 100, "a");
  auto b = random_pairs(rng, 3, 100, "b");
  b[0].r1 = a[1].r1;  // the same fragment in another pair of files: not compared
  b[0].r2 = a[1].r2;
  b[2].r1 = b[1].r1;  // a duplicate inside b
  b[2].r2 = b[1].r2;
  write_pairs("a", a);
  write_pairs("b", b);
  const std::vector<std::string> in = {"a_1.fq", "a_2.fq", "b_1.fq", "b_2.fq"};
  run(in, {"d_1.fq", "d_2.fq"});
  // With two outputs, the pairs kept from a are followed by those kept from b, in the order of the
  // inputs.
  EXPECT_EQ(dir.read("d_1.fq"), kept(a, {0, 1, 2}, true) + kept(b, {0, 1}, true));
  EXPECT_EQ(dir.read("d_2.fq"), kept(a, {0, 1, 2}, false) + kept(b, {0, 1}, false));
  // With as many outputs as inputs, each file goes to the output at the same place in the list.
  run(in, {"o1.fq", "o2.fq", "o3.fq", "o4.fq"});
  EXPECT_EQ(dir.read("o1.fq"), kept(a, {0, 1, 2}, true));
  EXPECT_EQ(dir.read("o2.fq"), kept(a, {0, 1, 2}, false));
  EXPECT_EQ(dir.read("o3.fq"), kept(b, {0, 1}, true));
  EXPECT_EQ(dir.read("o4.fq"), kept(b, {0, 1}, false));
}

TEST_F(DupRmTask, ThreeOutputsForTwoInputsStopBeforeAnyFile) {
  std::mt19937 rng(13);
  write_pairs("a", random_pairs(rng, 2, 50, "p"));
  EXPECT_STOPS_WITH(task({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq", "d_3.fq"}),
                    "\n\\[EXIT\\]: duplicate_removal ofqs.size\\(\\) != ifqs.size\\(\\) "
                    "andofqs.size\\(\\) != 2\n");
  EXPECT_FALSE(dir.exists("d_1.fq"));
}

TEST_F(DupRmTask, PairFilesOfDifferentLengthsStopTheRun) {
  std::mt19937 rng(14);
  const auto reads = random_pairs(rng, 5, 50, "p");
  // Reads that are all empty leave no fragment length to work with; the pair files must
  // still be checked against each other.
  const std::vector<read_pair> empty(3, read_pair{"e", "", ""});
  const struct {
    const char* what;
    const std::vector<read_pair>& pairs;
  } cases[] = {{"reads of 50 bases", reads}, {"empty reads only", empty}};
  for (const auto& c : cases) {
    dir.write("a_1.fq", fastq_of(c.pairs, true));
    // The second file is one record short: 4 against 5, and 2 against 3 for the empty reads.
    dir.write("a_2.fq", fastq_of({c.pairs.begin(), c.pairs.end() - 1}, false));
    EXPECT_STOPS_WITH(task({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}),
                      "hold different numbers of records")
        << c.what;
  }
}

TEST_F(DupRmTask, EmptyInputsAndAPairWithoutFragments) {
  // No input at all: the outputs are created empty.
  run({}, {"d_1.fq", "d_2.fq"});
  EXPECT_TRUE(dir.exists("d_1.fq") && dir.exists("d_2.fq"));
  EXPECT_EQ(dir.read("d_1.fq") + dir.read("d_2.fq"), "");
  // An empty pair of files, then one whose first read is empty: the length comes from the
  // first non-empty read, and the empty pair is passed over.
  std::mt19937 rng(15);
  auto pairs = random_pairs(rng, 4, 100, "p");
  pairs.insert(pairs.begin(), read_pair{"empty", "", ""});
  // Inserting the empty pair moved the others up by one, so index 4 is now a copy of index 2 and
  // is the one removed.
  pairs[4].r1 = pairs[2].r1;
  pairs[4].r2 = pairs[2].r2;
  dir.write("e_1.fq", "");
  dir.write("e_2.fq", "");
  write_pairs("a", pairs);
  const std::string printed =
      run({"e_1.fq", "e_2.fq", "a_1.fq", "a_2.fq"}, {"o1.fq", "o2.fq", "o3.fq", "o4.fq"});
  // For the empty files both clustering headings still appear, with nothing beneath them, and the
  // share of duplicates is given as 0 % of no fragments.
  EXPECT_NE(printed.find("\t\ttotal frags: 0\n\tclustering via super sketches ...\n"
                         "\tclustering via seeds ...\n\n\t\tnum duplicate frags: 0(0% total)\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(dir.read("o1.fq") + dir.read("o2.fq"), "");
  EXPECT_EQ(dir.read("o3.fq"), kept(pairs, {1, 2, 3}, true));  // the empty pair: low complexity
  EXPECT_EQ(dir.read("o4.fq"), kept(pairs, {1, 2, 3}, false));
}

// An empty fragment shares the super-sketch 0 with every short one; holding no seed, it must
// not take the others as its duplicates.
TEST_F(DupRmTask, ShortAndEmptyFragmentsAreComparedOnlyWithTheirLikes) {
  std::mt19937 rng(16);
  auto pairs = random_pairs(rng, 2, 100, "p");
  pairs.push_back({"empty", "", ""});
  // 10 + 5 = 15 letters, fewer than the 17 of a k-mer, so no super-sketch can be made from them.
  // The copy at index 5 must still be found through its single short seed.
  pairs.push_back({"short", "ACGTACGTAC", "GTCAG"});
  pairs.push_back({"short2", "TGCATGCATG", "CAGTC"});
  pairs.push_back({"short_copy", "ACGTACGTAC", "GTCAG"});
  write_pairs("a", pairs);
  run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"});
  EXPECT_EQ(dir.read("d_1.fq"), kept(pairs, {0, 1, 3, 4}, true));
}

read_pair swapped_copy(const std::string& name, const read_pair& p,
                       const std::vector<size_t>& changes = {}) {
  const auto [r1, r2] = changed(p.r1, p.r2, changes);
  return {name, r2, r1};
}

// 2 x 150 letters: 6 differing letters allowed. The first pair of each group stays, written
// as read, whichever orientation it has.
TEST_F(DupRmTask, MateSwappedCopiesAreDuplicatesWithTheFlagOnly) {
  std::mt19937 rng(43);
  auto pairs = random_pairs(rng, 10, 150, "p");
  const std::string z = random_bases(rng, 150);
  pairs.push_back({"alike", z, z});
  pairs.push_back({"unequal", random_bases(rng, 150), random_bases(rng, 110)});
  const std::vector<size_t> six = {3, 70, 140, 151, 220, 299},
                            seven = {3, 70, 140, 151, 220, 260, 299};
  pairs.insert(pairs.begin(), swapped_copy("s9_first", pairs[9]));  // before its original
  // Now p0..p9 at 1..10, alike at 11, unequal at 12.
  pairs.push_back(swapped_copy("s2", pairs[3]));               // 13
  pairs.push_back(swapped_copy("s4_six", pairs[5], six));      // 14
  pairs.push_back(swapped_copy("s6_seven", pairs[7], seven));  // 15: over the budget
  pairs.push_back({"o7_two", changed(pairs[8].r1, pairs[8].r2, {10, 160}).first,
                   changed(pairs[8].r1, pairs[8].r2, {10, 160}).second});  // 16
  pairs.push_back(swapped_copy("alike_s", pairs[11], {40}));               // 17
  pairs.push_back(swapped_copy("unequal_s", pairs[12], {0}));              // 18
  pairs.push_back(swapped_copy("s6_back", pairs[15]));  // 19: p6 7 letters off, s6_seven's copy
  write_pairs("a", pairs);
  struct {
    bool swapped;
    std::vector<size_t> removed;
  } const cases[] = {{false, {16, 17}}, {true, {10, 13, 14, 16, 17, 18, 19}}};
  for (const auto& c : cases) {
    swapped = c.swapped;
    run({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"});
    EXPECT_EQ(dir.read("d_1.fq"), kept(pairs, all_but(pairs.size(), c.removed), true))
        << (c.swapped ? "-drm_swapped" : "default");
    EXPECT_EQ(dir.read("d_2.fq"), kept(pairs, all_but(pairs.size(), c.removed), false))
        << (c.swapped ? "-drm_swapped" : "default");
  }
}

TEST_F(DupRmTask, OutputDoesNotDependOnThreadsOrBatch) {
  std::mt19937 rng(17);
  size_t exact = 0;
  auto pairs = with_duplicates(rng, 12000, 100, &exact);
  // A -batch of 10000 or 10001 holds 5000 pairs: copies at the first pair of the second and
  // the third batch, of a pair in the batch before and of one in the first.
  const read_pair second_first{"first_of_batch_2", pairs[4999].r1, pairs[4999].r2};
  pairs.insert(pairs.begin() + 5000, second_first);
  const read_pair third_first{"first_of_batch_3", pairs[17].r1, pairs[17].r2};
  pairs.insert(pairs.begin() + 10000, third_first);
  exact += 2;
  write_pairs("a", pairs);
  const std::string out1 =
      outputs_at_every_setting({{1, 500000}, {8, 10000}, {3, 10001}, {8, 500000}});
  const size_t records = static_cast<size_t>(std::count(out1.begin(), out1.end(), '\n')) / 4;
  EXPECT_LE(records, pairs.size() - exact) << "every exact duplicate is removed";
  EXPECT_GT(records, pairs.size() * 80 / 100);
  EXPECT_EQ(out1.find("first_of_batch_"), std::string::npos) << "a batch's first copy stays";
}

// With the flag, a third of the copies of with_duplicates read from the other end.
TEST_F(DupRmTask, SwappedModeDoesNotDependOnThreadsOrBatch) {
  std::mt19937 rng(18);
  size_t exact = 0;
  auto pairs = with_duplicates(rng, 12000, 100, &exact);
  for (size_t i = 0; i < pairs.size(); i += 3)
    if (pairs[i].name.starts_with("dup")) std::swap(pairs[i].r1, pairs[i].r2);
  write_pairs("a", pairs);
  swapped = true;
  const std::string out1 = outputs_at_every_setting({{1, 500000}, {8, 10000}, {3, 10001}});
  const size_t records = static_cast<size_t>(std::count(out1.begin(), out1.end(), '\n')) / 4;
  EXPECT_LE(records, pairs.size() - exact) << "every exact copy is removed, swapped or not";
}

// ---- whole runs of the binary ----

class DupRmCli : public DupRmTask {
 protected:
  test_util::cli_result cli(const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs,
                            std::vector<std::string> extra = {}) const {
    auto joined = [](const std::vector<std::string>& names) {
      std::string s;
      for (const auto& n : names) s += (s.empty() ? "" : ",") + n;
      return s;
    };
    std::vector<std::string> args = {"-tasks",  "DupRm",         "-ipfq", joined(inputs),
                                     "-drm_op", joined(outputs), "-opfq", "o_1.fq,o_2.fq",
                                     "-osfq",   "o_s.fq"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test_util::run_cli(dir.path(), args);
  }
};

TEST_F(DupRmCli, RemovesDuplicatesAndLowComplexityPairsWithItsLines) {
  std::mt19937 rng(31);
  auto pairs = random_pairs(rng, 12, 100, "p");
  pairs[9].r1 = pairs[5].r1;
  pairs[9].r2 = pairs[5].r2;
  // Pair 3 falls to the complexity check, not to clustering: it still forms a group of its own, so
  // the log keeps its 11 groups and only the last count changes.
  pairs[3].r1 = std::string(100, 'A');
  write_pairs("a", pairs);
  const auto r = cli({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("o_1.fq"), kept(pairs, all_but(12, {3, 9}), true));
  EXPECT_EQ(dir.read("o_2.fq"), kept(pairs, all_but(12, {3, 9}), false));
  EXPECT_NE(r.out.find(twelve_pair_log("a_1.fq", "a_2.fq", 1)), std::string::npos) << r.out;
  const auto quiet = cli({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, {"-silent"});
  ASSERT_EQ(quiet.status, 0) << quiet.out;
  std::string quiet_want;
  for (int j = 0; j < 6; ++j) quiet_want += "\t\t\tmax cls found: 2\n";
  quiet_want += "\t\tlow complexity fragments: 1\n\n";
  // Position 0 means that these lines come before anything else the quiet run prints.
  EXPECT_EQ(quiet.out.find(quiet_want), 0u) << quiet.out;
  EXPECT_EQ(quiet.out.find("process files"), std::string::npos) << quiet.out;
}

// -lc_mode entropy keeps a GC-rich pair (89 % C and G) that the composition rule drops, and
// drops a pair of trinucleotide repeats on both strands, which that rule keeps.
TEST_F(DupRmCli, EntropyModeInPlaceOfTheCompositionRule) {
  std::mt19937 rng(34);
  auto pairs = random_pairs(rng, 12, 100, "p");
  pairs[3].r1 = random_bases(rng, 100, "CCCCCCCCGGGGGGGGTA");
  pairs[3].r2 = random_bases(rng, 100, "CCCCCCCCGGGGGGGGTA");
  pairs[7].r1.clear();
  pairs[7].r2.clear();
  while (pairs[7].r1.size() < 99) pairs[7].r1 += "CAG";
  while (pairs[7].r2.size() < 99) pairs[7].r2 += "CTG";
  write_pairs("a", pairs);
  const struct {
    std::vector<std::string> flags;
    size_t dropped;
  } runs[] = {{{}, 3},
              {{"-lc_mode", "entropy"}, 7},
              {{"-lc_mode", "entropy", "-lc_entropy", "50", "-pthreads", "1"}, 7}};
  for (const auto& run : runs) {
    const auto r = cli({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, run.flags);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read("o_1.fq"), kept(pairs, all_but(12, {run.dropped}), true)) << run.dropped;
    EXPECT_EQ(dir.read("o_2.fq"), kept(pairs, all_but(12, {run.dropped}), false)) << run.dropped;
    EXPECT_NE(r.out.find("\t\tlow complexity fragments: 1\n"), std::string::npos) << r.out;
  }
}

TEST_F(DupRmCli, SameFilesForAnyThreadCountAndBatchSize) {
  std::mt19937 rng(32);
  size_t exact = 0;
  write_pairs("a", with_duplicates(rng, 12000, 100, &exact));
  const std::vector<std::string> settings[] = {
      {"-pthreads", "1"}, {"-pthreads", "8", "-batch", "10000"}, {"-pthreads", "8"}};
  std::string first1, first2;
  for (const auto& extra : settings) {
    const auto r = cli({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, extra);
    ASSERT_EQ(r.status, 0) << r.out;
    if (first1.empty()) {
      first1 = dir.read("o_1.fq");
      first2 = dir.read("o_2.fq");
      // An empty reference would be replaced by the next run's output, and that run would then be
      // compared with itself.
      ASSERT_FALSE(first1.empty());
    }
    EXPECT_TRUE(dir.read("o_1.fq") == first1 && dir.read("o_2.fq") == first2)
        << extra[0] << " " << extra[1] << (extra.size() > 2 ? " -batch 10000" : "");
  }
}

TEST_F(DupRmCli, SwappedFlagRemovesTheCopyReadFromTheOtherEnd) {
  std::mt19937 rng(34);
  auto pairs = random_pairs(rng, 12, 100, "p");
  pairs[9] = {"p5_swapped", pairs[5].r2, pairs[5].r1};
  write_pairs("a", pairs);
  struct {
    std::vector<std::string> extra;
    std::vector<size_t> kept;
  } const cases[] = {{{}, all_but(12, {})}, {{"-drm_swapped"}, all_but(12, {9})}};
  for (const auto& c : cases) {
    const auto r = cli({"a_1.fq", "a_2.fq"}, {"d_1.fq", "d_2.fq"}, c.extra);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read("o_1.fq"), kept(pairs, c.kept, true)) << r.out;
    EXPECT_EQ(dir.read("o_2.fq"), kept(pairs, c.kept, false)) << r.out;
    EXPECT_EQ(r.out.find("\t -drm_swapped\n") != std::string::npos, !c.extra.empty()) << r.out;
  }
}

TEST_F(DupRmCli, OutputsPerInputPairAndTheThreeOutputAbort) {
  std::mt19937 rng(33);
  auto a = random_pairs(rng, 3, 100, "a");
  auto b = random_pairs(rng, 3, 100, "b");
  b[2].r1 = b[0].r1;
  b[2].r2 = b[0].r2;
  write_pairs("a", a);
  write_pairs("b", b);
  const auto four = cli({"a_1.fq", "a_2.fq", "b_1.fq", "b_2.fq"},
                        {"d1.fq", "d2.fq", "d3.fq", "d4.fq"}, {"-noclean"});
  ASSERT_EQ(four.status, 0) << four.out;
  EXPECT_EQ(dir.read("d1.fq"), kept(a, {0, 1, 2}, true));
  EXPECT_EQ(dir.read("d4.fq"), kept(b, {0, 1}, false));
  EXPECT_EQ(dir.read("o_1.fq"), kept(a, {0, 1, 2}, true) + kept(b, {0, 1}, true));
  const auto three = cli({"a_1.fq", "a_2.fq"}, {"x1.fq", "x2.fq", "x3.fq"});
  EXPECT_EQ(three.status, 1);
  EXPECT_NE(three.out.find(
                "\n[EXIT]: duplicate_removal ofqs.size() != ifqs.size() andofqs.size() != 2\n"),
            std::string::npos)
      << three.out;
  EXPECT_FALSE(dir.exists("x1.fq"));
}
}  // namespace
