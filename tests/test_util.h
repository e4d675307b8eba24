// The test kit: random bases, FASTQ and FASTA builders, record counting, captured standard
// output, temporary directories, runs of the built binary and their final files, the
// worker-thread count, and runs that must stop with a message. Every test includes this one
// header instead of writing its own helpers.
#pragma once
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_util {
// ---- sequences and records ----

// n letters drawn uniformly from alphabet (the four upper-case bases by default).
inline std::string random_bases(std::mt19937& rng, size_t n, std::string_view alphabet = "ACGT") {
  std::string s(n, 'A');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

struct fq_rec {
  std::string name;  // without the "@"
  std::string seq;
  std::string qual;
  friend bool operator==(const fq_rec&, const fq_rec&) = default;
  friend std::ostream& operator<<(std::ostream& out, const fq_rec& r) {
    return out << "{" << r.name << ", " << r.seq << ", " << r.qual << "}";
  }
};

// FASTQ text of the records in the four-line form every task writes.
inline std::string fastq(const std::vector<fq_rec>& records) {
  std::string s;
  for (const fq_rec& r : records) s += "@" + r.name + "\n" + r.seq + "\n+\n" + r.qual + "\n";
  return s;
}
// One record whose quality is all 'I'.
inline std::string fastq_record(const std::string& name, const std::string& seq) {
  return fastq({{name, seq, std::string(seq.size(), 'I')}});
}
// The sequences as records named prefix0, prefix1, ..., quality all 'I'.
inline std::string fastq_of(const std::vector<std::string>& seqs, const std::string& prefix = "r") {
  std::string s;
  for (size_t i = 0; i < seqs.size(); ++i) s += fastq_record(prefix + std::to_string(i), seqs[i]);
  return s;
}
// FASTA text of the sequences, named v0, v1, ...
inline std::string fasta_of(const std::vector<std::string>& seqs) {
  std::string s;
  for (size_t i = 0; i < seqs.size(); ++i) s += ">v" + std::to_string(i) + "\n" + seqs[i] + "\n";
  return s;
}
// Records of a FASTQ text in the four-line form.
inline size_t count_records(const std::string& fastq_text) {
  return static_cast<size_t>(std::count(fastq_text.begin(), fastq_text.end(), '\n')) / 4;
}

// ---- files ----

// A fresh directory removed with its contents when the object goes away.
class temp_dir {
 public:
  temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "readprep_test_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> files(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(file(n));
    return out;
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const { return read_file(file(name)); }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// TMPDIR pointed at a fresh temp_dir for as long as the object lives, then restored, and the
// folder removed with whatever was made in it.
class scoped_tmpdir {
 public:
  scoped_tmpdir()
      : had_(std::getenv("TMPDIR") != nullptr), saved_(had_ ? std::getenv("TMPDIR") : "") {
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~scoped_tmpdir() {
    if (had_)
      ::setenv("TMPDIR", saved_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  scoped_tmpdir(const scoped_tmpdir&) = delete;
  scoped_tmpdir& operator=(const scoped_tmpdir&) = delete;

 private:
  temp_dir dir_;  // made before TMPDIR changes, removed after it is restored
  bool had_;
  std::string saved_;
};

// A fixture of tests/data/.
inline std::string data_file(const std::string& name) {
  return std::string(TEST_DATA_DIR) + "/" + name;
}

// ---- standard output ----

// Everything a call prints on standard output (worker threads included).
template <class F>
std::string captured(F f) {
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  f();
  std::cout.flush();
  std::cout.rdbuf(old);
  return out.str();
}

// ---- runs of the binary ----

struct cli_result {
  int status = -1;  // exit status of the binary
  std::string out;  // everything it printed on standard output
};

// Quotes one argument for /bin/sh.
inline std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Further ways of starting the binary.
struct cli_launch {
  std::vector<std::string> env;  // NAME=value settings for the binary (the open shim, say)
  std::string before;            // shell text run first (a trap, say)
  std::string launcher;          // a command the binary runs under (prlimit, say)
};

// The shell command that runs the built binary in dir with the given arguments, under an
// address-space limit (ulimit -v, in KiB) when memory_limit_kb is not 0, and as how says.
inline std::string cli_command(const std::string& dir, const std::vector<std::string>& args,
                               long memory_limit_kb = 0, const cli_launch& how = {}) {
  std::string cmd = "cd ";  // built piecewise: GCC 12 misreads chained + here (-Wrestrict)
  cmd += sh_quote(dir);
  cmd += " && ";
  if (memory_limit_kb > 0) {
    cmd += "ulimit -v ";
    cmd += std::to_string(memory_limit_kb);
    cmd += " && exec ";
  }
  if (!how.env.empty() || !how.before.empty() || !how.launcher.empty()) {
    cmd += how.before;
    cmd += how.launcher;
    cmd += " env";
    for (const auto& e : how.env) {
      cmd += ' ';
      cmd += sh_quote(e);
    }
    cmd += ' ';
  }
  cmd += sh_quote(CLI_BINARY);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += sh_quote(a);
  }
  return cmd;
}

// The environment for cli_launch that preloads the test shim (tests/open_shim.cpp) with the
// given settings (ASan, when built in, must allow a library before its own).
inline std::vector<std::string> shim_env(std::vector<std::string> settings) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  settings.push_back("LD_PRELOAD=" OPEN_SHIM);
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                     ":verify_asan_link_order=0");
  return settings;
}

// Runs the built readprep binary in dir with the given arguments, under an address-space
// limit when memory_limit_kb is not 0, and as how says. Standard error is discarded: the
// program must print nothing there.
inline cli_result run_cli(const std::string& dir, const std::vector<std::string>& args,
                          long memory_limit_kb = 0, const cli_launch& how = {}) {
  std::string cmd = cli_command(dir, args, memory_limit_kb, how);
  cmd += " 2>/dev/null";
  cli_result r;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int st = pclose(pipe);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A run with both output streams kept: standard output in out, standard error in err, the
// latter a pipe or, with on_terminal, a pseudo-terminal (through script(1), which answers with
// "\r\n" for every "\n" written there).
struct cli_streams {
  int status = -1;
  std::string out, err;
};
inline cli_streams run_cli_streams(const std::string& dir, const std::vector<std::string>& args,
                                   bool on_terminal = false) {
  temp_dir streams;
  std::string run = cli_command(dir, args);
  run += " >";
  run += sh_quote(streams.file("out"));
  std::string cmd;
  if (on_terminal) {
    cmd = "script -q -e -c ";
    cmd += sh_quote(run);
    cmd += " /dev/null </dev/null >";
  } else {
    cmd = run;
    cmd += " 2>";
  }
  cmd += sh_quote(streams.file("err"));
  const int st = std::system(cmd.c_str());
  cli_streams r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = streams.read("out");
  r.err = streams.read("err");
  return r;
}

// The final outputs most runs name: -opfq f_1.fq,f_2.fq -osfq f_s.fq.
inline std::vector<std::string> with_finals(std::vector<std::string> args) {
  for (const char* a : {"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq"}) args.push_back(a);
  return args;
}
struct finals_t {
  std::string first, second, single;  // -opfq 1, -opfq 2, -osfq
};
inline finals_t read_finals(const temp_dir& dir) {
  return {dir.read("f_1.fq"), dir.read("f_2.fq"), dir.read("f_s.fq")};
}

// ---- gzip, made and read by libdeflate: independent of the program's own reader ----

// text as gzip members of at most member_size bytes of text each (the last may be shorter).
inline std::string gzip_of(std::string_view text, size_t member_size = SIZE_MAX) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out;
  size_t at = 0;
  do {
    const size_t n = std::min(member_size, text.size() - at);
    std::string member(libdeflate_gzip_compress_bound(c, n), '\0');
    member.resize(libdeflate_gzip_compress(c, text.data() + at, n, member.data(), member.size()));
    out += member;
    at += n;
  } while (at < text.size());
  libdeflate_free_compressor(c);
  return out;
}
// The content of every member of gzip data; ADD_FAILURE and what was read when it is not
// gzip. members, when given, receives the count of members.
inline std::string gunzip(std::string_view data, size_t* members = nullptr) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string text, out(size_t{1} << 20, '\0');
  size_t count = 0;
  while (!data.empty()) {
    size_t used = 0, made = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(d, data.data(), data.size(),
                                                              out.data(), out.size(), &used, &made);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      out.resize(out.size() * 2);
      continue;
    }
    if (r != LIBDEFLATE_SUCCESS) {
      ADD_FAILURE() << "not gzip data after " << count << " members";
      break;
    }
    text.append(out.data(), made);
    data.remove_prefix(used);
    ++count;
  }
  libdeflate_free_decompressor(d);
  if (members) *members = count;
  return text;
}

// ---- threads ----

// Restores the worker-thread count a test changes.
struct thread_count_guard {
  int saved = omp_get_max_threads();
  ~thread_count_guard() { omp_set_num_threads(saved); }
};
}  // namespace test_util

// Runs statement in a death test with standard output sent to standard error, so that the
// message of abording can be matched against pattern. The child leaves by _Exit, so nothing
// it made is removed by its destructors, and with the threadsafe style it is a new process
// that runs the test again up to the statement, fixtures and temp_dirs included: TMPDIR points
// into a folder the parent removes once the child is done.
#define EXPECT_STOPS_WITH(statement, pattern)                     \
  if (const test_util::scoped_tmpdir death_test_tmpdir_; false) { \
  } else                                                          \
    EXPECT_EXIT(                                                  \
        {                                                         \
          std::cout.rdbuf(std::cerr.rdbuf());                     \
          statement;                                              \
        },                                                        \
        ::testing::ExitedWithCode(1), pattern)
