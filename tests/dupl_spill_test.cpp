#include "dupl_spill.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dupl_pairs.h"
#include "progress.h"
#include "test_util.h"

using namespace dupl_rm::detail;
using namespace dupl_pairs;

namespace {
// What a run of the task left: its lines, its two files and its figures.
struct outcome_t {
  std::string printed, spill_log, r1, r2;
  report::drm_stats_t stats;
};

class CappedDupRm : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void write_pairs(const std::vector<read_pair>& pairs) const {
    dir.write("a_1.fq", fastq_of(pairs, true));
    dir.write("a_2.fq", fastq_of(pairs, false));
  }
  // The task on a_1.fq, a_2.fq in this process; cap 0: in memory.
  void task(int64_t cap, int batch, bool swapped, report::drm_stats_t* stats) const {
    drm_t drm;
    drm.op = dir.files({"d_1.fq", "d_2.fq"});
    drm.swapped = swapped;
    drm.max_memory = cap;
    orv::low_complexity lc;
    std::srand(1);  // every run draws the same super-sketch seed, as every process does
    duplicate_removal(dir.files({"a_1.fq", "a_2.fq"}), drm, 17, 5, lc, batch, false, stats);
  }
  // The task at a thread count, its lines on standard error (the spilling) kept apart from
  // those on standard output.
  outcome_t run(int64_t cap, int threads, int batch, bool swapped = false) const {
    const int threads_before = omp_get_max_threads();
    omp_set_num_threads(threads);
    outcome_t o;
    ::testing::internal::CaptureStderr();
    o.printed = test_util::captured([&] { task(cap, batch, swapped, &o.stats); });
    o.spill_log = ::testing::internal::GetCapturedStderr();
    omp_set_num_threads(threads_before);
    o.r1 = dir.read("d_1.fq");
    o.r2 = dir.read("d_2.fq");
    return o;
  }
  test_util::temp_dir dir;
};

std::vector<std::pair<int64_t, int64_t>> sizes_of(const report::histogram& h) {
  std::vector<std::pair<int64_t, int64_t>> v;
  h.for_each([&](int64_t value, int64_t times) { v.emplace_back(value, times); });
  return v;
}

void expect_same(const outcome_t& capped, const outcome_t& in_memory, const std::string& what) {
  EXPECT_EQ(capped.printed, in_memory.printed) << what;
  EXPECT_TRUE(capped.r1 == in_memory.r1 && capped.r2 == in_memory.r2) << what << ": other pairs";
  EXPECT_EQ(capped.stats.pairs_read, in_memory.stats.pairs_read) << what;
  EXPECT_EQ(capped.stats.duplicate_groups, in_memory.stats.duplicate_groups) << what;
  EXPECT_EQ(capped.stats.duplicate_pairs_removed, in_memory.stats.duplicate_pairs_removed) << what;
  EXPECT_EQ(sizes_of(capped.stats.group_sizes), sizes_of(in_memory.stats.group_sizes)) << what;
}

// Exact and near copies (with_duplicates), a pair with 400 copies spread evenly over the
// file (every run holds some), and a second large group of copies with one or two
// substitutions each.
std::vector<read_pair> copies_everywhere(std::mt19937& rng, size_t n, size_t len) {
  size_t exact = 0;
  std::vector<read_pair> pairs = with_duplicates(rng, n, len, &exact);
  const read_pair many = pairs[3], near = pairs[7];
  for (size_t c = 0; c < 400; ++c) {
    read_pair p = c % 2 ? many : near;
    p.name = std::string("copy").append(std::to_string(c));
    if (c % 2 == 0) p.r2[(c * 13) % len] = "ACGT"[c % 4];
    pairs.insert(pairs.begin() + static_cast<long>(10 + c * n / 400), p);
  }
  return pairs;
}

// Per (cap, threads, batch): capped runs that spill. A cap of 128K leaves a budget of about
// two batches of 100 pairs (a batch of 200 records): over 40 runs.
struct spill_case_t {
  int64_t cap;
  int threads, batch;
};
const spill_case_t kSpillCases[] = {
    {128 << 10, 1, 10000},
    {128 << 10, 4, 200},
    {512 << 10, 3, 10001},
    {2 << 20, 8, 4000},
};

TEST_F(CappedDupRm, SpilledRunsGiveTheInMemoryResultAtAnyCapThreadCountAndBatch) {
  std::mt19937 rng(26);
  write_pairs(copies_everywhere(rng, 12000, 100));
  const outcome_t reference = run(0, 4, 500000);
  ASSERT_GT(reference.stats.duplicate_pairs_removed, 1500);
  for (const spill_case_t& c : kSpillCases) {
    const std::string what = "cap " + std::to_string(c.cap) + ", " + std::to_string(c.threads) +
                             " threads, batch " + std::to_string(c.batch);
    const outcome_t capped = run(c.cap, c.threads, c.batch);
    EXPECT_NE(capped.spill_log.find("spilling to"), std::string::npos) << what;
    expect_same(capped, reference, what);
  }
  const outcome_t smallest = run(128 << 10, 2, 200);
  const size_t in = smallest.spill_log.rfind(" in ");
  ASSERT_NE(in, std::string::npos) << smallest.spill_log;
  EXPECT_GE(std::stoi(smallest.spill_log.substr(in + 4)), 40) << smallest.spill_log;
  expect_same(smallest, reference, "a run of two or three batches each");
  // The spill files have no names: nothing is left beside the outputs.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a_1.fq", "a_2.fq", "d_1.fq", "d_2.fq"}));
}

TEST_F(CappedDupRm, SwappedMatesAndReadsOfManyLengthsSpillAlike) {
  std::mt19937 rng(27);
  std::vector<read_pair> pairs = copies_everywhere(rng, 6000, 100);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i % 3 == 0) std::swap(pairs[i].r1, pairs[i].r2);
    if (i % 5 == 1) pairs[i].r2.resize(60 + i % 40);  // lists of other lengths
  }
  write_pairs(pairs);
  for (const bool swapped : {false, true}) {
    const outcome_t reference = run(0, 3, 500000, swapped);
    const outcome_t capped = run(256 << 10, 3, 2000, swapped);
    EXPECT_NE(capped.spill_log.find("spilling to"), std::string::npos);
    expect_same(capped, reference, swapped ? "-drm_swapped" : "default");
  }
}

// Quiet runs (-silent, readprep clean --quiet) spill without a word on standard error.
TEST_F(CappedDupRm, AQuietRunSpillsSilently) {
  std::mt19937 rng(31);
  write_pairs(copies_everywhere(rng, 3000, 100));
  orv::progress_quiet_notes(true);
  const outcome_t quiet = run(256 << 10, 2, 2000);
  orv::progress_quiet_notes(false);
  EXPECT_EQ(quiet.spill_log, "");
  const outcome_t told = run(256 << 10, 2, 2000);
  EXPECT_NE(told.spill_log.find("spilling to"), std::string::npos);
  expect_same(quiet, told, "quiet");
}

TEST_F(CappedDupRm, ACapThatHoldsEverythingStaysInMemory) {
  std::mt19937 rng(28);
  write_pairs(copies_everywhere(rng, 3000, 100));
  const outcome_t capped = run(int64_t{64} << 20, 4, 10000);
  EXPECT_EQ(capped.spill_log, "");
  expect_same(capped, run(0, 4, 10000), "64M");
}

TEST_F(CappedDupRm, MorePairsThanTheCapServesAreRefusedNamingTheCapThatWould) {
  std::mt19937 rng(29);
  write_pairs(random_pairs(rng, 9000, 100, "p"));
  // 64K serve 8192 pairs at 8 bytes a pair.
  EXPECT_STOPS_WITH(task(64 << 10, 10000, false, nullptr),
                    "\\[EXIT\\]: DupRm: -max_memory 64K serves at most 8192 pairs \\(8 bytes a "
                    "pair whatever the cap\\), and .*a_1.fq holds 9000: give -max_memory 64M or "
                    "more\n");
  EXPECT_FALSE(dir.exists("d_1.fq"));
}

// removed_from_uf against uf_generate_cls on union-finds of many shapes: chains, roots above
// and below their members, singletons.
TEST(RemovedFromUf, MatchesTheClustersOfUfGenerateCls) {
  std::mt19937 rng(30);
  for (const size_t n : {1, 2, 7, 1000}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<int32_t> uf(n);
      std::iota(uf.begin(), uf.end(), 0);
      for (size_t u = 0; u < n / 2 + 1; ++u) {
        const int32_t a = static_cast<int32_t>(rng() % n), b = static_cast<int32_t>(rng() % n);
        const std::vector<int32_t> group{a, b};
        if (a != b) update_uf(uf, group);
      }
      id_groups clusters;
      uf_generate_cls(clusters, uf);
      std::vector<int32_t> expected;
      report::drm_stats_t want;
      for (size_t c = 0; c < clusters.size(); ++c) {
        expected.insert(expected.end(), clusters[c].begin() + 1, clusters[c].end());
        want.group_sizes.add(static_cast<int64_t>(clusters[c].size()));
      }
      std::sort(expected.begin(), expected.end());
      std::vector<int32_t> removed;
      report::drm_stats_t got;
      removed_from_uf(removed, uf, &got);
      EXPECT_EQ(removed, expected) << "n " << n << " round " << round;
      EXPECT_EQ(got.duplicate_groups, static_cast<int64_t>(clusters.size()));
      EXPECT_EQ(sizes_of(got.group_sizes), sizes_of(want.group_sizes));
    }
  }
}
}  // namespace
