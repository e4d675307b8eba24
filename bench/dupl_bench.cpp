// Duplicate removal on generated 2 x 150 pairs, 15 % of them exact or near copies of an
// earlier pair: reads per second at 1, 2 and 8 threads, and the peak memory per pair of a
// whole DupRm run of the built binary on one million pairs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dupl_rm.h"
#include "tasks.h"

extern char** environ;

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

// High-water mark of the resident memory of a running process, 0 once it has exited. The
// child's own rusage would not do: a spawned child runs in this process's memory until its
// exec, and that peak (this process's, after the in-process runs above) counts as its own.
long vm_hwm_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> kb;
      return kb;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

const bench_pairs& generated(size_t n) {
  static std::map<size_t, bench_pairs> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  std::string tmpl = (std::filesystem::temp_directory_path() / "readprep_dupl_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  bench_pairs p;
  p.dir = tmpl;
  p.f1 = tmpl + "/in_1.fq";
  p.f2 = tmpl + "/in_2.fq";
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
      for (int s = 1 + static_cast<int>(rng() % 3); s > 0; --s) frag[rng() % frag.size()] = "ACGT"[rng() & 3];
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
  if (made.empty())
    std::atexit([] {
      for (const auto& [count, files] : made) std::filesystem::remove_all(files.dir);
    });
  return made.emplace(n, p).first->second;
}

void BM_DupRm(benchmark::State& state) {
  const bench_pairs& in = generated(200000);
  const int threads_before = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  drm_t drm;
  drm.op = {in.dir + "/d_1.fq", in.dir + "/d_2.fq"};
  orv::low_complexity lc;
  std::ostringstream sink;  // the lines printed even when silent
  std::streambuf* console = std::cout.rdbuf(sink.rdbuf());
  for (auto _ : state) {
    duplicate_removal({in.f1, in.f2}, drm, 17, 5, lc, 500000, true);
    sink.str("");
  }
  std::cout.rdbuf(console);
  omp_set_num_threads(threads_before);
  state.counters["reads/s"] =
      benchmark::Counter(static_cast<double>(2 * in.pairs), benchmark::Counter::kIsIterationInvariantRate);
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
  std::vector<std::string> args = {CLI_BINARY, "-tasks", "DupRm", "-ipfq", in.f1 + "," + in.f2,
                                   "-drm_op", d + "m_1.fq," + d + "m_2.fq", "-opfq",
                                   d + "o_1.fq," + d + "o_2.fq", "-osfq", d + "o_s.fq",
                                   "-pthreads", "8", "-batch", std::to_string(state.range(0)),
                                   "-silent"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  long peak_kb = 0;
  for (auto _ : state) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, CLI_BINARY, &quiet, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start the readprep binary");
      return;
    }
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    // The mark only rises, so polling until the exit misses at most the last few ms.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      peak_kb = std::max(peak_kb, vm_hwm_kb(pid));
      usleep(2000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("readprep -tasks DupRm failed");
      return;
    }
  }
  const double fraglen = 2.0 * kReadLen;
  const drm_lengths_t len = drm_lengths(static_cast<int32_t>(fraglen), 98);
  const double arrays =
      static_cast<double>(n) * (8.0 * seed_list_length(static_cast<size_t>(fraglen), len.seed_len) + 4 + 16);
  const double batch_records = static_cast<double>(state.range(0));
  const double record = sizeof(fq_record) + static_cast<double>(in.name_bytes) / n + 1 + 2 * (kReadLen + 1);
  const double needed = arrays + batch_records * record;
  const double peak = static_cast<double>(peak_kb) * 1024;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["needed_MB"] = needed / 1e6;
  state.counters["peak_B/pair"] = peak / n;
  state.counters["ratio"] = peak / needed;
  std::cout << "DupRm on " << n << " pairs of 2 x " << kReadLen << ", -batch " << state.range(0) << ": peak " << peak / 1e6
            << " MB = " << peak / n << " B/pair; arrays " << arrays / n << " B/pair + batch "
            << batch_records * record / 1e6 << " MB = " << needed / 1e6 << " MB; ratio "
            << peak / needed << "\n";
}
BENCHMARK(BM_DupRmPeakMemory)->Arg(500000)->Arg(10000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}  // namespace
