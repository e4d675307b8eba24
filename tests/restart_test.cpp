// The restart at start-up: the process keeps the name that ps, pgrep and killall find it by,
// and the restart never starts a program other than the one running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "restart.h"
#include "test_util.h"

namespace {
using test_util::temp_dir;
using Lines = std::vector<std::string>;

// A run of the binary at path (argv[0] as given) in dir, with the shim settings, that stops
// itself at the first open of a_1.fq, after the restart. Looked at while it stands.
struct stopped_run_t {
  bool stopped = false;
  std::string comm;    // /proc/PID/comm while it stood
  bool pgrep = false;  // pgrep -x with that name listed its PID
  int status = -1;     // exit status once it went on
  std::string out;     // its standard output
};

stopped_run_t stopped_run(const temp_dir& dir, const std::string& path, const std::string& argv0,
                          Lines settings) {
  settings.insert(settings.end(), {"READPREP_SHIM_TRIGGER=" + dir.file("a_1.fq"),
                                   "READPREP_SHIM_AT=1", "READPREP_SHIM_STOP=1"});
  const Lines env = test_util::shim_env(settings);
  Lines args = {argv0,    "-ipfq", "a_1.fq,a_2.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq",
                "-tasks", ",",     "-pthreads",     "2"};
  const std::string out_file = dir.file("stdout");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    // The restart happens only where the settings it adds are missing.
    for (const char* name : {"GLIBC_TUNABLES", "GOMP_SPINCOUNT", "OMP_WAIT_POLICY"}) unsetenv(name);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  stopped_run_t r;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, WUNTRACED) != pid) return r;
  r.stopped = WIFSTOPPED(status);
  if (r.stopped) {
    std::string comm = temp_dir::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    r.comm = comm;
    const std::string list = "pgrep -x " + test_util::sh_quote(comm);
    if (FILE* p = popen(list.c_str(), "r")) {
      char line[64];
      while (fgets(line, sizeof line, p)) r.pgrep = r.pgrep || std::atoi(line) == pid;
      pclose(p);
    }
    kill(pid, SIGCONT);
    waitpid(pid, &status, 0);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = dir.read("stdout");
  return r;
}

void write_inputs(const temp_dir& dir) {
  const std::string record = test_util::fastq_record("r", "ACGTACGTAC");
  dir.write("a_1.fq", record);
  dir.write("a_2.fq", record);
}

void write_script(const temp_dir& dir, const std::string& name) {
  dir.write(name, "#!/bin/sh\necho wrong program\n");
  ::chmod(dir.file(name).c_str(), 0755);
}

TEST(Restart, ProcessKeepsTheNameOfItsBinary) {
  temp_dir dir;
  write_inputs(dir);
  const std::string name = std::filesystem::path(CLI_BINARY).filename().string();
  const stopped_run_t r = stopped_run(dir, CLI_BINARY, "any-argv0", {});
  ASSERT_TRUE(r.stopped) << r.out;
  EXPECT_EQ(r.comm, name);
  EXPECT_TRUE(r.pgrep) << "pgrep -x " << name;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Running command: \nany-argv0\n"), std::string::npos) << r.out;
}

// A binary moved while it starts restarts by its new name; one replaced by another program
// (here: with a file at the name the kernel then gives the deleted binary) restarts through
// /proc/self/exe, never as the other program.
TEST(Restart, StartsTheRunningBinaryWhereItWasMovedOrReplaced) {
  temp_dir dir;
  write_inputs(dir);
  std::filesystem::copy_file(CLI_BINARY, dir.file("readprep"));
  ::chmod(dir.file("readprep").c_str(), 0755);
  const stopped_run_t moved =
      stopped_run(dir, dir.file("readprep"), "readprep",
                  {"READPREP_SHIM_LOAD_REPLACE=" + dir.file("readprep") + "," + dir.file("moved")});
  ASSERT_TRUE(moved.stopped) << moved.out;
  EXPECT_EQ(moved.comm, "moved");
  EXPECT_EQ(moved.status, 0) << moved.out;

  std::filesystem::rename(dir.file("moved"), dir.file("readprep"));
  write_script(dir, "other");
  write_script(dir, "readprep (deleted)");
  const stopped_run_t replaced =
      stopped_run(dir, dir.file("readprep"), "readprep",
                  {"READPREP_SHIM_LOAD_REPLACE=" + dir.file("other") + "," + dir.file("readprep")});
  ASSERT_TRUE(replaced.stopped) << replaced.out;
  EXPECT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(replaced.out.find("wrong program"), std::string::npos) << replaced.out;
  EXPECT_NE(replaced.out.find("Running command: \nreadprep\n"), std::string::npos) << replaced.out;
}

// In this process (the test binary, started by its path): that path.
TEST(Restart, PathIsTheOneThisProcessWasStartedBy) {
  struct stat self {
  }, got{};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  const std::string path = orv::restart_path();
  EXPECT_NE(path, "/proc/self/exe");
  ASSERT_EQ(::stat(path.c_str(), &got), 0) << path;
  EXPECT_EQ(got.st_ino, self.st_ino) << path;
  EXPECT_EQ(got.st_dev, self.st_dev) << path;
}
}  // namespace
