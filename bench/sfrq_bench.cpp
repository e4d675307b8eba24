// Sequence frequency estimation: reads per second of the counting pass, the estimating pass
// and the whole task at 1, 2 and 8 threads; peak memory of the binary at k = 14 on 2 million
// reads.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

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

const std::string& temp_dir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "readprep_sfrq_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  static const bool cleanup = [] {
    return std::atexit([] { std::filesystem::remove_all(temp_dir()); }) == 0;
  }();
  (void)cleanup;
  return dir;
}

// High-water resident size of a running process in KiB (VmHWM), 0 once it has ended.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string write_reads(const std::string& name, int reads) {
  const std::string path = temp_dir() + "/" + name;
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

// Standard output is the benchmark's report: the task's own output goes nowhere meanwhile.
class null_buffer : public std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
struct quiet_stdout {
  null_buffer sink;
  std::streambuf* saved = std::cout.rdbuf(&sink);
  ~quiet_stdout() { std::cout.rdbuf(saved); }
};

// The part of both passes that does not touch the table: scan and de-duplicate every read.
void BM_SfrqScanDedup(benchmark::State& state) {
  const seq_batch& seqs = sample_batch();
  std::vector<uint32_t> codes, scratch;
  for (auto _ : state) {
    size_t distinct = 0;
    for (const std::string& s : seqs) {
      distinct_codes(codes, scratch, s, kK);
      distinct += codes.size();
    }
    benchmark::DoNotOptimize(distinct);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seqs.size()));
}
BENCHMARK(BM_SfrqScanDedup)->Unit(benchmark::kMillisecond);

void BM_SfrqCount(benchmark::State& state) {
  const seq_batch& seqs = sample_batch();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  size_t entries = 0;
  for (auto _ : state) {
    kfrq_t kfrq;
    kmer_cnt_in_seqs(kfrq, seqs, kK);
    entries = kfrq.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seqs.size()));
  state.counters["kmers"] = static_cast<double>(entries);
}
BENCHMARK(BM_SfrqCount)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SfrqEstimate(benchmark::State& state) {
  const seq_batch& seqs = sample_batch();
  kfrq_t kfrq;
  kmer_cnt_in_seqs(kfrq, seqs, kK);
  omp_set_num_threads(static_cast<int>(state.range(0)));
  quiet_stdout quiet;
  std::vector<int32_t> estimates;
  for (auto _ : state) {
    estimates.clear();
    seq_freq(estimates, kfrq, kK, seqs);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(seqs.size()));
}
BENCHMARK(BM_SfrqEstimate)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole task on one file of a batch of reads: both passes, parsing and the results block.
void BM_SfrqTask(benchmark::State& state) {
  const std::string file = write_reads("batch.fq", kBatchReads);
  omp_set_num_threads(static_cast<int>(state.range(0)));
  quiet_stdout quiet;
  for (auto _ : state) estSeqFrq({}, {file}, kK, kBatchReads, true);
  state.SetItemsProcessed(state.iterations() * kBatchReads);
}
BENCHMARK(BM_SfrqTask)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of the binary running the task alone at -fe_k 14 and the default
// -batch on 2 million reads, with 1 and 8 threads (one batch table per thread). The child's
// rusage would also count the pages it shared with this (large) process before exec, so its
// own high-water mark is sampled while it runs; the table is largest from the end of the
// first pass on, so the samples catch the peak.
void BM_SfrqPeakMemory(benchmark::State& state) {
  const std::string file = write_reads("two_million.fq", kMemoryReads);
  const std::string dir = temp_dir();
  const std::string op = dir + "/o_1.fq," + dir + "/o_2.fq", os = dir + "/o_s.fq";
  const std::string report = dir + "/report.txt";  // begins with "N kmers observed"
  const std::string threads = std::to_string(state.range(0));
  for (auto _ : state) {
    timeval start{}, stop{};
    gettimeofday(&start, nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(report.c_str(), "w", stdout)) _exit(127);
      execl(CLI_BINARY, CLI_BINARY, "-tasks", "SFrqEst", "-isfq", file.c_str(), "-opfq", op.c_str(),
            "-osfq", os.c_str(), "-fe_k", "14", "-pthreads", threads.c_str(), "-silent",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    long peak = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      peak = std::max(peak, peak_kib(pid));
      usleep(2000);
    }
    gettimeofday(&stop, nullptr);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the readprep binary failed on the SFrqEst run");
      break;
    }
    const double wall = static_cast<double>(stop.tv_sec - start.tv_sec) +
                        static_cast<double>(stop.tv_usec - start.tv_usec) * 1e-6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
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
