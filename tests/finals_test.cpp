// The finals: the line copy behind append2file, consolidation and clean-up called directly with
// files made here, and whole runs under the preloaded shim (tests/open_shim.cpp), which logs
// every sync and rename with the file it concerns: the finals and the run report reach the disk
// before they replace the old ones, and -nosync leaves that to the system.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "orv_utils.h"
#include "parameter.h"
#include "run_text.h"
#include "seq_code.h"
#include "test_util.h"

namespace {
using namespace run_text;
using test_util::run_cli;
using test_util::temp_dir;

struct AppendCase {
  const char* what;
  std::optional<std::string> target_before;  // nullopt: no target file yet
  std::vector<std::pair<std::string, std::optional<std::string>>> sources;  // nullopt: missing
  std::string target_after;
  bool ok;
};

TEST(FinalsAppend, AppendToFileCopiesNonEmptyLines) {
  std::string big;  // lines that straddle the copy's 1 MiB blocks
  for (int i = 0; big.size() < (size_t{5} << 19); ++i)
    big += "@r" + std::to_string(i) + "\n" + std::string(i % 700 + 1, "ACGT"[i % 4]) + "\n";
  const AppendCase cases[] = {
      {"empty source list creates the target", std::nullopt, {}, "", true},
      {"empty source list keeps the target", "old\n", {}, "old\n", true},
      {"blank line dropped, final newline added", std::nullopt, {{"s1", "a\n\nb"}}, "a\nb\n", true},
      {"appends after existing content in list order",
       "x\n",
       {{"s1", "y\n"}, {"s2", "\n\nz\n\n"}},
       "x\ny\nz\n",
       true},
      {"carriage returns are line content", std::nullopt, {{"s1", "a\r\n\r\n"}}, "a\r\n\r\n", true},
      {"large file copied unchanged", std::nullopt, {{"s1", big}}, big, true},
      {"missing source reported, the others copied",
       std::nullopt,
       {{"s1", "a\n"}, {"gone", std::nullopt}, {"s2", "b"}},
       "a\nb\n",
       false},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    if (c.target_before) dir.write("t", *c.target_before);
    std::vector<std::string> sources;
    std::string messages;
    for (const auto& [name, content] : c.sources) {
      if (content) dir.write(name, *content);
      sources.push_back(dir.file(name));
      messages += "\tappend: " + dir.file(name) + " to " + dir.file("t") + "\n";
      if (!content) messages += "Can't open file " + dir.file(name) + " !\n";
    }
    bool ok = false;
    EXPECT_EQ(captured([&] { ok = orv::append2file(dir.file("t"), sources); }), messages) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(dir.read("t"), c.target_after) << c.what;
  }
}

TEST(FinalsAppend, AppendToFileFailuresReturnFalse) {
  temp_dir dir;
  dir.write("s", "a\n");
  std::filesystem::create_directory(dir.file("d"));
  const std::string nowhere = dir.file("no/dir/t");
  const std::string printed = captured([&] {
    EXPECT_FALSE(orv::append2file(nowhere, {dir.file("s")}));
    EXPECT_FALSE(orv::append2file(dir.file("t"), {dir.file("d")}));
    EXPECT_FALSE(orv::append2file(dir.file("s"), {dir.file("s")}));  // would grow without end
  });
  EXPECT_EQ(printed, "could not open file " + nowhere + " to append\n\tappend: " + dir.file("s") +
                         " to " + nowhere + "\n\tappend: " + dir.file("d") + " to " +
                         dir.file("t") + "\nCan't read file " + dir.file("d") +
                         " !\n\tappend: " + dir.file("s") + " to " + dir.file("s") +
                         "\nCan't append file " + dir.file("s") + " to itself !\n");
  EXPECT_EQ(dir.read("s"), "a\n");
}

// ---------------------------------------------------------------------------------------
// Consolidation and clean-up, called directly with files made here

class FinalsConsolidate : public ::testing::Test {
 protected:
  // Forked death tests write into this fixture's directory, which then goes away with it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  std::string f(const std::string& name) const { return dir.file(name); }
  // Makes each named file with content "<name>\n" and returns the full paths.
  std::vector<std::string> make(const Lines& names) const {
    std::vector<std::string> paths;
    for (const auto& n : names) {
      dir.write(n, "@" + n + "\n");
      paths.push_back(f(n));
    }
    return paths;
  }
  std::vector<std::string> paths(const Lines& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(f(n));
    return out;
  }
  std::set<std::string> path_set(const Lines& names) const {
    const auto p = paths(names);
    return {p.begin(), p.end()};
  }
  // Runs consolidation and returns what it printed.
  std::string consolidate(const Lines& paired, const Lines& single, const Lines& inputs,
                          std::set<std::string>& intermediate, bool noclean) const {
    return captured([&] {
      driver::consolidate(paths(paired), paths(single), path_set(inputs), intermediate,
                          paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), noclean, {});
    });
  }
  std::string msg(const std::string& what, const std::string& name) const {
    return "\t" + what + f(name) + "\n";
  }
  std::string append_msg(const std::string& from, const std::string& to) const {
    return "\tappend: " + f(from) + " to " + f(to) + "\n";
  }
  std::string rename_msg(const std::string& from, const std::string& to) const {
    return "\trenaming " + f(from) + " to " + f(to) + "\n";
  }
  temp_dir dir;
};

TEST_F(FinalsConsolidate, WorkedRunRenamesPairAppendsSingletonsAndCleansUp) {
  make({"r_1.fq", "r_2.fq", "d_1.fq", "d_2.fq", "t_1.fq", "t_2.fq", "t_s.fq", "m_1.fq", "m_2.fq",
        "m_s.fq"});
  auto intermediate =
      path_set({"d_1.fq", "d_2.fq", "t_1.fq", "t_2.fq", "t_s.fq", "m_1.fq", "m_2.fq", "m_s.fq"});
  const std::string out = consolidate({"m_1.fq", "m_2.fq"}, {"t_s.fq", "m_s.fq"},
                                      {"r_1.fq", "r_2.fq"}, intermediate, false);
  EXPECT_EQ(out, rename_msg("m_1.fq", "f_1.fq") + rename_msg("m_2.fq", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") + append_msg("t_s.fq", "f_s.fq") +
                     append_msg("m_s.fq", "f_s.fq") + msg("delete: ", "t_s.fq") +
                     msg("delete: ", "m_s.fq") + msg("delete: ", "d_1.fq") +
                     msg("delete: ", "d_2.fq") + msg("delete: ", "t_1.fq") +
                     msg("delete: ", "t_2.fq"));
  EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{"r_1.fq", "@r_1.fq\n"},
                                                               {"r_2.fq", "@r_2.fq\n"},
                                                               {"f_1.fq", "@m_1.fq\n"},
                                                               {"f_2.fq", "@m_2.fq\n"},
                                                               {"f_s.fq", "@t_s.fq\n@m_s.fq\n"}}));
}

TEST_F(FinalsConsolidate, NocleanAppendsOverOldFinalsAndKeepsEverything) {
  make({"f_1.fq", "f_2.fq", "d_1.fq", "d_2.fq", "m_1.fq", "m_2.fq", "m_s.fq"});
  auto intermediate = path_set({"d_1.fq", "d_2.fq", "m_1.fq", "m_2.fq", "m_s.fq"});
  const std::string out = consolidate({"m_1.fq", "m_2.fq"}, {"m_s.fq"}, {}, intermediate, true);
  EXPECT_EQ(out, msg("delete: ", "f_1.fq") + msg("delete: ", "f_2.fq") +
                     append_msg("m_1.fq", "f_1.fq") + append_msg("m_2.fq", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") + append_msg("m_s.fq", "f_s.fq"));
  const auto files = snapshot(dir);
  EXPECT_EQ(files.size(), 8u);
  EXPECT_EQ(files.at("f_1.fq"), "@m_1.fq\n");  // the old final is gone, not appended to
  EXPECT_EQ(files.at("f_s.fq"), "@m_s.fq\n");
  EXPECT_EQ(files.at("m_1.fq"), "@m_1.fq\n");
}

TEST_F(FinalsConsolidate, TwoProducedPairsAppendInListOrderAndRemoveSix) {
  make({"r1_1.fq", "r1_2.fq", "r2_1.fq", "r2_2.fq", "ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq",
        "ta_s.fq", "tb_s.fq"});
  auto intermediate = path_set({"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq", "ta_s.fq", "tb_s.fq"});
  const std::string out =
      consolidate({"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq"}, {"ta_s.fq", "tb_s.fq"},
                  {"r1_1.fq", "r1_2.fq", "r2_1.fq", "r2_2.fq"}, intermediate, false);
  EXPECT_EQ(out, msg("cannot remove file ", "f_1.fq") + msg("cannot remove file ", "f_2.fq") +
                     append_msg("ta_1.fq", "f_1.fq") + append_msg("tb_1.fq", "f_1.fq") +
                     append_msg("ta_2.fq", "f_2.fq") + append_msg("tb_2.fq", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") + append_msg("ta_s.fq", "f_s.fq") +
                     append_msg("tb_s.fq", "f_s.fq") + msg("delete: ", "ta_1.fq") +
                     msg("delete: ", "tb_1.fq") + msg("delete: ", "ta_2.fq") +
                     msg("delete: ", "tb_2.fq") + msg("delete: ", "ta_s.fq") +
                     msg("delete: ", "tb_s.fq"));
  EXPECT_TRUE(intermediate.empty());
  const auto files = snapshot(dir);
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(files.at("f_1.fq"), "@ta_1.fq\n@tb_1.fq\n");
  EXPECT_EQ(files.at("f_2.fq"), "@ta_2.fq\n@tb_2.fq\n");
  EXPECT_EQ(files.at("f_s.fq"), "@ta_s.fq\n@tb_s.fq\n");
}

// Finals copied while the last tasks run come out as the consolidation builds them: the same
// lines and bytes (a source's missing last newline added, an empty source, a final moved into
// place synced only), and a source that changed after its copy is copied again.
TEST_F(FinalsConsolidate, FinalsPreparedEarlyMatchTheConsolidation) {
  struct Case {
    const char* what;
    bool noclean;
    bool change_after_copy;
  };
  const Case cases[] = {{"appended finals", false, false},
                        {"noclean: every final appended", true, false},
                        {"a source grown after its copy", false, true}};
  for (const Case& c : cases) {
    std::string printed[2];
    std::map<std::string, std::string> files[2];
    for (int early = 0; early < 2; ++early) {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        std::filesystem::remove_all(entry.path());
      make({"r1_1.fq", "r1_2.fq", "ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq", "ta_s.fq"});
      dir.write("tb_s.fq", "@tb_s.fq\nACGT");  // no last newline
      dir.write("tc_s.fq", "");
      const Lines paired{"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq"};
      const Lines single{"ta_s.fq", "tb_s.fq", "tc_s.fq"};
      auto intermediate =
          path_set({"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq", "ta_s.fq", "tb_s.fq", "tc_s.fq"});
      driver::early_finals prepared({});
      if (early) {
        prepared.start(paths({"ta_1.fq", "tb_1.fq"}), paths({"ta_2.fq", "tb_2.fq"}), paths(single),
                       paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), c.noclean);
        prepared.wait();
      }
      if (c.change_after_copy) dir.write("tb_s.fq", "@tb_s.fq\nACGT\n+\nIIII\n");
      printed[early] = captured([&] {
        driver::consolidate(paths(paired), paths(single), path_set({"r1_1.fq", "r1_2.fq"}),
                            intermediate, paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), c.noclean, {},
                            early ? &prepared : nullptr);
      });
      files[early] = snapshot(dir);
    }
    EXPECT_EQ(printed[1], printed[0]) << c.what;
    EXPECT_EQ(files[1], files[0]) << c.what;
    EXPECT_EQ(files[1].at("f_s.fq"), c.change_after_copy ? "@ta_s.fq\n@tb_s.fq\nACGT\n+\nIIII\n"
                                                         : "@ta_s.fq\n@tb_s.fq\nACGT\n")
        << c.what;
    EXPECT_EQ(files[1].at("f_1.fq"), "@ta_1.fq\n@tb_1.fq\n") << c.what;
  }
}

TEST_F(FinalsConsolidate, InputsAreNeverConsolidated) {
  // The pair is skipped on its first name; its second name is then just an intermediate.
  make({"r_1.fq", "x_2.fq", "s.fq", "u.fq"});
  auto intermediate = path_set({"x_2.fq", "u.fq"});
  const std::string out =
      consolidate({"r_1.fq", "x_2.fq"}, {"s.fq", "u.fq"}, {"r_1.fq", "s.fq"}, intermediate, false);
  EXPECT_EQ(out, msg("cannot remove file ", "f_1.fq") + msg("cannot remove file ", "f_2.fq") +
                     rename_msg("u.fq", "f_s.fq") + msg("delete: ", "x_2.fq"));
  EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{"r_1.fq", "@r_1.fq\n"},
                                                               {"s.fq", "@s.fq\n"},
                                                               {"f_1.fq", ""},
                                                               {"f_2.fq", ""},
                                                               {"f_s.fq", "@u.fq\n"}}));
}

TEST_F(FinalsConsolidate, CannotRemoveIntermediateIsReportedAndTheRunGoesOn) {
  auto intermediate = path_set({"never_written.fq"});
  const std::string out = consolidate({}, {}, {}, intermediate, false);
  EXPECT_EQ(out, msg("cannot remove file ", "f_1.fq") + msg("cannot remove file ", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") +
                     msg("cannot remove file ", "never_written.fq"));
  EXPECT_EQ(snapshot(dir).size(), 3u);
}

TEST_F(FinalsConsolidate, RenameAcrossFileSystemsFallsBackToCopyAndRemove) {
  // A produced file on another file system than the finals: rename fails, as mv, so copy.
  struct stat shm {
  }, here{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  char tmpl[] = "/dev/shm/readprep_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  const std::string m1 = other + "/m_1.fq", m2 = other + "/m_2.fq";
  std::ofstream(m1) << "@a\nAC\n+\nII\n";
  std::ofstream(m2) << "@b\nGT\n+\nII\n";
  dir.write("f_1.fq", "old final, longer than the new one\n");
  std::set<std::string> intermediate{m1, m2};
  const std::string out = captured([&] {
    driver::consolidate({m1, m2}, {}, {}, intermediate, paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"),
                        false, {});
  });
  std::filesystem::remove_all(other);
  // The sources go only once all finals are in place: a failure before keeps them.
  EXPECT_EQ(out, "\trenaming " + m1 + " to " + f("f_1.fq") + "\n\trename failed, copying " + m1 +
                     " to " + f("f_1.fq") + " instead\n\tappend: " + m1 + " to " + f("f_1.fq") +
                     "\n\trenaming " + m2 + " to " + f("f_2.fq") + "\n\trename failed, copying " +
                     m2 + " to " + f("f_2.fq") + " instead\n\tappend: " + m2 + " to " +
                     f("f_2.fq") + "\n" + msg("cannot remove file ", "f_s.fq") + "\tdelete: " + m1 +
                     "\n\tdelete: " + m2 + "\n");
  EXPECT_EQ(dir.read("f_1.fq"), "@a\nAC\n+\nII\n");  // replaced, not appended to
  EXPECT_EQ(dir.read("f_2.fq"), "@b\nGT\n+\nII\n");
}

TEST_F(FinalsConsolidate, LostDataIsFatal) {
  make({"m_1.fq", "m_2.fq", "n_1.fq"});
  std::set<std::string> none;
  // A produced file that cannot be read, on the append path and on the rename path.
  EXPECT_STOPS_WITH(driver::consolidate(paths({"m_1.fq", "m_2.fq", "n_1.fq", "n_2.fq"}), {}, {},
                                        none, paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), false, {}),
                    "Can't open file .*n_2.fq !\n\n\\[EXIT\\]: cannot read produced file .*n_2.fq "
                    "to build final output file .*f_2.fq\n");
  EXPECT_STOPS_WITH(driver::consolidate({}, paths({"gone.fq"}), {}, none,
                                        paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), false, {}),
                    "rename failed.*\n\\[EXIT\\]: cannot read produced file .*gone.fq to build "
                    "final output file .*f_s.fq\n");
  // A final that cannot be written (the run checks this before its first task).
  EXPECT_STOPS_WITH(driver::consolidate(paths({"m_1.fq", "m_2.fq"}), {}, {}, none,
                                        paths({"no/f_1.fq", "f_2.fq"}), f("f_s.fq"), true, {}),
                    "\\[EXIT\\]: cannot create a temporary file beside output file .*no/f_1.fq: "
                    "No such file or directory\n");
  for (const char* produced : {"m_1.fq", "m_2.fq", "n_1.fq"})  // nothing produced is lost
    EXPECT_EQ(dir.read(produced), "@" + std::string(produced) + "\n");
}
}  // namespace

namespace {
using test_util::temp_dir;

// One line of the shim's sync log: the call, the file as "<dev>:<ino>", its path (for a
// rename the name it had), and for a rename the name it moved the file to.
struct logged_call {
  std::string call, file, path, to;
};
std::vector<logged_call> calls_of(const std::string& log) {
  std::vector<logged_call> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    logged_call c;
    fields >> c.call >> c.file >> c.path >> c.to;
    calls.push_back(c);
  }
  return calls;
}

std::string file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Pairs of 150-letter reads, half of them from 200-letter fragments (they merge), and single
// reads: every task has output, so each final has sources.
void write_inputs(const temp_dir& dir) {
  std::mt19937 rng(31);
  std::string first, second, single;
  for (int i = 0; i < 400; ++i) {
    const std::string name = std::string("p").append(std::to_string(i));
    const std::string fragment = test_util::random_bases(rng, 200);
    const std::string mate =
        i % 2 ? test_util::random_bases(rng, 150) : orv::get_rvc_str(fragment.substr(50));
    first += test_util::fastq_record(name + "/1", fragment.substr(0, 150));
    second += test_util::fastq_record(name + "/2", mate);
  }
  for (int i = 0; i < 100; ++i)
    single += test_util::fastq_record(std::string("s").append(std::to_string(i)),
                                      test_util::random_bases(rng, 100));
  dir.write("r_1.fq", first);
  dir.write("r_2.fq", second);
  dir.write("s.fq", single);
}

// Every final is fsynced (its inode, under whatever name) before the rename that puts it in
// place; sync_file_range only starts the write-back and does not count. With -nosync none is.
TEST(FinalsSync, EachFinalSyncedBeforeItsRenameAndNoneWithNosync) {
  temp_dir dir;
  write_inputs(dir);
  struct {
    const char* what;
    std::vector<std::string> args;
  } const rows[] = {
      {"default tasks: finals copied while SFrqEst runs, pairs moved",
       {"-drm_op", "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-prm_op",
        "m_1.fq,m_2.fq", "-prm_os", "m_s.fq"}},
      {"Trim,PairedReadMerge: singles appended at the end, pairs moved",
       {"-tasks", "Trim,PairedReadMerge", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq",
        "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq"}},
      {"Trim: every final moved at the end",
       {"-tasks", "Trim", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq"}},
  };
  const std::vector<std::string> shim =
      test_util::shim_env({"READPREP_SHIM_SYNC_LOG=" + dir.file("sync.log")});
  for (const auto& row : rows) {
    for (const bool nosync : {false, true}) {
      std::vector<std::string> args = {"-ipfq", "r_1.fq,r_2.fq", "-isfq",
                                       "s.fq",  "-json",         "report.json"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      if (nosync) args.push_back("-nosync");
      std::filesystem::remove(dir.file("sync.log"));
      const auto run =
          test_util::run_cli(dir.path(), test_util::with_finals(args), 0, {shim, "", ""});
      std::string context = row.what;
      if (nosync) context += ", -nosync";
      ASSERT_EQ(run.status, 0) << context << "\n" << run.out;
      const std::vector<logged_call> calls = calls_of(dir.read("sync.log"));
      for (const std::string name : {"f_1.fq", "f_2.fq", "f_s.fq", "report.json"}) {
        const std::string id = file_id(dir.file(name));
        size_t synced = calls.size(), renamed = calls.size();
        for (size_t i = calls.size(); i-- > 0;) {
          if (calls[i].file != id) continue;
          if (calls[i].call == "fsync" || calls[i].call == "fdatasync") synced = i;
          if (calls[i].call == "rename" && calls[i].to == name) renamed = i;
        }
        // The rename is logged either way: the shim saw the run.
        ASSERT_LT(renamed, calls.size()) << context << ": " << name << " never renamed";
        if (nosync) {
          EXPECT_EQ(synced, calls.size()) << context << ": " << name << " synced";
        } else {
          EXPECT_LT(synced, renamed) << context << ": " << name << " not synced before rename";
        }
      }
    }
  }
}

// A task output moved into a final of the other form is written anew in the final's form:
// it is no final's data, so the disk is never asked to take it (no sync of any kind), while
// the gzip finals written from it are synced before their renames.
TEST(FinalsSync, OutputsConvertedIntoGzipFinalsAreNeverSynced) {
  temp_dir dir;
  write_inputs(dir);
  const auto run = test_util::run_cli(
      dir.path(),
      {"-ipfq", "r_1.fq,r_2.fq", "-tasks", "Trim", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq",
       "-opfq", "f_1.fq.gz,f_2.fq.gz", "-osfq", "f_s.fq.gz"},
      0, {test_util::shim_env({"READPREP_SHIM_SYNC_LOG=" + dir.file("sync.log")}), "", ""});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<logged_call> calls = calls_of(dir.read("sync.log"));
  for (const logged_call& c : calls)
    for (const std::string name : {"/t_1.fq", "/t_2.fq", "/t_s.fq"})
      EXPECT_FALSE(c.path.size() >= name.size() &&
                   c.path.compare(c.path.size() - name.size(), name.size(), name) == 0)
          << c.call << " " << c.path;
  for (const std::string name : {"f_1.fq.gz", "f_2.fq.gz", "f_s.fq.gz"}) {
    const std::string id = file_id(dir.file(name));
    size_t synced = calls.size(), renamed = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].file != id) continue;
      if (calls[i].call == "fsync" && synced == calls.size()) synced = i;
      if (calls[i].call == "rename") renamed = i;
    }
    EXPECT_LT(synced, renamed) << name;
    EXPECT_LT(renamed, calls.size()) << name;
  }
}

// A plain task output that becomes a gzip final is compressed while the task writes it,
// into the final's temporary: the final is the very bytes that writing it anew from the
// output gives (the same members: the outputs here take several), and the output is not
// read again. An output opened twice (Trim appends the single-end reads to its singles
// output) has no whole copy: its final is written anew from it, as it always was.
TEST(FinalsSync, GzipFinalsCompressedAsTheTaskWritesAreTheBytesWrittenAnew) {
  for (const bool single_end : {false, true}) {
    SCOPED_TRACE(single_end ? "single-end reads appended to t_s.fq" : "pairs only");
    temp_dir dir;
    std::mt19937 rng(8);
    std::string first, second, single;
    for (int i = 0; i < 8000; ++i) {  // about 2.6 MB a file
      const std::string name = std::string("p").append(std::to_string(i));
      first += test_util::fastq_record(name + "/1", test_util::random_bases(rng, 150));
      second += test_util::fastq_record(name + "/2", test_util::random_bases(rng, 150));
      if (i % 4 == 0) single += test_util::fastq_record(name, test_util::random_bases(rng, 90));
    }
    dir.write("r_1.fq", first);
    dir.write("r_2.fq", second);
    dir.write("s.fq", single);
    std::vector<std::string> args = {"-ipfq",   "r_1.fq,r_2.fq", "-tasks",  "Trim",
                                     "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq"};
    if (single_end) args.insert(args.end(), {"-isfq", "s.fq"});
    // The outputs kept, and their finals written anew from them as the consolidation would.
    std::vector<std::string> kept = args;
    kept.insert(kept.end(), {"-noclean", "-opfq", "k_1.fq,k_2.fq", "-osfq", "k_s.fq"});
    ASSERT_EQ(run_cli(dir.path(), kept).status, 0);
    for (const std::string n : {"1", "2", "s"})
      ASSERT_EQ(driver::copy_lines(dir.file("anew_" + n + ".fq.gz"), {dir.file("t_" + n + ".fq")},
                                   true, true, false, {})
                    .fault,
                driver::copy_fault::none);
    args.insert(args.end(), {"-opfq", "f_1.fq.gz,f_2.fq.gz", "-osfq", "f_s.fq.gz"});
    const auto run = run_cli(dir.path(), args, 0,
                             {test_util::shim_env({"READPREP_SHIM_TRIGGER=" + dir.file("t_s.fq"),
                                                   "READPREP_SHIM_LOG=" + dir.file("opens")}),
                              "", ""});
    ASSERT_EQ(run.status, 0) << run.out;
    for (const std::string n : {"1", "2", "s"})
      EXPECT_EQ(dir.read("f_" + n + ".fq.gz"), dir.read("anew_" + n + ".fq.gz")) << n;
    EXPECT_EQ(dir.exists("opens"), single_end) << "t_s.fq read to write its final anew";
    EXPECT_FALSE(dir.exists("t_1.fq"));
  }
}

// The finals, the table and the report go into place as one step: every file is synced
// before the first rename, and the renames follow one another, the report's last, so that a
// report can only stand beside the finals it describes.
TEST(FinalsSync, FinalsTableAndReportRenamedTogetherAfterEverySync) {
  temp_dir dir;
  write_inputs(dir);
  const std::vector<std::string> args = test_util::with_finals(
      {"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq", "-tasks", "Trim,PairedReadMerge,SFrqEst",
       "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os",
       "m_s.fq", "-json", "report.json", "-fe_tsv", "est.tsv"});
  const auto run = test_util::run_cli(
      dir.path(), args, 0,
      {test_util::shim_env({"READPREP_SHIM_SYNC_LOG=" + dir.file("sync.log")}), "", ""});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<logged_call> calls = calls_of(dir.read("sync.log"));
  std::vector<std::string> renamed;
  size_t first_rename = calls.size(), last_rename = 0, last_file_sync = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].call == "rename") {
      renamed.push_back(calls[i].to);
      first_rename = std::min(first_rename, i);
      last_rename = i;
    } else if ((calls[i].call == "fsync" || calls[i].call == "fdatasync") &&
               !std::filesystem::is_directory(calls[i].path)) {
      last_file_sync = i;  // a directory's sync makes the renames durable: it comes after
    }
  }
  EXPECT_EQ(renamed,
            (std::vector<std::string>{"f_1.fq", "f_2.fq", "f_s.fq", "est.tsv", "report.json"}));
  EXPECT_LT(last_file_sync, first_rename) << "a file synced after the first rename";
  EXPECT_EQ(last_rename - first_rename + 1, renamed.size()) << "a call between the renames";
}
}  // namespace
