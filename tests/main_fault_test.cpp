// Faults injected into whole runs of the binary: finals on a full device, kills during
// consolidation, outputs that cannot be created, inputs that change while they are read.
// Each run is checked for its message, its exit status, untouched inputs and no partial final.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orv_utils.h"
#include "test_util.h"

namespace {
using test_util::cli_result;
using test_util::fastq_record;
using test_util::random_bases;
using test_util::sh_quote;
using test_util::shim_env;
using test_util::temp_dir;
using Lines = std::vector<std::string>;
using Tree = std::map<std::string, std::string>;

std::string exit_text(const std::string& message) { return "\n[EXIT]: " + message + "\n"; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every file below root with its content, every directory as "<dir>": what a run changed.
Tree tree(const std::string& root) {
  Tree t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    t[rel] = e.is_directory() ? "<dir>" : temp_dir::read_file(e.path().string());
  }
  return t;
}

// The names that differ between two trees ("" when none), for a short failure message.
std::string changes(const Tree& before, const Tree& after) {
  std::string out;
  for (const auto& [name, content] : before)
    if (!after.count(name))
      out += " -" + name;
    else if (after.at(name) != content)
      out += " ~" + name;
  for (const auto& [name, content] : after)
    if (!before.count(name)) out += " +" + name;
  return out;
}

// The binary run in dir with extra environment variables (for the open shim), after the
// shell text before (a trap, say) and through the command launcher (prlimit, say).
cli_result run_with_env(const std::string& dir, const Lines& env, const Lines& args,
                        const std::string& before = "", const std::string& launcher = "") {
  return test_util::run_cli(dir, args, 0, {env, before, launcher});
}

std::string reverse_complement(const std::string& s) {
  std::string rc(s.rbegin(), s.rend());
  for (char& c : rc) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
  return rc;
}

// Pairs of 150-base reads: `apart` whose mates do not overlap, then `merging` whose mates
// overlap by 100 bases, so that PairedReadMerge sends them to its merged output.
void write_pairs(const temp_dir& dir, const std::string& prefix, int apart, int merging,
                 unsigned seed) {
  std::mt19937 rng(seed);
  std::string first, second;
  for (int i = 0; i < apart + merging; ++i) {
    const std::string name = std::string("p").append(std::to_string(i));
    if (i < apart) {
      first += fastq_record(name + "/1", random_bases(rng, 150));
      second += fastq_record(name + "/2", random_bases(rng, 150));
    } else {
      const std::string fragment = random_bases(rng, 200);
      first += fastq_record(name + "/1", fragment.substr(0, 150));
      second += fastq_record(name + "/2", reverse_complement(fragment.substr(50)));
    }
  }
  dir.write(prefix + "_1.fq", first);
  dir.write(prefix + "_2.fq", second);
}

// A small tmpfs mounted for the life of the object, where the process may mount one.
class small_device {
 public:
  small_device(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directory(path);
    mounted_ = ::geteuid() == 0 &&
               ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~small_device() {
    if (mounted_) ::umount(path_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// ---------------------------------------------------------------------------------------
// A staged file: its temporary beside the target, whole or gone.

TEST(StagedFile, TemporaryBesideTheTargetEndsWithItsNameAndFitsTheFileSystem) {
  temp_dir dir;
  const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  for (const std::string& name :
       {std::string("f_1.fq.gz"), std::string(static_cast<size_t>(limit) - 6, 'x') + ".fq.gz"}) {
    SCOPED_TRACE(name.size());
    dir.write(name, "old\n");
    std::string temp;
    {
      orv::staged_file staged(dir.file(name), {});
      temp = staged.temp();
      const std::string base = temp.substr(dir.path().size() + 1);
      EXPECT_EQ(temp.substr(0, dir.path().size() + 1), dir.path() + "/");
      EXPECT_EQ(base.rfind(".readprep.", 0), 0u) << base;
      EXPECT_LE(base.size(), static_cast<size_t>(limit));
      EXPECT_TRUE(ends_with(base, ".fq.gz")) << base;  // the suffix that chooses the form
      EXPECT_TRUE(dir.exists(base));
    }  // not committed: the temporary goes, the target stays
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(dir.read(name), "old\n");

    orv::staged_file staged(dir.file(name), {});
    std::ofstream(staged.temp()) << "new\n";
    staged.sync();
    staged.commit();
    EXPECT_EQ(dir.read(name), "new\n");
    EXPECT_FALSE(std::filesystem::exists(staged.temp()));
  }
}

// ---------------------------------------------------------------------------------------
// Finals on a full device: the run stops, and the finals are the old ones or none at all.

TEST(FaultFullDevice, FinalsThatDoNotFitLeaveTheOldOnesUntouched) {
  struct Case {
    const char* what;
    const char* size;  // of the device holding the finals
    bool noclean;
    bool old_finals;
    const char* failing;  // the final found not to fit
  };
  // 400 unmerged pairs make first and second finals of about 130 kB each; 1500 merged
  // pairs a singleton final of about 550 kB.
  const Case cases[] = {
      {"the singleton final does not fit: the pair finals, built, stay old", "400k", false, true,
       "out/f_s.fq"},
      {"the same with -noclean (finals built by appending)", "400k", true, true, "out/f_s.fq"},
      {"the first final does not fit and there was none before", "64k", false, false, "out/f_1.fq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    small_device device(dir.file("out"), c.size);
    if (!device.mounted())
      GTEST_SKIP() << "cannot mount a small tmpfs (needs root and mount rights): the full "
                      "device is not tried";
    write_pairs(dir, "r", 400, 1500, 7);
    if (c.old_finals)
      for (const char* f : {"out/f_1.fq", "out/f_2.fq", "out/f_s.fq"})
        dir.write(f, std::string("old ") + f + "\n");
    const Tree before = tree(dir.path());
    Lines args = {"-ipfq",   "r_1.fq,r_2.fq",         "-tasks",  "PairedReadMerge",
                  "-prm_op", "m_1.fq,m_2.fq",         "-prm_os", "m_s.fq",
                  "-opfq",   "out/f_1.fq,out/f_2.fq", "-osfq",   "out/f_s.fq"};
    if (c.noclean) args.push_back("-noclean");
    const cli_result r = test_util::run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, exit_text(std::string("cannot write final output file ") +
                                           c.failing + ": No space left on device")))
        << r.out;
    const Tree after = tree(dir.path());
    for (const auto& [name, content] : before)  // inputs and old finals as they were
      EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", content) << name;
    for (const auto& [name, content] : after) {
      if (before.count(name)) continue;
      // Only the produced files are new, whole (the run failed: they are kept), and the
      // device holds no temporary.
      EXPECT_TRUE(name == "m_1.fq" || name == "m_2.fq" || name == "m_s.fq") << name;
    }
    auto records = [&after](const std::string& name) {
      return after.count(name) ? test_util::count_records(after.at(name)) : 0;
    };
    EXPECT_EQ(records("m_1.fq") + records("m_s.fq"), 1900u);
  }
}

// The same where no device can be mounted: a file-size limit between the produced files and
// the finals built from two of them makes every write past it fail (EFBIG, the signal
// ignored) as a full disk would.
TEST(FaultFullDevice, FinalsBeyondAFileSizeLimitLeaveTheOldOnesUntouched) {
  temp_dir dir;
  write_pairs(dir, "a", 1000, 0, 21);
  write_pairs(dir, "b", 1000, 0, 22);
  std::filesystem::create_directory(dir.file("out"));
  for (const char* f : {"out/f_1.fq", "out/f_2.fq", "out/f_s.fq"})
    dir.write(f, std::string("old ") + f + "\n");
  const size_t produced = dir.read("a_1.fq").size();  // Trim keeps every read as it is
  const Tree before = tree(dir.path());
  const cli_result r =
      run_with_env(dir.path(), {},
                   {"-ipfq", "a_1.fq,a_2.fq,b_1.fq,b_2.fq", "-tasks", "Trim", "-trm_op",
                    "ta_1.fq,ta_2.fq,tb_1.fq,tb_2.fq", "-trm_os", "ta_s.fq,tb_s.fq",
                    "-trm_min_rlen", "0", "-opfq", "out/f_1.fq,out/f_2.fq", "-osfq", "out/f_s.fq"},
                   "trap '' XFSZ; ", "prlimit --fsize=" + std::to_string(produced * 3 / 2) + " --");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.out, exit_text("cannot write final output file out/f_1.fq: File too "
                                         "large")))
      << r.out;
  const Tree after = tree(dir.path());
  for (const auto& [name, content] : before)  // inputs and old finals as they were
    EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", content) << name;
  for (const auto& [name, content] : after)  // new: the produced files, and no temporary
    EXPECT_TRUE(before.count(name) || name.rfind("t", 0) == 0) << name;
}

// A disk that takes the writes but not the data: a sync that fails, whether it only starts
// the disk writes while a final is written (sync_file_range) or makes the final durable
// (fsync), stops the run with the file's message, and no final goes into place. A file
// system that cannot start the writes early (EINVAL) loses nothing: the sync does it all.
TEST(FaultDiskSync, AFailedSyncStopsTheRunBeforeAnyFinalIsRenamed) {
  struct Case {
    const char* what;
    const char* fail;  // READPREP_SHIM_FAIL_SYNC
    int error;
    bool default_tasks, gzip;
    const char* message;  // "": the run succeeds
  };
  const Case cases[] = {
      {"the early writes of a task output moved into a final", "sync_file_range,t_1.fq", EIO, false,
       false, "cannot write output file t_1.fq (is the disk full?)"},
      {"the sync of the singles final, moved", "fsync,t_s.fq", EIO, false, false,
       "cannot write output file f_s.fq: Input/output error"},
      {"the early writes of a final written anew in gzip", "sync_file_range", EIO, false, true,
       "cannot write final output file f_1.fq.gz: Input/output error"},
      {"every sync, finals copied while SFrqEst runs", "fsync", ENOSPC, true, false,
       "cannot write output file f_1.fq: No space left on device"},
      {"early writes unsupported", "sync_file_range", EINVAL, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_pairs(dir, "r", 300, 300, 5);
    const std::string ext = c.gzip ? ".fq.gz" : ".fq";
    const Lines finals = {"f_1" + ext, "f_2" + ext, "f_s" + ext};
    for (const auto& f : finals) dir.write(f, "old " + f + "\n");
    Lines args = {"-ipfq",   "r_1.fq,r_2.fq", "-trm_op", "t_1.fq,t_2.fq",
                  "-trm_os", "t_s.fq",        "-opfq",   finals[0] + "," + finals[1],
                  "-osfq",   finals[2]};
    if (c.default_tasks) {
      for (const char* a :
           {"-drm_op", "d_1.fq,d_2.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq"})
        args.push_back(a);
    } else {
      args.insert(args.end(), {"-tasks", "Trim"});
    }
    const cli_result r =
        run_with_env(dir.path(),
                     shim_env({"READPREP_SHIM_FAIL_SYNC=" + std::string(c.fail),
                               "READPREP_SHIM_FAIL_ERRNO=" + std::to_string(c.error)}),
                     args);
    const Tree after = tree(dir.path());
    for (const auto& [name, content] : after)
      EXPECT_EQ(name.find(".readprep."), std::string::npos) << name;
    if (!*c.message) {  // the finals of a run on a disk that can
      EXPECT_EQ(r.status, 0) << r.out;
      temp_dir plain;
      write_pairs(plain, "r", 300, 300, 5);
      ASSERT_EQ(run_with_env(plain.path(), {}, args).status, 0);
      for (const auto& f : finals) EXPECT_EQ(after.at(f), plain.read(f)) << f;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, exit_text(c.message))) << r.out;
    for (const auto& f : finals) EXPECT_EQ(after.at(f), "old " + f + "\n") << f;
  }
}

// The report on a device that the finals fill to the last block: the report cannot be
// written, and since the finals, the table and the report go into place together, all three
// are the old ones. The message names the report, not its temporary.
TEST(FaultFullDevice, AReportThatDoesNotFitLeavesTheOldFinalsTableAndReport) {
  const Lines args = {"-ipfq",   "r_1.fq,r_2.fq",         "-tasks",  "PairedReadMerge,SFrqEst",
                      "-prm_op", "m_1.fq,m_2.fq",         "-prm_os", "m_s.fq",
                      "-opfq",   "out/f_1.fq,out/f_2.fq", "-osfq",   "out/f_s.fq",
                      "-json",   "out/rep.json",          "-fe_tsv", "out/est.tsv"};
  const Lines finals = {"out/f_1.fq", "out/f_2.fq", "out/f_s.fq"};
  temp_dir dir;
  small_device device(dir.file("out"), "2m");
  if (!device.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs (needs root and mount rights): the full "
                    "device is not tried";
  write_pairs(dir, "r", 400, 1500, 7);
  // The old finals empty: replacing them would free no block for the report.
  for (const auto& name : finals) dir.write(name, "");
  dir.write("out/est.tsv", "old table\n");
  dir.write("out/rep.json", "old report\n");

  // The blocks the new finals and table take, from a run on an ordinary directory.
  temp_dir plain;
  write_pairs(plain, "r", 400, 1500, 7);
  std::filesystem::create_directory(plain.file("out"));
  const cli_result fits = test_util::run_cli(plain.path(), args);
  ASSERT_EQ(fits.status, 0) << fits.out;
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.file("out").c_str(), &fs), 0);
  uintmax_t blocks = 0;
  for (const auto& name : {finals[0], finals[1], finals[2], std::string("out/est.tsv")})
    blocks += (plain.read(name).size() + fs.f_bsize - 1) / fs.f_bsize;
  // Everything else of the device taken: room for the finals and the table, not one block
  // for the report.
  ASSERT_GT(fs.f_bavail, blocks);
  dir.write("out/filler", std::string((fs.f_bavail - blocks) * fs.f_bsize, 'x'));
  ASSERT_EQ(statvfs(dir.file("out").c_str(), &fs), 0);
  ASSERT_EQ(fs.f_bavail, blocks);
  const Tree before = tree(dir.path());

  const cli_result r = test_util::run_cli(dir.path(), args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      ends_with(r.out, exit_text("cannot write output file out/rep.json (is the disk full?)")))
      << r.out;
  const Tree after = tree(dir.path());
  for (const auto& [name, content] : before)  // inputs, old finals, table and report
    EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", content) << name;
  for (const auto& [name, content] : after)  // new: the produced files, and no temporary
    EXPECT_TRUE(before.count(name) || name.rfind("m_", 0) == 0) << name;
}

// ---------------------------------------------------------------------------------------
// Killed at random moments during consolidation: every final is the old one or the whole
// new one, never a part (a kill between the renames may leave old and new side by side), and
// a SIGTERM leaves no temporary behind.

// A child that is killed and reaped when the test leaves early.
struct child_t {
  pid_t pid = -1;
  ~child_t() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

// Starts the binary in dir with stdout and stderr discarded, env before the test's own
// environment (the first of a name counts) and the signals that end a run at their default
// actions, whatever the test inherited (a background job ignores SIGINT); returns its pid.
pid_t spawn(const std::string& dir, const Lines& args, const Lines& env = {}) {
  std::vector<std::string> argv_s = {CLI_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s(env);
  for (char** e = environ; *e; ++e) env_s.push_back(*e);
  std::vector<char*> argv, envp;  // made before the fork: the child only calls the system
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    for (const int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) signal(sig, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits until a file whose name ends with "f_1.fq" is created, removed or moved in dir
// (the first sign of consolidation, whichever way the finals are built); false on timeout.
bool wait_for_consolidation(int inotify_fd, int seconds) {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    pollfd p{inotify_fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) <= 0) return false;
    const ssize_t n = read(inotify_fd, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len && ends_with(e->name, "f_1.fq")) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// An inotify descriptor watching dir for files created, removed, moved in or written.
int watch_dir(const std::string& dir) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd >= 0 &&
      inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MODIFY) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(FaultKill, FinalsAreOldOrWholeNewAfterAKillDuringConsolidation) {
  temp_dir dir;
  // Trim on two pairs: each final is built by appending two produced files.
  std::mt19937 rng(11);
  for (const char* pair : {"a", "b"}) {
    std::string first, second;
    for (int i = 0; i < 8000; ++i) {
      const std::string name = pair + std::to_string(i);
      first += fastq_record(name + "/1", random_bases(rng, 150));
      second += fastq_record(name + "/2", random_bases(rng, 150));
    }
    dir.write(std::string(pair) + "_1.fq", first);
    dir.write(std::string(pair) + "_2.fq", second);
  }
  const Lines args = {"-ipfq",         "a_1.fq,a_2.fq,b_1.fq,b_2.fq",
                      "-tasks",        "Trim",
                      "-trm_op",       "ta_1.fq,ta_2.fq,tb_1.fq,tb_2.fq",
                      "-trm_os",       "ta_s.fq,tb_s.fq",
                      "-trm_min_rlen", "0",
                      "-opfq",         "out/f_1.fq,out/f_2.fq",
                      "-osfq",         "out/f_s.fq"};
  std::filesystem::create_directory(dir.file("out"));
  const Lines finals = {"out/f_1.fq", "out/f_2.fq", "out/f_s.fq"};
  const Tree inputs = tree(dir.path());

  // The new finals, and how long consolidation takes, from a run left alone.
  int watch = watch_dir(dir.file("out"));
  ASSERT_GE(watch, 0);
  child_t child{spawn(dir.path(), args)};
  ASSERT_TRUE(wait_for_consolidation(watch, 60));
  const auto start = std::chrono::steady_clock::now();
  int status = child.wait();
  const auto span = std::chrono::steady_clock::now() - start;
  close(watch);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Lines fresh;
  for (const auto& f : finals) fresh.push_back(dir.read(f));
  ASSERT_GT(fresh[0].size(), 1000000u);

  const int kTrials = 12;
  int killed = 0;
  long span_us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    for (const auto& f : finals) dir.write(f, "old " + f + "\n");
    for (const auto& e : std::filesystem::directory_iterator(dir.file("out")))
      if (e.path().filename().string().rfind(".readprep.", 0) == 0)
        std::filesystem::remove(e.path());  // a temporary left by the last kill
    watch = watch_dir(dir.file("out"));     // after the writes above: their events are not seen
    ASSERT_GE(watch, 0);
    child.pid = spawn(dir.path(), args);
    ASSERT_TRUE(wait_for_consolidation(watch, 60));
    close(watch);
    // Every other trial a SIGTERM, which the run outlives just long enough to remove its
    // temporaries.
    const int sig = trial % 2 ? SIGTERM : SIGKILL;
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, span_us)(rng)));
    kill(child.pid, sig);
    status = child.wait();
    if (WIFSIGNALED(status)) {
      ++killed;
      EXPECT_EQ(WTERMSIG(status), sig);
    } else {
      span_us = span_us * 3 / 4;  // the run was done first: a busy machine slowed the first one
    }
    if (sig == SIGTERM) {
      for (const auto& e : std::filesystem::directory_iterator(dir.file("out")))
        EXPECT_EQ(e.path().filename().string().rfind(".readprep.", 0), std::string::npos)
            << "left after SIGTERM: " << e.path();
    }
    for (size_t i = 0; i < finals.size(); ++i) {
      const std::string now = dir.read(finals[i]);
      EXPECT_TRUE(now == "old " + finals[i] + "\n" || now == fresh[i])
          << finals[i] << " holds " << now.size() << " bytes, neither the old final nor the "
          << fresh[i].size() << " bytes of the new one";
    }
    for (const auto& [name, content] : inputs) {
      if (name.rfind("out", 0) != 0) {
        EXPECT_EQ(dir.read(name), content) << name;
      }
    }
  }
  // The moments are spread over the whole of a consolidation: most land inside one.
  EXPECT_GE(killed, kTrials / 4) << "too few kills landed before the run ended";
}

// A signal that ends the run during a task removes what that task wrote, as a fatal error
// does; the files of the tasks before it and the old finals stay, and the process ends as the
// signal would have ended it.
TEST(FaultKill, ASignalDuringATaskRemovesThatTasksOutputs) {
  // DupRm, then Trim on the two pairs DupRm hands on: Trim opens db_1.fq once it has written
  // the outputs of the first pair (ta_*) and opened those of the second (tb_*).
  const Lines args = {"-ipfq",         "a_1.fq,a_2.fq,b_1.fq,b_2.fq",
                      "-tasks",        "DupRm,Trim",
                      "-drm_op",       "da_1.fq,da_2.fq,db_1.fq,db_2.fq",
                      "-trm_op",       "ta_1.fq,ta_2.fq,tb_1.fq,tb_2.fq",
                      "-trm_os",       "ta_s.fq,tb_s.fq",
                      "-noclean",      "-opfq",
                      "f_1.fq,f_2.fq", "-osfq",
                      "f_s.fq"};
  const Lines finished = {"da_1.fq", "da_2.fq", "db_1.fq", "db_2.fq"};
  const Lines stopped = {"ta_1.fq", "ta_2.fq", "ta_s.fq", "tb_1.fq", "tb_2.fq", "tb_s.fq"};
  auto fill = [](const temp_dir& dir) {
    write_pairs(dir, "a", 300, 300, 8);
    write_pairs(dir, "b", 300, 300, 9);
    for (const char* f : {"f_1.fq", "f_2.fq", "f_s.fq"}) dir.write(f, std::string("old ") + f);
  };
  // How often the run opens db_1.fq, and what DupRm writes, from a run left alone.
  temp_dir counted;
  fill(counted);
  const std::string trigger = "READPREP_SHIM_TRIGGER=db_1.fq";
  const cli_result plain = run_with_env(
      counted.path(), shim_env({trigger, "READPREP_SHIM_LOG=" + counted.file("opens")}), args);
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string log = counted.read("opens");
  const long last_open = std::count(log.begin(), log.end(), '\n');
  ASSERT_GE(last_open, 1);

  struct Case {
    const char* name;
    int sig;
  };
  for (const Case c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"SIGHUP", SIGHUP},
                       Case{"SIGPIPE", SIGPIPE}}) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    fill(dir);
    const Tree before = tree(dir.path());
    child_t child{spawn(dir.path(), args,
                        shim_env({trigger, "READPREP_SHIM_AT=" + std::to_string(last_open),
                                  "READPREP_SHIM_SIGNAL=" + std::to_string(c.sig)}))};
    const int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    for (const auto& [name, content] : before)  // inputs and old finals as they were
      EXPECT_EQ(dir.exists(name) ? dir.read(name) : "<gone>", content) << name;
    for (const auto& name : finished) EXPECT_EQ(dir.read(name), counted.read(name)) << name;
    for (const auto& name : stopped) EXPECT_FALSE(dir.exists(name)) << name;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().rfind(".readprep.", 0), std::string::npos) << e.path();
  }
}

// ---------------------------------------------------------------------------------------
// Outputs that cannot be created stop the run before its first task, as do output lists
// that do not fit the list a task will be handed.

TEST(FaultOutputs, CheckedBeforeTheFirstTask) {
  struct Case {
    const char* what;
    Lines args;  // after the inputs r_1.fq,r_2.fq
    std::string message;
  };
  const std::string long_name(300, 'x');
  const long name_max = ::pathconf(std::filesystem::temp_directory_path().c_str(), _PC_NAME_MAX);
  const Lines tasks = {"-drm_op", "d_1.fq,d_2.fq", "-trm_op",       "t_1.fq,t_2.fq", "-trm_os",
                       "t_s.fq",  "-prm_op",       "m_1.fq,m_2.fq", "-prm_os",       "m_s.fq"};
  auto with = [&tasks](Lines args) {
    args.insert(args.end(), tasks.begin(), tasks.end());
    return args;
  };
  const std::vector<Case> cases = {
      {"a final in a missing directory", with({"-opfq", "no/f_1.fq,f_2.fq", "-osfq", "f_s.fq"}),
       "cannot create output file no/f_1.fq (-opfq name 1): directory no does not exist"},
      {"a final that is a directory", with({"-opfq", "f_1.fq,f_2.fq", "-osfq", "sub"}),
       "cannot create output file sub (-osfq): it is a directory"},
      {"a directory part that is a file", with({"-opfq", "f_1.fq,f_2.fq", "-osfq", "r_1.fq/s"}),
       "cannot create output file r_1.fq/s (-osfq): r_1.fq is not a directory"},
      {"a task output too long a name for the file system",
       test_util::with_finals({"-drm_op", "d_1.fq," + long_name, "-trm_op", "t_1.fq,t_2.fq",
                               "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os",
                               "m_s.fq"}),
       "cannot create output file " + long_name +
           " (-drm_op name 2 of task 1 (DupRm)): the "
           "name is 300 bytes long, more than the " +
           std::to_string(name_max) + " the file system allows"},
      {"the last task's output in a missing directory",
       test_util::with_finals({"-drm_op", "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq", "-trm_os",
                               "t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "gone/m_s.fq"}),
       "cannot create output file gone/m_s.fq (-prm_os of task 3 (PairedReadMerge)): "
       "directory gone does not exist"},
      {"a -trm_op list that does not fit what DupRm hands on",
       test_util::with_finals({"-tasks", "DupRm,Trim", "-drm_op", "d_1.fq,d_2.fq", "-trm_op",
                               "t_1.fq,t_2.fq,t_3.fq,t_4.fq", "-trm_os", "t_s.fq"}),
       "In trimming() SC failed"},
      {"a -drm_op list that does not fit what Trim hands on",
       test_util::with_finals({"-tasks", "Trim,DupRm", "-trm_op", "t_1.fq,t_2.fq", "-trm_os",
                               "t_s.fq", "-drm_op", "d_1.fq,d_2.fq,d_3.fq,d_4.fq"}),
       "duplicate_removal ofqs.size() != ifqs.size() andofqs.size() != 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    write_pairs(dir, "r", 50, 50, 3);
    std::filesystem::create_directory(dir.file("sub"));
    const Tree before = tree(dir.path());
    Lines args = {"-ipfq", "r_1.fq,r_2.fq"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const cli_result r = test_util::run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.out, exit_text(c.message))) << r.out;
    // The check comes first: no task has started, nothing is written, the inputs are whole.
    EXPECT_EQ(r.out.find("Duplicate removal..."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Trimming ..."), std::string::npos) << r.out;
    EXPECT_EQ(changes(before, tree(dir.path())), "");
  }
}

TEST(FaultOutputs, ReadOnlyDirectoryIsCheckedFirst) {
  temp_dir dir;
  write_pairs(dir, "r", 50, 50, 3);
  std::filesystem::create_directory(dir.file("ro"));
  std::string reason = "Permission denied";
  // Root writes anywhere a permission bit forbids: a read-only mount stops it.
  if (::geteuid() == 0) {
    if (::mount("tmpfs", dir.file("ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
      GTEST_SKIP() << "root cannot mount a read-only tmpfs here: no read-only directory";
    reason = "Read-only file system";
  } else {
    std::filesystem::permissions(
        dir.file("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  const Tree before = tree(dir.path());
  const cli_result r = test_util::run_cli(
      dir.path(), {"-ipfq", "r_1.fq,r_2.fq", "-drm_op", "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq",
                   "-trm_os", "ro/t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-opfq",
                   "f_1.fq,f_2.fq", "-osfq", "f_s.fq"});
  if (::geteuid() == 0) ::umount(dir.file("ro").c_str());
  std::filesystem::permissions(dir.file("ro"), std::filesystem::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(ends_with(r.out, exit_text("cannot create output file ro/t_s.fq (-trm_os name 1 "
                                         "of task 2 (Trim)): " +
                                         reason)))
      << r.out;
  EXPECT_EQ(r.out.find("Duplicate removal..."), std::string::npos) << r.out;
  EXPECT_EQ(changes(before, tree(dir.path())), "");
}

// ---------------------------------------------------------------------------------------
// Inputs changed under the run, at an exact open, by the preloaded shim.

TEST(FaultInputs, AChangeBetweenOrDuringPassesStopsTheRun) {
  struct Case {
    const char* what;
    Lines tasks;
    std::string trigger;  // the file whose opens are counted
    int before_last;      // act at the last open of trigger, or this many opens before it
    bool after_open;      // act right after that open: the pass reads the changing file
    std::string truncate, replace, overwrite;
    std::string changed;  // named in the message
  };
  const Lines dup_rm = {"-tasks", "DupRm", "-drm_op", "d_1.fq,d_2.fq"};
  const std::vector<Case> cases = {
      {"both inputs cut to half just before DupRm's last pass", dup_rm, "r_1.fq", 0, false,
       "r_1.fq,r_2.fq", "", "", "r_1.fq"},
      {"an input replaced while DupRm's middle pass reads it", dup_rm, "r_2.fq", 1, true, "",
       "other.fq,r_2.fq", "", "r_2.fq"},
      {"an input cut between SFrqEst's two passes",
       {"-tasks", "SFrqEst", "-isfq", "s.fq"},
       "s.fq",
       0,
       false,
       "s.fq",
       "",
       "",
       "s.fq"},
      // Same inode, size and time: only the second pass's record count can tell.
      {"an input rewritten in place between SFrqEst's passes, its size and time kept",
       {"-tasks", "SFrqEst", "-isfq", "s.fq"},
       "s.fq",
       0,
       false,
       "",
       "",
       "fewer.fq",
       "s.fq"},
      {"a produced file cut before the next task reads it",
       {"-tasks", "DupRm,SFrqEst", "-drm_op", "d_1.fq,d_2.fq"},
       "d_1.fq",
       1,
       false,
       "d_1.fq,d_2.fq",
       "",
       "",
       "d_1.fq"},
  };
  auto fill = [](const temp_dir& dir) {
    write_pairs(dir, "r", 300, 300, 5);
    write_pairs(dir, "other", 300, 300, 6);  // as many records as r_2.fq: only its identity tells
    dir.write("other.fq", dir.read("other_2.fq"));
    const std::string s = dir.read("r_1.fq");
    dir.write("s.fq", s);
    // As long as s.fq, one record fewer: its last two records become one of the same size.
    size_t cut = s.size() - 1;
    for (int headers = 0; headers < 2; --cut)
      if (s[cut] == '@' && s[cut - 1] == '\n') ++headers;
    const size_t left = s.size() - cut - 1;  // bytes of the last two records
    const std::string name = left % 2 ? "x" : "xy";
    const size_t n = (left - name.size() - 6) / 2;
    dir.write("fewer.fq", s.substr(0, cut + 1) + fastq_record(name, std::string(n, 'A')));
    EXPECT_EQ(dir.read("fewer.fq").size(), s.size());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines args = test_util::with_finals({"-ipfq", "r_1.fq,r_2.fq"});
    args.insert(args.end(), c.tasks.begin(), c.tasks.end());
    const std::string trigger = "READPREP_SHIM_TRIGGER=" + c.trigger;

    // How often the run opens the trigger, from a run left alone.
    temp_dir counted;
    fill(counted);
    const cli_result plain = run_with_env(
        counted.path(), shim_env({trigger, "READPREP_SHIM_LOG=" + counted.file("opens")}), args);
    ASSERT_EQ(plain.status, 0) << plain.out;
    const std::string log = counted.read("opens");
    const int at = static_cast<int>(std::count(log.begin(), log.end(), '\n')) - c.before_last;
    ASSERT_GE(at, 1);

    temp_dir dir;
    fill(dir);
    const Tree inputs = tree(dir.path());
    Lines env = {trigger,
                 "READPREP_SHIM_AT=" + std::to_string(at),
                 "READPREP_SHIM_AFTER=" + std::string(c.after_open ? "1" : "0"),
                 "READPREP_SHIM_TRUNCATE=" + c.truncate,
                 "READPREP_SHIM_REPLACE=" + c.replace,
                 "READPREP_SHIM_OVERWRITE=" + c.overwrite};
    const cli_result r = run_with_env(dir.path(), shim_env(env), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        ends_with(r.out, exit_text("input " + c.changed + " changed while it was being read")))
        << r.out;
    for (const char* f : {"f_1.fq", "f_2.fq", "f_s.fq"}) EXPECT_FALSE(dir.exists(f)) << f;
    for (const auto& [name, content] : inputs) {  // what the shim left alone is untouched
      if (c.truncate.find(name) != std::string::npos || c.replace.find(name) != std::string::npos ||
          (!c.overwrite.empty() && name == c.trigger))
        continue;
      EXPECT_EQ(dir.read(name), content) << name;
    }
  }
}

}  // namespace
