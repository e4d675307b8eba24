// Paired-read merging throughput on generated 2 x 150 pairs: about two thirds come from
// inserts of 160 to 290 bases (they overlap), the rest have unrelated mates. items_per_second
// counts reads (two per pair).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "merge_read_pair.h"
#include "overlap_aln.h"
#include "read_bio_file.h"
#include "seq_code.h"
#include "tasks.h"

namespace {
// Times read merging at three depths: the overlap finder alone, one in-memory batch through
// apply_merging, and merge_paired_read from files to files. All three take their input from
// sample_pairs, which builds the pairs on its first call from a fixed seed, so their rates refer
// to the same reads. The two threaded benchmarks set the process-wide OpenMP thread count from
// their argument and restore it after the timed loop.
constexpr int kPairs = 100000;
constexpr size_t kLen = 150;

struct pairs_t {
  fq_batch first, second;
};

// Every draw comes from one generator in sequence, so adding, removing or reordering a draw
// changes all the pairs after it.
const pairs_t& sample_pairs() {
  static const pairs_t p = [] {
    pairs_t out;
    std::mt19937_64 rng(17);
    auto bases = [&](size_t n) {
      std::string s(n, 'A');
      for (char& c : s) c = "ACGT"[rng() & 3];
      return s;
    };
    auto quals = [&](size_t n) {
      std::string s(n, 'I');
      // Gives '#' to 'J', which is quality 2 to 41 in Phred+33.
      for (char& c : s) c = static_cast<char>('#' + rng() % 40);
      return s;
    };
    for (int i = 0; i < kPairs; ++i) {
      const std::string name = "SIM:1:FCX:1:" + std::to_string(i) + ":1234:5678";
      std::string r1, r2;
      if (rng() % 3) {
        // The length is 160 to 290, so two 150-base reads share 300 - 160 = 140 down to 300 - 290
        // = 10 bases.
        const std::string frag = bases(160 + rng() % 131);
        r1 = frag.substr(0, kLen);
        r2 = orv::get_rvc_str(frag).substr(0, kLen);
        // Up to two mismatches, in read 2 only: a draw can repeat the base already there, or both
        // can hit one position.
        for (int e = 0; e < 2; ++e) r2[rng() % kLen] = "ACGT"[rng() & 3];  // sequencing errors
      } else {
        r1 = bases(kLen);
        r2 = bases(kLen);
      }
      out.first.push_back({name + " 1:N:0", r1, quals(kLen)});
      out.second.push_back({name + " 2:N:0", r2, quals(kLen)});
    }
    return out;
  }();
  return p;
}

// The overlap finder alone, on one thread: read 1 against read 2's reverse complement.
void BM_OverlapFinder(benchmark::State& state) {
  const pairs_t& p = sample_pairs();
  // Turned before the timed loop, so that the cost of reverse complementing stays out of the
  // finder's rate.
  std::vector<std::string> turned;
  for (const fq_record& r : p.second) turned.push_back(orv::get_rvc_str(r.seq));
  const orv::suffix_prefix_gap_free_aln aln(7, 90, 1);
  int64_t found = 0;
  for (auto _ : state)
    for (size_t j = 0; j < turned.size(); ++j)
      found += std::get<0>(aln(p.first[j].seq, turned[j])) >= 0;
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * 2 * kPairs);
}
BENCHMARK(BM_OverlapFinder)->Unit(benchmark::kMillisecond);

// One batch through apply_merging (turn, overlap, merge, format), written to /dev/null.
void BM_ApplyMerging(benchmark::State& state) {
  const pairs_t& p = sample_pairs();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  orv::output_file merged, un1, un2;
  merged.open("/dev/null", {});
  un1.open("/dev/null", {});
  un2.open("/dev/null", {});
  orv::block_writer writer({&merged, &un1, &un2}, {});
  // second starts empty because each iteration refills it, with the timer paused.
  fq_batch first = p.first, second;
  std::vector<merge_read_pair::detail::merged_read_t> slots;
  int64_t merged_pairs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    second = p.second;  // apply_merging turns read 2 in place
    state.ResumeTiming();
    // Assigned rather than summed, so merged_pct describes a single batch whatever the iteration
    // count: 65000 merged pairs give 65.
    merged_pairs = merge_read_pair::detail::apply_merging(writer, first, second, slots);
  }
  omp_set_num_threads(saved);
  state.counters["merged_pct"] = 100.0 * static_cast<double>(merged_pairs) / kPairs;
  state.SetItemsProcessed(state.iterations() * 2 * kPairs);
}
// Wall time is needed here, since the main thread's CPU time would leave out the work of the other
// threads.
BENCHMARK(BM_ApplyMerging)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole task from files to files (reading, merging, writing).
void BM_MergeTask(benchmark::State& state) {
  // Static, so the input files are written once and serve every thread count.
  static const std::string dir = [] {
    const std::string made = bench_util::scratch_subdir("merge");
    const pairs_t& p = sample_pairs();
    orv::output_file f1, f2;
    f1.open(made + "/in_1.fq", {});
    f2.open(made + "/in_2.fq", {});
    for (size_t j = 0; j < p.first.size(); ++j) {
      f1.add(p.first[j]);
      f2.add(p.second[j]);
    }
    // Both inputs are closed before the path is returned, because the timed task opens them by
    // name.
    f1.close();
    f2.close();
    return made;
  }();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const std::vector<std::string> ipfq = {dir + "/in_1.fq", dir + "/in_2.fq"};
  {
    bench_util::quiet_stdout quiet;  // the task's progress lines
    for (auto _ : state)
      merge_paired_read(ipfq, {dir + "/m_1.fq", dir + "/m_2.fq"}, dir + "/m_s.fq", 500000);
  }
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * 2 * kPairs);
}
BENCHMARK(BM_MergeTask)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
