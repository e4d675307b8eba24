// The command line: the usage text, the echo, refused and reset values, lists.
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

// ---------------------------------------------------------------------------------------
// Command line

TEST(CliUsage, GoldenTextAndStatus) {
  // The three runs share one fresh directory, so the single snapshot at the end shows whether
  // asking for help left a file behind in any of them.
  temp_dir dir;
  // In the third command line the closing -osfq has no value, yet the expected result is the same
  // usage text. The flags are thus read from left to right and -h ends the run where it stands,
  // before the flag after it is looked at.
  for (const Lines& args : {Lines{"-h"}, Lines{"--h"}, Lines{"-opfq", "a,b", "-h", "-osfq"}}) {
    const auto r = run_cli(dir.path(), args);
    // Asking for help ends with status 1, the same status as a refused command line, so a caller
    // cannot tell the two apart by status.
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, usage_text()) << args[0];
  }
  EXPECT_TRUE(snapshot(dir).empty());
}

// With DupRm as the one listed task, the echo holds the files, the shared settings, the DupRm
// piece and the task list. The settings that were not given appear with their defaults, such as
// -batch 500000 and -drm_perc_sim 98.
TEST(CliEcho, GoldenThirteenLines) {
  const auto r = parse({"-ipfq", "a_1.fq,a_2.fq", "-opfq", "o_1.fq,o_2.fq", "-osfq", "o_s.fq",
                        "-drm_op", "d_1.fq,d_2.fq", "-tasks", "DupRm"});
  // The default settings are spelled out line by line here, while other tests insert
  // kDefaultSettings. A default changed in both the program and that constant would still fail
  // this test.
  EXPECT_EQ(r->out, echo_head("readprep") +
                        "\n\t -ipfq a_1.fq,a_2.fq"
                        "\n\t -opfq o_1.fq,o_2.fq"
                        "\n\t -osfq o_s.fq"
                        "\n\t -batch 500000"
                        "\n\t -pthreads 8"
                        "\n\t -w 17"
                        "\n\t -w2 5"
                        "\n\t -lc_n 30"
                        "\n\t -lc_mono 50"
                        "\n\t -lc_di 80"
                        "\n\t -drm_op d_1.fq,d_2.fq"
                        "\n\t -drm_perc_sim 98"
                        "\n\t -tasks DupRm\n" +
                        kDashes + "\n\n");
}

// SFrqEst is listed first and last, so its piece, the -fe_k line, is expected twice: once before
// the Trim piece and once after the PairedReadMerge piece. The echo follows the task list with its
// repeats, not the set of tasks named.
TEST(CliEcho, EveryTaskPieceInListOrder) {
  // The flags come in another order than the echo prints them: -trm_q stands behind the merge
  // flags here but belongs to the Trim piece there. Its value -3 also shows that a leading dash
  // does not turn a value into a flag.
  const auto r = parse({"-isfq",      "s1.fq,s2.fq",
                        "-fa",        "x.fa",
                        "-opfq",      "o_1.fq,o_2.fq",
                        "-osfq",      "o_s.fq",
                        "-tasks",     "SFrqEst,Trim,PairedReadMerge,SFrqEst",
                        "-trm_op",    "t_1.fq,t_2.fq",
                        "-trm_os",    "t_s.fq",
                        "-trm_vecfa", "v.fa",
                        "-prm_op",    "m_1.fq,m_2.fq",
                        "-prm_os",    "m_s.fq",
                        "-fe_k",      "9",
                        "-trm_q",     "-3",
                        "-noclean"});
  EXPECT_EQ(r->out, echo_head("readprep") +
                        "\n\t -isfq s1.fq,s2.fq\n\t -fa x.fa\n\t -opfq o_1.fq,o_2.fq"
                        "\n\t -osfq o_s.fq" +
                        kDefaultSettings +
                        "\n\t -fe_k 9"
                        "\n\t -trm_op t_1.fq,t_2.fq\n\t -trm_os t_s.fq\n\t -trm_vecfa v.fa"
                        "\n\t -trm_min_match 13\n\t -trm_min_rlen 70\n\t -trm_q -3"
                        "\n\t -prm_op m_1.fq,m_2.fq\n\t -prm_os m_s.fq"
                        "\n\t -fe_k 9"
                        "\n\t -tasks SFrqEst,Trim,PairedReadMerge,SFrqEst\n" +
                        kDashes + "\n\n");
  // The expected echo has no line for -noclean, so the parsed settings are the place where its
  // effect can be checked.
  EXPECT_TRUE(r->p->noclean);
}

// Command lines that end the run at parse time or in the echo's checks: the whole standard
// output is compared ("@" stands for the program path), and no file may appear.
struct StopCase {
  // Names the case in the failure messages; the cases run in a loop, so without it a mismatch
  // could not be traced to its command line.
  const char* what;
  Lines args;
  // Holds the complete standard output, not a part of it. The replacement of a leading "@" is done
  // by CliCommandLine.StopsWithExactOutput; the extension flag test uses this struct too but
  // compares the text as it stands.
  std::string out;
};

// Each case starts the real binary, because these command lines end the process and the exit
// status is part of what is checked.
TEST(CliCommandLine, StopsWithExactOutput) {
  // The echo up to the point where the task pieces begin. Without -tasks the default list starts
  // with DupRm, so a run with just -opfq and -osfq prints this much and then stops at the missing
  // -drm_op.
  const std::string settings_echo = "@\n\t -opfq o1,o2\n\t -osfq os" + kDefaultSettings;
  // The expected text shows when a run ends. A fault in a value, such as one name for -opfq, stops
  // it before the echo starts, so no "@" is expected. A missing flag is found while echoing: with
  // -opfq a,b alone, the head and the -opfq line are out before the message about -osfq. In
  // "-batch 5 -fe_k 17 -opfq a" the batch warning comes first, then -fe_k ends the run, and the
  // bad -opfq is not reported.
  const StopCase cases[] = {
      // A std::string first: GCC 12 warns falsely (-Wrestrict) on "@" + this temporary.
      {"no arguments", {}, std::string("@") + usage_exit("-opfq not not specified")},
      {"silent, no -opfq", {"-silent"}, usage_exit("-opfq not not specified")},
      {"no -osfq", {"-opfq", "a,b"}, "@\n\t -opfq a,b" + usage_exit("-osfq not not specified")},
      {"odd -ipfq at the first flag",
       {"-ipfq", "a.fq", "-ipfq", "b.fq"},
       usage_exit("pfq should contain even number of files")},
      {"-opfq twice",
       {"-opfq", "a,b", "-opfq", "c,d"},
       usage_exit("-opfq should be 2 paired fastq files")},
      {"-opfq of one name", {"-opfq", "a,,"}, usage_exit("-opfq should be 2 paired fastq files")},
      {"-prm_op of one name", {"-prm_op", "a"}, usage_exit("-prm_op requires 2 output fq files")},
      {"-prm_op of three names",
       {"-prm_op", "a,b,c"},
       usage_exit("-prm_op requires 2 output fq files")},
      {"task name in the wrong case", {"-tasks", "Trim,dupRm"}, "task: dupRmunrecognized\n"},
      {"unknown flag",
       {"-drm_max_mismatch", "5"},
       "flag: -drm_max_mismatch is unknown\n type -h to get options\n"},
      {"flag without its value", {"-opfq", "a,b", "-batch"}, usage_text()},
      {"-h after a warning",
       {"-lc_n", "0", "-h"},
       "\t[WARNING]: -lc_n in [1, 100],  reset to 30\n" + usage_text()},
      {"-fe_k above 16",
       {"-batch", "5", "-fe_k", "17", "-opfq", "a"},
       "\t[WARNING]: -batch is too small, batch is reset to 10k\n" +
           usage_exit("-fe_k in [1, 16]")},
      {"-fe_k 0", {"-fe_k", "0"}, usage_exit("-fe_k in [1, 16]")},
      {"-gz_level 0",
       {"-gz_level", "0"},
       "\n[EXIT]: -gz_level in [1, 9]\n type --help to get options\n"},
      {"-gz_level 10",
       {"-gz_level", "10"},
       "\n[EXIT]: -gz_level in [1, 9]\n type --help to get options\n"},
      {"-w 0", {"-w", "0"}, usage_exit("-w should be >= 1")},
      {"-w2 negative", {"-w2", "-3"}, usage_exit("-w2 should be >= 1")},
      {"-trm_min_match 0", {"-trm_min_match", "0"}, usage_exit("-trm_min_match should be >= 1")},
      {"-pthreads not a number", {"-pthreads", "x"}, usage_exit("-pthreads should be >= 1")},
      {"-pthreads above 1024", {"-pthreads", "1025"}, usage_exit("-pthreads should be <= 1024")},
      {"-pthreads beyond 32 bits",
       {"-pthreads", "99999999999"},
       usage_exit("-pthreads should be <= 1024")},
      {"DupRm without -drm_op",
       {"-opfq", "o1,o2", "-osfq", "os"},
       settings_echo + usage_exit("Task DupRm: -drm_op not specified")},
      {"Trim without -trm_os",
       {"-opfq", "o1,o2", "-osfq", "os", "-tasks", "Trim", "-trm_op", "t1,t2"},
       settings_echo + "\n" + usage_exit("Task Trim: -trm_op or -trm_os is not specified")},
      {"Trim without -trm_os, silent",
       {"-opfq", "o1,o2", "-osfq", "os", "-tasks", "Trim", "-trm_op", "t1,t2", "-silent"},
       usage_exit("Task Trim: -trm_op or -trm_os is not specified")},
      {"PairedReadMerge without -prm_os, silent",
       {"-silent", "-opfq", "o1,o2", "-osfq", "os", "-tasks", "PairedReadMerge", "-prm_op",
        "m1,m2"},
       usage_exit("Task PairedReadMerge: -prm_op or -prm_os is not specified")},
      {"-osfq takes -silent as its name",
       {"-opfq", "o1,o2", "-osfq", "-silent", "-tasks", "SFrqEst,Trim", "-trm_os", "t"},
       "@\n\t -opfq o1,o2\n\t -osfq -silent" + kDefaultSettings + "\n\t -fe_k 14\n" +
           usage_exit("Task Trim: -trm_op or -trm_os is not specified")},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    const auto r = run_cli(dir.path(), c.args);
    std::string want = c.out;
    // The binary echoes the path it was started by, which run_cli takes from CLI_BINARY, so the
    // head cannot be written into the table as a constant. The "@" is cut off and the head with
    // that path goes in its place.
    if (!want.empty() && want[0] == '@') want = echo_head(CLI_BINARY) + want.substr(1);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, want) << c.what;
  }
  // One snapshot covers the whole table, since the cases ran in the same directory and not one of
  // them may create a file.
  EXPECT_TRUE(snapshot(dir).empty());
}

// Integer flags: the value used and the warnings printed (with -silent, nothing else is).
struct SettingCase {
  // Holds at least a flag and its value: the failure messages of the test read the first two
  // entries without checking the size.
  Lines args;
  // A function rather than a pointer to a member, because some values sit in nested settings such
  // as p.drm.perc_sim, which a plain member pointer into Parameter cannot reach.
  int32_t (*field)(const Parameter&);
  int32_t value;
  // The whole expected output, so an empty string also demands that an accepted value prints no
  // warning.
  std::string warnings;
};

// These readers are plain functions so that their names can stand in the table as function
// pointers; a new flag in the table needs one of its own.
int32_t batch_of(const Parameter& p) { return p.batch; }
int32_t lc_n_of(const Parameter& p) { return p.lc_n; }
int32_t lc_mono_of(const Parameter& p) { return p.lc_mono; }
int32_t lc_di_of(const Parameter& p) { return p.lc_di; }
int32_t perc_sim_of(const Parameter& p) { return p.drm.perc_sim; }
int32_t fe_k_of(const Parameter& p) { return p.fe_k; }
int32_t min_rlen_of(const Parameter& p) { return p.trm.min_rlen; }
int32_t pthreads_of(const Parameter& p) { return p.pthreads; }

TEST(CliCommandLine, IntegerValuesWarningsAndResets) {
  const std::string batch_warning = "\t[WARNING]: -batch is too small, batch is reset to 10k\n";
  // The range warnings differ in punctuation: a comma and two blanks here, no comma for -lc_mono,
  // a comma and one blank for -lc_di. The comparison is exact, so they cannot be built from one
  // pattern.
  const std::string lc_n_warning = "\t[WARNING]: -lc_n in [1, 100],  reset to 30\n";
  const std::string lc_mono_warning = "\t[WARNING]: -lc_mono in [1, 100] reset to 50\n";
  const std::string lc_di_warning = "\t[WARNING]: -lc_di in [1, 100], reset to 80\n";
  const std::string sim_warning = "\t[WARNING]: -drm_perc_sim is too small, it is reset to 95\n";
  // These flags read a number leniently: " +20000reads" gives 20000, and "lots" counts as too
  // small and is reset to 10000. When a flag is repeated the last value holds but the earlier
  // warning stays, as in 5 followed by 30000. For -lc_mono 4294967346, which is 2^32 + 50, the
  // value 50 alone would prove nothing, because the reset also gives 50; the warning shows that
  // the number was seen as out of range.
  const SettingCase cases[] = {
      {{"-batch", "9999"}, batch_of, 10000, batch_warning},
      {{"-batch", "10000"}, batch_of, 10000, ""},
      {{"-batch", "lots"}, batch_of, 10000, batch_warning},
      {{"-batch", " +20000reads"}, batch_of, 20000, ""},
      {{"-batch", "5", "-batch", "30000"}, batch_of, 30000, batch_warning},
      {{"-batch", "99999999999"}, batch_of, INT32_MAX, ""},  // saturates, no wrap
      {{"-batch", "-99999999999"}, batch_of, 10000, batch_warning},
      {{"-lc_n", "0"}, lc_n_of, 30, lc_n_warning},
      {{"-lc_n", "101"}, lc_n_of, 30, lc_n_warning},
      {{"-lc_n", "1"}, lc_n_of, 1, ""},
      {{"-lc_n", "100"}, lc_n_of, 100, ""},
      {{"-lc_mono", "0"}, lc_mono_of, 50, lc_mono_warning},
      {{"-lc_mono", "4294967346"}, lc_mono_of, 50, lc_mono_warning},  // wrapping would give 50
      {{"-lc_mono", "100"}, lc_mono_of, 100, ""},
      {{"-lc_di", "101"}, lc_di_of, 80, lc_di_warning},
      {{"-lc_di", "1"}, lc_di_of, 1, ""},
      {{"-drm_perc_sim", "94"}, perc_sim_of, 95, sim_warning},
      {{"-drm_perc_sim", "95"}, perc_sim_of, 95, ""},
      {{"-drm_perc_sim", "150"}, perc_sim_of, 150, ""},
      {{"-fe_k", "16"}, fe_k_of, 16, ""},
      {{"-fe_k", "1"}, fe_k_of, 1, ""},
      {{"-pthreads", "1"}, pthreads_of, 1, ""},
      {{"-pthreads", "1024"}, pthreads_of, 1024, ""},
      {{"-trm_min_rlen", "-1"}, min_rlen_of, -1, ""},
  };
  for (const auto& c : cases) {
    // The list "," names no task, so no task asks for its output files, and -silent suppresses the
    // echo. What is left on the output is the warnings alone.
    Lines args{"-opfq", "o1,o2", "-osfq", "os", "-tasks", ",", "-silent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = parse(args);
    EXPECT_EQ(c.field(*r->p), c.value) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r->out, c.warnings) << c.args[0] << " " << c.args[1];
  }
}

// The extension flags take a value only in the form of its rule and only once; the flags of the
// usage text keep their lax reading (above).
TEST(CliExtensionFlags, StrictValuesGivenOnce) {
  // The messages of the extension flags end by pointing to --help, unlike those of the older flags
  // above, which come from usage_exit or point to -h.
  const std::string hint = "\n type --help to get options";
  // The refused value is quoted unchanged. For " 4" the message therefore has two blanks after the
  // colon, and for an empty value nothing stands between the two blanks.
  auto level_refused = [&](const std::string& v) {
    return exit_text("-gz_level: " + v + " is not a whole number from 1 to 9" + hint);
  };
  // A whole number outside the range gets this text, while anything that is not a plain whole
  // number gets the one above. The number of 23 digits belongs here: it is too large, not
  // malformed.
  const std::string level_range = exit_text("-gz_level in [1, 9]" + hint);
  // Repeating a flag is refused even with the same value, as in -gz_level 2 twice, and also with
  // another flag in between, as for -nosync. A missing value is noticed before the repetition:
  // "-gz_level 2 -gz_level" gives the usage text. The size 1073741824 is exactly 1G in bytes, well
  // within the limits, and is refused because it has no unit.
  const StopCase cases[] = {
      {"a point", {"-gz_level", "1.5"}, level_refused("1.5")},
      {"a letter after", {"-gz_level", "3x"}, level_refused("3x")},
      {"a blank before", {"-gz_level", " 4"}, level_refused(" 4")},
      {"a plus sign", {"-gz_level", "+5"}, level_refused("+5")},
      {"a minus sign", {"-gz_level", "-1"}, level_refused("-1")},
      {"empty", {"-gz_level", ""}, level_refused("")},
      {"a word", {"-gz_level", "best"}, level_refused("best")},
      // A whole number outside the range keeps the wording it always had.
      {"below the range", {"-gz_level", "0"}, level_range},
      {"above the range", {"-gz_level", "10"}, level_range},
      {"beyond 64 bits", {"-gz_level", "99999999999999999999999"}, level_range},
      {"-gz_level twice",
       {"-gz_level", "2", "-gz_level", "2"},
       exit_text("-gz_level given twice" + hint)},
      {"-json twice",
       {"-json", "a.json", "-json", "b.json"},
       exit_text("-json given twice" + hint)},
      {"-fe_tsv twice", {"-fe_tsv", "a", "-fe_tsv", "b"}, exit_text("-fe_tsv given twice" + hint)},
      {"-nosync twice", {"-nosync", "-silent", "-nosync"}, exit_text("-nosync given twice" + hint)},
      {"-progress twice", {"-progress", "-progress"}, exit_text("-progress given twice" + hint)},
      {"the second without its value", {"-gz_level", "2", "-gz_level"}, usage_text()},
      {"-trm_mode: a word of no mode",
       {"-trm_mode", "Adapter"},
       exit_text("-trm_mode: Adapter is not one of vector or adapter" + hint)},
      {"-lc_mode: a word of no mode",
       {"-lc_mode", "dust"},
       exit_text("-lc_mode: dust is not one of composition or entropy" + hint)},
      {"-prm_mode: empty",
       {"-prm_mode", ""},
       exit_text("-prm_mode:  is not one of design or strict" + hint)},
      {"-trm_adapter_min: 0",
       {"-trm_adapter_min", "0"},
       exit_text("-trm_adapter_min: 0 is not a whole number from 1 to 32" + hint)},
      {"-trm_adapter_min: 33",
       {"-trm_adapter_min", "33"},
       exit_text("-trm_adapter_min: 33 is not a whole number from 1 to 32" + hint)},
      {"-lc_entropy: 101",
       {"-lc_entropy", "101"},
       exit_text("-lc_entropy: 101 is not a whole number from 0 to 100" + hint)},
      {"-lc_entropy: a point",
       {"-lc_entropy", "50.5"},
       exit_text("-lc_entropy: 50.5 is not a whole number from 0 to 100" + hint)},
      {"-max_memory: a small unit",
       {"-max_memory", "1g"},
       exit_text("-max_memory: 1g is not a size from 64M to 16384G (a whole number followed by "
                 "K, M or G)" +
                 hint)},
      {"-max_memory: no unit",
       {"-max_memory", "1073741824"},
       exit_text("-max_memory: 1073741824 is not a size from 64M to 16384G (a whole number "
                 "followed by K, M or G)" +
                 hint)},
      {"-max_memory: below what can work",
       {"-max_memory", "63M"},
       exit_text("-max_memory: 63M is not a size from 64M to 16384G (a whole number followed "
                 "by K, M or G)" +
                 hint)},
      {"-max_memory twice",
       {"-max_memory", "1G", "-max_memory", "2G"},
       exit_text("-max_memory given twice" + hint)},
      {"-trm_mode twice",
       {"-trm_mode", "vector", "-trm_mode", "adapter"},
       exit_text("-trm_mode given twice" + hint)},
      {"-drm_swapped twice",
       {"-drm_swapped", "-drm_swapped"},
       exit_text("-drm_swapped given twice" + hint)},
      {"-prm_stagger twice",
       {"-prm_stagger", "-prm_stagger"},
       exit_text("-prm_stagger given twice" + hint)},
      {"-prm_keep_orientation twice",
       {"-prm_keep_orientation", "-prm_keep_orientation"},
       exit_text("-prm_keep_orientation given twice" + hint)},
  };
  temp_dir dir;
  for (const auto& c : cases) {
    // The command line is complete apart from the case under test and lacks -silent. Since the
    // expected output still has no echo, the refusal has to come before the echo begins.
    Lines args{"-opfq", "o1,o2", "-osfq", "os", "-tasks", ","};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
  }
  EXPECT_TRUE(snapshot(dir).empty());

  // Accepted values are checked in the test's own process, where the parsed settings can be read.
  // "07" must give 7: leading zeros are allowed and the number stays decimal.
  for (const auto& [value, level] : {std::pair{"1", 1}, std::pair{"9", 9}, std::pair{"07", 7}}) {
    const auto r = parse({"-opfq", "o1,o2", "-osfq", "os", "-tasks", ",", "-silent", "-gz_level",
                          value, "-nosync", "-progress", "-json", "r.json"});
    EXPECT_EQ(r->p->gz_level, level) << value;
    // With -silent, good extension flags must not print anything either.
    EXPECT_EQ(r->out, "") << value;
  }
}

// The modes of the tasks: parsed into their settings, echoed only when given (in the order of
// --help, after the other extensions), the defaults unchanged when not given.
TEST(CliExtensionFlags, TaskModesParsedAndEchoedWhenGiven) {
  const Lines base{"-opfq", "o1,o2", "-osfq", "os", "-tasks", ","};
  // Serves twice: its settings are the defaults, and its output is the text into which the
  // extension lines are inserted further down.
  const auto none = parse(base);
  EXPECT_EQ(none->p->trm.mode, trim_mode::vector);
  EXPECT_EQ(none->p->trm.adapter_min, 3);
  EXPECT_EQ(none->p->lc_mode, lc_mode_t::composition);
  EXPECT_EQ(none->p->prm.mode, merge_mode::design);
  // The three switches are joined by "or" inside EXPECT_FALSE, so a single one that is on by
  // default is enough to fail.
  EXPECT_FALSE(none->p->drm.swapped || none->p->prm.stagger || none->p->prm.keep_orientation);

  Lines all = base;
  // The flags are given out of order on purpose of the check below, which expects the fixed order
  // of the echo. The value "05" has to come back as 5, in the settings and in the echo alike.
  for (const char* a : {"-prm_keep_orientation", "-lc_entropy", "7", "-prm_mode", "strict",
                        "-trm_mode", "adapter", "-drm_swapped", "-trm_adapter_min", "05",
                        "-lc_mode", "entropy", "-prm_stagger", "-nosync", "-max_memory", "1536M"})
    all.push_back(a);
  const auto r = parse(all);
  EXPECT_EQ(r->p->trm.mode, trim_mode::adapter);
  EXPECT_EQ(r->p->trm.adapter_min, 5);
  EXPECT_EQ(r->p->lc_mode, lc_mode_t::entropy);
  EXPECT_EQ(r->p->lc_entropy, 7);
  EXPECT_EQ(r->p->prm.mode, merge_mode::strict);
  EXPECT_TRUE(r->p->drm.swapped && r->p->prm.stagger && r->p->prm.keep_orientation);
  // Zero is what the setting holds when -max_memory is not given; the flag itself refuses anything
  // below 64M, so a given size cannot be confused with it.
  EXPECT_EQ(none->p->drm.max_memory, 0);
  // 1536M is 1536 times 2^20, or 1610612736 bytes. The echo below prints it as 1536M, since it is
  // no whole number of G.
  EXPECT_EQ(r->p->drm.max_memory, int64_t{1536} << 20);
  const std::string tail = "\n\t -tasks \n" + kDashes + "\n\n";
  // The next check cuts as many characters as tail has from the end of this output. That cut is
  // meaningful only if the output really ends with tail, so the test stops here otherwise.
  ASSERT_TRUE(none->out.ends_with(tail)) << none->out;
  // Apart from the inserted lines the two outputs must be identical, so the extension flags may
  // not change or move any older line of the echo.
  EXPECT_EQ(
      r->out,
      none->out.substr(0, none->out.size() - tail.size()) +
          "\n\t -nosync\n\t -trm_mode adapter\n\t -trm_adapter_min 5"
          "\n\t -lc_mode entropy\n\t -lc_entropy 7\n\t -drm_swapped"
          "\n\t -max_memory 1536M\n\t -prm_mode strict\n\t -prm_stagger\n\t -prm_keep_orientation" +
          tail);

  // A default given on purpose is echoed too: the echo shows the command line as read.
  Lines vector_mode = base;
  vector_mode.insert(vector_mode.end(), {"-trm_mode", "vector"});
  const auto v = parse(vector_mode);
  // Searching for the mode line together with the start of the -tasks line also shows that nothing
  // comes between them: choosing a mode does not bring up -trm_adapter_min, which was not given.
  EXPECT_NE(v->out.find("\n\t -trm_mode vector\n\t -tasks"), std::string::npos) << v->out;
}

// The value rules themselves, with the texts of their messages; the size and the mode are
// there for flags to come.
struct RuleCase {
  const char* text;
  // Every rule is called through this one signature. Limits and word lists differ from rule to
  // rule, so the small functions below fix them.
  cli::checked_t (*check)(std::string_view flag, std::string_view text);
  int64_t value;      // when the value is good
  std::string error;  // "" when the value is good
  // True for a value that is well formed but outside the limits, false for a good or a malformed
  // one. With limits 1 to 9, "10" sets it and "1.5" does not.
  bool out_of_range;
};

cli::checked_t level(std::string_view flag, std::string_view text) {
  return cli::whole_number(flag, text, 1, 9);
}
// The upper limit is the largest int64_t, so the table can try that number itself and the one
// after it, which no longer fits and must be reported as out of range instead of wrapping.
cli::checked_t count(std::string_view flag, std::string_view text) {
  return cli::whole_number(flag, text, 0, INT64_MAX);
}
// The limits are 1M (1048576) and 4G (4294967296). The shifts start from int64_t because 4 << 30
// does not fit in a 32-bit int.
cli::checked_t buffer(std::string_view flag, std::string_view text) {
  return cli::size(flag, text, int64_t{1} << 20, int64_t{4} << 30);
}
// The value of a mode is its position in this list, counted from 0, so "fast" gives 0 and "off"
// gives 2. Reordering the names changes the values.
cli::checked_t mode3(std::string_view flag, std::string_view text) {
  return cli::mode(flag, text, {"fast", "small", "off"});
}
// With a single allowed word the message reads "is not on" instead of "is not one of ...", which
// needs a list of its own to test.
cli::checked_t mode1(std::string_view flag, std::string_view text) {
  return cli::mode(flag, text, {"on"});
}

TEST(CliExtensionFlags, ValueRules) {
  const std::string level_rule = " is not a whole number from 1 to 9";
  // The message gives the limits in units, not in bytes: the limits set in buffer come out as 1M
  // and 4G.
  const std::string size_rule =
      " is not a size from 1M to 4G (a whole number followed by K, M or G)";
  const std::string mode_rule = " is not one of fast, small or off";
  // Sizes are compared after the unit is applied: 1024K equals the lower limit and 4096M the
  // upper, so both pass, while 1023K and 5G fall just outside. Words must match in full and in
  // case, so "fas" and "Fast" are refused. An empty text is malformed under each of the three
  // kinds of rule.
  const RuleCase cases[] = {
      {"1", level, 1, "", false},
      {"9", level, 9, "", false},
      {"0009", level, 9, "", false},
      {"0", level, 0, "-x: 0" + level_rule, true},
      {"10", level, 0, "-x: 10" + level_rule, true},
      {"1.5", level, 0, "-x: 1.5" + level_rule, false},
      {"3x", level, 0, "-x: 3x" + level_rule, false},
      {" 4", level, 0, "-x:  4" + level_rule, false},
      {"4 ", level, 0, "-x: 4 " + level_rule, false},
      {"+5", level, 0, "-x: +5" + level_rule, false},
      {"", level, 0, "-x: " + level_rule, false},
      {"0x5", level, 0, "-x: 0x5" + level_rule, false},
      {"9223372036854775807", count, INT64_MAX, "", false},
      {"9223372036854775808", count, 0,
       "-x: 9223372036854775808 is not a whole number from 0 to 9223372036854775807", true},
      {"1M", buffer, int64_t{1} << 20, "", false},
      {"1024K", buffer, int64_t{1} << 20, "", false},
      {"4G", buffer, int64_t{4} << 30, "", false},
      {"4096M", buffer, int64_t{4} << 30, "", false},
      {"1023K", buffer, 0, "-x: 1023K" + size_rule, true},
      {"5G", buffer, 0, "-x: 5G" + size_rule, true},
      {"99999999999999999999G", buffer, 0, "-x: 99999999999999999999G" + size_rule, true},
      {"8", buffer, 0, "-x: 8" + size_rule, false},  // the unit is required
      {"8m", buffer, 0, "-x: 8m" + size_rule, false},
      {"8MB", buffer, 0, "-x: 8MB" + size_rule, false},
      {"1.5G", buffer, 0, "-x: 1.5G" + size_rule, false},
      {"M", buffer, 0, "-x: M" + size_rule, false},
      {"+8M", buffer, 0, "-x: +8M" + size_rule, false},
      {"fast", mode3, 0, "", false},
      {"off", mode3, 2, "", false},
      {"Fast", mode3, 0, "-x: Fast" + mode_rule, false},
      {"fas", mode3, 0, "-x: fas" + mode_rule, false},
      {"", mode3, 0, "-x: " + mode_rule, false},
      {"on", mode1, 0, "", false},
      {"yes", mode1, 0, "-x: yes is not on", false},
  };
  for (const auto& c : cases) {
    const cli::checked_t got = c.check("-x", c.text);
    EXPECT_EQ(got.error, c.error) << "[" << c.text << "]";
    EXPECT_EQ(got.out_of_range, c.out_of_range) << "[" << c.text << "]";
    // The value is compared for good texts alone; the 0 in the other rows is filler and makes no
    // promise about what a refused text leaves there.
    if (c.error.empty()) {
      EXPECT_EQ(got.value, c.value) << "[" << c.text << "]";
    }
  }
}

TEST(CliCommandLine, ListsAppendOrReplace) {
  // The repeated flags show which settings collect and which replace. -ipfq, -isfq, -drm_op and
  // -trm_os add to their lists; for -osfq, -prm_op and -trm_vecfa the last value wins.
  const auto r =
      parse({"-silent", "-ipfq",   "a_1,a_2",      "-ipfq",      "b_1,b_2", "-isfq",      "-h",
             "-isfq",   "s2",      "-osfq",        "first",      "-osfq",   "o_s",        "-opfq",
             "o_1,o_2", "-tasks",  "Trim,,DupRm,", "-drm_op",    "d_1",     "-drm_op",    "d_2",
             "-trm_op", "t_1,t_2", "-trm_os",      "t_s",        "-trm_os", "u_s",        "-prm_op",
             "x,y",     "-prm_op", "m_1,m_2",      "-trm_vecfa", "v1",      "-trm_vecfa", "v2"});
  const Parameter& p = *r->p;
  EXPECT_EQ(p.ipfq, (Lines{"a_1", "a_2", "b_1", "b_2"}));
  EXPECT_EQ(p.isfq, (Lines{"-h", "s2"}));  // a value beginning with a dash is still a value
  EXPECT_EQ(p.opfq, (Lines{"o_1", "o_2"}));
  EXPECT_EQ(p.osfq, "o_s");
  // "Trim,,DupRm," gives two tasks: empty names between or after commas are skipped, and the order
  // given is kept.
  EXPECT_EQ(p.tasks, (std::vector<uint8_t>{Trim, DupRm}));
  // One name per flag is enough here, as the two uses of -drm_op add up to the pair; -prm_op needs
  // both names in one value.
  EXPECT_EQ(p.drm.op, (Lines{"d_1", "d_2"}));
  EXPECT_EQ(p.trm.os, (Lines{"t_s", "u_s"}));
  EXPECT_EQ(p.prm.op, (std::pair<std::string, std::string>{"m_1", "m_2"}));
  EXPECT_EQ(p.trm.vecfa, "v2");
  EXPECT_TRUE(p.silent);
  EXPECT_FALSE(p.noclean);
  EXPECT_EQ(r->out, "");

  // Outputs are given for every task that writes files, so whichever list a case below asks for,
  // no run stops over a missing output flag.
  const Lines base{"-silent", "-opfq",   "a,b",   "-osfq",   "c",     "-trm_op", "t1,t2", "-trm_os",
                   "t",       "-drm_op", "d1,d2", "-prm_op", "m1,m2", "-prm_os", "m"};
  auto with = [&](const Lines& more) {
    Lines args = base;
    args.insert(args.end(), more.begin(), more.end());
    return parse(args);
  };
  // Without -tasks the default list holds the four tasks in this order, which is also the order in
  // which they run.
  EXPECT_EQ(with({})->p->tasks, (std::vector<uint8_t>{DupRm, Trim, PairedReadMerge, SFrqEst}));
  EXPECT_EQ(with({"-tasks", "Trim,Trim"})->p->tasks, (std::vector<uint8_t>{Trim, Trim}));
  // A -tasks value that names nothing is different from leaving the flag out: it gives an empty
  // list, not the default one.
  EXPECT_TRUE(with({"-tasks", ","})->p->tasks.empty());
  EXPECT_TRUE(with({"-tasks", ""})->p->tasks.empty());

  const auto osfq_silent = parse({"-opfq", "a,b", "-osfq", "-silent", "-tasks", ","});
  EXPECT_EQ(osfq_silent->p->osfq, "-silent");
  // The word was used up as the value of -osfq, so it must not act as a switch as well.
  EXPECT_FALSE(osfq_silent->p->silent);
}
}  // namespace
