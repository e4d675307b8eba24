#include "seq_frq_est.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "seq_code.h"
#include "test_util.h"

using namespace seq_frq_est::detail;  // the steps of the task are what these tests check

namespace {
using test_util::captured;
using test_util::thread_count_guard;

seq_batch batch_of(const std::vector<std::string>& reads) {
  seq_batch b;
  for (const auto& r : reads) b.push_back(r);
  return b;
}

std::map<uint32_t, uint32_t> as_map(const kfrq_t& t) {
  std::map<uint32_t, uint32_t> m;
  t.for_each([&](uint32_t code, uint32_t n) { m[code] += n; });
  return m;
}

using test_util::fastq_of;

// Naive canonical k-mers: letters to codes one window at a time, reverse complement by string.
std::set<uint32_t> naive_codes(const std::string& s, int k) {
  std::set<uint32_t> codes;
  const std::string valid = "ACGTacgt";
  for (size_t p = 0; p + static_cast<size_t>(k) <= s.size(); ++p) {
    const std::string w = s.substr(p, static_cast<size_t>(k));
    if (w.find_first_not_of(valid) != std::string::npos) continue;
    uint32_t fwd = 0, rc = 0;
    for (char c : w) fwd = (fwd << 2) | static_cast<uint32_t>(valid.find(c) % 4);
    for (size_t i = w.size(); i-- > 0;)
      rc = (rc << 2) | (3 - static_cast<uint32_t>(valid.find(w[i]) % 4));
    codes.insert(std::min(fwd, rc));
  }
  return codes;
}

// Splits the output of a silent run into the high-frequency reports (sorted, since they come
// in no fixed order) and the results block after them.
struct silent_output {
  std::vector<std::string> reports;
  std::string results;
};
silent_output split_reports(const std::string& out) {
  silent_output r;
  size_t p = 0;
  while (p < out.size() && out[p] == '>') {
    const size_t seq_end = out.find('\n', out.find('\n', p) + 1);
    r.reports.push_back(out.substr(p, seq_end + 1 - p));
    p = seq_end + 1;
  }
  r.results = out.substr(p);
  std::sort(r.reports.begin(), r.reports.end());
  return r;
}

// Positions of the reports, sorted.
std::vector<int> report_positions(const std::vector<std::string>& reports) {
  std::vector<int> pos;
  for (const auto& r : reports) pos.push_back(std::stoi(r.substr(1)));
  std::sort(pos.begin(), pos.end());
  return pos;
}

std::vector<int> range(int from, int to) {  // from .. to - 1
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(KmerCount, EdgeCasesOfTheTable) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    int k;
    std::map<uint32_t, uint32_t> table;
  };
  const Case cases[] = {
      {"a k-mer three times in one read counts once", {"AAAAA"}, 3, {{0, 1}}},
      {"a k-mer and its reverse complement in two reads", {"AAC", "GTT"}, 3, {{1, 2}}},
      {"one read holding both counts once", {"AACGTT"}, 3, {{1, 1}, {6, 1}}},
      {"ACGT is its own reverse complement, case ignored", {"ACGT", "acgt"}, 4, {{27, 2}}},
      {"windows with N give nothing; AAA and TTT are one", {"AAANTTT"}, 3, {{0, 1}}},
      {"a read shorter than k adds nothing", {"AC", ""}, 3, {}},
      {"k = 16 keeps all 32 bits", {"GAAAAAAAAAAAAAAA"}, 16, {{0x80000000u, 1}}},
  };
  for (const bool dense : {false, true})
    for (const Case& c : cases) {
      kfrq_t t(c.k, dense);
      kmer_cnt_in_seqs(t, batch_of(c.reads), c.k);
      EXPECT_EQ(as_map(t), c.table) << c.what << " dense=" << dense;
      EXPECT_EQ(t.size(), c.table.size()) << c.what << " dense=" << dense;
    }
}

// A count never wraps around: it stops at the largest value, in add and in merge, in either
// layout (the dense one past its byte, in the part's overflow).
TEST(KmerCount, CountsSaturate) {
  for (const bool dense : {false, true}) {
    kfrq_t a(10, dense), b(10, dense);
    ASSERT_EQ(a.dense(), dense);
    a.add(7, UINT32_MAX - 1);
    b.add(7, 5);
    a.add(7, 1);
    EXPECT_EQ(a.count(7), UINT32_MAX) << dense;
    a.add(7, 1);
    EXPECT_EQ(a.count(7), UINT32_MAX) << dense;
    for (size_t p = 0; p < kfrq_t::kParts; ++p) b.merge_part(a, p);
    EXPECT_EQ(b.count(7), UINT32_MAX) << dense;
    EXPECT_EQ(b.size(), 1u) << dense;
    EXPECT_EQ(as_map(b), (std::map<uint32_t, uint32_t>{{7, UINT32_MAX}})) << dense;
  }
}

// The dense byte runs out at 255: counts on either side of it, reached one read at a time
// and in steps, read back the same through count, for_each and the estimates.
TEST(KmerCount, DenseCountsCarryPastTheirByte) {
  for (const uint32_t times : {254u, 255u, 256u, 257u, 600u}) {
    const std::vector<std::string> reads(times, "ACGTTGCAAG");  // 10 letters: one code
    kfrq_t dense(10, true), hashed;
    ASSERT_TRUE(dense.dense());
    kmer_cnt_in_seqs(dense, batch_of(reads), 10);
    kmer_cnt_in_seqs(hashed, batch_of(reads), 10);
    EXPECT_EQ(as_map(dense), as_map(hashed)) << times;
    EXPECT_EQ(as_map(dense).begin()->second, times);
    std::vector<int32_t> est;
    seq_freq(est, dense, 10, batch_of({reads[0]}));
    EXPECT_EQ(est, std::vector<int32_t>{static_cast<int32_t>(times)});
    const uint32_t code = as_map(dense).begin()->first;
    dense.add(code, 300);  // across the byte in one step
    EXPECT_EQ(dense.count(code), times + 300) << times;
    EXPECT_EQ(dense.size(), 1u);
  }
}

TEST(KmerCount, DenseTableWhenTheInputHoldsAboutAByteACode) {
  test_util::temp_dir dir;
  dir.write("a.fq", fastq_of({"ACGTACGTACGTAC"}));
  const std::vector<std::string> files{dir.file("a.fq"), dir.file("missing.fq")};
  EXPECT_TRUE(dense_table_pays(files, 12));  // 16 MiB: always
  EXPECT_FALSE(dense_table_pays(files, 13));
  EXPECT_FALSE(kfrq_t(14, false).dense());
  EXPECT_FALSE(kfrq_t(15, true).dense());  // 1 GiB: never
  EXPECT_FALSE(kfrq_t(4, true).dense());
}

// The hash table against a std::map over random reads (lower case, N, repeats), merged over
// several batches, for several k and thread counts; then the estimates against the naive mean.
TEST(KmerCount, MatchesNaiveCountsAndMeans) {
  thread_count_guard guard;
  std::mt19937 rng(7);
  for (int k : {1, 3, 8, 13, 16}) {
    std::vector<std::string> reads;
    for (int i = 0; i < 3000; ++i) {
      std::string r;
      const int len = static_cast<int>(rng() % 160);
      for (int j = 0; j < len; ++j) r += "ACGTacgtN"[rng() % (j % 50 < 45 ? 8 : 9)];
      reads.push_back(r);
      if (rng() % 4 == 0) reads.push_back(reads[rng() % reads.size()]);  // repeats
    }
    for (int i = 0; i < 3; ++i) {  // long reads: hundreds of codes in some sort buckets
      std::string r;
      for (int j = 0; j < 6000; ++j) r += "ACGT"[rng() % (i == 0 ? 2 : 4)];
      reads.push_back(r);
    }
    std::map<uint32_t, uint32_t> naive;
    std::vector<std::set<uint32_t>> per_read;
    for (const auto& r : reads) {
      per_read.push_back(naive_codes(r, k));
      for (uint32_t c : per_read.back()) ++naive[c];
    }
    for (const auto& [threads, dense] : {std::pair{1, false}, {8, false}, {1, true}, {8, true}}) {
      omp_set_num_threads(threads);
      kfrq_t t(k, dense);
      const size_t chunk = 700;  // several batches merged into one table
      for (size_t from = 0; from < reads.size(); from += chunk)
        kmer_cnt_in_seqs(
            t,
            batch_of({reads.begin() + static_cast<long>(from),
                      reads.begin() + static_cast<long>(std::min(reads.size(), from + chunk))}),
            k);
      ASSERT_EQ(as_map(t), naive) << "k=" << k << " threads=" << threads << " dense=" << dense;
      for (const auto& [code, n] : naive) ASSERT_EQ(t.count(code), n) << "k=" << k;
      // All T is never canonical (its reverse complement, all A, is smaller): never stored.
      EXPECT_EQ(t.count(static_cast<uint32_t>((uint64_t{1} << (2 * k)) - 1)), 0u) << "k=" << k;

      std::vector<int32_t> est{-5};  // seq_freq appends after what is there
      const silent_output out =
          split_reports(captured([&] { seq_freq(est, t, k, batch_of(reads)); }));
      EXPECT_EQ(out.results, "") << "only reports are printed";
      ASSERT_EQ(est.size(), reads.size() + 1);
      EXPECT_EQ(est[0], -5);
      std::vector<std::string> want_reports;
      for (size_t i = 0; i < reads.size(); ++i) {
        uint64_t sum = 0;
        for (uint32_t c : per_read[i]) sum += naive[c];
        const int32_t want =
            per_read[i].empty() ? 0 : static_cast<int32_t>(sum / per_read[i].size());
        ASSERT_EQ(est[i + 1], want) << "k=" << k << " threads=" << threads << " read " << reads[i];
        if (want > 1000) want_reports.push_back(">" + std::to_string(i) + "\n" + reads[i] + "\n");
      }
      std::sort(want_reports.begin(), want_reports.end());
      EXPECT_EQ(out.reports, want_reports) << "k=" << k << " threads=" << threads;
    }
  }
}

// Many distinct codes so that every part grows and merging fills empty and full parts.
TEST(KmerCount, LargeTableMergedFromManyThreads) {
  thread_count_guard guard;
  omp_set_num_threads(8);
  std::mt19937 rng(11);
  std::vector<std::string> reads(4000);
  for (auto& r : reads)
    for (int j = 0; j < 150; ++j) r += "ACGT"[rng() & 3];
  std::map<uint32_t, uint32_t> naive;
  for (const auto& r : reads)
    for (uint32_t c : naive_codes(r, 16)) ++naive[c];
  kfrq_t t;
  kmer_cnt_in_seqs(t, batch_of(reads), 16);
  kmer_cnt_in_seqs(t, batch_of(reads), 16);  // the same reads again double every count
  ASSERT_EQ(t.size(), naive.size());
  for (const auto& [code, n] : naive) ASSERT_EQ(t.count(code), 2 * n);
}

TEST(SeqFreq, EstimatesOfOneBatch) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    int k;
    std::vector<int32_t> estimates;
  };
  const Case cases[] = {
      {"three short reads", {"ACGTACGT", "ACG", "NNNNN"}, 3, {1, 2, 0}},
      {"unique reads get 1, identical pair 2", {"AAAAC", "GGGGT", "AAAAC"}, 4, {2, 1, 2}},
      {"truncated mean: counts 2 and 1 give 1", {"AAAC", "AAA"}, 3, {1, 2}},
      {"shorter than k or only N gives 0", {"AC", "NNNN", "ACG"}, 3, {0, 0, 1}},
  };
  for (const Case& c : cases) {
    const seq_batch seqs = batch_of(c.reads);
    kfrq_t t;
    kmer_cnt_in_seqs(t, seqs, c.k);
    std::vector<int32_t> est;
    seq_freq(est, t, c.k, seqs);
    EXPECT_EQ(est, c.estimates) << c.what;
  }
}

class SeqFrqTask : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test_util::temp_dir dir;
};

TEST_F(SeqFrqTask, ResultsBlockAndProgressLines) {
  dir.write("a.fq", fastq_of({"ACGTACGT", "ACG"}));
  dir.write("b.fq", fastq_of({"NNNNN"}));
  const std::string a = dir.file("a.fq"), b = dir.file("b.fq");
  const std::string results = "2 kmers observed\n2\t1\t\n\n# reads 3\n1\n2\n0\n";
  EXPECT_EQ(captured([&] { estSeqFrq({}, {a, b}, 3, 10000, true); }), results);
  const std::string pass =
      "\t\tprocess file: " + a + "\n\t\tprocess file: " + b + "\n\t\t3 reads analyzed\n";
  EXPECT_EQ(captured([&] {
              estSeqFrq({}, {a, b}, 3, 10000, false);
            }),
            "\tobtain 3-mer frequency\n" + pass + "\tnumer of kmers: 2\n" + pass + results);
  EXPECT_EQ(captured([&] { estSeqFrq({}, {}, 3, 10000, false); }),
            "\tobtain 3-mer frequency\n\t\t0 reads analyzed\n\tnumer of kmers: 0\n\t\t0 reads "
            "analyzed\n0 kmers observed\n\n\n# reads 0\n");
}

// Counts of 65536 and more are sorted apart from the smaller ones; the line still runs from the
// largest count to the smallest, across that divide and within it.
TEST_F(SeqFrqTask, LargeCountsLeadTheCountLineInDescendingOrder) {
  // 3-mers: AAA 70000 times, AGA 66000, CCC 65536, ACG 65535 (each read holds one), GAC twice.
  std::string text;
  const struct {
    const char* read;
    int copies;
  } reads[] = {{"CCC", 65536}, {"AAA", 70000}, {"ACG", 65535}, {"AGA", 66000}, {"GAC", 2}};
  for (const auto& r : reads)
    text += test_util::fastq_of(std::vector<std::string>(r.copies, r.read));
  dir.write("s.fq", text);
  const std::string out = captured([&] { estSeqFrq({}, {dir.file("s.fq")}, 3, 500000, true); });
  const std::string head = "5 kmers observed\n";
  const size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(at + head.size(), out.find('\n', at + head.size()) - at - head.size()),
            "70000\t66000\t65536\t65535\t2\t");
}

// Reports above 1000 only, with positions counted within each batch; batches are filled up
// across file boundaries, paired files first.
TEST_F(SeqFrqTask, HighFrequencyReportsAndTheirPositions) {
  thread_count_guard guard;
  const std::string hot = "ACGTTGCAAGGCTTAACG";
  struct Case {
    const char* what;
    std::vector<int> copies;  // copies of hot in each file (the first two are a pair)
    int batch;
    std::vector<int> positions;
  };
  auto cat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  const Case cases[] = {
      {"1000 copies: estimate 1000, no report", {400, 400, 200}, 10000, {}},
      {"1001 copies: reported", {400, 400, 201}, 10000, range(0, 1001)},
      {"batches filled across files",
       {300, 300, 500},
       500,
       cat(cat(range(0, 500), range(0, 500)), range(0, 100))},
  };
  for (const Case& c : cases) {
    std::vector<std::string> files;
    for (size_t f = 0; f < c.copies.size(); ++f) {
      files.push_back(dir.file("hot" + std::to_string(f) + ".fq"));
      dir.write("hot" + std::to_string(f) + ".fq",
                fastq_of(std::vector<std::string>(static_cast<size_t>(c.copies[f]), hot)));
    }
    int total = 0;
    for (int n : c.copies) total += n;
    for (int threads : {1, 8}) {
      omp_set_num_threads(threads);
      const silent_output out = split_reports(captured([&] {
        estSeqFrq({files[0], files[1]}, {files[2]}, 5, c.batch, true);
      }));
      EXPECT_EQ(report_positions(out.reports), c.positions) << c.what << " threads=" << threads;
      for (const auto& r : out.reports) EXPECT_EQ(r.substr(r.find('\n') + 1), hot + "\n") << c.what;
      const std::string line = std::to_string(total) + "\n";
      EXPECT_NE(out.results.find("\n\n# reads " + line + line), std::string::npos) << c.what;
    }
  }
}

// The results block is the same for any thread count and batch size; the reports are the same
// for any thread count.
TEST_F(SeqFrqTask, ResultsDoNotDependOnThreadsOrBatch) {
  thread_count_guard guard;
  std::mt19937 rng(3);
  std::vector<std::string> pool;
  for (int i = 0; i < 300; ++i) {
    std::string r;
    for (int j = 0; j < 40 + static_cast<int>(rng() % 111); ++j)
      r += "ACGTN"[rng() % (j == 7 ? 5 : 4)];
    pool.push_back(r);
  }
  std::vector<std::string> f1, f2, s;
  for (int i = 0; i < 2500; ++i) {
    // one sequence in about half of the reads: frequent enough to be reported
    const std::string& r = rng() % 2 ? pool[0] : pool[rng() % pool.size()];
    (i < 1000 ? f1 : i < 2000 ? f2 : s).push_back(r);
  }
  dir.write("r_1.fq", fastq_of(f1));
  dir.write("r_2.fq", fastq_of(f2));
  dir.write("s.fq", fastq_of(s));
  const std::vector<std::string> pfq = {dir.file("r_1.fq"), dir.file("r_2.fq")},
                                 sfq = {dir.file("s.fq")};
  std::string results;
  std::map<int, std::vector<std::string>> reports_by_batch;
  for (int batch : {10000, 777, 13}) {
    for (int threads : {1, 8, 3}) {
      omp_set_num_threads(threads);
      const silent_output out =
          split_reports(captured([&] { estSeqFrq(pfq, sfq, 7, batch, true); }));
      if (results.empty()) results = out.results;
      EXPECT_EQ(out.results, results) << "batch=" << batch << " threads=" << threads;
      auto [it, first] = reports_by_batch.emplace(batch, out.reports);
      EXPECT_FALSE(out.reports.empty()) << "batch=" << batch;
      if (!first) {
        EXPECT_EQ(out.reports, it->second) << "batch=" << batch << " threads=" << threads;
      }
    }
  }
}

TEST_F(SeqFrqTask, StopsOnBadInputBeforeAnyResult) {
  dir.write("ok.fq", fastq_of({"ACGT"}));
  const std::string ok = dir.file("ok.fq");
  const std::string longer = test_util::data_file("unequal_1.fq");   // 3 records
  const std::string shorter = test_util::data_file("unequal_2.fq");  // 2 records
  // The pair check runs in the first pass, so nothing of the results is printed first. The
  // wording is the pair source's, whichever file of the pair is the shorter.
  EXPECT_STOPS_WITH(estSeqFrq({ok, ok, longer, shorter}, {}, 3, 10000, true),
                    "\\[EXIT\\]: paired files .*unequal_1.fq and .*unequal_2.fq hold different "
                    "numbers of records: .*unequal_2.fq ends after record 2 while .*unequal_1.fq "
                    "goes on\n");
  EXPECT_STOPS_WITH(estSeqFrq({shorter, longer}, {}, 3, 10000, true),
                    "\\[EXIT\\]: paired files .*unequal_2.fq and .*unequal_1.fq hold different "
                    "numbers of records: .*unequal_2.fq ends after record 2 while .*unequal_1.fq "
                    "goes on\n");
  EXPECT_STOPS_WITH(estSeqFrq({}, {ok, dir.file("missing.fq")}, 3, 10000, true),
                    "opening file: .*missing.fq failed!\n\n\\[EXIT\\]: cannot open input file");
}

// Whole runs of the binary.
using test_util::with_finals;

// The results block of a silent run: after the reports, before the consolidation lines.
std::string results_block(const std::string& results_and_rest) {
  const size_t reads = results_and_rest.find("# reads ");
  if (reads == std::string::npos) return "";
  return results_and_rest.substr(0, results_and_rest.find("\n\t", reads) + 1);
}

std::string random_seq(std::mt19937& rng, int len) {
  return test_util::random_bases(rng, static_cast<size_t>(len));
}

class SeqFrqCli : public ::testing::Test {
 protected:
  test_util::temp_dir dir;
};

TEST_F(SeqFrqCli, TaskAloneAndItsFailures) {
  dir.write("s.fq", fastq_of({"ACGTACGT", "ACG", "NNNNN"}));
  dir.write("p_1.fq", fastq_of({"ACGT", "ACGT", "ACGT"}));
  dir.write("p_2.fq", fastq_of({"ACGT", "ACGT"}));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string starts_with;
    std::string absent;
  };
  const Case cases[] = {
      {"results block first when silent",
       {"-tasks", "SFrqEst", "-isfq", "s.fq", "-fe_k", "3", "-silent"},
       0,
       "2 kmers observed\n2\t1\t\n\n# reads 3\n1\n2\n0\n\t",
       "process file"},
      {"pair files of different lengths stop the run before any result",
       {"-tasks", "SFrqEst", "-ipfq", "p_1.fq,p_2.fq", "-isfq", "s.fq", "-fe_k", "3"},
       1,
       "",
       "kmers observed"},
  };
  for (const Case& c : cases) {
    const test_util::cli_result r = test_util::run_cli(dir.path(), with_finals(c.args));
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.substr(0, c.starts_with.size()), c.starts_with) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find(c.absent), std::string::npos) << c.what << "\n" << r.out;
  }
  const test_util::cli_result bad = test_util::run_cli(
      dir.path(), with_finals({"-tasks", "SFrqEst", "-ipfq", "p_1.fq,p_2.fq", "-fe_k", "3"}));
  EXPECT_NE(bad.out.find("\n[EXIT]: paired files p_1.fq and p_2.fq hold different numbers of "
                         "records: p_2.fq ends after record 2 while p_1.fq goes on\n"),
            std::string::npos)
      << bad.out;
}

// -pthreads and -batch change neither the results block nor, for one -batch, the reports.
TEST_F(SeqFrqCli, SameResultsForAnyThreadsAndBatch) {
  std::mt19937 rng(5);
  const std::string hot = random_seq(rng, 40);
  std::vector<std::string> r1, r2, s;
  for (int i = 0; i < 12000; ++i) {
    r1.push_back(i % 5 == 0 ? hot : random_seq(rng, 30 + static_cast<int>(rng() % 20)));
    r2.push_back(random_seq(rng, 35));
  }
  for (int i = 0; i < 3000; ++i) s.push_back(i % 2 ? hot : r1[rng() % r1.size()]);
  dir.write("r_1.fq", fastq_of(r1));
  dir.write("r_2.fq", fastq_of(r2));
  dir.write("s.fq", fastq_of(s));
  std::string results;
  std::map<std::string, std::vector<std::string>> reports;
  for (const char* batch : {"10000", "500000"}) {
    for (const char* threads : {"1", "8"}) {
      const test_util::cli_result r = test_util::run_cli(
          dir.path(),
          with_finals({"-tasks", "SFrqEst", "-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq", "-fe_k",
                       "11", "-batch", batch, "-pthreads", threads, "-silent"}));
      ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
      const silent_output out = split_reports(r.out);
      const std::string block = results_block(out.results);
      EXPECT_NE(block.find("\n# reads 27000\n"), std::string::npos) << block.substr(0, 500);
      if (results.empty()) results = block;
      EXPECT_EQ(block, results) << "batch " << batch << ", threads " << threads;
      EXPECT_GT(out.reports.size(), 3000u) << "batch " << batch;
      auto [it, first] = reports.emplace(batch, out.reports);
      if (!first) {
        EXPECT_EQ(out.reports, it->second) << "batch " << batch << ", threads " << threads;
      }
    }
  }
}

// After PairedReadMerge the task reads the unmerged pair, then the merged reads: every read
// that reaches the final files is estimated once.
TEST_F(SeqFrqCli, ReadsWhatTheMergeWrote) {
  std::mt19937 rng(9);
  std::vector<std::string> m1, m2;
  for (int i = 0; i < 300; ++i) {
    const std::string fragment = random_seq(rng, i % 3 == 0 ? 400 : 200);  // 200: mates overlap
    m1.push_back(fragment.substr(0, 150));
    m2.push_back(orv::get_rvc_str(fragment.substr(fragment.size() - 150)));
  }
  dir.write("in_1.fq", fastq_of(m1));
  dir.write("in_2.fq", fastq_of(m2));
  const test_util::cli_result r = test_util::run_cli(
      dir.path(), with_finals({"-tasks", "PairedReadMerge,SFrqEst", "-ipfq", "in_1.fq,in_2.fq",
                               "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-silent"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const test_util::finals_t finals = test_util::read_finals(dir);
  const size_t unmerged = test_util::count_records(finals.first);
  const size_t merged = test_util::count_records(finals.single);
  EXPECT_EQ(test_util::count_records(finals.second), unmerged);
  EXPECT_GT(merged, 0u);
  EXPECT_GT(unmerged, 0u);
  EXPECT_NE(r.out.find("\n# reads " + std::to_string(2 * unmerged + merged) + "\n"),
            std::string::npos)
      << r.out.substr(0, 2000);
}

// The default task list: the task reads the merge's unmerged pair, then the single-end list
// (the -isfq input, Trim's lone mates, the merged reads), which is what the final files and
// the input hold.
TEST_F(SeqFrqCli, DefaultTaskListEstimatesEveryFinalRead) {
  std::mt19937 rng(13);
  std::vector<std::string> m1, m2;
  for (int i = 0; i < 400; ++i) {
    if (i % 10 == 9) {  // a duplicate pair for DupRm to drop
      const size_t j = rng() % m1.size();
      const std::string first = m1[j], second = m2[j];
      m1.push_back(first);
      m2.push_back(second);
      continue;
    }
    const std::string fragment = random_seq(rng, 180 + static_cast<int>(rng() % 220));
    m1.push_back(fragment.substr(0, 150));
    m2.push_back(orv::get_rvc_str(fragment.substr(fragment.size() - 150)));
  }
  std::vector<std::string> single;
  for (int i = 0; i < 50; ++i) single.push_back(random_seq(rng, 120));
  dir.write("r_1.fq", fastq_of(m1));
  dir.write("r_2.fq", fastq_of(m2));
  dir.write("in_s.fq", fastq_of(single));
  const test_util::cli_result r = test_util::run_cli(
      dir.path(), with_finals({"-ipfq", "r_1.fq,r_2.fq", "-isfq", "in_s.fq", "-drm_op",
                               "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq",
                               "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const test_util::finals_t finals = test_util::read_finals(dir);
  const size_t pairs = test_util::count_records(finals.first);
  const size_t lone = test_util::count_records(finals.single);
  EXPECT_EQ(test_util::count_records(finals.second), pairs);
  EXPECT_GT(pairs, 0u);
  EXPECT_GT(lone, 0u);
  // After Trim the single-end input lives on, trimmed, in t_s.fq: each read is counted once.
  const std::string pass =
      "\t\tprocess file: m_1.fq\n\t\tprocess file: m_2.fq\n\t\tprocess "
      "file: t_s.fq\n\t\tprocess file: m_s.fq\n";
  EXPECT_NE(r.out.find("\tobtain 14-mer frequency\n" + pass), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\n# reads " + std::to_string(2 * pairs + lone) + "\n"), std::string::npos)
      << r.out;
}
}  // namespace
