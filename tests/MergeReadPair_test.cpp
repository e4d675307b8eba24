#include "merge_read_pair.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "overlap_aln.h"
#include "overlap_score.h"
#include "test_util.h"

namespace {
using orv::overlap_t;
using test_util::captured;
using test_util::thread_count_guard;
const overlap_t kNone{-1, -1, -1, -1};

std::string show(const overlap_t& o) {
  std::ostringstream s;
  s << "(" << std::get<0>(o) << "," << std::get<1>(o) << "," << std::get<2>(o) << ","
    << std::get<3>(o) << ")";
  return s.str();
}

bool has_repeated_7mer(const std::string& s) {
  std::set<std::string> seen;
  for (size_t i = 0; i + 7 <= s.size(); ++i)
    if (!seen.insert(s.substr(i, 7)).second) return true;
  return false;
}

// Random bases without a repeated 7-mer, so that every example has one true diagonal.
std::string unique_bases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (;;) {
    const std::string s = test_util::random_bases(rng, n);
    if (!has_repeated_7mer(s)) return s;
  }
}

std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = orv::complement(c);
  return r;
}

// The overlap finder as the algorithm is stated: an ordered map of seeds, separate flank
// counts, std::toupper. Slow and plain, to check the flat-table version against.
overlap_t naive_overlap(const std::string& a, const std::string& b, int min_overlap, int perc_sim,
                        int m) {
  const int la = static_cast<int>(a.size()), lb = static_cast<int>(b.size());
  std::map<int32_t, std::pair<int32_t, int32_t>> table;
  const int q = (la - m) / 7, u = (la - m) % 7;
  for (int s = 0; q >= 1 && s < q; ++s) {
    int64_t code;
    if (orv::str2ID(code, a.substr(static_cast<size_t>(u + 7 * s), 7)))
      table[static_cast<int32_t>(code)] = {u + 7 * s, -1};
  }
  for (int j = 0; q >= 1 && j + 7 <= lb; ++j) {
    int64_t code;
    if (!orv::str2ID(code, b.substr(static_cast<size_t>(j), 7))) continue;
    auto it = table.find(static_cast<int32_t>(code));
    if (it != table.end()) it->second.second = j;
  }
  auto mism = [](char x, char y) {
    x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
    y = static_cast<char>(std::toupper(static_cast<unsigned char>(y)));
    return x != y && x != 'N' && y != 'N';
  };
  for (const auto& [code, pos] : table) {
    const auto [v, w] = pos;
    if (w < 0) continue;
    const int left = std::min(v, w) - m;
    const int right = std::min(lb - w - 7, la - v - 7) - m;
    const int len = left + 7 + right;
    if (len < min_overlap) continue;
    const int allowed = len * (100 - perc_sim) / 100;
    int lc = 0, rc = 0;
    for (int k = 0; k < left; ++k) lc += mism(a[v - left + k], b[w - left + k]);
    for (int k = 0; k < right; ++k) rc += mism(a[v + 7 + k], b[w + 7 + k]);
    if (lc > allowed || rc > allowed || lc + rc > allowed) continue;
    return {v - left, v + 6 + right, w - left, w + 6 + right};
  }
  return {-1, -1, -1, -1};
}

// ---------------------------------------------------------------- overlap finder

struct aln_case {
  const char* label;
  std::string a, b;
  overlap_t expected;
};

std::vector<aln_case> aln_cases() {
  std::vector<aln_case> cases;
  const std::string ident = unique_bases(30, 1);
  cases.push_back({"identical, L=30", ident, ident, {1, 28, 1, 28}});
  std::string lower = ident;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  cases.push_back({"lower case against upper case", lower, ident, {1, 28, 1, 28}});

  // Error-free 20-base reads from a fragment of F bases: (F-L+1, L-2, 1, 2L-F-2).
  const std::string frag = unique_bases(40, 2);
  auto reads = [&](int f) {
    const std::string fr = frag.substr(0, static_cast<size_t>(f));
    return std::pair(fr.substr(0, 20), fr.substr(static_cast<size_t>(f - 20)));
  };
  cases.push_back({"F=30 L=20", reads(30).first, reads(30).second, {11, 18, 1, 8}});
  cases.push_back({"F=29: compared length 9", reads(29).first, reads(29).second, {10, 18, 1, 9}});
  cases.push_back(
      {"F=31: 9-base overlap, 7 compared", reads(31).first, reads(31).second, {12, 18, 1, 7}});
  cases.push_back({"F=32: 8-base overlap not found", reads(32).first, reads(32).second, kNone});

  // len 9 allows no mismatch: one in the left flank rejects the F=29 diagonal.
  std::string b29 = reads(29).second;
  b29[1] = b29[1] == 'A' ? 'C' : 'A';
  cases.push_back({"len 9, one mismatch", reads(29).first, b29, kNone});

  // len 20 allows two mismatches. They sit in the first seed, so the other seeds still hit.
  const std::string s22 = unique_bases(22, 3);
  auto mutated = [&](std::initializer_list<int> at) {
    std::string s = s22;
    for (int p : at) s[static_cast<size_t>(p)] = s[static_cast<size_t>(p)] == 'G' ? 'T' : 'G';
    return s;
  };
  cases.push_back({"len 20, two mismatches", s22, mutated({1, 2}), {1, 20, 1, 20}});
  cases.push_back({"len 20, three mismatches", s22, mutated({1, 2, 3}), kNone});
  // Each flank alone stays within the allowance (1 left, 2 right); together they do not.
  cases.push_back({"len 20, one left and two right", s22, mutated({2, 17, 18}), kNone});
  cases.push_back({"mismatch in a skipped end base", s22, mutated({0, 21, 1, 2}), {1, 20, 1, 20}});
  // N or n never counts as a mismatch (a 7-mer holding one is never a seed).
  std::string with_n = s22;
  with_n[2] = 'N';
  with_n[4] = 'n';
  with_n[17] = 'N';
  cases.push_back({"N on either side", s22, with_n, {1, 20, 1, 20}});
  cases.push_back({"N on either side, swapped", with_n, s22, {1, 20, 1, 20}});
  // Other letters count like bases: three R's are three mismatches.
  std::string with_r = s22;
  with_r[1] = with_r[2] = with_r[3] = 'R';
  cases.push_back({"ambiguity codes count", s22, with_r, kNone});

  // b begins with a's seed at 7 (w = 0): the overlap starts one base into b. The seed at 14
  // holds an N, so only this diagonal is seeded.
  std::string a_n = unique_bases(22, 4);
  a_n[14] = 'N';
  const std::string b_w0 = a_n.substr(7) + unique_bases(10, 5);
  cases.push_back({"seed at the start of b", a_n, b_w0, {8, 20, 1, 13}});

  cases.push_back({"a shorter than 7 + end_skip", ident.substr(0, 7), ident, kNone});
  cases.push_back({"b shorter than 7", ident, ident.substr(1, 6), kNone});
  cases.push_back({"empty", "", "", kNone});
  cases.push_back({"no base at all", "NNNNNNNNNNNNNNNNN", "NNNNNNNNNNNNNNNNN", kNone});
  return cases;
}

TEST(OverlapFinder, ExamplesOfTheAlgorithm) {
  const orv::suffix_prefix_gap_free_aln aln(7, 90, 1);
  for (const aln_case& c : aln_cases())
    EXPECT_EQ(show(aln(c.a, c.b)), show(c.expected)) << c.label << "\n a=" << c.a << "\n b=" << c.b;
}

// Two diagonals both pass: b holds a whole (diagonal 0, 20 compared) and then a's first seed
// again, whose last occurrence gives a 7-base diagonal. The smaller seed code wins.
TEST(OverlapFinder, SmallerSeedCodeWinsOverLongerOverlap) {
  struct row {
    const char* label;
    std::string a;  // seeds at 0, 7, 14
    overlap_t expected;
  };
  const std::vector<row> rows = {
      {"first seed smallest",
       "AACGTCA"
       "GTTCAGC"
       "TGGACTC"
       "G",
       {1, 7, 23, 29}},
      {"first seed largest",
       "TTCGACA"
       "GATCAGC"
       "CGGACTC"
       "G",
       {1, 20, 1, 20}},
  };
  const orv::suffix_prefix_gap_free_aln aln(7, 90, 1);
  for (const row& r : rows) {
    ASSERT_FALSE(has_repeated_7mer(r.a)) << r.label;
    const std::string b = r.a + r.a.substr(0, 9);
    EXPECT_EQ(show(aln(r.a, b)), show(r.expected)) << r.label;
    EXPECT_EQ(show(naive_overlap(r.a, b, 7, 90, 1)), show(r.expected)) << r.label;
  }
}

// a's seeds read S T S: S is tried only at 14, where its diagonal is too short. At 0 it
// would have given (1, 12, 1, 12) with one mismatch, where T is broken in b.
TEST(OverlapFinder, RepeatedSeedTriedAtRightmostPositionOnly) {
  const std::string s = "ACGGTCA", t = "TTGCAAG";
  const std::string a = s + t + s + "C";
  std::string b = s + t;
  b[10] = 'G';
  const orv::suffix_prefix_gap_free_aln aln(7, 90, 1);
  EXPECT_EQ(show(aln(a, b)), show(kNone));
  EXPECT_EQ(show(naive_overlap(a, b, 7, 90, 1)), show(kNone));
}

// Random pairs from small alphabets give many repeated seeds, several candidates per pair
// and N's everywhere: the flat table must find what the ordered map finds, call after call
// on the same thread (stale entries would show here).
TEST(OverlapFinder, MatchesTheOrderedMapVersion) {
  std::mt19937 rng(7);
  const char* alphabets[] = {"ACGT", "AC", "ACGTN", "acgtACGTn", "AAAC"};
  struct settings {
    int min_overlap, perc_sim, end_skip;
  };
  const settings configs[] = {{7, 90, 1}, {5, 80, 0}, {12, 95, 3}, {7, 0, 2}, {1, 100, 1}};
  int found = 0;
  for (const settings& st : configs) {
    const orv::suffix_prefix_gap_free_aln aln(st.min_overlap, st.perc_sim, st.end_skip);
    for (int iter = 0; iter < 3000; ++iter) {
      const std::string alpha = alphabets[rng() % 5];
      auto random_seq = [&](size_t n) { return test_util::random_bases(rng, n, alpha); };
      const std::string a = random_seq(rng() % 60);
      std::string b;
      if (rng() % 2 && a.size() > 10) {  // b overlaps a, with some changes
        const size_t start = rng() % (a.size() - 5);
        b = a.substr(start) + random_seq(rng() % 30);
        for (int e = static_cast<int>(rng() % 4); e > 0; --e)
          b[rng() % b.size()] = alpha[rng() % alpha.size()];
      } else {
        b = random_seq(rng() % 60);
      }
      const overlap_t got = aln(a, b);
      const overlap_t want = naive_overlap(a, b, st.min_overlap, st.perc_sim, st.end_skip);
      ASSERT_EQ(show(got), show(want)) << "settings " << st.min_overlap << "/" << st.perc_sim << "/"
                                       << st.end_skip << "\n a=" << a << "\n b=" << b;
      found += std::get<0>(got) >= 0;
    }
  }
  EXPECT_GT(found, 1000);  // the comparison covered accepted candidates, not only misses
}

// ---------------------------------------------------------------- strict overlap finder

// The strict rule at its boundaries, on reads of unique bases at phred 40 ('I') unless a row
// sets a quality. At phred 40 an agreement scores log 4 (about 1.39) and a difference about
// -8.2; the least accepted score is 13, the largest accepted fall 12.
TEST(StrictOverlap, ExamplesOfTheRule) {
  const std::string frag = unique_bases(90, 31);
  struct row {
    std::string label;
    int a_from, a_len, b_from, b_len;  // a and b as pieces of frag
    std::vector<int> b_changes;        // positions of b given another base
    std::vector<int> b_unknown;        // positions of b given an N
    char changed_qual;                 // quality of b's changed bases
    bool staggered;
    overlap_t expected;
  };
  const std::vector<row> rows = {
      {"10-base overlap", 0, 40, 30, 40, {}, {}, 'I', false, {30, 39, 0, 9}},
      {"9-base overlap: too short", 0, 40, 31, 40, {}, {}, 'I', false, kNone},
      {"10 bases, one sure difference", 0, 40, 30, 40, {4}, {}, 'I', false, kNone},
      {"11 bases, the difference at phred 2", 0, 40, 29, 40, {4}, {}, '#', false, {29, 39, 0, 10}},
      // N neither agrees nor differs: 10 agreements pass (13.9), 9 do not (12.5).
      {"12 bases, 2 N", 0, 40, 28, 40, {}, {1, 5}, 'I', false, {28, 39, 0, 11}},
      {"12 bases, 3 N", 0, 40, 28, 40, {}, {1, 5, 9}, 'I', false, kNone},
      // Two sure differences cost 16.4: apart, each fall is 8.2; together they fall 16.4.
      {"40 bases, two differences apart", 0, 60, 20, 60, {5, 30}, {}, 'I', false, {20, 59, 0, 39}},
      {"40 bases, two differences together", 0, 60, 20, 60, {20, 21}, {}, 'I', false, kNone},
      // b starting before a: a staggered pair, looked for only when asked.
      {"b starts before a", 10, 40, 0, 40, {}, {}, 'I', false, kNone},
      {"b starts before a, staggered", 10, 40, 0, 40, {}, {}, 'I', true, {0, 29, 10, 39}},
      {"b inside a", 0, 60, 20, 30, {}, {}, 'I', false, {20, 49, 0, 29}},
      {"unrelated reads", 0, 40, 45, 40, {}, {}, 'I', true, kNone},
  };
  for (const row& r : rows) {
    const std::string a = frag.substr(static_cast<size_t>(r.a_from), static_cast<size_t>(r.a_len));
    std::string b = frag.substr(static_cast<size_t>(r.b_from), static_cast<size_t>(r.b_len));
    std::string qb(b.size(), 'I');
    for (int p : r.b_changes) {
      b[static_cast<size_t>(p)] = b[static_cast<size_t>(p)] == 'A' ? 'C' : 'A';
      qb[static_cast<size_t>(p)] = r.changed_qual;
    }
    for (int p : r.b_unknown) b[static_cast<size_t>(p)] = 'N';
    const orv::quality_overlap_scorer strict({.staggered = r.staggered});
    EXPECT_EQ(show(strict(a, std::string(a.size(), 'I'), b, qb)), show(r.expected))
        << r.label << "\n a=" << a << "\n b=" << b;
  }
}

// Reads of repeated units agree on every shift of a unit. Units of 2: the next shift scores
// within the margin of the best. Units of 16: the best leads, but the runner-up is an overlap
// too. Either way the pair stays unmerged, while the same reads without the repeat merge.
TEST(StrictOverlap, RepeatsAreNotMerged) {
  const std::string tail = unique_bases(30, 42);
  const orv::quality_overlap_scorer strict({});
  struct row {
    const char* label;
    std::string unit;
    bool by_margin;
  };
  const std::vector<row> rows = {{"units of 2", "AC", true},
                                 {"units of 16", unique_bases(16, 41), false}};
  for (const row& r : rows) {
    std::string repeat;
    while (repeat.size() < 128) repeat += r.unit;
    const std::string a = repeat.substr(0, 100), b = repeat.substr(8, 80) + tail;
    const std::string qa(a.size(), 'I'), qb(b.size(), 'I');
    EXPECT_EQ(show(strict(a, qa, b, qb)), show(kNone)) << r.label;
    const orv::quality_overlap_scorer::result_t s = strict.score(a, qa, b, qb);
    EXPECT_EQ(s.best - s.second < strict.set.margin, r.by_margin) << r.label;
    EXPECT_GE(s.second, strict.set.max_second) << r.label;
  }
  const std::string single = unique_bases(100, 43);
  EXPECT_EQ(show(strict(single, std::string(100, 'I'), single.substr(24, 76) + tail,
                        std::string(106, 'I'))),
            show(overlap_t{24, 99, 0, 75}));
}

// ---------------------------------------------------------------- merging task

struct merge_outputs {
  std::string merged, unmerged1, unmerged2, printed;
};

// Runs the task on the given file pairs (each a {read 1 text, read 2 text}) in a fresh
// directory, named DIR in the printed text.
merge_outputs run_merge(const std::vector<std::pair<std::string, std::string>>& file_pairs,
                        int batch, const merge_options& opt = {}) {
  test_util::temp_dir dir;
  std::vector<std::string> ipfq;
  for (size_t i = 0; i < file_pairs.size(); ++i) {
    const std::string n = std::to_string(i);
    dir.write("in" + n + "_1.fq", file_pairs[i].first);
    dir.write("in" + n + "_2.fq", file_pairs[i].second);
    ipfq.push_back(dir.file("in" + n + "_1.fq"));
    ipfq.push_back(dir.file("in" + n + "_2.fq"));
  }
  merge_outputs out;
  out.printed = captured([&] {
    merge_paired_read(ipfq, {dir.file("m_1.fq"), dir.file("m_2.fq")}, dir.file("m_s.fq"), batch,
                      nullptr, {}, opt);
  });
  for (size_t at; (at = out.printed.find(dir.path())) != std::string::npos;)
    out.printed.replace(at, dir.path().size(), "DIR");
  out.merged = dir.read("m_s.fq");
  out.unmerged1 = dir.read("m_1.fq");
  out.unmerged2 = dir.read("m_2.fq");
  return out;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

struct merge_case {
  std::string label;
  std::string r1, q1, r2, q2;
  std::string merged_seq, merged_qual;  // empty: the pair stays a pair
};

std::vector<merge_case> merge_cases() {
  const std::string frag = unique_bases(40, 11);
  const std::string ad1 = "GATCGGAAGA", ad2 = "CTGTCTCTTA";
  // 20-base reads of an F-base insert; below 20 the reads run into adapter.
  auto pair_of = [&](int f) {
    const std::string ins = frag.substr(0, static_cast<size_t>(f));
    if (f >= 20) return std::pair(ins.substr(0, 20), revcomp(ins).substr(0, 20));
    const size_t pad = static_cast<size_t>(20 - f);
    return std::pair(ins + ad1.substr(0, pad), revcomp(ins) + ad2.substr(0, pad));
  };
  std::vector<merge_case> cases;
  auto add = [&](std::string label, std::pair<std::string, std::string> reads, std::string q1,
                 std::string q2, std::string seq, std::string qual) {
    cases.push_back({std::move(label), reads.first, std::move(q1), reads.second, std::move(q2),
                     std::move(seq), std::move(qual)});
  };
  const std::string qi = rep('I', 20), q5 = rep('5', 20);
  add("30-base insert", pair_of(30), qi, q5, frag.substr(0, 30), rep('I', 19) + rep('5', 11));
  add("31-base insert", pair_of(31), qi, q5, frag.substr(0, 31), rep('I', 19) + rep('5', 12));
  add("32-base insert: 8-base overlap", pair_of(32), qi, q5, "", "");
  // 15-base insert: read 2's adapter part, the insert, read 1's adapter part.
  add("15-base insert", pair_of(15), qi, q5,
      revcomp(ad2.substr(0, 5)) + frag.substr(0, 15) + ad1.substr(0, 5),
      rep('5', 6) + rep('I', 19));
  add("19-base insert", pair_of(19), qi, q5, frag.substr(0, 19), rep('I', 18) + "5");
  // Read 2's reverse complement lies inside read 1: read 1's first 25 bases.
  add("read 2 inside read 1", {frag.substr(0, 30), revcomp(frag.substr(5, 20))}, rep('I', 30), q5,
      frag.substr(0, 25), rep('I', 24) + "5");

  // Disagreement inside the overlap of a 25-base insert (13 compared, one mismatch allowed)
  // at insert position 8: read 2's base wins with the higher quality, read 1's at a tie.
  const auto p25 = pair_of(25);
  std::string r2 = p25.second;
  const size_t in_r2 = 24 - 8;  // insert position 8, counted from read 2's start
  const char base2 = frag[8] == 'A' ? 'C' : 'A';
  r2[in_r2] = orv::complement(base2);
  const std::string qual25 = rep('I', 19) + rep('5', 6);
  std::string q2hi = rep('5', 20), seq_hi = frag.substr(0, 25), qual_hi = qual25;
  q2hi[in_r2] = 'J';
  seq_hi[8] = base2;
  qual_hi[8] = 'J';
  add("disagreement, read 2 higher", {p25.first, r2}, qi, q2hi, seq_hi, qual_hi);
  std::string q2eq = rep('5', 20);
  q2eq[in_r2] = 'I';
  add("disagreement, equal quality", {p25.first, r2}, qi, q2eq, frag.substr(0, 25), qual25);
  return cases;
}

TEST(MergePairs, ExamplesOfTheMergeRule) {
  for (const merge_case& c : merge_cases()) {
    const merge_outputs out = run_merge(
        {{test_util::fastq({{"p1 1:N", c.r1, c.q1}}), test_util::fastq({{"p1 2:N", c.r2, c.q2}})}},
        10000);
    if (c.merged_seq.empty()) {
      EXPECT_EQ(out.merged, "") << c.label;
      EXPECT_EQ(out.unmerged1, test_util::fastq({{"p1 1:N", c.r1, c.q1}})) << c.label;
      EXPECT_EQ(
          out.unmerged2,
          test_util::fastq({{"p1 2:N", revcomp(c.r2), std::string(c.q2.rbegin(), c.q2.rend())}}))
          << c.label;
    } else {
      EXPECT_EQ(out.merged, test_util::fastq({{"p1 2:N", c.merged_seq, c.merged_qual}})) << c.label;
      EXPECT_EQ(out.unmerged1 + out.unmerged2, "") << c.label;
    }
  }
}

// An unmerged read 2 is written reverse-complemented, quality reversed, and every letter
// other than a base as upper-case N; read 1 exactly as read (lower case and N kept).
TEST(MergePairs, UnmergedPairKeepsReadOneAndTurnsReadTwo) {
  const merge_outputs out = run_merge({{test_util::fastq({{"r1", "acgtNnRAC", "ABCDEFGHI"}}),
                                        test_util::fastq({{"r2", "AcgRnN.Ty", "123456789"}})}},
                                      10000);
  EXPECT_EQ(out.unmerged1, test_util::fastq({{"r1", "acgtNnRAC", "ABCDEFGHI"}}));
  EXPECT_EQ(out.unmerged2, test_util::fastq({{"r2", "NANNNNcgT", "987654321"}}));
  EXPECT_EQ(out.merged, "");
}

// FASTQ texts of n random pairs: mates from one fragment (overlapping or not, read 2 past
// the fragment's start at times), a third with unrelated mates; N's and lower case mixed in.
std::pair<std::string, std::string> random_pairs(std::mt19937& rng, int n, int& serial) {
  auto random_seq = [&](size_t len) {
    return test_util::random_bases(rng, len, "ACGTACGTACGTACGTNacgt");
  };
  auto random_qual = [&](size_t len) {
    std::string s(len, 'A');
    for (char& c : s) c = static_cast<char>('#' + rng() % 40);
    return s;
  };
  std::string t1, t2;
  for (int i = 0; i < n; ++i, ++serial) {
    const size_t len = 30 + rng() % 60;
    const std::string frag = random_seq(len + rng() % 80);
    const std::string r1 = frag.substr(0, len);
    std::string r2 = revcomp(frag).substr(0, len);
    if (rng() % 3 == 0) r2 = random_seq(r2.size());
    const std::string name = "read" + std::to_string(serial);
    t1 += test_util::fastq({{name + "/1", r1, random_qual(r1.size())}});
    t2 += test_util::fastq({{name + "/2", r2, random_qual(r2.size())}});
  }
  return {t1, t2};
}

// The records of a FASTQ text, four lines each.
std::vector<test_util::fq_rec> records_of(const std::string& text) {
  std::vector<test_util::fq_rec> out;
  std::istringstream in(text);
  std::string name, seq, plus, qual;
  while (std::getline(in, name) && std::getline(in, seq) && std::getline(in, plus) &&
         std::getline(in, qual))
    out.push_back({name.substr(1), seq, qual});
  return out;
}

// With -prm_keep_orientation an unmerged read 2 is its input record byte for byte; merged
// reads and unmerged read 1s are what they are without it, in both merge rules.
TEST(MergePairs, KeepOrientationWritesReadTwoAsRead) {
  std::mt19937 rng(17);
  int serial = 0;
  auto pairs = random_pairs(rng, 300, serial);
  pairs.first += test_util::fastq({{"odd/1", "acgtNnRAC", "ABCDEFGHI"}});
  pairs.second += test_util::fastq({{"odd/2", "AcgRnN.Ty", "123456789"}});
  for (const bool strict : {false, true}) {
    const merge_outputs turned = run_merge({pairs}, 10000, {.strict = strict});
    const merge_outputs kept =
        run_merge({pairs}, 10000, {.strict = strict, .keep_orientation = true});
    EXPECT_EQ(kept.merged, turned.merged) << strict;
    EXPECT_EQ(kept.unmerged1, turned.unmerged1) << strict;
    EXPECT_EQ(kept.printed, turned.printed) << strict;
    // The read 2 records of the unmerged pairs, as they came in.
    std::set<std::string> unmerged;
    for (const auto& r : records_of(turned.unmerged2)) unmerged.insert(r.name);
    std::string expected;
    for (const auto& r : records_of(pairs.second))
      if (unmerged.count(r.name)) expected += test_util::fastq({r});
    EXPECT_EQ(kept.unmerged2, expected) << strict;
    EXPECT_NE(kept.unmerged2.find("@odd/2\nAcgRnN.Ty\n+\n123456789\n"), std::string::npos);
    EXPECT_NE(kept.merged, "");
  }
}

// A pair of 20-base reads from an insert of f bases; below 20 both reads run into adapter.
std::pair<std::string, std::string> insert_pair(const std::string& frag, int f) {
  const std::string ad1 = "GATCGGAAGA", ad2 = "CTGTCTCTTA";
  const std::string ins = frag.substr(0, static_cast<size_t>(f));
  if (f >= 20) return {ins.substr(0, 20), revcomp(ins).substr(0, 20)};
  const size_t pad = static_cast<size_t>(20 - f);
  return {ins + ad1.substr(0, pad), revcomp(ins) + ad2.substr(0, pad)};
}

// -prm_stagger: a pair whose read 2 starts before read 1 merges to its insert alone, both
// overhangs cut, under either rule; the other forms of overlap merge as without it. The ends
// the seeded finder leaves out belong to the insert too and merge by quality.
TEST(MergePairs, StaggerMergesToTheInsert) {
  const std::string frag = unique_bases(40, 11);
  const std::string qi = rep('I', 20), q5 = rep('5', 20);
  struct row {
    std::string label;
    int f;
    std::vector<int> read1_errors;  // insert positions where read 1 holds a wrong base at '#'
    std::string merged_qual;        // of frag's first f bases
    std::string strict_qual;        // where it differs: the strict overlap leaves no end out
  };
  const std::vector<row> rows = {
      {"12-base insert", 12, {}, rep('I', 12), ""},
      {"15-base insert", 15, {}, rep('I', 15), ""},
      {"18-base insert: overhangs of 2", 18, {}, rep('I', 18), ""},
      {"19-base insert: the other form", 19, {}, rep('I', 18) + "5", rep('I', 19)},
      {"25-base insert: no overhang",
       25,
       {},
       rep('I', 19) + rep('5', 6),
       rep('I', 20) + rep('5', 5)},
      {"read 2's base at both ends of the insert",
       15,
       {0, 14},
       rep('5', 1) + rep('I', 13) + rep('5', 1),
       ""},
  };
  for (const bool strict : {false, true})
    for (const row& r : rows) {
      auto [r1, r2] = insert_pair(frag, r.f);
      std::string q1 = qi;
      for (int at : r.read1_errors) {
        r1[static_cast<size_t>(at)] = r1[static_cast<size_t>(at)] == 'A' ? 'C' : 'A';
        q1[static_cast<size_t>(at)] = '#';
      }
      const merge_outputs out =
          run_merge({{test_util::fastq({{"p 1", r1, q1}}), test_util::fastq({{"p 2", r2, q5}})}},
                    10000, {.strict = strict, .stagger = true});
      const std::string label = r.label + (strict ? " (strict)" : "");
      const std::string& qual = strict && !r.strict_qual.empty() ? r.strict_qual : r.merged_qual;
      EXPECT_EQ(out.merged,
                test_util::fastq({{"p 2", frag.substr(0, static_cast<size_t>(r.f)), qual}}))
          << label;
      EXPECT_EQ(out.unmerged1 + out.unmerged2, "") << label;
    }
  // Read 2 inside a longer read 1 is no staggered pair: read 1's overhang is no adapter and
  // the merge is the one without -prm_stagger.
  struct inside_row {
    const char* label;
    int read1_len, from, len;            // read 1: frag's first bases; read 2: from..from+len
    std::string seq, qual, strict_qual;  // merged
  };
  const std::vector<inside_row> inside = {
      {"read 2 inside read 1", 30, 5, 20, frag.substr(0, 25), rep('I', 24) + "5", rep('I', 25)},
      {"read 2 inside read 1, near its start", 40, 2, 15, frag.substr(2, 38),
       rep('5', 1) + rep('I', 37), rep('I', 38)},
  };
  for (const bool strict : {false, true})
    for (const inside_row& r : inside) {
      const std::string r2 =
          revcomp(frag.substr(static_cast<size_t>(r.from), static_cast<size_t>(r.len)));
      const std::string q2 = rep('5', r2.size());
      for (const bool stagger : {false, true}) {
        const merge_outputs out =
            run_merge({{test_util::fastq({{"p 1", frag.substr(0, static_cast<size_t>(r.read1_len)),
                                           rep('I', static_cast<size_t>(r.read1_len))}}),
                        test_util::fastq({{"p 2", r2, q2}})}},
                      10000, {.strict = strict, .stagger = stagger});
        EXPECT_EQ(out.merged, test_util::fastq({{"p 2", r.seq, strict ? r.strict_qual : r.qual}}))
            << r.label << (strict ? " (strict)" : "") << (stagger ? " -prm_stagger" : "");
      }
    }
}

// Many pairs over three file pairs of odd sizes: the outputs are the same for every thread
// count and batch size, including batches that hold pairs of two file pairs.
TEST(MergePairs, OutputsIndependentOfThreadsAndBatch) {
  std::mt19937 rng(5);
  int serial = 0;
  std::vector<std::pair<std::string, std::string>> files;
  for (int n : {137, 1, 250}) files.push_back(random_pairs(rng, n, serial));
  thread_count_guard guard;
  omp_set_num_threads(1);
  const merge_outputs base = run_merge(files, 10000);
  EXPECT_NE(base.merged, "");
  EXPECT_NE(base.unmerged1, "");
  struct config {
    int threads, batch;
  };
  for (const config& c : {config{8, 10000}, config{8, 2}, config{3, 7}, config{8, 64},
                          config{2, 274}, config{8, 1}}) {
    omp_set_num_threads(c.threads);
    const merge_outputs out = run_merge(files, c.batch);
    EXPECT_EQ(out.merged, base.merged) << "threads " << c.threads << " batch " << c.batch;
    EXPECT_EQ(out.unmerged1, base.unmerged1) << "threads " << c.threads << " batch " << c.batch;
    EXPECT_EQ(out.unmerged2, base.unmerged2) << "threads " << c.threads << " batch " << c.batch;
    EXPECT_EQ(out.printed, base.printed) << "threads " << c.threads << " batch " << c.batch;
  }
}

// The printed lines: one per file pair, then the summary with the default float format
// (0 of 0 prints 0).
TEST(MergePairs, PrintedLines) {
  const std::string frag = unique_bases(30, 21);
  const std::string good1 = test_util::fastq({{"g", frag.substr(0, 20), rep('I', 20)}});
  const std::string good2 = test_util::fastq({{"g", revcomp(frag.substr(10)), rep('I', 20)}});
  const std::string bad1 = test_util::fastq({{"b", rep('A', 20), rep('I', 20)}});
  const std::string bad2 = test_util::fastq({{"b", rep('C', 20), rep('I', 20)}});
  const std::string files0 = "\tprocess files: DIR/in0_1.fq\tDIR/in0_2.fq\n\n";
  const std::string files1 = "\tprocess files: DIR/in1_1.fq\tDIR/in1_2.fq\n\n";
  const std::string summary = "\tnumber of merged pairs vs total: ";
  struct row {
    std::vector<std::pair<std::string, std::string>> files;
    std::string printed;
  };
  const std::vector<row> rows = {
      {{}, summary + "0 vs 0 (0%) \n"},
      {{{"", ""}}, files0 + summary + "0 vs 0 (0%) \n"},
      {{{good1 + bad1 + bad1, good2 + bad2 + bad2}}, files0 + summary + "1 vs 3 (33.3333%) \n"},
      {{{good1 + bad1, good2 + bad2}, {bad1 + bad1, bad2 + bad2}},
       files0 + files1 + summary + "1 vs 4 (25%) \n"},
      {{{good1, good2}}, files0 + summary + "1 vs 1 (100%) \n"},
  };
  for (const row& r : rows) EXPECT_EQ(run_merge(r.files, 10000).printed, r.printed);
}

TEST(MergePairs, NoInputCreatesEmptyOutputs) {
  test_util::temp_dir dir;
  dir.write("m_1.fq", "stale");
  captured([&] {
    merge_paired_read({}, {dir.file("m_1.fq"), dir.file("m_2.fq")}, dir.file("m_s.fq"), 10000);
  });
  for (const char* f : {"m_1.fq", "m_2.fq", "m_s.fq"}) {
    EXPECT_TRUE(dir.exists(f)) << f;
    EXPECT_EQ(dir.read(f), "") << f;
  }
}

TEST(MergePairsDeathTest, EmptyMergedOutputNameStops) {
  test_util::temp_dir dir;
  EXPECT_STOPS_WITH(merge_paired_read({}, {dir.file("m_1.fq"), dir.file("m_2.fq")}, "", 10000),
                    "\\[EXIT\\]: merge_paired_read: ofa is empty");
  EXPECT_FALSE(dir.exists("m_1.fq"));  // stopped before any file is touched
}
// ---------------------------------------------------------------- runs of the binary

// The task in the pipeline: unmerged pairs become the final pair, merged reads the final
// singletons, and the results do not depend on -pthreads, -batch or -silent (the summary is
// printed even then). 12000 pairs in files of 7003 and 4997: with -batch 10000 one batch
// takes pairs from both file pairs.
TEST(MergeCli, FinalFilesIndependentOfThreadsAndBatch) {
  std::mt19937 rng(9);
  int serial = 0;
  const auto first = random_pairs(rng, 7003, serial);
  const auto second = random_pairs(rng, 4997, serial);
  const std::vector<std::vector<std::string>> variants = {
      {"-pthreads", "1", "-batch", "500000"},
      {"-pthreads", "8", "-batch", "10000"},
      {"-pthreads", "3", "-batch", "10001", "-silent"},
  };
  std::string base_s, base_1, base_2;
  for (const auto& extra : variants) {
    test_util::temp_dir dir;
    dir.write("a_1.fq", first.first);
    dir.write("a_2.fq", first.second);
    dir.write("b_1.fq", second.first);
    dir.write("b_2.fq", second.second);
    std::vector<std::string> args = {
        "-tasks",  "PairedReadMerge", "-ipfq",   "a_1.fq,a_2.fq,b_1.fq,b_2.fq",
        "-prm_op", "m_1.fq,m_2.fq",   "-prm_os", "m_s.fq",
        "-opfq",   "f_1.fq,f_2.fq",   "-osfq",   "f_s.fq"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string label;
    for (const auto& e : extra) label += e + " ";
    const test_util::cli_result r = test_util::run_cli(dir.path(), args);
    ASSERT_EQ(r.status, 0) << label << r.out;
    const std::string fs = dir.read("f_s.fq"), f1 = dir.read("f_1.fq"), f2 = dir.read("f_2.fq");
    const size_t merged = test_util::count_records(fs);
    EXPECT_EQ(merged + test_util::count_records(f1), 12000u) << label;
    EXPECT_EQ(test_util::count_records(f1), test_util::count_records(f2)) << label;
    EXPECT_NE(r.out.find("\tprocess files: a_1.fq\ta_2.fq\n\n\tprocess files: b_1.fq\tb_2.fq\n\n"
                         "\tnumber of merged pairs vs total: " +
                         std::to_string(merged) + " vs 12000 ("),
              std::string::npos)
        << label << r.out;
    for (const char* gone : {"m_1.fq", "m_2.fq", "m_s.fq"}) EXPECT_FALSE(dir.exists(gone)) << label;
    if (base_s.empty()) {
      base_s = fs;
      base_1 = f1;
      base_2 = f2;
      EXPECT_GT(merged, 4000u);
      EXPECT_GT(test_util::count_records(f1), 2000u);
      continue;
    }
    EXPECT_EQ(fs, base_s) << label;
    EXPECT_EQ(f1, base_1) << label;
    EXPECT_EQ(f2, base_2) << label;
  }
}

// The modes in the pipeline, each alone and strict with -prm_stagger: the finals do not depend
// on -pthreads or -batch, and each mode changes what it is for. Short inserts read into adapter
// are mixed in: with -prm_stagger each merges to its insert, without it to more.
TEST(MergeCli, ModesIndependentOfThreadsAndBatch) {
  std::mt19937 rng(23);
  int serial = 0;
  auto pairs = random_pairs(rng, 3000, serial);
  std::map<std::string, size_t> inserts;
  for (int i = 0; i < 300; ++i) {
    const std::string frag = test_util::random_bases(rng, 30 + rng() % 40);
    const std::string name = "short" + std::to_string(i);
    inserts[name] = frag.size();
    const std::string r1 = (frag + "AGATCGGAAGAGCACACGTC" + rep('A', 80)).substr(0, 80);
    const std::string r2 = (revcomp(frag) + "AGATCGGAAGAGCGTCGTGT" + rep('A', 80)).substr(0, 80);
    pairs.first += test_util::fastq({{name + "/1", r1, rep('F', 80)}});
    pairs.second += test_util::fastq({{name + "/2", r2, rep('F', 80)}});
  }
  const std::vector<std::vector<std::string>> modes = {{},
                                                       {"-prm_keep_orientation"},
                                                       {"-prm_stagger"},
                                                       {"-prm_mode", "strict"},
                                                       {"-prm_mode", "strict", "-prm_stagger"}};
  std::vector<test_util::finals_t> finals;
  for (const auto& mode : modes) {
    std::string label;
    for (const auto& m : mode) label += m + " ";
    std::vector<test_util::finals_t> runs;
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"-pthreads", "1", "-batch", "500000"},
          std::vector<std::string>{"-pthreads", "8", "-batch", "1000"}}) {
      test_util::temp_dir dir;
      dir.write("r_1.fq", pairs.first);
      dir.write("r_2.fq", pairs.second);
      std::vector<std::string> args =
          test_util::with_finals({"-tasks", "PairedReadMerge", "-ipfq", "r_1.fq,r_2.fq", "-prm_op",
                                  "m_1.fq,m_2.fq", "-prm_os", "m_s.fq"});
      args.insert(args.end(), mode.begin(), mode.end());
      args.insert(args.end(), extra.begin(), extra.end());
      const test_util::cli_result r = test_util::run_cli(dir.path(), args);
      ASSERT_EQ(r.status, 0) << label << r.out;
      runs.push_back(test_util::read_finals(dir));
    }
    EXPECT_EQ(runs[0].first, runs[1].first) << label;
    EXPECT_EQ(runs[0].second, runs[1].second) << label;
    EXPECT_EQ(runs[0].single, runs[1].single) << label;
    finals.push_back(runs[0]);
  }
  const test_util::finals_t& plain = finals[0];
  // Keeping read 2's orientation changes only the unmerged read 2s: written as read.
  EXPECT_EQ(finals[1].single, plain.single);
  EXPECT_EQ(finals[1].first, plain.first);
  EXPECT_NE(finals[1].second, plain.second);
  for (const auto& rec : records_of(finals[1].second))
    EXPECT_NE(pairs.second.find(test_util::fastq({rec})), std::string::npos) << rec.name;
  // Merged short inserts: their length with -prm_stagger, longer without.
  for (size_t m = 0; m < modes.size(); ++m) {
    const bool stagger =
        std::find(modes[m].begin(), modes[m].end(), "-prm_stagger") != modes[m].end();
    size_t merged = 0;
    for (const auto& rec : records_of(finals[m].single)) {
      const std::string name = rec.name.substr(0, rec.name.find('/'));
      if (!inserts.count(name)) continue;
      ++merged;
      if (stagger)
        EXPECT_EQ(rec.seq.size(), inserts[name]) << m << " " << rec.name;
      else
        EXPECT_GT(rec.seq.size(), inserts[name]) << m << " " << rec.name;
    }
    // Strict looks for a staggered overlap only with -prm_stagger.
    const bool strict = modes[m].size() > 1 && modes[m][1] == "strict";
    EXPECT_EQ(merged, strict && !stagger ? 0U : inserts.size()) << m;
  }
}

// Pair files of different lengths stop the run naming both, instead of dropping the surplus.
TEST(MergeCli, PairFilesOfDifferentLengthsStop) {
  test_util::temp_dir dir;
  const std::string rec = test_util::fastq({{"x", "ACGTACGTAC", "IIIIIIIIII"}});
  dir.write("r_1.fq", rec + rec + rec);
  dir.write("r_2.fq", rec + rec);
  const test_util::cli_result r =
      test_util::run_cli(dir.path(), {"-tasks", "PairedReadMerge", "-ipfq", "r_1.fq,r_2.fq",
                                      "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-opfq",
                                      "f_1.fq,f_2.fq", "-osfq", "f_s.fq"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("\n[EXIT]: paired files r_1.fq and r_2.fq"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("number of merged pairs"), std::string::npos) << r.out;
}
}  // namespace
