// Helpers shared by the tests: running the built binary, files on disk, captured output,
// the worker-thread count, and runs that must stop with a message.
#pragma once
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace test_util {
struct cli_result {
  int status = -1;     // exit status of the binary
  std::string out;     // everything it printed on standard output
};

// Quotes one argument for /bin/sh.
inline std::string sh_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the built readprep binary in dir with the given arguments. Standard error is
// discarded: the program must print nothing there.
inline cli_result run_cli(const std::string& dir, const std::vector<std::string>& args) {
  std::string cmd = "cd ";  // built piecewise: GCC 12 misreads chained + here (-Wrestrict)
  cmd += sh_quote(dir);
  cmd += " && ";
  cmd += sh_quote(CLI_BINARY);
  for (const auto& a : args) {
    cmd += ' ';
    cmd += sh_quote(a);
  }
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

// FASTQ text of records given as {name, seq, qual} triples, in the four-line output form.
inline std::string fastq(std::initializer_list<std::vector<std::string>> records) {
  std::string s;
  for (const auto& r : records) s += "@" + r[0] + "\n" + r[1] + "\n+\n" + r[2] + "\n";
  return s;
}

// Everything a call prints on standard output (worker threads included).
template <class F>
std::string captured(F f) {
  std::ostringstream out;
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  f();
  std::cout.rdbuf(old);
  return out.str();
}

// Restores the worker-thread count a test changes.
struct thread_count_guard {
  int saved = omp_get_max_threads();
  ~thread_count_guard() { omp_set_num_threads(saved); }
};
}  // namespace test_util

// Runs statement in a death test with standard output sent to standard error, so that the
// message of abording can be matched against pattern.
#define EXPECT_STOPS_WITH(statement, pattern) \
  EXPECT_EXIT(                                \
      {                                       \
        std::cout.rdbuf(std::cerr.rdbuf());   \
        statement;                            \
      },                                      \
      ::testing::ExitedWithCode(1), pattern)
