// What the benchmarks share: one scratch directory per process, a sink for the tasks' console
// output during a measurement, and the peak memory of a run of the built binary (CLI_BINARY).
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

extern char** environ;

namespace bench_util {
// A fresh directory under the temp dir, made on the first call and removed with everything in
// it when the process exits normally.
inline const std::string& scratch_dir() {
  // Removed by a destructor rather than atexit: a handler registered while the path is being
  // made would run after the path itself is destroyed.
  struct scratch_t {
    std::string path;
    scratch_t()
        : path((std::filesystem::temp_directory_path() / "readprep_bench_XXXXXX").string()) {
      if (!mkdtemp(path.data())) std::abort();
    }
    ~scratch_t() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const scratch_t dir;
  return dir.path;
}

// scratch_dir()/name, made if missing: one per benchmark file, so that files of the same name
// (in_1.fq, ...) made by different benchmarks stay apart.
inline std::string scratch_subdir(const std::string& name) {
  const std::string dir = scratch_dir() + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

// Standard output is the benchmark's report: while a quiet_stdout lives, what the task prints
// goes nowhere.
class null_buffer : public std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
struct quiet_stdout {
  null_buffer sink;
  std::streambuf* saved = std::cout.rdbuf(&sink);
  quiet_stdout() = default;
  quiet_stdout(const quiet_stdout&) = delete;
  quiet_stdout& operator=(const quiet_stdout&) = delete;
  ~quiet_stdout() { std::cout.rdbuf(saved); }
};

// High-water mark of the resident memory of a running process in KiB (VmHWM), 0 once it has
// exited.
inline long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct cli_run_t {
  bool started = false;    // false: the binary could not be started
  bool succeeded = false;  // it exited with status 0
  long peak_kib = 0;       // the highest VmHWM seen while it ran
};

// Runs CLI_BINARY with args (without the program name), its standard output to stdout_path,
// and waits for it to end. The child's own rusage would not do: a spawned child runs in this
// process's memory until its exec, and that peak (this process's, after the in-process
// benchmarks) counts as its own. So its high-water mark is sampled while it runs; the mark
// only rises, so polling until the exit misses at most the last few ms.
inline cli_run_t run_cli_peak(const std::vector<std::string>& args,
                              const std::string& stdout_path = "/dev/null") {
  std::vector<std::string> words = {CLI_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t redirect;
  posix_spawn_file_actions_init(&redirect);
  posix_spawn_file_actions_addopen(&redirect, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  cli_run_t run;
  pid_t pid = 0;
  run.started = posix_spawn(&pid, CLI_BINARY, &redirect, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&redirect);
  if (!run.started) return run;
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
    run.peak_kib = std::max(run.peak_kib, vm_hwm_kib(pid));
    usleep(2000);
  }
  run.succeeded = ended == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}
}  // namespace bench_util
