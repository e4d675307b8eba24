// Trimming: reads per second of the per-batch trimming (case rule, vector search, quality and
// complexity trimming) and of the whole task on files, at 1, 2 and 8 threads. Reads are
// 150 bases; one in five runs into an adapter at its 3' end; the adapter file holds 40
// sequences of 30 to 60 bases.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "seq_code.h"
#include "tasks.h"
#include "trim.h"

namespace {
constexpr int kBatchReads = 200000;
constexpr int kTaskPairs = 200000;
constexpr int kAdapters = 40;

const std::string& bench_dir() {
  static const std::string dir = bench_util::scratch_subdir("trim");
  return dir;
}

std::string random_dna(std::mt19937_64& rng, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

const std::vector<std::string>& adapters() {
  static const std::vector<std::string> list = [] {
    std::mt19937_64 rng(1);
    std::vector<std::string> a;
    for (int i = 0; i < kAdapters; ++i) a.push_back(random_dna(rng, 30 + rng() % 31));
    return a;
  }();
  return list;
}

std::string adapter_file() {
  const std::string path = bench_dir() + "/adapters.fa";
  if (!std::filesystem::exists(path)) {
    std::ofstream out(path);
    for (size_t i = 0; i < adapters().size(); ++i)
      out << ">adapter" << i << "\n" << adapters()[i] << "\n";
  }
  return path;
}

// A 150-base read; every fifth is a short insert followed by 13 to 60 bases of an adapter.
// Qualities are high, with a low-quality tail on one read in ten.
fq_record make_read(std::mt19937_64& rng, long i) {
  fq_record r;
  r.name = "read" + std::to_string(i);
  r.seq = random_dna(rng, 150);
  if (rng() % 5 == 0) {
    const std::string& a = adapters()[rng() % adapters().size()];
    const size_t through = std::min<size_t>(a.size(), 13 + rng() % 48);
    r.seq.replace(150 - through, through, a, 0, through);
  }
  r.qual.assign(150, 'I');
  if (rng() % 10 == 0) r.qual.replace(140, 10, 10, '#');
  return r;
}

const fq_batch& sample_batch() {
  static const fq_batch batch = [] {
    std::mt19937_64 rng(42);
    fq_batch b;
    for (long i = 0; i < kBatchReads; ++i) b.push_back(make_read(rng, i));
    return b;
  }();
  return batch;
}

void write_pair_files(const std::string& f1, const std::string& f2) {
  if (std::filesystem::exists(f1) && std::filesystem::exists(f2)) return;
  std::mt19937_64 rng(7);
  std::ofstream o1(f1, std::ios::binary), o2(f2, std::ios::binary);
  std::string t1, t2;
  for (long i = 0; i < kTaskPairs; ++i) {
    orv::append_fastq(t1, make_read(rng, i));
    orv::append_fastq(t2, make_read(rng, i));
  }
  o1 << t1;
  o2 << t2;
}

// apply_trimming on one batch already in memory.
void BM_TrimBatch(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const trm_t trm;
  const orv::low_complexity lc;
  seq_batch vectors;
  trim::detail::vector_index index;
  {
    bench_util::quiet_stdout quiet;
    trim::detail::process_vector_file(vectors, index, adapter_file(),
                                      trim::detail::seed_length(trm.min_match));
  }
  fq_batch work;
  int64_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    work.clear();
    for (const fq_record& r : sample_batch()) work.push_back(r);
    state.ResumeTiming();
    changed = trim::detail::apply_trimming(work, vectors, index, lc, trm);
    benchmark::DoNotOptimize(changed);
  }
  state.counters["reads/s"] =
      benchmark::Counter(static_cast<double>(kBatchReads) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_TrimBatch)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole task on one pair of files: read, trim, route, write.
void BM_TrimTask(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  const std::string f1 = bench_dir() + "/in_1.fq", f2 = bench_dir() + "/in_2.fq";
  write_pair_files(f1, f2);
  trm_t trm;
  trm.vecfa = adapter_file();
  trm.op = {bench_dir() + "/out_1.fq", bench_dir() + "/out_2.fq"};
  trm.os = {bench_dir() + "/out_s.fq"};
  orv::low_complexity lc;
  for (auto _ : state) {
    bench_util::quiet_stdout quiet;
    trimming({f1, f2}, {}, trm, lc, 500000, true);
  }
  state.counters["reads/s"] = benchmark::Counter(
      2.0 * kTaskPairs * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrimTask)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
