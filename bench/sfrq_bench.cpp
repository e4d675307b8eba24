// Sequence frequency estimation: reads per second of the counting pass, the estimating pass
// and the whole task at 1, 2 and 8 threads; peak memory of the binary at k = 14 on 2 million
// reads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "seq_code.h"
#include "seq_frq_est.h"
#include "tasks.h"

namespace {
constexpr int kK = 14;
constexpr int kBatchReads = 500000;  // one batch at the default -batch
constexpr int kMemoryReads = 2000000;

// 150-base reads from a 4 Mbp random genome in which a few segments occur several times,
// from both strands, with 0.5% substitutions and one read in ten an exact copy of an earlier
// one: k-mers come in many copies, as in real data, and errors add rare ones.
class read_maker {
 public:
  read_maker() : rng_(42) {
    for (int i = 0; i < 4000000; ++i) genome_ += "ACGT"[rng_() & 3];
    for (int r = 0; r < 40; ++r) {  // repeats: one 2 kb segment copied elsewhere
      const size_t from = rng_() % (genome_.size() - 2000), to = rng_() % (genome_.size() - 2000);
      genome_.replace(to, 2000, genome_, from, 2000);
    }
  }
  const std::string& next() {
    if (!made_.empty() && rng_() % 10 == 0) return made_[rng_() % made_.size()];
    std::string r = genome_.substr(rng_() % (genome_.size() - 150), 150);
    if (rng_() & 1) r = orv::get_rvc_str(r);
    for (char& c : r)
      if (rng_() % 200 == 0) c = "ACGT"[rng_() & 3];
    if (made_.size() < 100000) made_.push_back(r);
    last_ = std::move(r);
    return last_;
  }

 private:
  std::mt19937_64 rng_;
  std::string genome_, last_;
  std::vector<std::string> made_;
};

const seq_batch& sample_batch() {
  static const seq_batch batch = [] {
    read_maker maker;
    seq_batch b;
    for (int i = 0; i < kBatchReads; ++i) b.push_back(maker.next());
    return b;
  }();
  return batch;
}

std::string write_reads(const std::string& name, int reads) {
  const std::string path = bench_util::scratch_subdir("sfrq") + "/" + name;
  if (std::filesystem::exists(path)) return path;
  read_maker maker;
  std::ofstream out(path, std::ios::binary);
  std::string text;
  for (int i = 0; i < reads; ++i) {
    const std::string& r = maker.next();
    text += "@read" + std::to_string(i) + "\n" + r + "\n+\n" + std::string(r.size(), 'I') + "\n";
    if (text.size() > (size_t{1} << 22)) {
      out << text;
      text.clear();
    }
  }
  out << text;
  return path;
}

// The part of both passes that does not touch the table: scan and de-duplicate every read.
void BM_SfrqScanDedup(benchmark::State& state) {
  const seq_batch& seqs = sample_batch();
  std::vector<uint32_t> codes, scratch;
  for (auto _ : state) {
    size_t distinct = 0;
    for (const std::string& s : seqs) {
      seq_frq_est::detail::distinct_codes(codes, scratch, s, kK);
      distinct += codes.size();
    }
    benchmark::DoNotOptimize(distinct);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seqs.size()));
}
BENCHMARK(BM_SfrqScanDedup)->Unit(benchmark::kMillisecond);

// Second argument: 1 for the dense table, 0 for the hashed one.
void BM_SfrqCount(benchmark::State& state) {
  const seq_batch& seqs = sample_batch();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  size_t entries = 0;
  for (auto _ : state) {
    seq_frq_est::detail::kfrq_t kfrq(kK, state.range(1) != 0);
    seq_frq_est::detail::kmer_cnt_in_seqs(kfrq, seqs, kK);
    entries = kfrq.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seqs.size()));
  state.counters["kmers"] = static_cast<double>(entries);
}
BENCHMARK(BM_SfrqCount)
    ->ArgsProduct({{1, 2, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SfrqEstimate(benchmark::State& state) {
  const seq_batch& seqs = sample_batch();
  seq_frq_est::detail::kfrq_t kfrq(kK, state.range(1) != 0);
  seq_frq_est::detail::kmer_cnt_in_seqs(kfrq, seqs, kK);
  omp_set_num_threads(static_cast<int>(state.range(0)));
  bench_util::quiet_stdout quiet;
  std::vector<int32_t> estimates;
  for (auto _ : state) {
    estimates.clear();
    seq_frq_est::detail::seq_freq(estimates, kfrq, kK, seqs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seqs.size()));
}
BENCHMARK(BM_SfrqEstimate)
    ->ArgsProduct({{1, 2, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole task on one file of a batch of reads: both passes, parsing and the results block.
void BM_SfrqTask(benchmark::State& state) {
  const std::string file = write_reads("batch.fq", kBatchReads);
  omp_set_num_threads(static_cast<int>(state.range(0)));
  bench_util::quiet_stdout quiet;
  for (auto _ : state) estSeqFrq({}, {file}, kK, kBatchReads, true);
  state.SetItemsProcessed(state.iterations() * kBatchReads);
}
BENCHMARK(BM_SfrqTask)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of the binary running the task alone at -fe_k 14 and the default
// -batch on 2 million reads, with 1 and 8 threads (one batch table per thread). The table is
// largest from the end of the first pass on, so the samples of the high-water mark catch the
// peak.
void BM_SfrqPeakMemory(benchmark::State& state) {
  const std::string file = write_reads("two_million.fq", kMemoryReads);
  const std::string dir = bench_util::scratch_subdir("sfrq");
  const std::string op = dir + "/o_1.fq," + dir + "/o_2.fq", os = dir + "/o_s.fq";
  const std::string report = dir + "/report.txt";  // begins with "N kmers observed"
  const std::vector<std::string> args = {
      "-tasks", "SFrqEst", "-isfq", file, "-opfq",     op,
      "-osfq",  os,        "-fe_k", "14", "-pthreads", std::to_string(state.range(0)),
      "-silent"};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bench_util::cli_run_t run = bench_util::run_cli_peak(args, report);
    const std::chrono::duration<double> wall_time = std::chrono::steady_clock::now() - start;
    if (!run.succeeded) {
      state.SkipWithError("the readprep binary failed on the SFrqEst run");
      break;
    }
    const double wall = wall_time.count();
    state.counters["peak_MB"] = static_cast<double>(run.peak_kib) / 1024.0;
    state.counters["wall_s"] = wall;
    state.counters["reads_per_s"] = kMemoryReads / wall;
    std::ifstream first_line(report);
    double kmers = 0;
    first_line >> kmers;
    state.counters["kmers"] = kmers;
  }
}
BENCHMARK(BM_SfrqPeakMemory)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace
