#include "trim.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "seq_code.h"
#include "test_util.h"

using namespace trim::detail;  // the steps of the task are what these tests check

namespace {
using test_util::captured;
using test_util::thread_count_guard;

using test_util::fasta_of;

std::string random_dna(std::mt19937& rng, size_t n) { return test_util::random_bases(rng, n); }

// A base that differs from c (compared upper-case).
char other_than(char c) { return (c == 'A' || c == 'a') ? 'C' : 'A'; }

// Builds vectors and index from the given sequences through a FASTA file.
void index_of(const std::vector<std::string>& seqs, int32_t k, seq_batch& vectors,
              vector_index& index) {
  // Goes through process_vector_file, as the task does, so FASTA reading and the case rule are
  // part of what the index tests check. The count line it prints is captured and dropped.
  test_util::temp_dir dir;
  dir.write("v.fa", fasta_of(seqs));
  captured([&] { process_vector_file(vectors, index, dir.file("v.fa"), k); });
}

// The index as the ordered map the hit order is defined by, built the slow way: every word of
// every vector, from scratch, forward hit then reverse hit.
std::map<uint32_t, std::vector<vector_hit>> naive_index(std::vector<std::string> seqs, int k) {
  std::map<uint32_t, std::vector<vector_hit>> m;
  for (size_t n = 0; n < seqs.size(); ++n) {
    orv::apply_case_rule(seqs[n]);
    const std::string& v = seqs[n];
    for (size_t p = 0; p + static_cast<size_t>(k) <= v.size(); ++p) {
      int64_t f = 0, r = 0;
      if (!orv::str2ID(f, v.substr(p, static_cast<size_t>(k)))) continue;
      orv::str2ID(r, orv::get_rvc_str(v.substr(p, static_cast<size_t>(k))));
      m[static_cast<uint32_t>(f)].push_back(
          {static_cast<int32_t>(n), static_cast<int32_t>(p), true});
      m[static_cast<uint32_t>(r)].push_back(
          {static_cast<int32_t>(n), static_cast<int32_t>(p), false});
    }
  }
  return m;
}

// The result of str2ID is not checked, so the word must consist of encodable bases and have at
// most 16 letters to fit the 32-bit code.
uint32_t code_of(const std::string& word) {
  int64_t c = 0;
  orv::str2ID(c, word);
  return static_cast<uint32_t>(c);
}

std::string hits_text(std::span<const vector_hit> hits) {
  std::ostringstream s;
  for (const vector_hit& h : hits)
    s << '(' << h.vec << ',' << h.pos << ',' << "rf"[h.forward] << ')';
  return s.str();
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Vector index

struct IndexCase {
  const char* what;
  std::vector<std::string> vectors;
  int k;
  std::vector<std::string> stored;                        // the vector list after the case rule
  std::vector<std::pair<std::string, std::string>> keys;  // word -> its hit list
  // Counts the distinct codes of the whole index, so keys may list only the interesting ones. The
  // case with two vectors names 2 of its 13 keys, and a surplus or lost key still fails the test.
  size_t key_count;
};

class VectorIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(VectorIndex, KeysAndHitsInInsertionOrder) {
  const IndexCase& c = GetParam();
  seq_batch vectors;
  vector_index index;
  index_of(c.vectors, c.k, vectors, index);
  // A fatal check, because the loop below indexes vectors up to the size of c.stored.
  ASSERT_EQ(vectors.size(), c.stored.size()) << c.what;
  for (size_t i = 0; i < c.stored.size(); ++i) EXPECT_EQ(vectors[i], c.stored[i]) << c.what;
  EXPECT_EQ(index.key_count(), c.key_count) << c.what;
  for (const auto& [word, hits] : c.keys)
    EXPECT_EQ(hits_text(index.find(code_of(word))), hits) << c.what << " key " << word;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, VectorIndex,
    ::testing::Values(
        IndexCase{"palindrome CG under one key",
                  {"ACGT"},
                  2,
                  {"ACGT"},
                  {{"AC", "(0,0,f)(0,2,r)"}, {"CG", "(0,1,f)(0,1,r)"}, {"GT", "(0,0,r)(0,2,f)"}},
                  3},
        IndexCase{"upper-case first letter: N becomes A",
                  {"ACNGT"},
                  3,
                  {"ACAGT"},
                  {{"ACA", "(0,0,f)"},
                   {"CAG", "(0,1,f)"},
                   {"AGT", "(0,2,f)"},
                   {"TGT", "(0,0,r)"},
                   {"CTG", "(0,1,r)"},
                   {"ACT", "(0,2,r)"}},
                  6},
        IndexCase{"lower-case first letter keeps N", {"acNgt"}, 3, {"acNgt"}, {}, 0},
        IndexCase{"words holding R are skipped",
                  {"ACGRACGTAC"},
                  4,
                  {"ACGRACGTAC"},
                  {{"ACGT", "(0,4,f)(0,4,r)"},
                   {"CGTA", "(0,5,f)"},
                   {"TACG", "(0,5,r)"},
                   {"GTAC", "(0,6,f)(0,6,r)"}},
                  4},
        IndexCase{"two vectors share a word",
                  {"GGACGTT", "TTTACGTA"},
                  4,
                  {"GGACGTT", "TTTACGTA"},
                  {{"ACGT", "(0,2,f)(0,2,r)(1,3,f)(1,3,r)"}, {"TACG", "(1,2,f)(1,4,r)"}},
                  13},
        IndexCase{"an empty record keeps its number",
                  {"", "ACGTT"},
                  4,
                  {"", "ACGTT"},
                  {{"ACGT", "(1,0,f)(1,0,r)"}, {"AACG", "(1,1,r)"}},
                  3},
        IndexCase{"a vector shorter than k",
                  {"ACG", "TTTT"},
                  4,
                  {"ACG", "TTTT"},
                  {{"TTTT", "(1,0,f)"}, {"AAAA", "(1,0,r)"}},
                  2}));

// The flat index answers exactly as the ordered map of hit lists, for every key, and finds
// nothing for codes that are no key.
TEST(VectorIndexRandom, MatchesOrderedMap) {
  std::mt19937 rng(7);
  // 16 is the largest length whose codes fit in 32 bits; at k = 1 there are just four possible
  // codes, so hit lists grow long.
  for (int k : {1, 2, 3, 5, 8, 13, 16}) {
    std::vector<std::string> seqs;
    for (int i = 0; i < 12; ++i) {
      std::string v = random_dna(rng, 20 + rng() % 60);
      // Up to three letters are overwritten, as the same position can be drawn more than once.
      // What N and n turn into depends on the first letter, which may itself be overwritten here.
      for (int j = 0; j < 3; ++j) v[rng() % v.size()] = "NnRa"[rng() % 4];  // some invalid
      if (i % 4 == 1) v[0] = 'c';  // lower-case first letter: only n is replaced
      seqs.push_back(v);
    }
    // seqs[3] has 20 to 79 letters, so the slice has 15 to 20. For k = 16 it can thus be too short
    // to hold a word, which both indexes must treat alike.
    seqs.push_back(seqs[3].substr(5, 20));  // a repeated stretch: several vectors per key
    seq_batch vectors;
    vector_index index;
    index_of(seqs, k, vectors, index);
    const auto expected = naive_index(seqs, k);
    ASSERT_EQ(index.key_count(), expected.size()) << "k=" << k;
    std::vector<uint32_t> keys;
    // std::map iterates in ascending key order, so the collected keys also fix the order
    // index.keys() must return: ascending by code.
    for (const auto& [code, hits] : expected) {
      keys.push_back(code);
      EXPECT_EQ(hits_text(index.find(code)), hits_text(hits)) << "k=" << k << " code " << code;
    }
    EXPECT_EQ(index.keys(), keys) << "k=" << k;
    for (int probe = 0; probe < 2000; ++probe) {
      // For k = 16 the bound would be 1u << 32, a shift by the full width of the type and
      // undefined, so the raw 32-bit draw is used instead; there every 32-bit value is a possible
      // code. For smaller k the remainder keeps the probe below 4^k.
      const uint32_t code = k == 16 ? static_cast<uint32_t>(rng()) : rng() % (1u << (2 * k));
      if (!expected.count(code)) {
        EXPECT_TRUE(index.find(code).empty()) << "k=" << k;
      }
    }
  }
}

TEST(VectorFile, EmptyPathAndEmptyFileGiveNoVector) {
  test_util::temp_dir dir;
  dir.write("empty.fa", "");
  seq_batch vectors;
  vector_index index;
  // An empty path means no vector file was given: the warning is printed with an empty name, hence
  // its two spaces in a row, and the call returns normally. A named file that cannot be read ends
  // the program instead, as the next test checks.
  EXPECT_EQ(captured([&] { process_vector_file(vectors, index, "", 13); }),
            "[WARNING] opening file:  failed!\n\t\t0 vector sequences read\n");
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(captured([&] { process_vector_file(vectors, index, dir.file("empty.fa"), 13); }),
            "\t\t0 vector sequences read\n");
  EXPECT_TRUE(vectors.empty());
  EXPECT_TRUE(index.empty());
}

TEST(VectorFile, GivenButUnreadableStopsTheRun) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test_util::temp_dir dir;
  seq_batch vectors;
  vector_index index;
  const std::string missing = dir.file("missing.fa");
  EXPECT_STOPS_WITH(process_vector_file(vectors, index, missing, 13),
                    "opening file: .*missing.fa failed!\n\n\\[EXIT\\]: cannot read vector file "
                    ".*missing.fa \\(-trm_vecfa\\): No such file or directory\n");
  const std::string folder = dir.path();
  EXPECT_STOPS_WITH(process_vector_file(vectors, index, folder, 13),
                    "\\[EXIT\\]: cannot read vector file .* \\(-trm_vecfa\\): Is a directory\n");
}

// ---------------------------------------------------------------------------------------------
// Vector and primer trimming of a read

namespace {
// One read with its vectors and limits. min_match sets the least length of a match that cuts and,
// through seed_length, also the k of the index; min_rlen is the least length a kept piece must
// have. begin and end form a half-open range of the original read, not of an intermediate piece.
struct VectorCase {
  std::string what;
  std::vector<std::string> vectors;
  std::string read;
  int32_t min_match, min_rlen;
  int begin, end;  // expected piece of the read kept; begin = end = 0: emptied
  bool changed;
};

// Quality letters distinct by position, so a cut at the wrong place in q shows.
std::string position_quality(size_t n) {
  std::string q(n, 'I');
  // The letters run from '5' to '\\' and start over after 40 positions, so a wrong start shows
  // unless it is off by a multiple of 40. The starts expected in the table are 0, 1 and 50.
  for (size_t i = 0; i < n; ++i) q[i] = static_cast<char>('5' + i % 40);
  return q;
}

std::vector<VectorCase> vector_cases() {
  std::mt19937 rng(11);
  std::vector<VectorCase> cases;
  const std::string V = random_dna(rng, 60);
  const std::string rcV50 = orv::get_rvc_str(V.substr(0, 50));

  std::string r = random_dna(rng, 100) + V.substr(0, 50);
  cases.push_back({"stretch at the end: Ln + 1 letters kept", {V}, r, 13, 70, 0, 101, true});

  r = V.substr(0, 50) + random_dna(rng, 100);
  r[50] = other_than(V[50]);
  cases.push_back({"stretch at the start", {V}, r, 13, 70, 50, 150, true});

  r = rcV50 + random_dna(rng, 100);
  cases.push_back({"reverse complement at the start", {V}, r, 13, 70, 50, 150, true});

  const std::string V30 = random_dna(rng, 30);
  r = random_dna(rng, 40) + V30 + random_dna(rng, 40);
  cases.push_back({"tie keeps the first Ln + 1 letters", {V30}, r, 13, 30, 0, 41, true});
  cases.push_back({"both pieces too short: emptied", {V30}, r, 13, 70, 0, 0, true});

  r = random_dna(rng, 150);
  r.replace(100, 50, V.substr(0, 50));
  r[5] = 'R';
  r[99] = 'n';
  cases.push_back({"seed after an R keeps its true position", {V}, r, 13, 70, 0, 101, true});

  r = random_dna(rng, 150);
  r.replace(100, 50, orv::get_rvc_str(V.substr(10, 50)));
  for (char& c : r) c = static_cast<char>(std::tolower(c));
  // A lower-case read matches the upper-case vector; the reverse hit extends to the read's end.
  cases.push_back({"lower-case reverse stretch at the end", {V}, r, 13, 70, 0, 101, true});

  // Letters agree after upper-casing, whatever they are: r and R, and on the reverse strand
  // the complement "n" of a vector's R and a read's N.
  std::string VR = V;
  VR[20] = 'R';
  r = V.substr(0, 50) + random_dna(rng, 100);
  r[20] = 'r';
  r[50] = other_than(V[50]);
  cases.push_back({"forward extension through r against R", {VR}, r, 13, 70, 50, 150, true});
  VR = V;
  VR[30] = 'R';
  r = orv::get_rvc_str(V.substr(0, 50)) + random_dna(rng, 100);
  for (char& c : r) c = static_cast<char>(std::tolower(c));
  r[19] = 'N';  // kept: the read's first letter is lower-case
  cases.push_back({"reverse extension through N against R", {VR}, r, 13, 70, 50, 150, true});

  cases.push_back({"read shorter than k", {V}, V.substr(0, 12), 13, 1, 0, 12, false});
  cases.push_back({"no seed", {V}, random_dna(rng, 150), 13, 70, 0, 150, false});

  const std::string Va = random_dna(rng, 30), Vb = random_dna(rng, 30);
  r = random_dna(rng, 20) + Va + random_dna(rng, 100) + Vb + random_dna(rng, 20);
  // First pass: Va at 20, keep [50, 200); second pass: Vb at 100 of the piece, keep 101 of it.
  cases.push_back(
      {"two stretches: the kept piece is searched again", {Va, Vb}, r, 13, 30, 50, 151, true});

  // k = 1 with vector "A": an A at the end is cut keeping the whole read, which must end the
  // loop; an A at the start is cut away, then the rest holds no seed.
  cases.push_back({"k = 1, cut keeps the whole read", {"A"}, "GGGA", 1, 1, 0, 4, false});
  cases.push_back({"k = 1, cut at the start", {"A"}, "AGGG", 1, 1, 1, 4, true});
  return cases;
}
}  // namespace

TEST(VectorTrimming, CutPositionsAndKeptPieces) {
  for (const VectorCase& c : vector_cases()) {
    trm_t trm;
    trm.min_match = c.min_match;
    trm.min_rlen = c.min_rlen;
    seq_batch vectors;
    vector_index index;
    // The index has to be built with the k that belongs to this min_match, because trim_vectors
    // gets only the index and trm and looks up words of that length.
    index_of(c.vectors, seed_length(c.min_match), vectors, index);
    std::string s = c.read, q = position_quality(c.read.size());
    const bool changed = trim_vectors(s, q, vectors, index, trm);
    EXPECT_EQ(changed, c.changed) << c.what;
    const size_t len = static_cast<size_t>(c.end - c.begin);
    EXPECT_EQ(s, c.read.substr(static_cast<size_t>(c.begin), len)) << c.what;
    // The same range is cut from both strings, so sequence and quality must stay equal in length
    // and aligned.
    EXPECT_EQ(q, position_quality(c.read.size()).substr(static_cast<size_t>(c.begin), len))
        << c.what;
  }
}

// M = 20: the seed's first hit extends to 18 letters and does not cut; the second extends to
// 22 from the 16-letter seed again and cuts.
TEST(VectorTrimming, LaterHitCutsFromTheSeedAgain) {
  std::mt19937 rng(5);
  const std::string left = random_dna(rng, 40), W = random_dna(rng, 16),
                    right = random_dna(rng, 40);
  const std::string read = left + W + right;                          // seed at 40
  const std::string V0 = left.substr(38) + W + other_than(right[0]);  // e_l 2, e_r 0
  const std::string V1 = left.substr(37) + W + right.substr(0, 3) + other_than(right[3]);  // 3, 3
  seq_batch vectors;
  vector_index index;
  index_of({V0, V1}, 16, vectors, index);
  const auto hits = index.find(code_of(W));
  ASSERT_EQ(hits_text(hits), "(0,2,f)(1,3,f)");
  trm_t trm;
  trm.min_match = 20;
  trm.min_rlen = 30;

  std::string s = read, q = position_quality(read.size());
  EXPECT_FALSE(trim_primer(s, q, hits.first(1), vectors, 40, trm));
  EXPECT_EQ(s, read);
  ASSERT_TRUE(trim_primer(s, q, hits, vectors, 40, trm));
  // L = 37, R = 58, n = 96: Ln = Rn = 37, the tie keeps 38 letters.
  EXPECT_EQ(s, read.substr(0, 38));
  EXPECT_EQ(q, position_quality(read.size()).substr(0, 38));
}

// ---------------------------------------------------------------------------------------------
// Quality and complexity trimming

struct LcLqCase {
  const char* seq;
  const char* qual;
  int32_t Q, m;
  const char* out_seq;
  const char* out_qual;
  // Not a plain comparison of input and output: an empty read is reported as changed although it
  // goes in and comes out empty.
  bool changed;
  bool cut_quality;  // as the run report counts the read
  // Says why nothing was kept; none whenever some of the read is left, trimmed or not.
  trim_drop drop;
};

class QualityTrimming : public ::testing::TestWithParam<LcLqCase> {};

TEST_P(QualityTrimming, CutsEndsAndFilters) {
  const LcLqCase& c = GetParam();
  const orv::low_complexity lc;  // 30, 50, 80
  std::string s = c.seq, q = c.qual;
  EXPECT_EQ(trim_lc_lq(s, q, c.Q, c.m, lc), c.changed) << c.seq << " " << c.qual;
  EXPECT_EQ(s, c.out_seq) << c.seq << " " << c.qual;
  EXPECT_EQ(q, c.out_qual) << c.seq << " " << c.qual;
  // The call above edited s and q in place, so both are loaded again before the second function
  // gets the same input.
  s = c.seq;
  q = c.qual;
  const lc_lq_outcome_t o = trim_lc_lq_outcome(s, q, c.Q, c.m, lc);
  EXPECT_EQ(o.changed, c.changed) << c.seq << " " << c.qual;
  EXPECT_EQ(o.cut_quality, c.cut_quality) << c.seq << " " << c.qual;
  EXPECT_EQ(o.drop, c.drop) << c.seq << " " << c.qual;
}

INSTANTIATE_TEST_SUITE_P(
    Examples, QualityTrimming,
    ::testing::Values(
        LcLqCase{"ACGTACGTA", "##IIIIII#", 2, 5, "GTACGT", "IIIIII", true, true, trim_drop::none},
        // what is left is low complexity
        LcLqCase{"CCAAAAAAC", "##IIIIII#", 2, 5, "", "", true, true, trim_drop::low_complexity},
        LcLqCase{"ACGTACGTAC", "IIIIIIIIII", 2, 5, "ACGTACGTAC", "IIIIIIIIII", false, false,
                 trim_drop::none},
        // = m
        LcLqCase{"ACGTACGTAC", "IIIIIIIIII", 2, 10, "ACGTACGTAC", "IIIIIIIIII", false, false,
                 trim_drop::none},
        LcLqCase{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                 "IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII",
                 2, 70, "", "", true, false, trim_drop::low_complexity},
        // n - c < m
        LcLqCase{"ACGTA", "##III", 2, 5, "", "", true, true, trim_drop::short_read},
        // last good base before c + m - 1
        LcLqCase{"ACGTACGTA", "#II######", 2, 5, "", "", true, true, trim_drop::short_read},
        // ... and at it
        LcLqCase{"ACGTACGTA", "#IIII####", 2, 4, "CGTA", "IIII", true, true, trim_drop::none},
        // m <= 0 acts as m = 1: the scan stops at c, also for the smallest m.
        LcLqCase{"ACGTACGTA", "#IIII####", 2, 0, "CGTA", "IIII", true, true, trim_drop::none},
        LcLqCase{"ACGTACGTA", "IIIII####", 2, -5, "ACGTA", "IIIII", true, true, trim_drop::none},
        LcLqCase{"ACGTACGTA", "IIIII####", 2, INT32_MIN, "ACGTA", "IIIII", true, true,
                 trim_drop::none},
        LcLqCase{"ACGTACGTAC", "##########", 2, 0, "", "", true, true, trim_drop::short_read},
        LcLqCase{"", "", 2, 70, "", "", true, false, trim_drop::short_read},
        LcLqCase{"ACGTACGTAC", "##########", 2, 1, "", "", true, true, trim_drop::short_read},
        LcLqCase{"ACGTACGTACGT", "55IIIIIIII55", 30, 5, "GTACGTAC", "IIIIIIII", true, true,
                 trim_drop::none},
        LcLqCase{"ACGTACGTAC", "$$$$$$$$$$", 2, 5, "ACGTACGTAC", "$$$$$$$$$$", false, false,
                 trim_drop::none}));

// ---------------------------------------------------------------------------------------------
// Batches and files

namespace {
fq_batch batch_of(const std::vector<fq_record>& reads) {
  fq_batch b;
  for (const auto& r : reads) b.push_back(r);
  return b;
}
}  // namespace

// The case rule is applied to paired reads and written out, also when nothing is trimmed;
// single-end reads keep every N and n.
TEST(CaseRule, PairedReadsOnly) {
  struct {
    const char* seq;
    const char* paired;
  } rows[] = {{"ACGTNNACGT", "ACGTAAACGT"},
              {"acgtnnacgt", "acgtaaacgt"},
              {"acgtNNacgt", "acgtNNacgt"},
              {"ACGTnnACGT", "ACGTnnACGT"}};
  const orv::low_complexity lc{30, 100, 100};
  trm_t trm;
  trm.min_rlen = 10;
  seq_batch vectors;
  vector_index index;
  test_util::temp_dir dir;
  for (const auto& row : rows) {
    fq_batch b = batch_of({{"r", row.seq, "IIIIIIIIII"}});
    EXPECT_EQ(apply_trimming(b, vectors, index, lc, trm), 0) << row.seq;
    EXPECT_EQ(b[0].seq, row.paired) << row.seq;

    dir.write("se.fq", test_util::fastq({{"r", row.seq, "IIIIIIIIII"}}));
    {
      orv::output_file out;
      out.open(dir.file("se_out.fq"), {});
      captured([&] { trim_sfq(out, dir.file("se.fq"), trm, lc, 10000); });
    }
    EXPECT_EQ(dir.read("se_out.fq"), test_util::fastq({{"r", row.seq, "IIIIIIIIII"}})) << row.seq;
  }
}

// Pair routing, the count line, and single-end reads escaping vector trimming.
TEST(PairedTrimming, RoutesPairsAndLoneMatesAndCounts) {
  std::mt19937 rng(3);
  const std::string V = random_dna(rng, 40);
  const std::string good1 = random_dna(rng, 80), good2 = random_dna(rng, 80);
  const std::string with_vector = random_dna(rng, 80) + V;  // cut to 81 letters
  const std::string hi(80, 'I'), lo(80, '#'), hi120(120, 'I');
  test_util::temp_dir dir;
  dir.write("v.fa", fasta_of({V}));
  dir.write("r_1.fq", test_util::fastq({{"p0/1", good1, hi},
                                        {"p1/1", good1, lo},
                                        {"p2/1", good1, hi},
                                        {"p3/1", good1, lo},
                                        {"p4/1", with_vector, hi120}}));
  dir.write("r_2.fq", test_util::fastq({{"p0/2", good2, hi},
                                        {"p1/2", good2, hi},
                                        {"p2/2", good2, lo},
                                        {"p3/2", good2, lo},
                                        {"p4/2", good2, hi}}));
  seq_batch vectors;
  vector_index index;
  captured([&] { process_vector_file(vectors, index, dir.file("v.fa"), 13); });
  const orv::low_complexity lc;
  const trm_t trm;
  for (int batch : {4, 5, 10000}) {
    std::string printed;
    {
      orv::output_file o1, o2, os;
      o1.open(dir.file("o_1.fq"), {});
      o2.open(dir.file("o_2.fq"), {});
      os.open(dir.file("o_s.fq"), {});
      printed = captured([&] {
        trim_pfq(dir.file("r_1.fq"), dir.file("r_2.fq"), vectors, index, o1, o2, os, trm, lc,
                 batch);
      });
    }
    EXPECT_EQ(printed, "\t\ttotal reads: 10, 5 trimmed\n") << "batch " << batch;
    const std::string cut = with_vector.substr(0, 81);
    EXPECT_EQ(dir.read("o_1.fq"),
              test_util::fastq({{"p0/1", good1, hi}, {"p4/1", cut, hi120.substr(0, 81)}}))
        << "batch " << batch;
    EXPECT_EQ(dir.read("o_2.fq"), test_util::fastq({{"p0/2", good2, hi}, {"p4/2", good2, hi}}))
        << "batch " << batch;
    EXPECT_EQ(dir.read("o_s.fq"), test_util::fastq({{"p1/2", good2, hi}, {"p2/1", good1, hi}}))
        << "batch " << batch;
  }

  // The same vector-carrying read as single-end input is not vector-trimmed.
  dir.write("s.fq", test_util::fastq({{"s0", with_vector, hi120}, {"s1", good1, lo}}));
  std::string printed;
  {
    orv::output_file os;
    os.open(dir.file("s_out.fq"), {});
    printed = captured([&] { trim_sfq(os, dir.file("s.fq"), trm, lc, 10000); });
  }
  EXPECT_EQ(printed, "\t\ttotal reads: 2, 1 trimmed\n");
  EXPECT_EQ(dir.read("s_out.fq"), test_util::fastq({{"s0", with_vector, hi120}}));

  dir.write("empty.fq", "");
  {
    orv::output_file os;
    os.open(dir.file("e_out.fq"), {});
    printed = captured([&] { trim_sfq(os, dir.file("empty.fq"), trm, lc, 10000); });
  }
  EXPECT_EQ(printed, "\t\ttotal reads: 0, 0 trimmed\n");
}

// An empty read in a paired batch counts as trimmed and is not written; its mate is a singleton.
TEST(PairedTrimming, EmptyMateCountsAsTrimmed) {
  const std::string good = "ACGTTGCAAGCTTCGAACGTTGCAAGCTTCGA";
  fq_batch b = batch_of({{"a/1", "", ""}, {"a/2", good, std::string(good.size(), 'I')}});
  trm_t trm;
  trm.min_rlen = 10;
  seq_batch vectors;
  vector_index index;
  // vectors and index are left empty, so no vector match can occur. The 1 comes from the empty
  // read alone, and its mate must come through unaltered.
  EXPECT_EQ(apply_trimming(b, vectors, index, orv::low_complexity{}, trm), 1);
  EXPECT_EQ(b[1].seq, good);
}

// Entropy mode tests a paired read's letters as sequenced, where the vector trimming left them:
// the case rule writes the Ns as A but does not hide them from -lc_n.
TEST(PairedTrimming, EntropyModeTestsTheLettersAsSequenced) {
  std::mt19937 rng(41);
  const std::string V = random_dna(rng, 30);
  const std::string body = random_dna(rng, 120);
  std::string n_rich = body, n_some = body, n_some_written = body;
  for (size_t i = 0; i < 120; i += 3) n_rich[i] = 'N';  // 33 %; from the read's start, 25 %
  for (size_t i = 0; i < 120; i += 10) n_some[i] = 'N';
  for (size_t i = 0; i < 120; i += 10) n_some_written[i] = 'A';
  std::string acg;
  while (acg.size() < 120) acg += "ACG";
  const orv::low_complexity entropy = orv::low_complexity::entropy(30, 50), composition;
  const struct {
    std::string seq;
    const orv::low_complexity* lc;
    std::string written;  // empty: dropped
  } rows[] = {
      {V + n_rich, &entropy, ""},
      {V + n_some, &entropy, n_some_written},
      {V + acg, &entropy, ""},
      {V + acg, &composition, acg},  // three letters in thirds pass the composition rule
  };
  seq_batch vectors;
  vector_index index;
  index_of({V}, 13, vectors, index);
  trm_t trm;
  trm.min_rlen = 20;
  for (const auto& row : rows) {
    fq_batch b = batch_of({{"r", row.seq, std::string(row.seq.size(), 'I')}});
    apply_trimming(b, vectors, index, *row.lc, trm);
    EXPECT_EQ(b[0].seq, row.written) << row.seq;
  }
}

// ---------------------------------------------------------------------------------------------
// The task: modes, messages, failures

namespace {
// A pair file set: reads that survive, reads whose first or second mate is all low quality,
// and reads carrying the vector.
struct pair_files {
  // FASTQ text of the first and of the second mates. Record i of one belongs to record i of the
  // other, so both must grow together.
  std::string r1, r2;
};

pair_files make_pairs(std::mt19937& rng, const std::string& tag, const std::string& vector, int n) {
  pair_files f;
  for (int i = 0; i < n; ++i) {
    std::string s1 = random_dna(rng, 100), s2 = random_dna(rng, 100);
    std::string q1(100, 'I'), q2(100, 'I');
    switch (i % 5) {
      case 1:
        q1.assign(100, '#');
        break;
      case 2:
        q2.assign(100, '#');
        break;
      case 3:
        s1.replace(70, 30, vector.substr(0, 30));
        break;  // cut to 71 letters
      case 4:
        s2.replace(0, 25, orv::get_rvc_str(vector.substr(5, 25)));
        s2[3] = 'N';
        break;
      default:
        break;
    }
    if (i % 7 == 0) q1[rng() % 10] = '#';
    const std::string name = tag + std::to_string(i);
    f.r1 += test_util::fastq({{name + "/1", s1, q1}});
    f.r2 += test_util::fastq({{name + "/2", s2, q2}});
  }
  return f;
}

class TrimTask : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::mt19937 rng(17);
    vector = random_dna(rng, 40);
    dir.write("v.fa", fasta_of({random_dna(rng, 35), vector}));
    for (int p = 0; p < 2; ++p) {
      const pair_files f = make_pairs(rng, "p" + std::to_string(p) + "_", vector, 20);
      dir.write("in" + std::to_string(p) + "_1.fq", f.r1);
      dir.write("in" + std::to_string(p) + "_2.fq", f.r2);
    }
    dir.write("se.fq", test_util::fastq({{"s0", random_dna(rng, 90), std::string(90, 'I')},
                                         {"s1", random_dna(rng, 90), std::string(90, '#')}}));
  }
  std::string f(const std::string& name) const { return dir.file(name); }
  std::vector<std::string> inputs() const {
    return {f("in0_1.fq"), f("in0_2.fq"), f("in1_1.fq"), f("in1_2.fq")};
  }
  // The outputs of trim_pfq on one pair alone and of trim_sfq on se.fq alone.
  struct alone_t {
    std::string first, second, singles;  // trim_pfq's three outputs
    std::string single_end;              // trim_sfq's output
    std::string pair_line, se_line;      // the count line of each
  };
  alone_t alone(int p, const trm_t& trm) {
    std::string pair_line, se_line;
    orv::low_complexity lc;
    seq_batch vectors;
    vector_index index;
    captured([&] { process_vector_file(vectors, index, trm.vecfa, seed_length(trm.min_match)); });
    {
      orv::output_file o1, o2, os;
      o1.open(f("x_1.fq"), {});
      o2.open(f("x_2.fq"), {});
      os.open(f("x_s.fq"), {});
      const std::string i = std::to_string(p);
      pair_line = captured([&] {
        trim_pfq(f("in" + i + "_1.fq"), f("in" + i + "_2.fq"), vectors, index, o1, o2, os, trm, lc,
                 10000);
      });
      o1.close();
      os.close();
      o2.close();
      orv::output_file se;
      se.open(f("x_se.fq"), {});
      se_line = captured([&] { trim_sfq(se, f("se.fq"), trm, lc, 10000); });
    }
    return {dir.read("x_1.fq"),  dir.read("x_2.fq"), dir.read("x_s.fq"),
            dir.read("x_se.fq"), pair_line,          se_line};
  }
  test_util::temp_dir dir;
  std::string vector;
};
}  // namespace

TEST_F(TrimTask, SharedModeConcatenatesPairsThenSingleEnd) {
  trm_t trm;
  trm.vecfa = f("v.fa");
  trm.op = {f("a.fq"), f("b.fq")};
  trm.os = {f("c.fq")};
  orv::low_complexity lc;
  const std::string printed =
      captured([&] { trimming(inputs(), {f("se.fq")}, trm, lc, 10000, false); });
  const auto p0 = alone(0, trm), p1 = alone(1, trm);
  EXPECT_EQ(printed,
            "\tRead in vectors ...\t\t2 vector sequences read\n"
            "\tprocess files: " +
                f("in0_1.fq") + " and " + f("in0_2.fq") + "\n\n" + p0.pair_line +
                "\tprocess files: " + f("in1_1.fq") + " and " + f("in1_2.fq") + "\n\n" +
                p1.pair_line + "\tprocess files: " + f("se.fq") + "\n\n" + p0.se_line);
  EXPECT_EQ(p0.pair_line, "\t\ttotal reads: 40, 16 trimmed\n");  // 4 per kind of change
  EXPECT_EQ(dir.read("a.fq"), p0.first + p1.first);
  EXPECT_EQ(dir.read("b.fq"), p0.second + p1.second);
  EXPECT_EQ(dir.read("c.fq"), p0.singles + p1.singles + p0.single_end);
  EXPECT_NE(p0.singles, "");  // lone mates are there
  EXPECT_NE(p0.single_end, "");
}

TEST_F(TrimTask, PerPairModeAppendsSingleEndToLastSingletons) {
  trm_t trm;
  trm.vecfa = f("v.fa");
  trm.op = {f("a1.fq"), f("b1.fq"), f("a2.fq"), f("b2.fq")};
  trm.os = {f("c1.fq"), f("c2.fq")};
  // c2.fq is opened for the second pair's lone mates and later receives the single-end reads. The
  // old text must vanish at the first opening, but the lone mates must survive the second stage.
  dir.write("c2.fq", "stale content\n");  // emptied when first opened
  orv::low_complexity lc;
  const std::string printed =
      captured([&] { trimming(inputs(), {f("se.fq")}, trm, lc, 10000, true); });
  const auto p0 = alone(0, trm), p1 = alone(1, trm);
  EXPECT_EQ(printed, "\tRead in vectors ...\t\t2 vector sequences read\n" + p0.pair_line +
                         p1.pair_line + p0.se_line);
  EXPECT_EQ(dir.read("a1.fq"), p0.first);
  EXPECT_EQ(dir.read("b1.fq"), p0.second);
  EXPECT_EQ(dir.read("c1.fq"), p0.singles);
  EXPECT_EQ(dir.read("a2.fq"), p1.first);
  EXPECT_EQ(dir.read("b2.fq"), p1.second);
  EXPECT_EQ(dir.read("c2.fq"), p1.singles + p0.single_end);
}

TEST_F(TrimTask, NoPairsAndNoVectorFile) {
  trm_t trm;
  trm.op = {f("a.fq"), f("b.fq")};
  trm.os = {f("c.fq")};
  orv::low_complexity lc;
  const std::string printed = captured([&] { trimming({}, {f("se.fq")}, trm, lc, 10000, true); });
  EXPECT_EQ(printed,
            "\tRead in vectors ...[WARNING] opening file:  failed!\n\t\t0 vector sequences read\n"
            "\t\tno vector trimming applied\n\n\t\ttotal reads: 2, 1 trimmed\n");
  EXPECT_TRUE(dir.exists("a.fq") && dir.exists("b.fq"));
  EXPECT_EQ(dir.read("a.fq"), "");
  EXPECT_EQ(dir.read("b.fq"), "");
  EXPECT_EQ(dir.read("c.fq"), alone(0, trm).single_end);
}

TEST_F(TrimTask, StopsBeforeTouchingAnyFile) {
  // Forked children share this test's directory, so the files they did not create can be
  // checked here; they stop before any parallel loop runs.
  GTEST_FLAG_SET(death_test_style, "fast");
  orv::low_complexity lc;
  struct {
    const char* what;
    std::vector<std::string> op, os;
    std::string pattern;
    bool no_pairs = false;
  } rows[] = {
      {"4 op, 1 os", {"a1.fq", "b1.fq", "a2.fq", "b2.fq"}, {"c.fq"}, "In trimming\\(\\) SC failed"},
      {"4 op, 3 os",
       {"a1.fq", "b1.fq", "a2.fq", "b2.fq"},
       {"c1.fq", "c2.fq", "c3.fq"},
       "In trimming\\(\\) SC failed"},
      {"2 op, 2 os", {"a.fq", "b.fq"}, {"c1.fq", "c2.fq"}, "In trimming\\(\\) SC failed"},
      {"an output named twice", {"a.fq", "b.fq"}, {"a.fq"}, "a.fq is named twice"},
      {"an output is an input",
       {"a.fq", "in1_2.fq"},
       {"c.fq"},
       "in1_2.fq is also an input of Trim"},
      // 0 = 0 paired files and 0 / 2 = 0 singleton files, but the single-end reads would have
      // no -trm_os file to go to.
      {"no pairs, no outputs", {}, {}, "In trimming\\(\\) SC failed", true},
  };
  for (const auto& row : rows) {
    trm_t trm;
    trm.vecfa = f("v.fa");
    for (const auto& n : row.op) trm.op.push_back(f(n));
    for (const auto& n : row.os) trm.os.push_back(f(n));
    const auto in = row.no_pairs ? std::vector<std::string>{} : inputs();
    EXPECT_STOPS_WITH(trimming(in, {f("se.fq")}, trm, lc, 10000, false), row.pattern) << row.what;
    for (const auto& n : row.op) EXPECT_TRUE(n == "in1_2.fq" || !dir.exists(n)) << row.what << n;
    for (const auto& n : row.os) EXPECT_FALSE(dir.exists(n)) << row.what << " " << n;
  }
}

// The output does not depend on the thread count or the batch size.
TEST(TrimIndependence, ThreadsAndBatchSize) {
  thread_count_guard guard;
  test_util::temp_dir dir;
  std::mt19937 rng(23);
  const std::string vector = random_dna(rng, 45);
  dir.write("v.fa", fasta_of({random_dna(rng, 50), vector, random_dna(rng, 33)}));
  const pair_files pf = make_pairs(rng, "p", vector, 6000);
  dir.write("r_1.fq", pf.r1);
  dir.write("r_2.fq", pf.r2);
  std::string se;
  for (int i = 0; i < 500; ++i) {
    std::string q(80, 'I');
    if (i % 3 == 0) q.replace(0, 5, "#####");
    se += test_util::fastq({{std::string("s").append(std::to_string(i)), random_dna(rng, 80), q}});
  }
  dir.write("s.fq", se);

  struct {
    int threads, batch;
  } runs[] = {{1, 10000}, {8, 10000}, {8, 100000}, {3, 7}};
  std::vector<std::string> reference;
  for (const auto& run : runs) {
    omp_set_num_threads(run.threads);
    trm_t trm;
    trm.vecfa = dir.file("v.fa");
    trm.op = {dir.file("a.fq"), dir.file("b.fq")};
    trm.os = {dir.file("c.fq")};
    orv::low_complexity lc;
    const std::string printed = captured([&] {
      trimming({dir.file("r_1.fq"), dir.file("r_2.fq")}, {dir.file("s.fq")}, trm, lc, run.batch,
               true);
    });
    const std::vector<std::string> got = {printed, dir.read("a.fq"), dir.read("b.fq"),
                                          dir.read("c.fq")};
    if (reference.empty()) {
      reference = got;
      EXPECT_NE(got[3], "");
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], reference[i])
          << "threads " << run.threads << " batch " << run.batch << " output " << i;
  }
}

// The figures for the run report with four threads: every thread's share of the loops drops
// reads of low complexity and short ones, and their counts add up to the input's.
TEST(TrimThreads, CountsAddUpOverThreads) {
  thread_count_guard guard;
  test_util::temp_dir dir;
  std::mt19937 rng(29);
  std::string r1, r2, se;
  for (int i = 0; i < 6000; ++i) {
    std::string s1 = random_dna(rng, 100), q2(100, 'I');
    if (i % 4 == 1) s1.assign(100, 'A');  // read 1 of low complexity, read 2 a lone mate
    if (i % 4 == 3) q2.assign(100, '#');  // read 2 of low quality, read 1 a lone mate
    const std::string name = std::string("p").append(std::to_string(i));
    r1 += test_util::fastq({{name + "/1", s1, std::string(100, 'I')}});
    r2 += test_util::fastq({{name + "/2", random_dna(rng, 100), q2}});
  }
  for (int i = 0; i < 20000; ++i)
    se += test_util::fastq_record(std::string("s").append(std::to_string(i)),
                                  i % 3 == 0 ? std::string(80, 'T') : random_dna(rng, 80));
  dir.write("r_1.fq", r1);
  dir.write("r_2.fq", r2);
  dir.write("s.fq", se);
  struct {
    const char* figure;
    int64_t report::trm_stats_t::*field;
    int64_t expected;
  } const rows[] = {{"pairs_read", &report::trm_stats_t::pairs_read, 6000},
                    {"single_reads_read", &report::trm_stats_t::single_reads_read, 20000},
                    {"reads_dropped_low_complexity",
                     &report::trm_stats_t::reads_dropped_low_complexity, 1500 + 6667},
                    {"reads_dropped_short", &report::trm_stats_t::reads_dropped_short, 1500},
                    {"pairs_kept", &report::trm_stats_t::pairs_kept, 3000},
                    {"lone_mates_kept", &report::trm_stats_t::lone_mates_kept, 3000},
                    {"single_reads_kept", &report::trm_stats_t::single_reads_kept, 13333},
                    {"reads_changed", &report::trm_stats_t::reads_changed, -1},
                    {"reads_cut_quality", &report::trm_stats_t::reads_cut_quality, -1}};
  std::vector<report::trm_stats_t> runs;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    trm_t trm;
    trm.op = {dir.file("a.fq"), dir.file("b.fq")};
    trm.os = {dir.file("c.fq")};
    orv::low_complexity lc;
    report::trm_stats_t& stats = runs.emplace_back();
    captured([&] {
      trimming({dir.file("r_1.fq"), dir.file("r_2.fq")}, {dir.file("s.fq")}, trm, lc, 500000, true,
               &stats);
    });
  }
  for (const auto& row : rows) {
    EXPECT_EQ(runs[1].*row.field, runs[0].*row.field) << row.figure << ": 4 threads, 1 thread";
    if (row.expected >= 0) {
      EXPECT_EQ(runs[0].*row.field, row.expected) << row.figure;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Runs of the binary

namespace {
// The TruSeq adapters, read 1's and read 2's.
const std::string kAdapter1 = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC";
const std::string kAdapter2 = "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTA";

std::vector<adapter_word> truseq() {
  seq_batch fa;
  fa.push_back(kAdapter1);
  fa.push_back(kAdapter2);
  return pack_adapters(fa);
}

// s with a different base at each of the given places.
std::string substituted(std::string s, std::initializer_list<size_t> at) {
  for (size_t i : at) s[i] = other_than(s[i]);
  return s;
}

// The first n letters of a fragment read into an adapter and then poly-A, as a sequencer
// reads a short insert.
std::string read_through(const std::string& fragment, const std::string& adapter, size_t n) {
  return (fragment + adapter + std::string(n, 'A')).substr(0, n);
}
}  // namespace

// Single-end reads: the leftmost adapter start, a 3' piece down to the least length, one
// mismatch per 8 bases of two bases compared.
TEST(AdapterSearch, SingleReadCutsAtTheFirstAdapterBase) {
  std::mt19937 rng(41);
  const std::string in = random_dna(rng, 59) + "C";  // no adapter start at its end
  const std::string a1 = kAdapter1;
  struct {
    const char* what;
    std::string read;
    int32_t min;
    int32_t keep;
  } rows[] = {
      {"no adapter", in, 1, 60},
      {"whole adapter inside", in.substr(0, 20) + a1 + "AAAAAA", 3, 20},
      {"adapter from the first base", kAdapter2 + in.substr(0, 26), 3, 0},
      {"piece of 3 at least 3", in.substr(0, 57) + "AGA", 3, 57},
      {"piece of 3 at least 4", in.substr(0, 57) + "AGA", 4, 60},
      {"piece of 7, one mismatch", in.substr(0, 53) + substituted(a1.substr(0, 7), {3}), 3, 60},
      {"piece of 8, one mismatch", in.substr(0, 52) + substituted(a1.substr(0, 8), {3}), 3, 52},
      {"piece of 8, two mismatches", in.substr(0, 52) + substituted(a1.substr(0, 8), {1, 6}), 3,
       60},
      {"32 bases, four mismatches", in.substr(0, 20) + substituted(a1, {0, 9, 18, 27}), 3, 20},
      {"32 bases, five mismatches",
       in.substr(0, 28) + substituted(a1.substr(0, 32), {0, 6, 12, 18, 24}), 3, 60},
      // N neither agrees nor disagrees: four mismatches over the 29 bases left.
      {"N in the read", in.substr(0, 20) + substituted("NNN" + a1.substr(3), {9, 18, 27}), 3, 20},
      {"a run of N is no adapter", in.substr(0, 50) + std::string(10, 'N'), 1, 60},
      {"lower case", in.substr(0, 30) + "agatcggaagagcgtcgtgt", 3, 30},
      {"the leftmost of two adapters", in.substr(0, 10) + kAdapter2 + a1, 3, 10},
  };
  const std::vector<adapter_word> adapters = truseq();
  for (const auto& row : rows)
    EXPECT_EQ(adapter_start(row.read, adapters, row.min), row.keep) << row.what;
  EXPECT_EQ(adapter_start(in.substr(0, 20) + a1, {}, 1), 54) << "no adapters";
}

// Pairs: cut on both mates at the insert length, which the adapter pieces and the overlap of
// read 1 with read 2's reverse complement agree on; 3' pieces that chance could give are cut
// only where the overlap places them, and never in a repeat that fits at several lengths.
TEST(AdapterSearch, PairCutsBothMatesAtTheInsertLength) {
  std::mt19937 rng(43);
  const size_t n = 60;
  auto insert_pair = [&](size_t length) {
    const std::string f = random_dna(rng, length);
    return std::pair{read_through(f, kAdapter1, n),
                     read_through(orv::get_rvc_str(f), kAdapter2, n)};
  };
  const auto [s1, s2] = insert_pair(30);
  const auto [e1, e2] = insert_pair(59);
  const auto [d1, d2] = insert_pair(57);
  const auto [t1, t2] = insert_pair(44);
  const auto [w1, w2] = insert_pair(50);
  // An ordinary pair (insert 100) whose mates both end in the adapters' first letters.
  std::string frag = random_dna(rng, 100);
  frag.replace(58, 2, "AG");
  frag.replace(40, 2, "CT");  // read 2's last letters: AG
  const std::string o1 = frag.substr(0, n), o2 = orv::get_rvc_str(frag).substr(0, n);
  struct {
    const char* what;
    std::string r1, r2;
    int32_t min;
    std::pair<int32_t, int32_t> keep;
  } rows[] = {
      {"insert 30", s1, s2, 3, {30, 30}},
      {"insert 59, pieces of 1", e1, e2, 1, {59, 59}},
      {"insert 59, pieces of 1 under the least length 2", e1, e2, 2, {60, 60}},
      {"insert 57, both 3-letter pieces damaged",
       substituted(d1, {58}),
       substituted(d2, {57}),
       1,
       {57, 57}},
      {"insert 30, read 2's adapter gone", s1, s2.substr(0, 30) + random_dna(rng, 30), 3, {30, 30}},
      {"insert 44, 16-letter pieces, read 2's damaged",
       t1,
       substituted(t2, {46, 50, 55}),
       3,
       {44, 44}},
      {"insert 30, mates swapped", s2, s1, 3, {30, 30}},
      {"adapter dimer", read_through("", kAdapter1, n), read_through("", kAdapter2, n), 3, {0, 0}},
      {"read 2 shorter than the insert", w1, w2.substr(0, 40), 3, {50, 40}},
      {"read 1 empty, read 2 ending in adapter letters", "", o2, 1, {0, 60}},
      {"ordinary pair ending in adapter letters", o1, o2, 1, {60, 60}},
      // The overlap alone places the insert end only where the pieces look like the adapters.
      {"insert 50 into an adapter not given",
       w1.substr(0, 50) + "TCTAGCCTTC",
       w2.substr(0, 50) + "TCTAGCCTTC",
       1,
       {60, 60}},
      {"poly-A", std::string(n, 'A'), std::string(n, 'T'), 1, {60, 60}},
      // Both mates end in an adapter's first letter and the overlap fits at every length.
      {"poly-A, read 2 ending in A",
       std::string(n, 'A'),
       std::string(n - 1, 'T') + "A",
       1,
       {60, 60}},
  };
  const std::vector<adapter_word> adapters = truseq();
  for (const auto& row : rows)
    EXPECT_EQ(pair_adapter_starts(row.r1, row.r2, adapters, row.min), row.keep) << row.what;
  EXPECT_EQ(pair_adapter_starts(s1, s2, {}, 1), std::pair(60, 60)) << "no adapters";
}

namespace {
class TrimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(29);
    const std::string vector = random_dna(rng, 40);
    fa = fasta_of({random_dna(rng, 35), vector});
    for (int p = 0; p < 2; ++p) {
      const pair_files f = make_pairs(rng, "p" + std::to_string(p) + "_", vector, 30);
      inputs["in" + std::to_string(p) + "_1.fq"] = f.r1;
      inputs["in" + std::to_string(p) + "_2.fq"] = f.r2;
    }
    inputs["se.fq"] =
        test_util::fastq({{"s0", random_dna(rng, 90), std::string(90, 'I')},
                          {"s1", random_dna(rng, 90), std::string(90, '#')},
                          {"s2", random_dna(rng, 75) + vector, std::string(115, 'I')}});
    write_inputs(run);
  }
  void write_inputs(const test_util::temp_dir& dir) const {
    dir.write("v.fa", fa);
    for (const auto& [name, text] : inputs) dir.write(name, text);
  }
  // The files trimming() writes when called directly with these outputs, in a fresh directory.
  std::map<std::string, std::string> direct(const std::vector<std::string>& pfqs,
                                            const std::vector<std::string>& op,
                                            const std::vector<std::string>& os) const {
    test_util::temp_dir dir;
    write_inputs(dir);
    trm_t trm;
    trm.vecfa = dir.file("v.fa");
    for (const auto& n : op) trm.op.push_back(dir.file(n));
    for (const auto& n : os) trm.os.push_back(dir.file(n));
    std::vector<std::string> in;
    for (const auto& n : pfqs) in.push_back(dir.file(n));
    orv::low_complexity lc;
    captured([&] { trimming(in, {dir.file("se.fq")}, trm, lc, 10000, true); });
    std::map<std::string, std::string> files;
    for (const auto* list : {&op, &os})
      for (const auto& n : *list) files[n] = dir.read(n);
    return files;
  }
  // An empty vecfa leaves -trm_vecfa out.
  static std::vector<std::string> args(const std::string& ipfq, const std::string& op,
                                       const std::string& os, std::vector<std::string> more = {},
                                       const std::string& vecfa = "v.fa") {
    std::vector<std::string> a = {"-tasks", "Trim",  "-ipfq",         ipfq,    "-isfq",
                                  "se.fq",  "-opfq", "o_1.fq,o_2.fq", "-osfq", "o_s.fq"};
    if (!vecfa.empty()) a.insert(a.end(), {"-trm_vecfa", vecfa});
    a.insert(a.end(), {"-trm_op", op, "-trm_os", os});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // The lines the task prints, from "\tRead in vectors" to the last count line.
  static std::string task_lines(const std::string& out) {
    const size_t from = out.find("\tRead in vectors");
    const size_t to = out.rfind(" trimmed\n");
    if (from == std::string::npos || to == std::string::npos || to < from) return "";
    return out.substr(from, to + 9 - from);
  }
  test_util::temp_dir run;
  std::string fa;
  std::map<std::string, std::string> inputs;
};
}  // namespace

TEST_F(TrimRun, SharedModeWithSingleEndReads) {
  const auto r = test_util::run_cli(
      run.path(), args("in0_1.fq,in0_2.fq,in1_1.fq,in1_2.fq", "a.fq,b.fq", "c.fq", {"-noclean"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto expected =
      direct({"in0_1.fq", "in0_2.fq", "in1_1.fq", "in1_2.fq"}, {"a.fq", "b.fq"}, {"c.fq"});
  for (const auto& [name, text] : expected) EXPECT_EQ(run.read(name), text) << name;
  EXPECT_EQ(run.read("o_1.fq"), expected.at("a.fq"));
  EXPECT_EQ(run.read("o_2.fq"), expected.at("b.fq"));
  EXPECT_EQ(run.read("o_s.fq"), expected.at("c.fq"));
  // Lone mates first, then the single-end reads: s0 kept, s1 dropped, s2 not vector-trimmed.
  const std::string c = expected.at("c.fq");
  EXPECT_NE(c.find("@p0_1/2\n"), std::string::npos);
  EXPECT_LT(c.find("@p1_"), c.find("@s0\n"));
  EXPECT_EQ(c.substr(c.find("@s0\n")),
            test_util::fastq({{"s0", inputs.at("se.fq").substr(4, 90), std::string(90, 'I')}}) +
                inputs.at("se.fq").substr(inputs.at("se.fq").find("@s2\n")));
  EXPECT_EQ(
      task_lines(r.out),
      "\tRead in vectors ...\t\t2 vector sequences read\n"
      // 6 pairs of each of the 4 kinds of change, and one read starting with a low-quality base
      "\tprocess files: in0_1.fq and in0_2.fq\n\n\t\ttotal reads: 60, 25 trimmed\n"
      "\tprocess files: in1_1.fq and in1_2.fq\n\n\t\ttotal reads: 60, 24 trimmed\n"
      "\tprocess files: se.fq\n\n\t\ttotal reads: 3, 1 trimmed\n");
}

TEST_F(TrimRun, PerPairModeAndSilent) {
  const auto r = test_util::run_cli(
      run.path(), args("in0_1.fq,in0_2.fq,in1_1.fq,in1_2.fq", "a1.fq,b1.fq,a2.fq,b2.fq",
                       "c1.fq,c2.fq", {"-silent", "-noclean"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto expected = direct({"in0_1.fq", "in0_2.fq", "in1_1.fq", "in1_2.fq"},
                               {"a1.fq", "b1.fq", "a2.fq", "b2.fq"}, {"c1.fq", "c2.fq"});
  for (const auto& [name, text] : expected) EXPECT_EQ(run.read(name), text) << name;
  // In per-pair mode the final files join the files of the pairs in input order.
  EXPECT_EQ(run.read("o_1.fq"), expected.at("a1.fq") + expected.at("a2.fq"));
  EXPECT_EQ(run.read("o_s.fq"), expected.at("c1.fq") + expected.at("c2.fq"));
  // The single-end reads go only to the singleton file of the last pair.
  EXPECT_NE(expected.at("c2.fq").find("@s0\n"), std::string::npos);
  EXPECT_EQ(expected.at("c1.fq").find("@s0\n"), std::string::npos);
  // Silent: no "process files" lines; the vector lines and the count lines stay.
  EXPECT_EQ(task_lines(r.out),
            "\tRead in vectors ...\t\t2 vector sequences read\n"
            "\t\ttotal reads: 60, 25 trimmed\n\t\ttotal reads: 60, 24 trimmed\n"
            "\t\ttotal reads: 3, 1 trimmed\n");
}

TEST_F(TrimRun, FailuresStopBeforeAnyOutputIsCreated) {
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {"4 -trm_op, 1 -trm_os",
       args("in0_1.fq,in0_2.fq,in1_1.fq,in1_2.fq", "a1.fq,b1.fq,a2.fq,b2.fq", "c.fq"),
       "\n[EXIT]: In trimming() SC failed\n"},
      {"vector file missing", args("in0_1.fq,in0_2.fq", "a1.fq,b1.fq", "c.fq", {}, "missing.fa"),
       // checked with the other inputs, before any task starts
       "[WARNING] opening file: missing.fa failed!\n\n[EXIT]: cannot open input file "
       "missing.fa: No such file or directory\n"},
  };
  for (const auto& row : rows) {
    const auto r = test_util::run_cli(run.path(), row.args);
    EXPECT_EQ(r.status, 1) << row.what << "\n" << r.out;
    EXPECT_NE(r.out.find(row.message), std::string::npos) << row.what << "\n" << r.out;
    for (const char* name :
         {"a1.fq", "b1.fq", "a2.fq", "b2.fq", "c.fq", "o_1.fq", "o_2.fq", "o_s.fq"})
      EXPECT_FALSE(run.exists(name)) << row.what << ": " << name;
  }
}

// The whole task by the binary, with and without -lc_mode entropy: a GC-rich pair (89 % C and G)
// and a read of trinucleotide repeats trade places; the repeat's mate is then a singleton.
TEST(TrimCli, EntropyModeInPlaceOfTheCompositionRule) {
  std::mt19937 rng(43);
  std::vector<test_util::fq_rec> r1, r2;
  for (int i = 0; i < 6; ++i) {
    r1.push_back({"p" + std::to_string(i) + "/1", random_dna(rng, 100), std::string(100, 'I')});
    r2.push_back({"p" + std::to_string(i) + "/2", random_dna(rng, 100), std::string(100, 'I')});
  }
  r1[1].seq = test_util::random_bases(rng, 100, "CCCCCCCCGGGGGGGGTA");
  r2[1].seq = test_util::random_bases(rng, 100, "CCCCCCCCGGGGGGGGTA");
  r1[4].seq.clear();
  while (r1[4].seq.size() < 100) r1[4].seq += "CAG";
  r1[4].seq.resize(100);
  test_util::temp_dir dir;
  dir.write("a_1.fq", test_util::fastq(r1));
  dir.write("a_2.fq", test_util::fastq(r2));
  auto without = [](std::vector<test_util::fq_rec> reads, size_t i) {
    reads.erase(reads.begin() + static_cast<long>(i));
    return test_util::fastq(reads);
  };
  const struct {
    std::vector<std::string> flags;
    size_t dropped;  // the pair that is not written; with the repeat, its mate 2 is a singleton
  } runs[] = {{{}, 1},
              {{"-lc_mode", "entropy"}, 4},
              {{"-lc_mode", "entropy", "-pthreads", "1", "-batch", "10000"}, 4}};
  for (const auto& run : runs) {
    std::vector<std::string> args = {"-tasks",  "Trim",          "-ipfq",   "a_1.fq,a_2.fq",
                                     "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq",
                                     "-opfq",   "o_1.fq,o_2.fq", "-osfq",   "o_s.fq"};
    args.insert(args.end(), run.flags.begin(), run.flags.end());
    const auto r = test_util::run_cli(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read("o_1.fq"), without(r1, run.dropped)) << run.dropped;
    EXPECT_EQ(dir.read("o_2.fq"), without(r2, run.dropped)) << run.dropped;
    EXPECT_EQ(dir.read("o_s.fq"), run.dropped == 4 ? test_util::fastq({r2[4]}) : "");
  }
}

TEST_F(TrimRun, NoVectorFile) {
  const auto r =
      test_util::run_cli(run.path(), args("in0_1.fq,in0_2.fq", "a.fq,b.fq", "c.fq", {}, ""));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\tRead in vectors ...[WARNING] opening file:  failed!\n"
                       "\t\t0 vector sequences read\n\t\tno vector trimming applied\n\n"),
            std::string::npos)
      << r.out;
  // Vector-carrying reads are then only quality-trimmed: s2 is kept whole.
  EXPECT_NE(run.read("o_s.fq").find(inputs.at("se.fq").substr(inputs.at("se.fq").find("@s2\n"))),
            std::string::npos);
}

// The final files and the count lines do not depend on -pthreads or -batch.
TEST_F(TrimRun, ThreadsAndBatchDoNotChangeOutput) {
  std::mt19937 rng(31);
  const pair_files big = make_pairs(rng, "q", random_dna(rng, 40), 12000);
  run.write("big_1.fq", big.r1);
  run.write("big_2.fq", big.r2);
  std::vector<std::string> reference;
  for (const auto& [threads, batch] : std::vector<std::pair<const char*, const char*>>{
           {"1", "10000"}, {"8", "10000"}, {"3", "100000"}}) {
    const auto r = test_util::run_cli(run.path(), args("big_1.fq,big_2.fq", "a.fq,b.fq", "c.fq",
                                                       {"-pthreads", threads, "-batch", batch}));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> got = {task_lines(r.out), run.read("o_1.fq"), run.read("o_2.fq"),
                                          run.read("o_s.fq")};
    if (reference.empty()) {
      reference = got;
      EXPECT_NE(got[1], "");
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], reference[i])
          << "-pthreads " << threads << " -batch " << batch << " output " << i;
  }
}

namespace {
// Pairs of 100-letter reads, every third one a short insert (20 to 90 letters) reading into
// the adapters, with the outputs adapter mode gives: the inserts, the others whole. Read 1 of
// pair 1 has an N in its insert, which the case rule writes as A.
struct adapter_pairs {
  std::string r1, r2, out1, out2;
  int short_inserts = 0;
};
adapter_pairs make_adapter_pairs(std::mt19937& rng, int n) {
  adapter_pairs p;
  for (int i = 0; i < n; ++i) {
    const std::string name = std::string("a").append(std::to_string(i));
    std::string s1, s2, k1, k2;
    if (i % 3 == 1) {
      const std::string f = random_dna(rng, 20 + rng() % 71);
      s1 = read_through(f, kAdapter1, 100);
      s2 = read_through(orv::get_rvc_str(f), kAdapter2, 100);
      if (i == 1) s1[5] = 'N';
      k1 = f;
      if (i == 1) k1[5] = 'A';
      k2 = orv::get_rvc_str(f);
      ++p.short_inserts;
    } else {
      // No adapter start at either end.
      s1 = k1 = random_dna(rng, 99) + "C";
      s2 = k2 = random_dna(rng, 99) + "G";
    }
    const std::string q(100, 'I');
    p.r1 += test_util::fastq({{name + "/1", s1, q}});
    p.r2 += test_util::fastq({{name + "/2", s2, q}});
    p.out1 += test_util::fastq({{name + "/1", k1, q.substr(0, k1.size())}});
    p.out2 += test_util::fastq({{name + "/2", k2, q.substr(0, k2.size())}});
  }
  return p;
}

// The first line where two texts differ, with its number; empty when they are equal. Keeps
// the failure message of a large output short.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream a(got), b(want);
  std::string x, y;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, x));
    const bool more_b = static_cast<bool>(std::getline(b, y));
    if (!more_a && !more_b) return "";
    if (!more_a || !more_b || x != y)
      return "line " + std::to_string(line) + ": got \"" + x + "\", want \"" + y + "\"";
  }
}

std::vector<std::string> adapter_run_args(std::vector<std::string> more) {
  std::vector<std::string> a = {"-tasks",  "Trim",   "-ipfq",         "in_1.fq,in_2.fq",
                                "-isfq",   "se.fq",  "-opfq",         "o_1.fq,o_2.fq",
                                "-osfq",   "o_s.fq", "-trm_op",       "t_1.fq,t_2.fq",
                                "-trm_os", "t_s.fq", "-trm_vecfa",    "a.fa",
                                "-trm_q",  "-1",     "-trm_min_rlen", "1",
                                "-lc_n",   "100",    "-lc_mono",      "100",
                                "-lc_di",  "100"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}
}  // namespace

// The binary with and without adapter mode: with it, short-insert pairs come out as their
// inserts and a single-end read is cut at its adapter; without it, vector mode as before.
TEST(AdapterRun, CutsPairsAtTheInsertAndSingleReadsAtTheAdapter) {
  std::mt19937 rng(47);
  const adapter_pairs p = make_adapter_pairs(rng, 30);
  const std::string se_insert = random_dna(rng, 40), se_plain = random_dna(rng, 79) + "C";
  test_util::temp_dir dir;
  dir.write("a.fa", fasta_of({kAdapter1, kAdapter2}));
  dir.write("in_1.fq", p.r1);
  dir.write("in_2.fq", p.r2);
  dir.write("se.fq",
            test_util::fastq({{"s0", se_insert + kAdapter2 + "AAAAAA", std::string(80, 'I')},
                              {"s1", se_plain, std::string(80, 'I')}}));
  const auto r = test_util::run_cli(dir.path(), adapter_run_args({"-trm_mode", "adapter"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("o_1.fq"), p.out1);
  EXPECT_EQ(dir.read("o_2.fq"), p.out2);
  EXPECT_EQ(dir.read("o_s.fq"), test_util::fastq({{"s0", se_insert, std::string(40, 'I')},
                                                  {"s1", se_plain, std::string(80, 'I')}}));
  const std::string lines = "\tRead in adapters ...\t\t2 adapter sequences read\n";
  EXPECT_NE(r.out.find(lines), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("total reads: 60, " + std::to_string(2 * p.short_inserts) + " trimmed\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("total reads: 2, 1 trimmed\n"), std::string::npos) << r.out;

  const std::string adapter_out = dir.read("o_1.fq");
  const auto v = test_util::run_cli(dir.path(), adapter_run_args({}));
  ASSERT_EQ(v.status, 0) << v.out;
  const std::string vector_out = dir.read("o_1.fq"), vector_se = dir.read("o_s.fq");
  EXPECT_NE(vector_out, adapter_out);
  EXPECT_EQ(v.out.find("adapter"), std::string::npos) << v.out;
  const auto named = test_util::run_cli(dir.path(), adapter_run_args({"-trm_mode", "vector"}));
  ASSERT_EQ(named.status, 0) << named.out;
  EXPECT_EQ(dir.read("o_1.fq"), vector_out);
  EXPECT_EQ(dir.read("o_s.fq"), vector_se);
}

// Adapter mode's outputs and count lines do not depend on -pthreads or -batch.
TEST(AdapterRun, ThreadsAndBatchDoNotChangeOutput) {
  std::mt19937 rng(53);
  const adapter_pairs p = make_adapter_pairs(rng, 12000);
  test_util::temp_dir dir;
  dir.write("a.fa", fasta_of({kAdapter1, kAdapter2}));
  dir.write("in_1.fq", p.r1);
  dir.write("in_2.fq", p.r2);
  dir.write("se.fq", p.r1);
  std::string reference;
  for (const auto& [threads, batch] : std::vector<std::pair<const char*, const char*>>{
           {"1", "10000"}, {"8", "10000"}, {"3", "100000"}}) {
    const auto r = test_util::run_cli(
        dir.path(),
        adapter_run_args({"-trm_mode", "adapter", "-pthreads", threads, "-batch", batch}));
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t from = r.out.find("\tRead in adapters");
    ASSERT_NE(from, std::string::npos) << r.out;
    const std::string got = r.out.substr(from, r.out.rfind(" trimmed\n") - from) +
                            dir.read("o_1.fq") + dir.read("o_2.fq") + dir.read("o_s.fq");
    if (reference.empty()) {
      reference = got;
      EXPECT_EQ(first_difference(dir.read("o_1.fq"), p.out1), "");
      EXPECT_EQ(first_difference(dir.read("o_2.fq"), p.out2), "");
      continue;
    }
    EXPECT_EQ(first_difference(got, reference), "")
        << "-pthreads " << threads << " -batch " << batch;
  }
}
