// FASTQ parsing throughput against the raw read speed of the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_util.h"
#include "read_bio_file.h"

namespace {
// One generated file of 2 x 150 base-like records, made once per process.
const std::string& sample_fastq() {
  // The lambda runs on the first call only, so the benchmarks here read the same file. The fixed
  // seed gives the same contents in every run, and the stream is closed when the lambda returns,
  // before a caller can open the path.
  static const std::string path = [] {
    const std::string file = bench_util::scratch_subdir("parse") + "/parse.fq";
    std::mt19937_64 rng(42);
    std::string text;
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 400000; ++i) {
      text += "@SIM:1:FCX:1:" + std::to_string(i) + ":1234:5678 1:N:0:ACGT\n";
      for (int j = 0; j < 150; ++j) text += "ACGT"[rng() & 3];
      text += "\n+\n";
      // Qualities run from '#' (35) to 'J' (35 + 39 = 74), a range that includes '@', so a quality
      // line may begin with the character that also opens a record.
      for (int j = 0; j < 150; ++j) text += static_cast<char>('#' + rng() % 40);
      text += '\n';
      // Text goes out in pieces of a little over 4 MiB, roughly 12000 records, so the whole file
      // is never held in memory. What is left after the last piece is written below the loop.
      if (text.size() > (1 << 22)) {
        out << text;
        text.clear();
      }
    }
    out << text;
    return file;
  }();
  return path;
}

int64_t file_size(const std::string& path) {
  return static_cast<int64_t>(std::filesystem::file_size(path));
}

// The baseline: counting newlines makes the loop look at every byte read, as a parser must,
// without building records.
void BM_RawRead(benchmark::State& state) {
  const std::string& path = sample_fastq();
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    size_t newlines = 0;
    ssize_t got;
    while ((got = ::read(fd, buf.data(), buf.size())) > 0)
      for (ssize_t i = 0; i < got; ++i) newlines += buf[static_cast<size_t>(i)] == '\n';
    ::close(fd);
    benchmark::DoNotOptimize(newlines);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

void BM_FastqIterator(benchmark::State& state) {
  const std::string& path = sample_fastq();
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    size_t bases = 0;
    // The default-constructed iterator marks the end of input. Summing the lengths makes use of
    // each parsed record.
    for (fq_iterator it(in), end; it != end; ++it) bases += it->seq.size();
    benchmark::DoNotOptimize(bases);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}
BENCHMARK(BM_FastqIterator)->Unit(benchmark::kMillisecond);

// The path the tasks take: checked source, batches of whole records (or of sequences only, as
// DupRm and SFrqEst load them), split on the given number of threads.
template <class Batch>
void batch_load(benchmark::State& state) {
  const std::string& path = sample_fastq();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  // One batch object serves all iterations and is emptied before each load, so records do not pile
  // up.
  Batch batch;
  for (auto _ : state) {
    orv::fastq_source src(path);
    size_t records = 0;
    while (!src.at_end()) {
      batch.clear();
      // The branch not taken is discarded at compile time, so each batch type has to fit only its
      // own loader.
      if constexpr (std::is_same_v<Batch, fq_batch>)
        records += static_cast<size_t>(src.load(batch, 250000));
      else
        records += static_cast<size_t>(src.load_seqs(batch, 250000));
    }
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
}
void BM_FastqBatchLoad(benchmark::State& state) { batch_load<fq_batch>(state); }
void BM_FastqSeqLoad(benchmark::State& state) { batch_load<seq_batch>(state); }
// Wall-clock time is needed for the rates here, since CPU time by default covers the main thread
// alone.
BENCHMARK(BM_FastqBatchLoad)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastqSeqLoad)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
