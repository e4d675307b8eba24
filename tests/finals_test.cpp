// The finals and the run report reach the disk before they replace the old ones, and -nosync
// leaves that to the system: whole runs under the preloaded shim (tests/open_shim.cpp), which
// logs every sync and rename with the file it concerns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "seq_code.h"
#include "test_util.h"

namespace {
using test_util::temp_dir;

// One line of the shim's sync log: the call, the file as "<dev>:<ino>", and for a rename the
// name it moved the file to.
struct logged_call {
  std::string call, file, to;
};
std::vector<logged_call> calls_of(const std::string& log) {
  std::vector<logged_call> calls;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    logged_call c;
    std::string path;
    fields >> c.call >> c.file >> path >> c.to;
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
    const std::string mate = i % 2 ? test_util::random_bases(rng, 150)
                                   : orv::get_rvc_str(fragment.substr(50));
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
      std::vector<std::string> args = {"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq", "-json",
                                       "report.json"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      if (nosync) args.push_back("-nosync");
      std::filesystem::remove(dir.file("sync.log"));
      const auto run = test_util::run_cli(dir.path(), test_util::with_finals(args), 0,
                                          {shim, "", ""});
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
}  // namespace
