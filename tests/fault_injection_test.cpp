// Whole runs of the binary on damaged inputs and under a memory limit: each must stop with its
// message and status 1, leave every input as it was and leave the finals of an earlier run
// untouched.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orv_utils.h"
#include "test_util.h"

namespace {
using test_util::cli_result;
using test_util::run_cli;
using test_util::temp_dir;

// n records of random 100-base reads with Illumina-like qualities, named prefix + index.
std::string random_fastq(int n, unsigned seed, const std::string& prefix) {
  std::mt19937 rng(seed);
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "@" + prefix + std::to_string(i) + "\n" + test_util::random_bases(rng, 100) + "\n+\n" +
            test_util::random_bases(rng, 100, "#+,:AFIJ") + "\n";
  return text;
}

// Line `line` (0-based) of text replaced by `by`.
std::string with_line(const std::string& text, int line, const std::string& by) {
  size_t begin = 0;
  for (int i = 0; i < line; ++i) begin = text.find('\n', begin) + 1;
  const size_t end = text.find('\n', begin);
  return text.substr(0, begin) + by + text.substr(end);
}

const std::vector<std::string> kRunArgs = {
    "-ipfq",         "r_1.fq,r_2.fq", "-isfq",   "s.fq",          "-opfq",
    "f_1.fq,f_2.fq", "-osfq",         "f_s.fq",  "-tasks",        "DupRm,Trim",
    "-drm_op",       "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq", "-trm_os",
    "t_s.fq",        "-pthreads",     "3",       "-silent"};
const char* const kFinals[] = {"f_1.fq", "f_2.fq", "f_s.fq"};

// The three inputs of kRunArgs and the finals of an earlier run, all remembered so that a
// failed run can be checked for having changed none of them.
class FaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    files_["r_1.fq"] = random_fastq(40, 1, "p");
    files_["r_2.fq"] = random_fastq(40, 2, "p");
    files_["s.fq"] = random_fastq(10, 3, "s");
    for (const char* f : kFinals) files_[f] = std::string("final of an earlier run: ") + f + "\n";
  }
  void write_all() {
    for (const auto& [name, text] : files_) dir_.write(name, text);
  }
  // Expects status 1, message as the last line and every remembered file unchanged.
  void expect_refused(const cli_result& r, const std::string& message, const std::string& what) {
    EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
    const std::string last = "\n[EXIT]: " + message + "\n";
    EXPECT_TRUE(r.out.ends_with(last)) << what << ": " << r.out;
    for (const auto& [name, text] : files_)
      EXPECT_TRUE(dir_.read(name) == text) << what << ": " << name << " changed";
  }
  temp_dir dir_;
  std::map<std::string, std::string> files_;
};

struct DamageCase {
  const char* what;
  const char* file;
  std::function<std::string(const std::string&)> damage;
  const char* message;
};

TEST_F(FaultRun, DamagedOrForeignInputsStopTheRun) {
  const DamageCase cases[] = {
      // Record 20 of r_1.fq: its "+" line is line 78 (0-based); its quality, read as
      // sequence, holds a "+" before the next header does.
      {"plus line corrupted", "r_1.fq", [](const std::string& t) { return with_line(t, 78, "-"); },
       "malformed FASTQ record 20 in r_1.fq: byte 43 ('+') in the sequence"},
      {"sequence and quality swapped", "r_2.fq",
       [](const std::string& t) {
         return with_line(with_line(t, 21, std::string(100, '#')), 23, std::string(100, 'A'));
       },
       "malformed FASTQ record 6 in r_2.fq: byte 35 ('#') in the sequence"},
      {"byte 200 in a single-end read, found by Trim after DupRm", "s.fq",
       [](const std::string& t) {
         std::string d = t;
         d[t.find("@s7") + 20] = '\xc8';
         return d;
       },
       "malformed FASTQ record 8 in s.fq: byte 200 in the sequence"},
      {"quality byte 200 in the first record", "r_1.fq",
       [](const std::string& t) { return with_line(t, 3, std::string(100, '\xc8')); },
       "malformed FASTQ record 1 in r_1.fq: quality byte 200 outside 33..126"},
      {"a FASTA file as single-end input", "s.fq",
       [](const std::string&) { return std::string(">v1\nACGTACGT\n>v2\nGGCC\n"); },
       "s.fq holds no FASTQ record"},
      {"the first header without its @", "r_2.fq",
       [](const std::string& t) { return with_line(t, 0, "p0"); },
       "r_2.fq line 1: a record whose header does not begin with @"},
      {"a header without its @ after a byte-order mark and a comment", "s.fq",
       [](const std::string& t) { return "\xEF\xBB\xBF# sample s\n" + with_line(t, 0, "s0"); },
       "s.fq line 2: a record whose header does not begin with @"},
      {"a text file as second reads", "r_2.fq",
       [](const std::string&) { return std::string("sample sheet\nlane 1\n"); },
       "r_2.fq holds no FASTQ record"},
  };
  const std::map<std::string, std::string> good = files_;
  for (const auto& c : cases) {
    files_ = good;
    files_[c.file] = c.damage(good.at(c.file));
    ASSERT_NE(files_[c.file], good.at(c.file)) << c.what;
    write_all();
    expect_refused(run_cli(dir_.path(), kRunArgs), c.message, c.what);
  }
  // The undamaged set runs: the cases above fail by their damage alone.
  files_ = good;
  write_all();
  EXPECT_EQ(run_cli(dir_.path(), kRunArgs).status, 0);
}

// A byte-order mark on one mate only: the run reads both whole, and writes what it writes
// without the mark.
TEST_F(FaultRun, AByteOrderMarkOnOneMateOnlyChangesNothing) {
  files_.erase("f_1.fq");
  files_.erase("f_2.fq");
  files_.erase("f_s.fq");
  write_all();
  ASSERT_EQ(run_cli(dir_.path(), kRunArgs).status, 0);
  const test_util::finals_t plain = test_util::read_finals(dir_);
  ASSERT_EQ(test_util::count_records(plain.first), 40u);
  dir_.write("r_1.fq", "\xEF\xBB\xBF" + files_["r_1.fq"]);
  const cli_result marked = run_cli(dir_.path(), kRunArgs);
  EXPECT_EQ(marked.status, 0) << marked.out;
  const test_util::finals_t finals = test_util::read_finals(dir_);
  EXPECT_TRUE(finals.first == plain.first && finals.second == plain.second &&
              finals.single == plain.single);
}

TEST_F(FaultRun, MemoryLimits) {
#ifdef READPREP_SANITIZER
  GTEST_SKIP() << "a sanitizer's allocator reserves more address space than the limit";
#endif
  // Junk before the first record is not held: 256 MiB of NUL bytes without a newline (a
  // sparse file), read under a limit far below its size.
  files_.erase("r_1.fq");  // checked by size: reading it back would take longer than the run
  write_all();
  dir_.write("r_1.fq", "");
  const std::string nul = dir_.file("r_1.fq");
  ASSERT_EQ(::truncate(nul.c_str(), off_t{256} << 20), 0);
  expect_refused(run_cli(dir_.path(), kRunArgs, 150000), "r_1.fq holds no FASTQ record",
                 "NUL bytes");
  EXPECT_EQ(std::filesystem::file_size(nul), uintmax_t{256} << 20);

  // A pair of 12-megabase reads needs more than the limit allows.
  const std::string big =
      "@big\n" + std::string(12 << 20, 'A') + "\n+\n" + std::string(12 << 20, 'I') + "\n";
  files_["r_1.fq"] = big;
  files_["r_2.fq"] = big;
  write_all();
  expect_refused(run_cli(dir_.path(), kRunArgs, 100000),
                 "out of memory while running DupRm (a smaller -batch needs less memory)",
                 "long reads");
}

// One share of a parallel loop asks for more than any machine has.
void allocate_too_much_in_a_worker() {
  orv::stop_when_out_of_memory();
  orv::set_activity("testing");
  omp_set_num_threads(4);
  std::vector<size_t> sizes(4, 16);
  sizes[3] = size_t{1} << 62;  // the last thread's share: never the main thread
#pragma omp parallel for schedule(static)
  for (int i = 0; i < 4; ++i) {
    std::vector<char> block(sizes[i]);
    sizes[i] = block.size();
  }
}

TEST(OutOfMemory, WorkerThreadReportsAndEndsWithStatus1) {
#ifdef READPREP_SANITIZER
  GTEST_SKIP() << "a sanitizer reports a failed allocation itself";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_STOPS_WITH(allocate_too_much_in_a_worker(), "\n\\[EXIT\\]: out of memory while testing\n");
}
}  // namespace
