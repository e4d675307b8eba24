// Duplicate removal on generated 2 x 150 pairs, 15 % of them exact or near copies of an
// earlier pair: reads per second at 1, 2 and 8 threads, and the peak memory per pair of a
// whole DupRm run of the built binary on one million pairs.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "dupl_rm.h"
#include "tasks.h"

namespace {
constexpr size_t kReadLen = 150;

struct bench_pairs {
  std::string dir, f1, f2;
  size_t pairs = 0;
  size_t name_bytes = 0;  // all names of one file, without "@"
};

// The bases of pair src, made again from src alone so that copies need no memory.
std::string fragment_of(size_t src) {
  std::mt19937_64 rng(src * 0x9e3779b97f4a7c15ULL + 1);
  std::string s(2 * kReadLen, 'A');
  for (size_t i = 0; i < s.size(); i += 32) {
    uint64_t bits = rng();
    for (size_t j = i; j < std::min(s.size(), i + 32); ++j, bits >>= 2) s[j] = "ACGT"[bits & 3];
  }
  return s;
}

const bench_pairs& generated(size_t n) {
  static std::map<size_t, bench_pairs> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  bench_pairs p;
  p.dir = bench_util::scratch_subdir("dupl_" + std::to_string(n));
  p.f1 = p.dir + "/in_1.fq";
  p.f2 = p.dir + "/in_2.fq";
  p.pairs = n;
  std::ofstream out1(p.f1, std::ios::binary), out2(p.f2, std::ios::binary);
  std::string text1, text2, qual(kReadLen, 'I');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < n; ++i) {
    size_t src = i;
    bool near = false;
    if (i > 0 && rng() % 100 < 15) {
      src = rng() % i;
      near = rng() & 1;
    }
    std::string frag = fragment_of(src);
    if (near)
      for (int s = 1 + static_cast<int>(rng() % 3); s > 0; --s)
        frag[rng() % frag.size()] = "ACGT"[rng() & 3];
    for (char& q : qual) q = static_cast<char>('#' + rng() % 40);
    const std::string name = "BENCH:1:FCX:1:" + std::to_string(i) + ":1234:5678";
    p.name_bytes += name.size() + 4;
    text1 += "@" + name + " 1:N:0\n" + frag.substr(0, kReadLen) + "\n+\n" + qual + "\n";
    text2 += "@" + name + " 2:N:0\n" + frag.substr(kReadLen) + "\n+\n" + qual + "\n";
    if (text1.size() > (size_t{1} << 22)) {
      out1 << text1;
      out2 << text2;
      text1.clear();
      text2.clear();
    }
  }
  out1 << text1;
  out2 << text2;
  return made.emplace(n, p).first->second;
}

void BM_DupRm(benchmark::State& state) {
  const bench_pairs& in = generated(200000);
  const int threads_before = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  drm_t drm;
  drm.op = {in.dir + "/d_1.fq", in.dir + "/d_2.fq"};
  orv::low_complexity lc;
  {
    bench_util::quiet_stdout quiet;  // the lines printed even when silent
    for (auto _ : state) duplicate_removal({in.f1, in.f2}, drm, 17, 5, lc, 500000, true);
  }
  omp_set_num_threads(threads_before);
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(2 * in.pairs),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["kept"] = static_cast<double>(std::filesystem::file_size(drm.op[0])) /
                           static_cast<double>(std::filesystem::file_size(in.f1));
}
BENCHMARK(BM_DupRm)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Peak resident memory of "readprep -tasks DupRm" on one million pairs, against what the
// three per-fragment arrays (seed lists, union-find, super-sketch entries) and one batch of
// whole records need: at the default -batch, and at the smallest, where the arrays dominate.
void BM_DupRmPeakMemory(benchmark::State& state) {
  const size_t n = 1000000;
  const bench_pairs& in = generated(n);
  const std::string d = in.dir + "/";
  const std::vector<std::string> args = {"-tasks",    "DupRm",
                                         "-ipfq",     in.f1 + "," + in.f2,
                                         "-drm_op",   d + "m_1.fq," + d + "m_2.fq",
                                         "-opfq",     d + "o_1.fq," + d + "o_2.fq",
                                         "-osfq",     d + "o_s.fq",
                                         "-pthreads", "8",
                                         "-batch",    std::to_string(state.range(0)),
                                         "-silent"};
  long peak_kb = 0;
  for (auto _ : state) {
    const bench_util::cli_run_t run = bench_util::run_cli_peak(args);
    if (!run.started) {
      state.SkipWithError("cannot start the readprep binary");
      return;
    }
    if (!run.succeeded) {
      state.SkipWithError("readprep -tasks DupRm failed");
      return;
    }
    peak_kb = std::max(peak_kb, run.peak_kib);
  }
  const double fraglen = 2.0 * kReadLen;
  const dupl_rm::detail::drm_lengths_t len =
      dupl_rm::detail::drm_lengths(static_cast<int32_t>(fraglen), 98);
  const double arrays =
      static_cast<double>(n) *
      (8.0 * dupl_rm::detail::seed_list_length(static_cast<size_t>(fraglen), len.seed_len) + 4 +
       16);
  const double batch_records = static_cast<double>(state.range(0));
  const double record =
      sizeof(fq_record) + static_cast<double>(in.name_bytes) / n + 1 + 2 * (kReadLen + 1);
  const double needed = arrays + batch_records * record;
  const double peak = static_cast<double>(peak_kb) * 1024;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["needed_MB"] = needed / 1e6;
  state.counters["peak_B/pair"] = peak / n;
  state.counters["ratio"] = peak / needed;
  std::cout << "DupRm on " << n << " pairs of 2 x " << kReadLen << ", -batch " << state.range(0)
            << ": peak " << peak / 1e6 << " MB = " << peak / n << " B/pair; arrays " << arrays / n
            << " B/pair + batch " << batch_records * record / 1e6 << " MB = " << needed / 1e6
            << " MB; ratio " << peak / needed << "\n";
}
BENCHMARK(BM_DupRmPeakMemory)
    ->Arg(500000)
    ->Arg(10000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);
}  // namespace
