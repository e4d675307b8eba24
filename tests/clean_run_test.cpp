// `readprep clean` end to end: the layout of its outputs, nothing on standard output, the
// summary against the report and the files, the log, and what a failed or stopped run leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "test_util.h"

namespace {
using test_util::cli_launch;
using test_util::count_records;
using test_util::gunzip;
using test_util::run_cli_streams;
using test_util::shim_env;
using test_util::temp_dir;

// A set, because a folder is listed in no fixed order. Listing a folder that does not exist
// throws, so a check that "out" is empty also requires that it was created.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

std::string example(const char* name) { return std::string(EXAMPLES_DIR) + "/" + name; }

// The figure after label in the summary ("in: 694 pairs" gives 694 for "in: ").
int64_t figure(const std::string& summary, const std::string& label) {
  // Uses the first place where the label occurs and returns -1 when it is absent or no digit
  // follows, a value no real count can have. Commas are passed over, so "1,234 pairs" gives 1234,
  // and the blank after the number ends it.
  const size_t at = summary.find(label);
  if (at == std::string::npos) return -1;
  std::string digits;
  for (size_t i = at + label.size(); i < summary.size(); ++i) {
    if (summary[i] == ',') continue;
    if (!std::isdigit(static_cast<unsigned char>(summary[i]))) break;
    digits += summary[i];
  }
  return digits.empty() ? -1 : std::stoll(digits);
}

TEST(CleanRun, LayoutSummaryAndLogOfTheExample) {
  // Outputs and intermediates get separate folders, so that leftovers of either kind can be seen
  // on their own.
  temp_dir work, scratch;
  const auto r = run_cli_streams(
      work.path(), {"clean", "-o", "out", "--tmp-dir", scratch.path(), "-t", "3", example("r_1.fq"),
                    example("r_2.fq"), "--single", example("s.fq")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(names_in(work.file("out")),
            (std::set<std::string>{"r_R1.fq.gz", "r_R2.fq.gz", "r_merged.fq.gz", "r_singles.fq.gz",
                                   "r.json", "r_estimates.tsv.gz", "r.log", "r.html"}));
  EXPECT_TRUE(names_in(scratch.path()).empty()) << "the intermediates are removed";

  auto records = [&](const char* name) {
    return static_cast<int64_t>(count_records(gunzip(work.read(std::string("out/") + name))));
  };
  const auto report = nlohmann::json::parse(work.read("out/r.json"));
  // The records are counted in the output files themselves; the report and the printed summary are
  // both held against these counts, not just against each other.
  const int64_t pairs = records("r_R1.fq.gz"), merged = records("r_merged.fq.gz"),
                singles = records("r_singles.fq.gz");
  EXPECT_EQ(records("r_R2.fq.gz"), pairs);
  EXPECT_EQ(report["finals"]["paired"][0]["records"], pairs);
  EXPECT_EQ(report["finals"]["merged"]["records"], merged);
  EXPECT_EQ(report["finals"]["single"]["records"], singles);
  EXPECT_EQ(report["tasks"][2]["task"], "PairedReadMerge");
  EXPECT_EQ(report["tasks"][2]["pairs_merged"], merged);
  EXPECT_EQ(report["parameters"]["trm_mode"], "adapter");
  EXPECT_EQ(report["parameters"]["prm_keep_orientation"], true);
  EXPECT_GE(report["parameters"]["drm_max_memory"], int64_t{64} << 20);

  // The newline and blanks in the label tie it to the start of a summary line. "pairs, " has no
  // such tie and relies on the input line being the first to contain it.
  EXPECT_EQ(figure(r.err, "\n  in: "), 694);
  EXPECT_EQ(figure(r.err, "pairs, "), 100);  // the single-end reads in
  EXPECT_EQ(figure(r.err, "\n  dedup: "), report["tasks"][0]["duplicate_pairs_removed"]);
  EXPECT_EQ(figure(r.err, "\n  merge: "), merged);
  // Cuts the summary down to its output line, as " pairs, " would otherwise be found in the input
  // line first. If that line is missing, find gives npos and substr would throw; min turns this
  // into an empty string, so the figures become -1 and the checks fail normally.
  const std::string out_line = r.err.substr(std::min(r.err.size(), r.err.find("\n  out: ")));
  EXPECT_EQ(figure(out_line, "\n  out: "), pairs);
  EXPECT_EQ(figure(out_line, " pairs, "), merged);
  EXPECT_EQ(figure(out_line, " merged reads, "), singles);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("readprep clean: r done in [0-9.]+ s"))) << r.err;

  // The log is the run's own lines, without the count line and the estimates: those are in
  // the report and the estimate table.
  const std::string log = work.read("out/r.log");
  EXPECT_NE(log.find("Running command: "), std::string::npos);
  EXPECT_NE(log.find("\n\t -trm_mode adapter"), std::string::npos);
  const int64_t reads = report["tasks"][3]["reads"];
  EXPECT_NE(log.find("\n# reads " + std::to_string(reads) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n1\n"), std::string::npos) << "no estimate lines";
  EXPECT_NE(log.find("DONE!"), std::string::npos);
  const std::string table = gunzip(work.read("out/r_estimates.tsv.gz"));
  // One line per read and one more, so the table's length must agree with the read count in the
  // report.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), reads + 1);
}

TEST(CleanRun, FailedRunLeavesNoOutputsAndNoScratch) {
  temp_dir work, scratch;
  // Only the first mate is broken, two qualities for four bases, so the message has to name
  // bad_1.fq and record 1.
  work.write("bad_1.fq", "@a\nACGT\n+\nII\n");
  work.write("bad_2.fq", "@a\nACGT\n+\nIIII\n");
  const auto r = run_cli_streams(
      work.path(), {"clean", "-o", "out", "--tmp-dir", scratch.path(), "bad_1.fq", "bad_2.fq"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "readprep clean: malformed FASTQ record 1 in bad_1.fq: quality length 2 differs from "
            "sequence length 4\n");
  EXPECT_TRUE(names_in(work.file("out")).empty());
  EXPECT_TRUE(names_in(scratch.path()).empty());

  // The longest read has exactly 150 bases, so this tests the boundary: a minimum equal to the
  // longest read is already refused. It ends with status 2, as command-line mistakes do, where the
  // malformed input gave 1.
  const auto too_long =
      run_cli_streams(work.path(), {"clean", "-o", "out", "--min-length", "150", "--tmp-dir",
                                    scratch.path(), example("r_1.fq"), example("r_2.fq")});
  EXPECT_EQ(too_long.status, 2);
  EXPECT_NE(too_long.err.find("--min-length 150 is at or above the longest read (150 bases"),
            std::string::npos)
      << too_long.err;
  EXPECT_TRUE(names_in(work.file("out")).empty());
  EXPECT_TRUE(names_in(scratch.path()).empty());
}

// A run ended by a signal in the middle of its tasks leaves no output and no intermediate.
TEST(CleanRun, StoppedRunLeavesNoOutputsAndNoScratch) {
  temp_dir work, scratch;
  // Both runs below use these same arguments, because the count of opens from the first is valid
  // for the second only if they do the same work.
  const std::vector<std::string> args = {
      "clean",          "-o", "out", "--tmp-dir", scratch.path(), "--quiet", example("r_1.fq"),
      example("r_2.fq")};
  // Names the input whose opening is counted in the first run and sets off the signal in the
  // second.
  const std::string trigger = "READPREP_SHIM_TRIGGER=" + example("r_1.fq");
  // How often the run opens its first input: the signal comes at the last of them (DupRm's
  // second pass), while DupRm writes its intermediates.
  test_util::cli_result counted = test_util::run_cli(
      work.path(), args, 0,
      cli_launch{shim_env({trigger, "READPREP_SHIM_LOG=" + work.file("opens")}), "", ""});
  ASSERT_EQ(counted.status, 0);
  const std::string opens = work.read("opens");
  // The log holds one line per open, so the number of lines is also the number of the last open.
  const long last = std::count(opens.begin(), opens.end(), '\n');
  ASSERT_GE(last, 2);
  // The counting run succeeded and left its outputs here; they would make the final check for an
  // empty folder fail.
  std::filesystem::remove_all(work.file("out"));
  const std::string run =
      test_util::cli_command(
          work.path(), args, 0,
          cli_launch{shim_env({trigger, "READPREP_SHIM_AT=" + std::to_string(last),
                               "READPREP_SHIM_SIGNAL=15"}),
                     "", ""}) +
      " 2>/dev/null";
  const int status = std::system(run.c_str());
  // The command goes through a shell, so the signal may show as a death by signal or as a nonzero
  // exit code. Anything but a normal exit with 0 is accepted.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(names_in(work.file("out")).empty());
  EXPECT_TRUE(names_in(scratch.path()).empty());
}
}  // namespace
