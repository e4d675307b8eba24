// The command line, the echo, the console and file utilities, consolidation and whole runs of
// the binary.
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
#include "test_util.h"
#include "orv_utils.h"
#include "parameter.h"
#include "seq_code.h"

namespace {
using test_util::run_cli;
using test_util::temp_dir;
using Lines = std::vector<std::string>;

// The usage text and the echo open with this 56-dash rule, and the echo closes with it too. The
// usage text ends with a rule of 58 dashes, which usage_text spells out itself, so the two lengths
// must not be unified.
const std::string kDashes(56, '-');

using test_util::captured;

// A Parameter built in this process from args (the program name "readprep" is put first),
// with everything it printed.
struct parsed_t {
  // Owns the characters that argv points to. Short strings keep their characters inside the string
  // object, so this vector must not grow or move its elements once argv is filled.
  std::vector<std::string> args;
  // Holds one pointer per entry of args and then a null pointer, the layout that main receives.
  // The closing null is not part of the count handed to Parameter.
  std::vector<char*> argv;
  std::string out;
  // Optional because the Parameter has to be constructed inside the capturing lambda, after args
  // and argv are complete, while the struct that holds it already exists.
  std::optional<Parameter> p;
};
// Returns the result behind a unique_ptr so that args and argv keep their addresses when it is
// handed to the caller. Command lines that are expected to end the process go through run_cli
// instead, since here they would end the test program.
std::unique_ptr<parsed_t> parse(const std::vector<std::string>& args) {
  auto r = std::make_unique<parsed_t>();
  r->args.push_back("readprep");
  r->args.insert(r->args.end(), args.begin(), args.end());
  // Runs after the last insertion into args. Taking the pointers earlier would leave them dangling
  // as soon as the vector reallocated.
  for (auto& a : r->args) r->argv.push_back(a.data());
  r->argv.push_back(nullptr);
  // The count comes from args and not from argv, so the trailing null is left out: for {"-h"} it
  // is 2, the program name and the flag. Construction happens inside the capture, so warnings and
  // the echo land in out.
  r->out = captured([&] { r->p.emplace(static_cast<int>(r->args.size()), r->argv.data()); });
  return r;
}

// The complete expected help text, compared byte for byte. A change to a default, a flag
// description or a line break in the program's help has to be repeated here. Adjacent literals are
// joined by the compiler, so just the "\n" sequences make line breaks.
std::string usage_text() {
  return "\n" + kDashes + "\n" +
         "Parameters\n"
         "-ipfq: comma separated input paired fastq files; the ith and (i+1)th files form a "
         "pair (i is an odd number)\n"
         "-isfq: comma separated input single end fastq files\n"
         "-fa: comma separated input single end fasta files\n"
         "-opfq: comma separated final 2 output fastq paired files\n"
         "-osfq: final output singleton fastq file\n"
         "-batch: default 500000; number of sequence (pairs) to be loaded in the memory "
         "(>=10000)\n"
         "-pthreads: default 8; number of cores to use\n"
         "-w, -w2: default 17, 5; sketching window sizes\n"
         "-lc_n, -lc_mono, -lc_di: default 30, 50, 80; defining low complexity sequence\n"
         "\tmax percentage of ambiguous bases, mono nucleotides, and dinucleotides\n"
         "-tasks: default DupRm,Trim,PairedReadMerge,SFrqEst; \n"
         "\ta list of comma separated tasks {DupRm, Trim, PairedReadMerge, SFrqEst}\n"
         "-silent: default false; no screen print-out\n"
         "-noclean: default false; do not remove intermediate files\n"
         "\n"
         "TASK: DupRm\n"
         "-drm_op: comma separated output paired fq files post dup rm\n"
         "-drm_perc_sim: default 98; percent similarity\n"
         "\n"
         "TASK: PairedReadMerge\n"
         "-prm_op: 2 comma separated output unmerged fq files\n"
         "-prm_os: merged single-end fq file\n"
         "\n"
         "TASK: Trim\n"
         "-trm_vecfa: input fasta file storing vectors/primers\n"
         "-trm_op: comma separated output fq paired files\n"
         "-trm_os: merged single-end fq files\n"
         "-trm_min_match: default 13; min match b/t vector and a read to be trimmed\n"
         "-trm_min_rlen: default 70; min read length post-trimming\n"
         "-trm_q: default 2 (ASCII 35 #); min phred score (ASCII >= 33)\n"
         "\n"
         "TASK: SFrqEst -- sequence frequency estimation\n"
         "-fe_k: default 14 (<= 16); substring length to calibrate\n"
         "\n" +
         std::string(58, '-') + "\n";
}

// The echo up to and including the program name.
std::string echo_head(const std::string& program) {
  // Ends without a newline because each setting that follows brings its own leading "\n\t". A
  // check that stops the echo at once therefore has its exit text directly after the program name.
  return "\n" + kDashes + "\nRunning command: \n" + program;
}
// The echo of the shared settings at their defaults.
const std::string kDefaultSettings =
    "\n\t -batch 500000\n\t -pthreads 8\n\t -w 17\n\t -w2 5\n\t -lc_n 30\n\t -lc_mono 50"
    "\n\t -lc_di 80";
// Message frame of a stopped run: a newline ahead of the tag and one after the message. When the
// text before it already ends in a newline, a blank line appears.
std::string exit_text(const std::string& message) { return "\n[EXIT]: " + message + "\n"; }
// Adds the help hint inside the message, so the closing newline from exit_text comes after the
// hint. The -gz_level cases use a hint with --help and so spell out their text in full.
std::string usage_exit(const std::string& message) {
  return exit_text(message + "\n type -h to get options");
}

// Every regular file of a directory (one level deep) with its content.
std::map<std::string, std::string> snapshot(const temp_dir& dir) {
  // Keyed by bare file name and sorted by the map, so two snapshots compare equal whatever order
  // the directory is listed in.
  std::map<std::string, std::string> files;
  // is_regular_file follows symbolic links, hence the second test that leaves links out. Named
  // pipes and directories are skipped as well, which matters because opening a pipe without a
  // writer for reading would block.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path().filename().string()] = temp_dir::read_file(e.path().string());
  return files;
}

// ---------------------------------------------------------------------------------------
// Command line

TEST(MainUsage, GoldenTextAndStatus) {
  temp_dir dir;
  // The third command line puts -h between a complete -opfq and an -osfq that lacks its value. The
  // expected text holds no echo of -opfq, so help has to end the run before the echo begins.
  for (const Lines& args : {Lines{"-h"}, Lines{"--h"}, Lines{"-opfq", "a,b", "-h", "-osfq"}}) {
    const auto r = run_cli(dir.path(), args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, usage_text()) << args[0];
  }
  // One directory serves all three runs, so this single check shows that none of them created a
  // file.
  EXPECT_TRUE(snapshot(dir).empty());
}

// With DupRm as the sole task, the echo has the three file flags, the seven shared settings, the
// two DupRm settings and the task list. File flags that were not given, such as -isfq and -fa, get
// no line, while numeric settings are echoed even at their defaults.
TEST(MainEcho, GoldenThirteenLines) {
  const auto r = parse({"-ipfq", "a_1.fq,a_2.fq", "-opfq", "o_1.fq,o_2.fq", "-osfq", "o_s.fq",
                        "-drm_op", "d_1.fq,d_2.fq", "-tasks", "DupRm"});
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

// Each entry of the task list echoes its own settings at its place in the list. SFrqEst stands
// first and last, so "-fe_k 9" appears twice, around the Trim and PairedReadMerge pieces. The
// value -3 for -trm_q shows that a number with a leading dash is taken as a value.
TEST(MainEcho, EveryTaskPieceInListOrder) {
  const auto r = parse({"-isfq", "s1.fq,s2.fq", "-fa", "x.fa", "-opfq", "o_1.fq,o_2.fq", "-osfq",
                        "o_s.fq", "-tasks", "SFrqEst,Trim,PairedReadMerge,SFrqEst", "-trm_op",
                        "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-trm_vecfa", "v.fa", "-prm_op",
                        "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-fe_k", "9", "-trm_q", "-3",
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
  // The expected echo has no line for -noclean, so the field itself shows that the flag was read.
  EXPECT_TRUE(r->p->noclean);
}

// Command lines that end the run at parse time or in the echo's checks: the whole standard
// output is compared ("@" stands for the program path), and no file may appear.
struct StopCase {
  // Label shown when a case fails, since the loop's checks share the same source lines.
  const char* what;
  Lines args;
  // Complete expected output. A text with "@" in front comes from a run that had started its echo.
  // Other texts come from a stop while flags were read or from a silent run.
  std::string out;
};

TEST(MainCommandLine, StopsWithExactOutput) {
  // Echo up to the end of the shared settings for -opfq o1,o2 -osfq os. Task checks come after
  // these lines, so the cases that lack a task's output flag continue from here.
  const std::string settings_echo = "@\n\t -opfq o1,o2\n\t -osfq os" + kDefaultSettings;
  // Flags are handled in order. For "-batch 5 -fe_k 17 -opfq a" the batch warning is printed,
  // -fe_k 17 stops the run, and the one-name -opfq is not reached. The -ipfq count is checked at
  // each flag, so two flags with one file each do not form a pair. "a,," counts as one name
  // because empty items are dropped. For -pthreads, "x" counts as less than 1, and 99999999999
  // saturates and so exceeds 1024.
  const StopCase cases[] = {
      {"no arguments", {}, "@" + usage_exit("-opfq not not specified")},
      {"silent, no -opfq", {"-silent"}, usage_exit("-opfq not not specified")},
      {"no -osfq", {"-opfq", "a,b"}, "@\n\t -opfq a,b" + usage_exit("-osfq not not specified")},
      {"odd -ipfq at the first flag",
       {"-ipfq", "a.fq", "-ipfq", "b.fq"},
       usage_exit("pfq should contain even number of files")},
      {"-opfq twice", {"-opfq", "a,b", "-opfq", "c,d"},
       usage_exit("-opfq should be 2 paired fastq files")},
      {"-opfq of one name", {"-opfq", "a,,"}, usage_exit("-opfq should be 2 paired fastq files")},
      {"-prm_op of one name", {"-prm_op", "a"}, usage_exit("-prm_op requires 2 output fq files")},
      {"-prm_op of three names", {"-prm_op", "a,b,c"},
       usage_exit("-prm_op requires 2 output fq files")},
      {"task name in the wrong case", {"-tasks", "Trim,dupRm"}, "task: dupRmunrecognized\n"},
      {"unknown flag", {"-drm_max_mismatch", "5"},
       "flag: -drm_max_mismatch is unknown\n type -h to get options\n"},
      {"flag without its value", {"-opfq", "a,b", "-batch"}, usage_text()},
      {"-h after a warning", {"-lc_n", "0", "-h"},
       "\t[WARNING]: -lc_n in [1, 100],  reset to 30\n" + usage_text()},
      {"-fe_k above 16", {"-batch", "5", "-fe_k", "17", "-opfq", "a"},
       "\t[WARNING]: -batch is too small, batch is reset to 10k\n" +
           usage_exit("-fe_k in [1, 16]")},
      {"-fe_k 0", {"-fe_k", "0"}, usage_exit("-fe_k in [1, 16]")},
      {"-gz_level 0", {"-gz_level", "0"},
       "\n[EXIT]: -gz_level in [1, 9]\n type --help to get options\n"},
      {"-gz_level 10", {"-gz_level", "10"},
       "\n[EXIT]: -gz_level in [1, 9]\n type --help to get options\n"},
      {"-w 0", {"-w", "0"}, usage_exit("-w should be >= 1")},
      {"-w2 negative", {"-w2", "-3"}, usage_exit("-w2 should be >= 1")},
      {"-trm_min_match 0", {"-trm_min_match", "0"}, usage_exit("-trm_min_match should be >= 1")},
      {"-pthreads not a number", {"-pthreads", "x"}, usage_exit("-pthreads should be >= 1")},
      {"-pthreads above 1024", {"-pthreads", "1025"}, usage_exit("-pthreads should be <= 1024")},
      {"-pthreads beyond 32 bits", {"-pthreads", "99999999999"},
       usage_exit("-pthreads should be <= 1024")},
      {"DupRm without -drm_op", {"-opfq", "o1,o2", "-osfq", "os"},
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
  // Shared by all cases, because a case that behaves leaves it empty. The snapshot after the loop
  // covers them together.
  temp_dir dir;
  for (const auto& c : cases) {
    const auto r = run_cli(dir.path(), c.args);
    std::string want = c.out;
    // Replaces the one-character marker with the echo's opening lines and the path of the binary
    // under test, which is known from the build and so cannot stand in the table.
    if (!want.empty() && want[0] == '@') want = echo_head(CLI_BINARY) + want.substr(1);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, want) << c.what;
  }
  EXPECT_TRUE(snapshot(dir).empty());
}

// Integer flags: the value used and the warnings printed (with -silent, nothing else is).
struct SettingCase {
  Lines args;
  // A plain function pointer and not a pointer to member, because some of the values sit in nested
  // structs, as p.drm.perc_sim and p.trm.min_rlen do.
  int32_t (*field)(const Parameter&);
  int32_t value;
  // Exact text expected from parsing, empty when the value is taken without remark.
  std::string warnings;
};

// These accessors let the table name the field that a flag sets. A new integer flag needs its own
// accessor before it can have a row.
int32_t batch_of(const Parameter& p) { return p.batch; }
int32_t lc_n_of(const Parameter& p) { return p.lc_n; }
int32_t lc_mono_of(const Parameter& p) { return p.lc_mono; }
int32_t lc_di_of(const Parameter& p) { return p.lc_di; }
int32_t perc_sim_of(const Parameter& p) { return p.drm.perc_sim; }
int32_t fe_k_of(const Parameter& p) { return p.fe_k; }
int32_t min_rlen_of(const Parameter& p) { return p.trm.min_rlen; }
int32_t pthreads_of(const Parameter& p) { return p.pthreads; }

TEST(MainCommandLine, IntegerValuesWarningsAndResets) {
  const std::string batch_warning = "\t[WARNING]: -batch is too small, batch is reset to 10k\n";
  const std::string lc_n_warning = "\t[WARNING]: -lc_n in [1, 100],  reset to 30\n";
  const std::string lc_mono_warning = "\t[WARNING]: -lc_mono in [1, 100] reset to 50\n";
  const std::string lc_di_warning = "\t[WARNING]: -lc_di in [1, 100], reset to 80\n";
  const std::string sim_warning = "\t[WARNING]: -drm_perc_sim is too small, it is reset to 95\n";
  // The rows test limits from both sides, such as 9999 and 10000 for -batch. Text without a number
  // counts as too small, while " +20000reads" gives 20000: a leading blank, a sign and trailing
  // text are accepted. With "-batch 5 -batch 30000" the later value wins, but the warning for the
  // first has already been printed. 4294967346 is 2^32 + 50, so a 32-bit wrap would yield a valid
  // 50 without the warning that this row demands.
  const SettingCase cases[] = {
      {{"-batch", "9999"}, batch_of, 10000, batch_warning},
      {{"-batch", "10000"}, batch_of, 10000, ""},
      {{"-batch", "lots"}, batch_of, 10000, batch_warning},
      {{"-batch", " +20000reads"}, batch_of, 20000, ""},
      {{"-batch", "5", "-batch", "30000"}, batch_of, 30000, batch_warning},
      {{"-batch", "99999999999"}, batch_of, INT32_MAX, ""},    // saturates, no wrap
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
    // "-tasks ," gives an empty task list, so no task asks for its output flags, and -silent
    // removes the echo. What remains in the output is the warnings alone. The flag under test is
    // appended after these.
    Lines args{"-opfq", "o1,o2", "-osfq", "os", "-tasks", ",", "-silent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = parse(args);
    EXPECT_EQ(c.field(*r->p), c.value) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r->out, c.warnings) << c.args[0] << " " << c.args[1];
  }
}

// Repeated flags fall into two groups. -ipfq, -isfq, -drm_op and -trm_os collect their values over
// all occurrences, while -osfq, -prm_op and -trm_vecfa keep the last one given. Each group is
// checked below with two occurrences of the flag.
TEST(MainCommandLine, ListsAppendOrReplace) {
  const auto r = parse({"-silent", "-ipfq", "a_1,a_2", "-ipfq", "b_1,b_2", "-isfq", "-h", "-isfq",
                        "s2", "-osfq", "first", "-osfq", "o_s", "-opfq", "o_1,o_2",
                        "-tasks", "Trim,,DupRm,", "-drm_op", "d_1", "-drm_op", "d_2", "-trm_op",
                        "t_1,t_2", "-trm_os", "t_s", "-trm_os", "u_s", "-prm_op", "x,y", "-prm_op",
                        "m_1,m_2", "-trm_vecfa", "v1", "-trm_vecfa", "v2"});
  const Parameter& p = *r->p;
  EXPECT_EQ(p.ipfq, (Lines{"a_1", "a_2", "b_1", "b_2"}));
  EXPECT_EQ(p.isfq, (Lines{"-h", "s2"}));  // a value beginning with a dash is still a value
  EXPECT_EQ(p.opfq, (Lines{"o_1", "o_2"}));
  EXPECT_EQ(p.osfq, "o_s");
  // The input "Trim,,DupRm," has two empty items, which are skipped. The order stays as written:
  // Trim comes first although DupRm leads in the default list.
  EXPECT_EQ(p.tasks, (std::vector<uint8_t>{Trim, DupRm}));
  EXPECT_EQ(p.drm.op, (Lines{"d_1", "d_2"}));
  EXPECT_EQ(p.trm.os, (Lines{"t_s", "u_s"}));
  // Each -prm_op must bring exactly two names, so the second flag replaces the pair "x,y" as a
  // whole.
  EXPECT_EQ(p.prm.op, (std::pair<std::string, std::string>{"m_1", "m_2"}));
  EXPECT_EQ(p.trm.vecfa, "v2");
  EXPECT_TRUE(p.silent);
  EXPECT_FALSE(p.noclean);
  EXPECT_EQ(r->out, "");

  // Gives every task its output flags, so that the task list alone can be varied below without one
  // of the checks for missing outputs ending the process.
  const Lines base{"-silent", "-opfq", "a,b", "-osfq", "c", "-trm_op", "t1,t2", "-trm_os", "t",
                   "-drm_op", "d1,d2", "-prm_op", "m1,m2", "-prm_os", "m"};
  // Appends the extra flags to a copy of base, which therefore stays the same from call to call.
  auto with = [&](const Lines& more) {
    Lines args = base;
    args.insert(args.end(), more.begin(), more.end());
    return parse(args);
  };
  // Without -tasks the full default list applies. The following lines show that a repeated task is
  // kept twice, and that "," and "" both count as a given but empty list and do not bring the
  // default back.
  EXPECT_EQ(with({})->p->tasks, (std::vector<uint8_t>{DupRm, Trim, PairedReadMerge, SFrqEst}));
  EXPECT_EQ(with({"-tasks", "Trim,Trim"})->p->tasks, (std::vector<uint8_t>{Trim, Trim}));
  EXPECT_TRUE(with({"-tasks", ","})->p->tasks.empty());
  EXPECT_TRUE(with({"-tasks", ""})->p->tasks.empty());

  // A flag takes the next argument unread, so -silent becomes the file name here and does not
  // switch the output off.
  const auto osfq_silent = parse({"-opfq", "a,b", "-osfq", "-silent", "-tasks", ","});
  EXPECT_EQ(osfq_silent->p->osfq, "-silent");
  EXPECT_FALSE(osfq_silent->p->silent);
}

// ---------------------------------------------------------------------------------------
// Console and file utilities

TEST(MainSplit, AppendsNonEmptyRunsVerbatim) {
  // Items are the expected output after splitting, with the seeded "kept" in front. Blanks are
  // ordinary characters: " , " yields two items of one space each, and "a b" stays whole. Texts
  // made of separators alone add nothing.
  const struct {
    const char* text;
    Lines items;
  } cases[] = {
      {",a,,b,", {"kept", "a", "b"}}, {"", {"kept"}},          {",,,", {"kept"}},
      {"a b", {"kept", "a b"}},       {"x", {"kept", "x"}},    {" , ", {"kept", " ", " "}},
  };
  for (const auto& c : cases) {
    // Seeded with one element so that a split which cleared or overwrote its destination would be
    // noticed.
    Lines out{"kept"};
    split(',', c.text, std::back_inserter(out));
    EXPECT_EQ(out, c.items) << "text=\"" << c.text << "\"";
  }
}

TEST(MainPrintTime, ReportsSinceTheLastCallAndUpdatesIt) {
  // Starts two minutes in the past, so the first report must be near 2.0. The call also moves last
  // to the present, which makes the second report close to zero.
  double last = get_time() - 120.0;
  const std::string first = captured([&] { print_time("label\t", last); });
  const std::string second = captured([&] { print_time("label\t", last); });
  const std::string head = "\nlabel\t *** ", tail = " mins ***\n\n";
  for (const auto* s : {&first, &second}) {
    // Fatal checks, because the substr and stod calls further down rely on the head being present,
    // and the subtraction in the tail check would wrap if the text were too short.
    ASSERT_EQ(s->compare(0, head.size(), head), 0) << *s;
    ASSERT_GE(s->size(), head.size() + tail.size()) << *s;
    EXPECT_EQ(s->substr(s->size() - tail.size()), tail) << *s;
  }
  // stod stops at the first character that cannot belong to a number, so the text after the
  // minutes does no harm.
  const double minutes1 = std::stod(first.substr(head.size()));
  const double minutes2 = std::stod(second.substr(head.size()));
  // The tolerance of 0.05 minutes is 3 seconds, which leaves room for a slow machine between the
  // two clock readings.
  EXPECT_NEAR(minutes1, 2.0, 0.05);
  EXPECT_LT(minutes2, 0.05);  // since the first call, not since the start
}

// The same path is deleted twice: the first call succeeds, and the second finds nothing and
// returns false. Both outcomes print a line with the full path, so the two messages must come in
// call order.
TEST(MainFileUtils, DeleteFileReportsBothOutcomes) {
  temp_dir dir;
  dir.write("x.fq", "@a\n");
  const std::string printed = captured([&] {
    EXPECT_TRUE(orv::deletefile(dir.file("x.fq")));
    EXPECT_FALSE(orv::deletefile(dir.file("x.fq")));
  });
  EXPECT_EQ(printed,
            "\tdelete: " + dir.file("x.fq") + "\n\tcannot remove file " + dir.file("x.fq") + "\n");
  EXPECT_FALSE(dir.exists("x.fq"));
}

TEST(MainFileUtils, DeleteFilesReportsInListOrderAsInTurn) {
  // Removed side by side, reported in list order: a name listed twice is removed once (its
  // second entry fails, as it would in turn), a missing file fails, a directory with a file
  // in it stays.
  temp_dir dir;
  // Builds f0.fq to f11.fq. The same names are used to create the files, to list them and to check
  // afterwards that they are gone.
  const auto name = [](int i) {
    std::string n = "f";
    n += std::to_string(i);
    return n += ".fq";
  };
  std::vector<std::string> names;
  // Sizes run from 0 to 11000 bytes, so an empty file is part of the list too.
  for (int i = 0; i < 12; ++i) {
    names.push_back(dir.file(name(i)));
    dir.write(name(i), std::string(static_cast<size_t>(1000 * i), 'A'));
  }
  std::filesystem::create_directory(dir.file("d"));
  dir.write("d/x.fq", "@a\n");
  // Puts a second f7.fq at index 3, ahead of its regular entry. After the missing file goes in at
  // index 5, the regular f7.fq has moved from index 7 to 9.
  names.insert(names.begin() + 3, dir.file("f7.fq"));
  names.insert(names.begin() + 5, dir.file("missing.fq"));
  names.push_back(dir.file("d"));
  std::string expected;
  // Tells which list positions must report a failure. The first f7.fq, at index 3, succeeds and
  // the one at index 9 fails, hence the test i > 3. The missing file and the non-empty directory
  // fail wherever they stand.
  const auto fails = [&](size_t i) {
    return names[i] == dir.file("missing.fq") || names[i] == dir.file("d") ||
           (names[i] == dir.file("f7.fq") && i > 3);
  };
  for (size_t i = 0; i < names.size(); ++i) {
    expected += fails(i) ? "\tcannot remove file " : "\tdelete: ";
    expected += names[i];
    expected += "\n";
  }
  // The whole output is compared as one string, so lines that were mixed together or came in order
  // of completion would fail the test.
  EXPECT_EQ(captured([&] { orv::deletefiles(names); }), expected);
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(dir.exists(name(i))) << i;
  EXPECT_TRUE(dir.exists("d/x.fq"));
  // An empty list must print nothing at all.
  EXPECT_EQ(captured([] { orv::deletefiles({}); }), "");
}

// The second openfile call on out must change nothing: the text goes to first.fq and second.fq is
// never created. A failed open prints a warning and returns, so the caller has to look at the
// stream itself.
TEST(MainFileUtils, OpenFileKeepsAnOpenStreamAndWarnsOnFailure) {
  temp_dir dir;
  std::ofstream out;
  std::ifstream in;
  const std::string printed = captured([&] {
    orv::openfile(out, dir.file("first.fq"));
    orv::openfile(out, dir.file("second.fq"));
    out << "x\n";
    // Closing flushes the line to disk, which the read of first.fq below depends on.
    out.close();
    orv::openfile(in, dir.file("missing.fq"));
  });
  EXPECT_EQ(printed, "[WARNING] opening file: " + dir.file("missing.fq") + " failed!\n");
  EXPECT_EQ(dir.read("first.fq"), "x\n");
  EXPECT_FALSE(dir.exists("second.fq"));
}

struct AppendCase {
  const char* what;
  // Distinguishes a target that does not exist from one that is there but empty.
  std::optional<std::string> target_before;  // nullopt: no target file yet
  std::vector<std::pair<std::string, std::optional<std::string>>> sources;  // nullopt: missing
  std::string target_after;
  bool ok;
};

TEST(MainFileUtils, AppendToFileCopiesNonEmptyLines) {
  // Grows until it has at least 5 * 2^19 bytes, which is 2.5 MiB and so more than two whole
  // blocks. Sequence lengths cycle through 1 to 700, so line ends do not fall into step with the
  // block edges.
  std::string big;  // lines that straddle the copy's 1 MiB blocks
  for (int i = 0; big.size() < (size_t{5} << 19); ++i)
    big += "@r" + std::to_string(i) + "\n" + std::string(i % 700 + 1, "ACGT"[i % 4]) + "\n";
  // For "a\n\nb" the blank line goes and the last line gains its newline, giving "a\nb\n". A line
  // that holds just a carriage return is not blank and stays. With a missing source in the middle
  // the result is false, yet the sources before and after it are still copied.
  const AppendCase cases[] = {
      {"empty source list creates the target", std::nullopt, {}, "", true},
      {"empty source list keeps the target", "old\n", {}, "old\n", true},
      {"blank line dropped, final newline added", std::nullopt, {{"s1", "a\n\nb"}}, "a\nb\n", true},
      {"appends after existing content in list order", "x\n", {{"s1", "y\n"}, {"s2", "\n\nz\n\n"}},
       "x\ny\nz\n", true},
      {"carriage returns are line content", std::nullopt, {{"s1", "a\r\n\r\n"}}, "a\r\n\r\n", true},
      {"large file copied unchanged", std::nullopt, {{"s1", big}}, big, true},
      {"missing source reported, the others copied", std::nullopt,
       {{"s1", "a\n"}, {"gone", std::nullopt}, {"s2", "b"}}, "a\nb\n", false},
  };
  for (const auto& c : cases) {
    // A new directory for each case, because the cases reuse the names t, s1 and s2.
    temp_dir dir;
    if (c.target_before) dir.write("t", *c.target_before);
    std::vector<std::string> sources;
    std::string messages;
    for (const auto& [name, content] : c.sources) {
      if (content) dir.write(name, *content);
      sources.push_back(dir.file(name));
      // The append line is expected for a missing source as well, followed by the line that says
      // it cannot be opened.
      messages += "\tappend: " + dir.file(name) + " to " + dir.file("t") + "\n";
      if (!content) messages += "Can't open file " + dir.file(name) + " !\n";
    }
    bool ok = false;
    // The call stands inside the capture and stores its result outside, so that the result and the
    // messages are checked separately.
    EXPECT_EQ(captured([&] { ok = orv::append2file(dir.file("t"), sources); }), messages) << c.what;
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(dir.read("t"), c.target_after) << c.what;
  }
}

// Three failures with three messages: a target whose directory does not exist, a source that opens
// but cannot be read because it is a directory, and a source that is also the target. For the
// first, the open error is printed before the append line.
TEST(MainFileUtils, AppendToFileFailuresReturnFalse) {
  temp_dir dir;
  dir.write("s", "a\n");
  std::filesystem::create_directory(dir.file("d"));
  const std::string nowhere = dir.file("no/dir/t");
  const std::string printed = captured([&] {
    EXPECT_FALSE(orv::append2file(nowhere, {dir.file("s")}));
    EXPECT_FALSE(orv::append2file(dir.file("t"), {dir.file("d")}));
    EXPECT_FALSE(orv::append2file(dir.file("s"), {dir.file("s")}));  // would grow without end
  });
  EXPECT_EQ(printed, "could not open file " + nowhere + " to append\n\tappend: " +
                            dir.file("s") + " to " + nowhere + "\n\tappend: " + dir.file("d") +
                            " to " + dir.file("t") + "\nCan't read file " + dir.file("d") +
                            " !\n\tappend: " + dir.file("s") + " to " + dir.file("s") +
                            "\nCan't append file " + dir.file("s") + " to itself !\n");
  // The refused append to itself must leave the file as it was.
  EXPECT_EQ(dir.read("s"), "a\n");
}

// ---------------------------------------------------------------------------------------
// Consolidation and clean-up, called directly with files made here

class MainConsolidate : public ::testing::Test {
 protected:
  // Forked death tests write into this fixture's directory, which then goes away with it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // Full path of a name in the test directory. Messages and sets hold full paths, so names go
  // through here before they are compared.
  std::string f(const std::string& name) const { return dir.file(name); }
  // Makes each named file with content "<name>\n" and returns the full paths.
  std::vector<std::string> make(const Lines& names) const {
    std::vector<std::string> paths;
    for (const auto& n : names) {
      // The content has an "@" ahead of the name: d_1.fq holds "@d_1.fq" and a newline. The text
      // of a final therefore shows which files it was built from and in what order.
      dir.write(n, "@" + n + "\n");
      paths.push_back(f(n));
    }
    return paths;
  }
  // Maps names to full paths without creating anything, so it also serves for files that are meant
  // to be missing.
  std::vector<std::string> paths(const Lines& names) const {
    std::vector<std::string> out;
    for (const auto& n : names) out.push_back(f(n));
    return out;
  }
  // Same mapping for inputs and intermediates. The set sorts by path, and the clean-up messages
  // expected for leftover intermediates follow that order.
  std::set<std::string> path_set(const Lines& names) const {
    const auto p = paths(names);
    return {p.begin(), p.end()};
  }
  // Runs consolidation and returns what it printed.
  std::string consolidate(const Lines& paired, const Lines& single, const Lines& inputs,
                          std::set<std::string>& intermediate, bool noclean) const {
    // The finals are fixed to f_1.fq, f_2.fq and f_s.fq. intermediate is passed on by reference,
    // so a test can look at what consolidation left in it.
    return captured([&] {
      driver::consolidate(paths(paired), paths(single), path_set(inputs), intermediate,
                          paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), noclean, {});
    });
  }
  // One message line with the full path. The caller supplies the tab-less start, including its
  // trailing blank.
  std::string msg(const std::string& what, const std::string& name) const {
    return "\t" + what + f(name) + "\n";
  }
  std::string append_msg(const std::string& from, const std::string& to) const {
    return "\tappend: " + f(from) + " to " + f(to) + "\n";
  }
  std::string rename_msg(const std::string& from, const std::string& to) const {
    return "\trenaming " + f(from) + " to " + f(to) + "\n";
  }
  // GoogleTest builds a new fixture object for each test, so each one starts with its own
  // directory.
  temp_dir dir;
};

TEST_F(MainConsolidate, WorkedRunRenamesPairAppendsSingletonsAndCleansUp) {
  // All ten files exist before the call, as after a run of DupRm, Trim and PairedReadMerge. The
  // finals do not exist yet.
  make({"r_1.fq", "r_2.fq", "d_1.fq", "d_2.fq", "t_1.fq", "t_2.fq", "t_s.fq", "m_1.fq", "m_2.fq",
        "m_s.fq"});
  auto intermediate = path_set(
      {"d_1.fq", "d_2.fq", "t_1.fq", "t_2.fq", "t_s.fq", "m_1.fq", "m_2.fq", "m_s.fq"});
  // A single produced pair is renamed, while two singleton files have to be appended. The attempt
  // to remove an old f_s.fq is reported even though there is none. Once the finals are built, the
  // two appended sources go first and then the remaining intermediates. The renamed files need no
  // deletion.
  const std::string out = consolidate({"m_1.fq", "m_2.fq"}, {"t_s.fq", "m_s.fq"},
                                      {"r_1.fq", "r_2.fq"}, intermediate, false);
  EXPECT_EQ(out, rename_msg("m_1.fq", "f_1.fq") + rename_msg("m_2.fq", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") + append_msg("t_s.fq", "f_s.fq") +
                     append_msg("m_s.fq", "f_s.fq") + msg("delete: ", "t_s.fq") +
                     msg("delete: ", "m_s.fq") + msg("delete: ", "d_1.fq") +
                     msg("delete: ", "d_2.fq") + msg("delete: ", "t_1.fq") +
                     msg("delete: ", "t_2.fq"));
  // The inputs are untouched, the pair carries the content of the merge outputs, and f_s.fq holds
  // Trim's singletons ahead of the merged ones, as listed in the call.
  EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{"r_1.fq", "@r_1.fq\n"},
                                                                {"r_2.fq", "@r_2.fq\n"},
                                                                {"f_1.fq", "@m_1.fq\n"},
                                                                {"f_2.fq", "@m_2.fq\n"},
                                                                {"f_s.fq", "@t_s.fq\n@m_s.fq\n"}}));
}

// Under noclean a single pair is appended and not renamed, because a rename would take the
// intermediate away. The old finals are deleted first, so the appends start from empty files.
TEST_F(MainConsolidate, NocleanAppendsOverOldFinalsAndKeepsEverything) {
  make({"f_1.fq", "f_2.fq", "d_1.fq", "d_2.fq", "m_1.fq", "m_2.fq", "m_s.fq"});
  auto intermediate = path_set({"d_1.fq", "d_2.fq", "m_1.fq", "m_2.fq", "m_s.fq"});
  const std::string out = consolidate({"m_1.fq", "m_2.fq"}, {"m_s.fq"}, {}, intermediate, true);
  EXPECT_EQ(out, msg("delete: ", "f_1.fq") + msg("delete: ", "f_2.fq") +
                     append_msg("m_1.fq", "f_1.fq") + append_msg("m_2.fq", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") + append_msg("m_s.fq", "f_s.fq"));
  const auto files = snapshot(dir);
  // Seven files were made and f_s.fq is new, which gives eight.
  EXPECT_EQ(files.size(), 8u);
  EXPECT_EQ(files.at("f_1.fq"), "@m_1.fq\n");  // the old final is gone, not appended to
  EXPECT_EQ(files.at("f_s.fq"), "@m_s.fq\n");
  EXPECT_EQ(files.at("m_1.fq"), "@m_1.fq\n");
}

TEST_F(MainConsolidate, TwoProducedPairsAppendInListOrderAndRemoveSix) {
  make({"r1_1.fq", "r1_2.fq", "r2_1.fq", "r2_2.fq", "ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq",
        "ta_s.fq", "tb_s.fq"});
  auto intermediate =
      path_set({"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq", "ta_s.fq", "tb_s.fq"});
  // The paired list alternates first and second mates. Entries 1 and 3 go to f_1.fq, entries 2 and
  // 4 to f_2.fq, each in list order, so that record n of one final remains the mate of record n of
  // the other.
  const std::string out =
      consolidate({"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq"}, {"ta_s.fq", "tb_s.fq"},
                  {"r1_1.fq", "r1_2.fq", "r2_1.fq", "r2_2.fq"}, intermediate, false);
  // The deletions follow the order in which the sources were appended, final by final: ta_1, tb_1,
  // ta_2, tb_2 and then the singletons. That differs from the sorted order of the set.
  EXPECT_EQ(out, msg("cannot remove file ", "f_1.fq") + msg("cannot remove file ", "f_2.fq") +
                     append_msg("ta_1.fq", "f_1.fq") + append_msg("tb_1.fq", "f_1.fq") +
                     append_msg("ta_2.fq", "f_2.fq") + append_msg("tb_2.fq", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") + append_msg("ta_s.fq", "f_s.fq") +
                     append_msg("tb_s.fq", "f_s.fq") + msg("delete: ", "ta_1.fq") +
                     msg("delete: ", "tb_1.fq") + msg("delete: ", "ta_2.fq") +
                     msg("delete: ", "tb_2.fq") + msg("delete: ", "ta_s.fq") +
                     msg("delete: ", "tb_s.fq"));
  // Files that were removed are also dropped from the set, so the caller cannot try to delete them
  // again.
  EXPECT_TRUE(intermediate.empty());
  const auto files = snapshot(dir);
  // Four inputs and three finals remain.
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(files.at("f_1.fq"), "@ta_1.fq\n@tb_1.fq\n");
  EXPECT_EQ(files.at("f_2.fq"), "@ta_2.fq\n@tb_2.fq\n");
  EXPECT_EQ(files.at("f_s.fq"), "@ta_s.fq\n@tb_s.fq\n");
}

// Finals copied while the last tasks run come out as the consolidation builds them: the same
// lines and bytes (a source's missing last newline added, an empty source, a final moved into
// place synced only), and a source that changed after its copy is copied again.
TEST_F(MainConsolidate, FinalsPreparedEarlyMatchTheConsolidation) {
  struct Case {
    const char* what;
    bool noclean;
    // Rewrites one source between the early copy and the consolidation, which makes the prepared
    // f_s.fq out of date.
    bool change_after_copy;
  };
  const Case cases[] = {{"appended finals", false, false},
                        {"noclean: every final appended", true, false},
                        {"a source grown after its copy", false, true}};
  for (const Case& c : cases) {
    // Index 0 holds the run without early copies, which is the reference, and index 1 the run with
    // them.
    std::string printed[2];
    std::map<std::string, std::string> files[2];
    for (int early = 0; early < 2; ++early) {
      // The fixture's directory is shared by all passes of this test, so leftovers are removed
      // before each pass. Old finals would otherwise change the messages that are compared.
      for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        std::filesystem::remove_all(entry.path());
      make({"r1_1.fq", "r1_2.fq", "ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq", "ta_s.fq"});
      dir.write("tb_s.fq", "@tb_s.fq\nACGT");  // no last newline
      dir.write("tc_s.fq", "");
      const Lines paired{"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq"};
      const Lines single{"ta_s.fq", "tb_s.fq", "tc_s.fq"};
      auto intermediate = path_set({"ta_1.fq", "ta_2.fq", "tb_1.fq", "tb_2.fq", "ta_s.fq",
                                    "tb_s.fq", "tc_s.fq"});
      // Constructed in both passes but started and handed over in the early pass alone.
      driver::early_finals prepared({});
      if (early) {
        prepared.start(paths({"ta_1.fq", "tb_1.fq"}), paths({"ta_2.fq", "tb_2.fq"}),
                       paths(single), paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), c.noclean);
        // Waiting here makes sure the copies are complete before a source is changed below.
        // Without it the change could come before the copy and the case would not test a stale
        // final.
        prepared.wait();
      }
      // Done in both passes so that the reference run sees the same sources. The new text is
      // longer than the old one.
      if (c.change_after_copy) dir.write("tb_s.fq", "@tb_s.fq\nACGT\n+\nIIII\n");
      // The capture covers the consolidation alone. Output from the preparing step would not be
      // part of the comparison.
      printed[early] = captured([&] {
        driver::consolidate(paths(paired), paths(single), path_set({"r1_1.fq", "r1_2.fq"}),
                            intermediate, paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), c.noclean, {},
                            early ? &prepared : nullptr);
      });
      files[early] = snapshot(dir);
    }
    // Both passes must report the same operations, so a user cannot tell from the messages that a
    // final was prepared early.
    EXPECT_EQ(printed[1], printed[0]) << c.what;
    EXPECT_EQ(files[1], files[0]) << c.what;
    // tb_s.fq ends without a newline in the unchanged case, so one has to be added, while the
    // empty tc_s.fq adds nothing. In the changed case the full new record must appear once and no
    // part of the old copy may remain.
    EXPECT_EQ(files[1].at("f_s.fq"), c.change_after_copy
                                         ? "@ta_s.fq\n@tb_s.fq\nACGT\n+\nIIII\n"
                                         : "@ta_s.fq\n@tb_s.fq\nACGT\n")
        << c.what;
    EXPECT_EQ(files[1].at("f_1.fq"), "@ta_1.fq\n@tb_1.fq\n") << c.what;
  }
}

TEST_F(MainConsolidate, InputsAreNeverConsolidated) {
  // The pair is skipped on its first name; its second name is then just an intermediate.
  make({"r_1.fq", "x_2.fq", "s.fq", "u.fq"});
  // The inputs are left out of this set. If an input were listed here, the clean-up would be
  // entitled to delete it.
  auto intermediate = path_set({"x_2.fq", "u.fq"});
  // r_1.fq and s.fq are inputs and drop out, which leaves u.fq as the sole singleton source, so it
  // is renamed and not appended. No pair remains, and f_1.fq and f_2.fq are created empty.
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

TEST_F(MainConsolidate, CannotRemoveIntermediateIsReportedAndTheRunGoesOn) {
  // Names a file that does not exist, so its removal must fail. The lists of produced files are
  // empty, and the three finals come out as new empty files, which is the count of 3 at the end.
  auto intermediate = path_set({"never_written.fq"});
  const std::string out = consolidate({}, {}, {}, intermediate, false);
  EXPECT_EQ(out, msg("cannot remove file ", "f_1.fq") + msg("cannot remove file ", "f_2.fq") +
                     msg("cannot remove file ", "f_s.fq") +
                     msg("cannot remove file ", "never_written.fq"));
  EXPECT_EQ(snapshot(dir).size(), 3u);
}

TEST_F(MainConsolidate, RenameAcrossFileSystemsFallsBackToCopyAndRemove) {
  // A produced file on another file system than the finals: rename fails, as mv, so copy.
  struct stat shm {}, here {};
  // The test needs /dev/shm to exist, to be writable and to have another device number than the
  // test directory. On one and the same file system the rename would succeed and the fallback
  // would not run.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/dev/shm/readprep_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  const std::string m1 = other + "/m_1.fq", m2 = other + "/m_2.fq";
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before consolidation reads them.
  std::ofstream(m1) << "@a\nAC\n+\nII\n";
  std::ofstream(m2) << "@b\nGT\n+\nII\n";
  // Longer than the new content, so a copy that overwrote the old final without shortening it
  // would leave a visible rest.
  dir.write("f_1.fq", "old final, longer than the new one\n");
  std::set<std::string> intermediate{m1, m2};
  // Calls the driver directly because the fixture's helper would put the test directory in front
  // of the source paths.
  const std::string out = captured([&] {
    driver::consolidate({m1, m2}, {}, {}, intermediate, paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"),
                        false, {});
  });
  // This directory lies outside the fixture's own and would not be removed with it.
  std::filesystem::remove_all(other);
  // The sources go only once all finals are in place: a failure before keeps them.
  EXPECT_EQ(out, "\trenaming " + m1 + " to " + f("f_1.fq") + "\n\trename failed, copying " + m1 +
                     " to " + f("f_1.fq") + " instead\n\tappend: " + m1 + " to " + f("f_1.fq") +
                     "\n\trenaming " + m2 + " to " + f("f_2.fq") + "\n\trename failed, copying " +
                     m2 + " to " + f("f_2.fq") + " instead\n\tappend: " + m2 + " to " +
                     f("f_2.fq") + "\n" + msg("cannot remove file ", "f_s.fq") +
                     "\tdelete: " + m1 + "\n\tdelete: " + m2 + "\n");
  EXPECT_EQ(dir.read("f_1.fq"), "@a\nAC\n+\nII\n");  // replaced, not appended to
  EXPECT_EQ(dir.read("f_2.fq"), "@b\nGT\n+\nII\n");
}


TEST_F(MainConsolidate, LostDataIsFatal) {
  // n_2.fq is left out on purpose: it is the file that the first case cannot read.
  make({"m_1.fq", "m_2.fq", "n_1.fq"});
  std::set<std::string> none;
  // A produced file that cannot be read, on the append path and on the rename path.
  EXPECT_STOPS_WITH(driver::consolidate(paths({"m_1.fq", "m_2.fq", "n_1.fq", "n_2.fq"}), {}, {},
                                        none, paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), false, {}),
                    "Can't open file .*n_2.fq !\n\n\\[EXIT\\]: cannot read produced file .*n_2.fq "
                    "to build final output file .*f_2.fq\n");
  // One singleton source takes the rename path. The rename of the missing file fails, and the copy
  // that replaces it then fails as well, which ends the run.
  EXPECT_STOPS_WITH(driver::consolidate({}, paths({"gone.fq"}), {}, none,
                                        paths({"f_1.fq", "f_2.fq"}), f("f_s.fq"), false, {}),
                    "rename failed.*\n\\[EXIT\\]: cannot read produced file .*gone.fq to build "
                    "final output file .*f_s.fq\n");
  // A final that cannot be written (the run checks this before its first task).
  EXPECT_STOPS_WITH(driver::consolidate(paths({"m_1.fq", "m_2.fq"}), {}, {}, none,
                                        paths({"no/f_1.fq", "f_2.fq"}), f("f_s.fq"), true, {}),
                    "\\[EXIT\\]: cannot create a temporary file beside output file .*no/f_1.fq: "
                    "No such file or directory\n");
  // All three sources were offered to calls that failed, and they must still hold what make wrote.
  for (const char* produced : {"m_1.fq", "m_2.fq", "n_1.fq"})  // nothing produced is lost
    EXPECT_EQ(dir.read(produced), "@" + std::string(produced) + "\n");
}

// ---------------------------------------------------------------------------------------
// Whole runs of the binary

// Four distinct, non-trivial reads per file.
std::string reads(const std::string& tag) {
  // The same four sequences go into every file. Files written with different tags differ in their
  // record names alone.
  const char* seqs[] = {"ACGTTGCAAGCTTGACCATGGATCCGTACGATCGATGCTAGCTAGGCTAACGTTAGCATCGAT",
                        "TTGACCGGTAACGTTCAGGCATGCAAGTCCGATTACGGATCAGTTCGATGCAATGCTGACCT",
                        "GGCATCCATGCAGTACCGTAGGCTTACGATTGCAGCTAGTTAGCCGATAGCTAGGATCCAGT",
                        "CATGCGATAGGCTTAGCCTAGGATCGATTGACAGTCGATCGTTAGCACTGATCGGATCCATG"};
  // Builds records named tag.0 to tag.3, each with a quality string of the same length as its
  // sequence.
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += "@" + tag + "." + std::to_string(i) + "\n" + seqs[i] + "\n+\n" +
         std::string(std::strlen(seqs[i]), 'I') + "\n";
  return s;
}

using test_util::with_finals;

TEST(MainWholeRun, EmptyTaskListCreatesTheThreeFinalsEmpty) {
  temp_dir dir;
  const auto r = run_cli(dir.path(), with_finals({"-tasks", ","}));
  EXPECT_EQ(r.status, 0);
  // An empty task list is still echoed, as "-tasks " with the trailing blank.
  const std::string echo = echo_head(CLI_BINARY) + "\n\t -opfq f_1.fq,f_2.fq\n\t -osfq f_s.fq" +
                           kDefaultSettings + "\n\t -tasks \n" + kDashes + "\n\n";
  const std::string consolidation =
      "\nconsolidate output files...\n\tcannot remove file f_1.fq\n\tcannot remove file "
      "f_2.fq\n\tcannot remove file f_s.fq\n\nWhole program takes \t *** ";
  // Compares up to the start of the elapsed time, which varies from run to run. The next check
  // takes up the text again after the number.
  ASSERT_EQ(r.out.compare(0, echo.size() + consolidation.size(), echo + consolidation), 0)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.find(" mins ***")), " mins ***\n\nDONE!\n");
  EXPECT_EQ(snapshot(dir),
            (std::map<std::string, std::string>{{"f_1.fq", ""}, {"f_2.fq", ""}, {"f_s.fq", ""}}));

  // Old finals are replaced; with -silent only the file messages are printed.
  dir.write("f_1.fq", "old\n");
  // All three finals exist from the first run, so each removal succeeds this time, and the
  // messages change from "cannot remove file" to "delete". The file operations are reported even
  // with -silent.
  const auto again = run_cli(dir.path(), with_finals({"-tasks", "", "-silent"}));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "\tdelete: f_1.fq\n\tdelete: f_2.fq\n\tdelete: f_s.fq\n");
  EXPECT_EQ(dir.read("f_1.fq"), "");
}

TEST(MainWholeRun, RunsWithoutWritingTasksLeaveInputsAlone) {
  // tasks is the task list and banners the number of times the SFrqEst heading must be printed,
  // once per entry in the list.
  const struct {
    const char* tasks;
    size_t banners;
  } cases[] = {{",", 0}, {"SFrqEst", 1}, {"SFrqEst,SFrqEst", 2}};  // SFrqEst twice still runs
  for (const auto& [tasks, banners_wanted] : cases) {
    temp_dir dir;
    dir.write("r_1.fq", reads("a"));
    dir.write("r_2.fq", reads("b"));
    dir.write("s.fq", reads("s"));
    // -drm_op may name an input: DupRm is not in the list, so its flags are not checked.
    const auto r = run_cli(dir.path(), with_finals({"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq",
                                                    "-tasks", tasks, "-drm_op", "r_1.fq,r_2.fq",
                                                    "-pthreads", "2", "-fe_k", "5"}));
    EXPECT_EQ(r.status, 0) << tasks << "\n" << r.out;
    size_t banners = 0;
    // The search restarts one character after each match, so the same heading is not counted
    // twice.
    for (size_t at = 0; (at = r.out.find("Sequence frequency estimate ...\n", at)) !=
                        std::string::npos;
         ++at)
      ++banners;
    EXPECT_EQ(banners, banners_wanted) << tasks;
    EXPECT_NE(r.out.find("\nconsolidate output files...\n\tcannot remove file f_1.fq\n\tcannot "
                         "remove file f_2.fq\n\tcannot remove file f_s.fq\n\nWhole program "
                         "takes \t *** "),
              std::string::npos)
        << tasks << "\n" << r.out;
    // The inputs keep their content and the finals are empty: since no task wrote a file, there is
    // nothing to consolidate, and the inputs are not copied into the finals.
    EXPECT_EQ(snapshot(dir), (std::map<std::string, std::string>{{"r_1.fq", reads("a")},
                                                                  {"r_2.fq", reads("b")},
                                                                  {"s.fq", reads("s")},
                                                                  {"f_1.fq", ""},
                                                                  {"f_2.fq", ""},
                                                                  {"f_s.fq", ""}}))
        << tasks;
  }
}

// Command lines that would destroy their own data, or cannot read their inputs: the run stops
// before any task, and no file is created, changed or removed.
struct RefuseCase {
  const char* what;
  Lines args;
  std::string out;
};

TEST(MainWholeRun, RefusesBeforeTouchingAnyFile) {
  // The common ending of the messages about two names for one file. The text in front names the
  // later file, its flag and position, and then the file it collides with.
  const std::string tail =
      ": a file the run writes must differ from every input and every other output";
  // One input pair and one singleton input; more flags follow, then -silent.
  auto args = [](Lines more) {
    // -isfq collects its values, so the case that adds "-isfq sub" has two singleton inputs, s.fq
    // and the directory. Cases that need other paired inputs write out their full command line
    // instead.
    Lines a{"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq"};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back("-silent");
    return a;
  };
  const std::string not_regular =
      " is not a regular file: inputs are read more than once, so a pipe or a directory cannot "
      "be used";
  // Files are matched by identity and not by spelling: "./r_2.fq", a symbolic link and a hard link
  // are all recognised. "sub/../f.fq" and "f.fq" must match although neither exists yet. A task
  // listed twice collides with its own outputs, as Trim at places 1 and 3 shows. The missing input
  // is reported by the open warning first and then by the exit message.
  const RefuseCase cases[] = {
      {"final is an input", args({"-opfq", "r_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", ","}),
       exit_text("r_1.fq (-opfq name 1) is the same file as r_1.fq (-ipfq name 1)" + tail)},
      {"./ spelling of an input",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "./r_2.fq", "-tasks", ","}),
       exit_text("./r_2.fq (-osfq) is the same file as r_2.fq (-ipfq name 2)" + tail)},
      {"symbolic link to an input",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "link.fq", "-tasks", ","}),
       exit_text("link.fq (-osfq) is the same file as s.fq (-isfq name 1)" + tail)},
      {"hard link to an input",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm", "-drm_op",
             "d_1.fq,hard.fq"}),
       exit_text("hard.fq (-drm_op name 2 of task 1 (DupRm)) is the same file as r_1.fq (-ipfq "
                 "name 1)" + tail)},
      {"two finals, one file not yet there",
       args({"-opfq", "f.fq,sub/../f.fq", "-osfq", "f_s.fq", "-tasks", ","}),
       exit_text("sub/../f.fq (-opfq name 2) is the same file as f.fq (-opfq name 1)" + tail)},
      {"task output is a final",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm", "-drm_op",
             "d_1.fq,f_2.fq"}),
       exit_text("f_2.fq (-drm_op name 2 of task 1 (DupRm)) is the same file as f_2.fq (-opfq "
                 "name 2)" + tail)},
      {"task output is a FASTA input",
       args({"-fa", "x.fa", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm",
             "-drm_op", "x.fa,d_2.fq"}),
       exit_text("x.fa (-drm_op name 1 of task 1 (DupRm)) is the same file as x.fa (-fa name 1)" +
                 tail)},
      {"Trim listed twice",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "Trim,SFrqEst,Trim",
             "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s.fq"}),
       exit_text("t_1.fq (-trm_op name 1 of task 3 (Trim)) is the same file as t_1.fq (-trm_op "
                 "name 1 of task 1 (Trim))" + tail)},
      {"-prm_os equal to -trm_os",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "Trim,PairedReadMerge",
             "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "s_out.fq", "-prm_op", "m_1.fq,m_2.fq",
             "-prm_os", "s_out.fq"}),
       exit_text("s_out.fq (-prm_os of task 2 (PairedReadMerge)) is the same file as s_out.fq "
                 "(-trm_os name 1 of task 1 (Trim))" + tail)},
      {"output over the vector file",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm,Trim", "-drm_op",
             "d_1.fq,v.fa", "-trm_vecfa", "v.fa", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s"}),
       exit_text("v.fa (-drm_op name 2 of task 1 (DupRm)) is the same file as v.fa (-trm_vecfa of "
                 "task 2 (Trim))" + tail)},
      {"missing input",
       {"-ipfq", "r_1.fq,nope.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", ",",
        "-silent"},
       "[WARNING] opening file: nope.fq failed!\n" + exit_text("cannot open input file nope.fq")},
      {"directory as input", args({"-isfq", "sub", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq",
                                   "-tasks", ","}),
       exit_text("input sub" + not_regular)},
      {"pipe as input",
       {"-ipfq", "fifo,r_2.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks",
        "SFrqEst", "-silent"},
       exit_text("input fifo" + not_regular)},
  };
  for (const auto& c : cases) {
    // Made new for each case, so that one case that changed a file could not affect the next.
    temp_dir dir;
    dir.write("r_1.fq", reads("a"));
    dir.write("r_2.fq", reads("b"));
    dir.write("s.fq", reads("s"));
    dir.write("x.fa", ">v\nACGT\n");
    dir.write("v.fa", ">v\nACGT\n");
    // Serves as the directory given as input and makes the path "sub/../f.fq" resolvable.
    std::filesystem::create_directory(dir.file("sub"));
    // A relative link target is resolved from the directory of the link, so "s.fq" means the file
    // beside it.
    std::filesystem::create_symlink("s.fq", dir.file("link.fq"));
    std::filesystem::create_hard_link(dir.file("r_1.fq"), dir.file("hard.fq"));
    // No process writes to this pipe, so a run that opened it for reading in the usual way would
    // hang. The refusal has to come from the file type.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Covers the regular files, the hard link included. Comparing it with the state after the run
    // shows additions, changes and removals at once.
    const auto before = snapshot(dir);
    const auto r = run_cli(dir.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(snapshot(dir), before) << c.what;
  }
}

// Six random pairs of 100 bases: DupRm keeps them all, so its outputs equal its inputs.
void write_pair(const temp_dir& dir, const std::string& first, const std::string& second,
                unsigned seed) {
  // One text per mate, filled together so that record i of both files belongs to pair i.
  std::string mates[2];
  for (int i = 0; i < 6; ++i)
    for (int m = 0; m < 2; ++m) {
      std::string seq(100, 'A');
      // A linear congruential step whose unsigned overflow is well defined. The top two bits give
      // an index from 0 to 3, and they are the better mixed ones in such a generator. The seed
      // runs on through all reads, so equal seeds give equal files on every platform and different
      // seeds keep two pairs apart.
      for (auto& c : seq) c = "ACGT"[(seed = seed * 1103515245u + 12345u) >> 30];
      mates[m] += "@p" + std::to_string(i) + "/" + std::to_string(m + 1) + "\n" + seq + "\n+\n" +
                  std::string(100, 'I') + "\n";
    }
  dir.write(first, mates[0]);
  dir.write(second, mates[1]);
}

// Each piece occurs in text, after the previous one.
void expect_in_order(const std::string& text, const Lines& pieces) {
  size_t at = 0;
  for (const auto& piece : pieces) {
    // The next search begins where this match begins and not where it ends, so neighbouring pieces
    // may share text such as a newline.
    at = text.find(piece, at);
    // A fatal check inside a helper leaves the helper alone. The calling test carries on with its
    // own checks.
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
  }
}

// Drops the contents, for tests that care about which files remain and not about what is in them.
std::set<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  return names;
}

TEST(MainWholeRun, TaskOutputsChainIntoTheNextTaskAndTheFinals) {
  temp_dir dir;
  write_pair(dir, "r_1.fq", "r_2.fq", 7);
  write_pair(dir, "q_1.fq", "q_2.fq", 8);
  dir.write("s.fq", reads("s"));
  // Two input pairs into one DupRm output pair, then SFrqEst on what DupRm wrote.
  const auto r = run_cli(dir.path(),
                         with_finals({"-ipfq", "r_1.fq,r_2.fq,q_1.fq,q_2.fq", "-isfq", "s.fq",
                                      "-tasks", "DupRm,SFrqEst", "-drm_op", "d_1.fq,d_2.fq",
                                      "-pthreads", "2", "-fe_k", "7"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // The SFrqEst input list shows the chaining: DupRm's outputs have replaced the four paired
  // inputs, while s.fq is passed on unchanged because DupRm writes no singletons.
  const Lines in_order = {
      "Duplicate removal...\n\tinput: \n\t\tr_1.fq\n\t\tr_2.fq\n\t\tq_1.fq\n\t\tq_2.fq\n\n",
      "\n\toutput:\n\t\td_1.fq\n\t\td_2.fq\n\n\nduplicate removal complete !\t *** ",
      "Sequence frequency estimate ...\n\tinput: \n\t\td_1.fq\n\t\td_2.fq\n\t\ts.fq\n\n",
      "\nseq frq estimate complete !\t *** ",
      "\nconsolidate output files...\n\trenaming d_1.fq to f_1.fq\n\trenaming d_2.fq to "
      "f_2.fq\n\tcannot remove file f_s.fq\n\nWhole program takes \t *** ",
      " mins ***\n\nDONE!\n"};
  expect_in_order(r.out, in_order);
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "DONE!\n");
  const auto files = snapshot(dir);
  EXPECT_EQ(files.size(), 8u);  // five inputs and three finals; d_1.fq and d_2.fq were moved
  // DupRm removes none of these random pairs and writes both input pairs into one output pair, so
  // the final is the r file followed by the q file.
  EXPECT_EQ(files.at("f_1.fq"), files.at("r_1.fq") + files.at("q_1.fq"));
  EXPECT_EQ(files.at("f_2.fq"), files.at("r_2.fq") + files.at("q_2.fq"));
  EXPECT_EQ(files.at("f_s.fq"), "");  // the only singleton file is an input
}

TEST(MainWholeRun, SilentRunsStillReportEveryFileOperation) {
  const struct {
    // Added after the common arguments. The last flag also serves as the label of the case.
    Lines flags;
    std::string tail;  // the end of standard output
    std::set<std::string> files_left;
  } cases[] = {
      {{"-silent"},
       "\trenaming d_1.fq to f_1.fq\n\trenaming d_2.fq to f_2.fq\n\tcannot remove file f_s.fq\n",
       {"r_1.fq", "r_2.fq", "f_1.fq", "f_2.fq", "f_s.fq"}},
      {{"-silent", "-noclean"},
       "\tcannot remove file f_1.fq\n\tcannot remove file f_2.fq\n\tappend: d_1.fq to "
       "f_1.fq\n\tappend: d_2.fq to f_2.fq\n\tcannot remove file f_s.fq\n",
       {"r_1.fq", "r_2.fq", "d_1.fq", "d_2.fq", "f_1.fq", "f_2.fq", "f_s.fq"}},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    write_pair(dir, "r_1.fq", "r_2.fq", 3);
    Lines args = with_finals(
        {"-ipfq", "r_1.fq,r_2.fq", "-tasks", "DupRm", "-drm_op", "d_1.fq,d_2.fq", "-pthreads",
         "2"});
    // Both cases run the same DupRm job. With -noclean the finals are built by appending, so
    // d_1.fq and d_2.fq are still there afterwards.
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run_cli(dir.path(), args);
    const std::string what = c.flags.back();
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    ASSERT_GE(r.out.size(), c.tail.size()) << what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << what;
    // Fragments of the echo, the task reports and the closing line. None of them may get through
    // when -silent is set.
    for (const char* absent : {"Running command", "Duplicate removal...", "\toutput:",
                               "complete", "consolidate output files", "DONE!"})
      EXPECT_EQ(r.out.find(absent), std::string::npos) << what << ": " << absent;
    const auto files = snapshot(dir);
    EXPECT_EQ(names_of(files), c.files_left) << what;
    EXPECT_EQ(files.at("f_1.fq"), files.at("r_1.fq")) << what;
  }
}

TEST(MainWholeRun, WorkedRunOfTheDefaultTasks) {
  temp_dir dir;
  // Reads of 100 bases, well above the minimum length of 50 given below. No -tasks flag follows,
  // so the default list runs.
  write_pair(dir, "r_1.fq", "r_2.fq", 11);
  const auto r = run_cli(
      dir.path(), with_finals({"-ipfq", "r_1.fq,r_2.fq", "-drm_op", "d_1.fq,d_2.fq", "-trm_op",
                               "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq",
                               "-prm_os", "m_s.fq", "-trm_min_rlen", "50", "-pthreads", "2"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // Follows the files through the chain: DupRm reads r, Trim reads d, PairedReadMerge reads t, and
  // SFrqEst reads the merge outputs together with t_s.fq, the singletons that Trim had already set
  // apart. The finals take the last pair by rename and both singleton files by append, and then
  // the unused intermediates go.
  expect_in_order(
      r.out,
      {"\n\t -tasks DupRm,Trim,PairedReadMerge,SFrqEst\n",
       "Duplicate removal...\n\tinput: \n\t\tr_1.fq\n\t\tr_2.fq\n\n",
       "Trimming ...\n\tinput: \n\t\td_1.fq\n\t\td_2.fq\n\n",
       "\n\toutput:\n\t\tt_1.fq\n\t\tt_2.fq\n\t\tt_s.fq\n\n\ntrimming complete !\t *** ",
       "Merge paired-read ...\n\tinput: \n\t\tt_1.fq\n\t\tt_2.fq\n\n",
       "\n\toutput:\n\t\tm_1.fq\n\t\tm_2.fq\n\t\tm_s.fq\n\n\nmerge paired-read complete!\t *** ",
       "Sequence frequency estimate ...\n\tinput: \n\t\tm_1.fq\n\t\tm_2.fq\n\t\tt_s.fq"
       "\n\t\tm_s.fq\n\n",
       "\nconsolidate output files...\n\trenaming m_1.fq to f_1.fq\n\trenaming m_2.fq to f_2.fq\n"
       "\tcannot remove file f_s.fq\n\tappend: t_s.fq to f_s.fq\n\tappend: m_s.fq to f_s.fq\n"
       "\tdelete: t_s.fq\n\tdelete: m_s.fq\n\tdelete: d_1.fq\n\tdelete: d_2.fq\n\tdelete: "
       "t_1.fq\n\tdelete: t_2.fq\n\nWhole program takes \t *** "});
  // Every d, t and m file has been moved or deleted, so the two inputs and the three finals are
  // all that remains.
  EXPECT_EQ(names_of(snapshot(dir)),
            (std::set<std::string>{"r_1.fq", "r_2.fq", "f_1.fq", "f_2.fq", "f_s.fq"}));
}

// -nosync only skips waiting for the disk: the same finals, no temporary left, the same
// output but for its echo line and the times.
TEST(MainWholeRun, NosyncWritesTheSameFinals) {
  // Index 0 is the run without the flag and index 1 the run with it.
  std::map<std::string, std::string> files[2];
  std::string out[2];
  for (int nosync = 0; nosync < 2; ++nosync) {
    temp_dir dir;
    write_pair(dir, "r_1.fq", "r_2.fq", 11);
    std::vector<std::string> args = with_finals(
        {"-ipfq", "r_1.fq,r_2.fq", "-drm_op", "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq",
         "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-trm_min_rlen",
         "50", "-pthreads", "2"});
    if (nosync) args.push_back("-nosync");
    const auto r = run_cli(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
    files[nosync] = snapshot(dir);
    // Replaces the elapsed minutes, which differ between runs, by a fixed text. The character
    // class also covers exponents and a minus sign.
    out[nosync] = std::regex_replace(r.out, std::regex(R"(\*\*\* [-0-9.e]+ mins)"), "*** mins");
  }
  EXPECT_EQ(files[1], files[0]);
  const std::string echo = "\n\t -nosync\n\t -tasks DupRm,Trim,PairedReadMerge,SFrqEst\n";
  const size_t at = out[1].find(echo);
  ASSERT_NE(at, std::string::npos) << out[1];
  // Cuts out the -nosync line alone and leaves the task line in place. erase returns the string
  // itself, so what remains is compared with the other run's output in the same statement.
  EXPECT_EQ(out[1].erase(at, std::strlen("\n\t -nosync")), out[0]);
}

TEST(MainWholeRun, TrimOnTwoPairsAppendsInListOrder) {
  temp_dir dir;
  write_pair(dir, "r_1.fq", "r_2.fq", 5);
  write_pair(dir, "q_1.fq", "q_2.fq", 6);
  // Trim gets one output pair and one singleton file per input pair: ta for r and tb for q. With
  // two produced pairs the finals must be built by appending.
  const auto r = run_cli(
      dir.path(),
      with_finals({"-ipfq", "r_1.fq,r_2.fq,q_1.fq,q_2.fq", "-tasks", "Trim", "-trm_op",
                   "ta_1.fq,ta_2.fq,tb_1.fq,tb_2.fq", "-trm_os", "ta_s.fq,tb_s.fq",
                   "-trm_min_rlen", "50", "-pthreads", "2", "-silent"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string tail =
      "\tcannot remove file f_1.fq\n\tcannot remove file f_2.fq\n\tappend: ta_1.fq to "
      "f_1.fq\n\tappend: tb_1.fq to f_1.fq\n\tappend: ta_2.fq to f_2.fq\n\tappend: tb_2.fq to "
      "f_2.fq\n\tcannot remove file f_s.fq\n\tappend: ta_s.fq to f_s.fq\n\tappend: tb_s.fq to "
      "f_s.fq\n\tdelete: ta_1.fq\n\tdelete: tb_1.fq\n\tdelete: ta_2.fq\n\tdelete: "
      "tb_2.fq\n\tdelete: ta_s.fq\n\tdelete: tb_s.fq\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const auto files = snapshot(dir);
  // The six Trim outputs are gone after the run, and the four inputs are still there.
  EXPECT_EQ(names_of(files), (std::set<std::string>{"r_1.fq", "r_2.fq", "q_1.fq", "q_2.fq",
                                                    "f_1.fq", "f_2.fq", "f_s.fq"}));
  // Clean, long reads pass Trim unchanged: the first pair's reads come first.
  EXPECT_EQ(files.at("f_1.fq"), files.at("r_1.fq") + files.at("q_1.fq"));
  EXPECT_EQ(files.at("f_2.fq"), files.at("r_2.fq") + files.at("q_2.fq"));
}

TEST(MainWholeRun, FinalThatCannotBeWrittenIsFatal) {
  temp_dir dir;
  // The directory "no" does not exist, so the first final cannot be created.
  const auto r = run_cli(dir.path(), {"-opfq", "no/f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks",
                                      ",", "-silent"});
  EXPECT_EQ(r.status, 1);
  // This is the message of the command line run, with the flag and position of the name. Calling
  // driver::consolidate directly with such a path gives another text, as the fixture's test on
  // lost data shows.
  EXPECT_EQ(r.out, exit_text("cannot create output file no/f_1.fq (-opfq name 1): directory no "
                             "does not exist"));
}
}  // namespace

namespace {
using test_util::random_bases;
using test_util::fastq_record;

// Trim puts every single-end read it keeps into its last -trm_os file, so the files it read
// are no longer single-end outputs: a merged read must not reach the finals twice.
TEST(MainWholeRun, SingleEndReadsTrimmedAfterMergingReachTheFinalsOnce) {
  temp_dir dir;
  std::mt19937 rng(5);
  const std::string fragment = random_bases(rng, 200);
  // Read 1 is bases 0 to 149 of the fragment, and read 2 is the reverse complement of bases 50 to
  // 199. They share 100 bases, so merging must restore all 200.
  dir.write("r_1.fq", fastq_record("p/1", fragment.substr(0, 150)));
  dir.write("r_2.fq", fastq_record("p/2", orv::get_rvc_str(fragment.substr(50))));
  // No -tasks default here: Trim runs after PairedReadMerge, so the merged read in m_s.fq is an
  // input of Trim and comes out again in t_s.fq.
  const auto r = run_cli(
      dir.path(), {"-ipfq", "r_1.fq,r_2.fq", "-tasks", "PairedReadMerge,Trim", "-prm_op",
                   "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-trm_op", "t_1.fq,t_2.fq", "-trm_os",
                   "t_s.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-silent"});
  ASSERT_EQ(r.status, 0) << r.out;
  // A rename means t_s.fq was the one singleton source. With m_s.fq still in the list the program
  // would have appended both files.
  EXPECT_NE(r.out.find("\trenaming t_s.fq to f_s.fq\n"), std::string::npos) << r.out;
  // Exactly one record, with the full fragment as its sequence.
  EXPECT_EQ(dir.read("f_s.fq"), fastq_record("p/2", fragment));
}

// DupRm writes a pair whose first read is empty as records with empty lines; a final built by
// appending must keep them, or the record would lose its sequence and quality lines.
TEST(MainWholeRun, FinalsBuiltByAppendingKeepRecordsWithAnEmptyRead) {
  temp_dir dir;
  std::mt19937 rng(9);
  const std::string mates = fastq_record("a/2", random_bases(rng, 150)) +
                            fastq_record("b/2", random_bases(rng, 150));
  // The first record has an empty sequence line and an empty quality line, while its mate in
  // r_2.fq has 150 bases.
  dir.write("r_1.fq", fastq_record("a/1", "") + fastq_record("b/1", random_bases(rng, 150)));
  dir.write("r_2.fq", mates);
  // -noclean makes consolidation append and not rename, which is the path where blank lines could
  // get lost.
  const auto r = run_cli(dir.path(), {"-ipfq", "r_1.fq,r_2.fq", "-tasks", "DupRm", "-drm_op",
                                      "d_1.fq,d_2.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq",
                                      "f_s.fq", "-noclean", "-silent"});
  ASSERT_EQ(r.status, 0) << r.out;
  // Fatal, because the comparisons of the finals prove nothing unless DupRm has passed the empty
  // read on.
  ASSERT_EQ(dir.read("d_1.fq"), dir.read("r_1.fq"));  // both pairs kept, the empty read too
  EXPECT_EQ(dir.read("f_1.fq"), dir.read("d_1.fq"));
  const test_util::finals_t finals = test_util::read_finals(dir);
  // Both mates must have the same number of records, or later pairs would be matched with the
  // wrong mate.
  EXPECT_EQ(test_util::count_records(finals.first), test_util::count_records(finals.second));
}
}  // namespace

// ---- gzip files ----

namespace gz {
// The files of a run: inputs, intermediates and finals, each plain or gzip.
struct forms_t {
  bool inputs, drm, trm, prm, finals;
};
// Appends ".gz" when asked. The extension is the one thing on the command line that marks a file
// as gzip in these tests.
std::string name(const std::string& base, bool gz) { return base + (gz ? ".gz" : ""); }
std::string names(const std::string& a, const std::string& b, bool gz) {
  return name(a, gz) + "," + name(b, gz);
}
// Full command line for the given forms. The extra flags come last, so a test can add a task list,
// thread count or level. Output flags of tasks that are not in the list do no harm.
Lines args(const forms_t& f, Lines extra = {}) {
  Lines a = {"-ipfq",   names("r_1.fq", "r_2.fq", f.inputs),
             "-isfq",   name("s.fq", f.inputs),
             "-drm_op", names("d_1.fq", "d_2.fq", f.drm),
             "-trm_op", names("t_1.fq", "t_2.fq", f.trm),
             "-trm_os", name("t_s.fq", f.trm),
             "-prm_op", names("m_1.fq", "m_2.fq", f.prm),
             "-prm_os", name("m_s.fq", f.prm),
             "-opfq",   names("f_1.fq", "f_2.fq", f.finals),
             "-osfq",   name("f_s.fq", f.finals),
             "-trm_min_rlen", "60"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}
// 12000 pairs (several batches of 10000 reads) and 15000 single-end reads (more than the
// probe before the first task reads); every fifth pair overlaps, so that merging has work, and
// every seventh is a duplicate of the pair before.
void write_inputs(const temp_dir& dir, bool gz) {
  // A fixed seed makes the plain and the gzip inputs hold the same reads. The tests that compare
  // runs from different directories depend on that.
  std::mt19937 rng(3);
  std::string first, second, single;
  std::string fragment;
  for (int i = 0; i < 12000; ++i) {
    // Keeps the previous fragment when i % 7 is 6, so pair 6 repeats the bases of pair 5. A
    // 160-base fragment makes two 100-base reads overlap by 40, while 400 bases leave a gap of 200
    // between them.
    if (i % 7 != 6) fragment = test_util::random_bases(rng, i % 5 == 0 ? 160 : 400);
    // The second mate is read from the far end of the fragment on the opposite strand, hence the
    // reverse complement of the last 100 bases.
    const std::string mate2 = orv::get_rvc_str(fragment.substr(fragment.size() - 100));
    const std::string qual = test_util::random_bases(rng, 100, "#,5?II");
    // Both mates get the same quality string. It is drawn anew for each pair, so a duplicate has
    // the same bases as its original but its own qualities.
    first += "@p" + std::to_string(i) + "/1\n" + fragment.substr(0, 100) + "\n+\n" + qual + "\n";
    second += "@p" + std::to_string(i) + "/2\n" + mate2 + "\n+\n" + qual + "\n";
  }
  for (int i = 0; i < 15000; ++i) {
    std::string n = "s";  // built piecewise: GCC 12 misreads "s" + ... here (-Wrestrict)
    n += std::to_string(i);
    single += test_util::fastq_record(n, test_util::random_bases(rng, 90));
  }
  // Members that do not end at record ends, as a reader must take them.
  auto put = [&](const std::string& n, const std::string& text) {
    dir.write(name(n, gz), gz ? test_util::gzip_of(text, 300007) : text);
  };
  put("r_1.fq", first);
  put("r_2.fq", second);
  put("s.fq", single);
}
// Standard output without the ".gz" of file names and without timing values.
std::string comparable(std::string out) {
  // Searches from the start after each removal until no ".gz" is left. This makes a gzip run's
  // echo and file messages equal to those of the plain run.
  for (size_t at; (at = out.find(".gz")) != std::string::npos;) out.erase(at, 3);
  return std::regex_replace(out, std::regex(R"(\*\*\* [-0-9.e]+ mins)"), "*** mins");
}
// Returns the text under the plain name if that file exists and otherwise unpacks the ".gz" file,
// so callers need not know which form a run wrote.
std::string content(const temp_dir& dir, const std::string& base) {
  return dir.exists(base) ? dir.read(base) : test_util::gunzip(dir.read(base + ".gz"));
}
}  // namespace gz

TEST(MainGzip, GzipFilesGiveThePlainResultsAndOutput) {
  temp_dir plain_dir;
  gz::write_inputs(plain_dir, false);
  // The reference run: all files plain. Its output and finals are what the other cases must
  // reproduce.
  const auto plain = run_cli(plain_dir.path(), gz::args({false, false, false, false, false}));
  ASSERT_EQ(plain.status, 0) << plain.out;
  const struct {
    const char* what;
    // In the order inputs, drm, trm, prm, finals. The inputs are gzip in all three cases, and the
    // later stages vary so that sources and finals meet in equal and in different forms.
    gz::forms_t forms;
  } cases[] = {
      {"plain intermediates, gzip finals: converting renames and appends",
       {true, false, false, false, true}},
      {"gzip everywhere: renames and appends between gzip files", {true, true, true, true, true}},
      {"gzip intermediates, plain finals", {true, true, false, true, false}},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    gz::write_inputs(dir, true);
    const auto r = run_cli(dir.path(), gz::args(c.forms));
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.out;
    EXPECT_EQ(gz::comparable(r.out), gz::comparable(plain.out)) << c.what;
    for (const char* f : {"f_1.fq", "f_2.fq", "f_s.fq"}) {
      // Checked separately because content accepts either form, so a final written under the wrong
      // name would pass the comparison below.
      EXPECT_TRUE(dir.exists(gz::name(f, c.forms.finals))) << c.what << " " << f;
      EXPECT_EQ(gz::content(dir, f), plain_dir.read(f)) << c.what << " " << f;
    }
    EXPECT_EQ(snapshot(dir).size(), 6u) << c.what;  // inputs and finals: nothing else is left
  }
  // Makes sure that the reference run used both a rename and an append. As the outputs are equal,
  // the gzip runs then used them too.
  EXPECT_NE(plain.out.find("\trenaming m_1.fq to f_1.fq\n"), std::string::npos);
  EXPECT_NE(plain.out.find("\tappend: m_s.fq to f_s.fq\n"), std::string::npos);
}

TEST(MainGzip, CompressedFilesAreTheSameForEveryThreadCountAndBatch) {
  // Files of the first run, with one thread and batches of 10000. The later runs are compared with
  // them.
  std::map<std::string, std::string> first;
  for (const auto& [threads, batch] : {std::pair{"1", "10000"}, std::pair{"8", "10000"},
                                       std::pair{"8", "500000"}}) {
    temp_dir dir;
    // The inputs are the same in all three directories, so a difference in the outputs can come
    // from the thread count or the batch size alone.
    gz::write_inputs(dir, true);
    // With -noclean every intermediate stays and the finals are built by appending.
    const auto r = run_cli(dir.path(), gz::args({true, true, true, true, true},
                                                {"-pthreads", threads, "-batch", batch,
                                                 "-noclean", "-silent"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto files = snapshot(dir);
    if (first.empty()) {
      first = files;
      size_t members = 0;
      // Also asks for the number of gzip members in the file. With a single member the comparison
      // would say little about how the cutting depends on threads and batches.
      test_util::gunzip(files.at("d_1.fq.gz"), &members);
      EXPECT_GE(members, 2u);  // large enough to be cut into members
      continue;
    }
    EXPECT_EQ(names_of(files), names_of(first));
    // Compares the compressed bytes and not the unpacked text, so cuts at different places fail
    // even when the reads agree. EXPECT_TRUE with a short message avoids printing two binary files
    // on a mismatch.
    for (const auto& [n, bytes] : files)
      EXPECT_TRUE(bytes == first.at(n)) << n << " differs at -pthreads " << threads << " -batch "
                                        << batch;
  }
}

TEST(MainGzip, DamagedInputStopsAndRemovesWhatTheFailingTaskWrote) {
  temp_dir dir;
  gz::write_inputs(dir, true);
  const std::string s = dir.read("s.fq.gz");
  // A gzip member ends with an 8-byte trailer of checksum and length. Dropping 4 bytes removes the
  // length of the last member, so the damage shows at the very end of the file.
  dir.write("s.fq.gz", s.substr(0, s.size() - 4));  // read by Trim, after DupRm has finished
  const auto r = run_cli(dir.path(), gz::args({true, false, false, false, false},
                                              {"-tasks", "DupRm,Trim", "-silent"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n[EXIT]: s.fq.gz: gzip data ends before the end of a member\n"),
            std::string::npos)
      << r.out;
  // DupRm's finished outputs stay, while the t files that Trim had begun are removed. The finals
  // are absent, since consolidation was not reached.
  EXPECT_EQ(names_of(snapshot(dir)), (std::set<std::string>{"r_1.fq.gz", "r_2.fq.gz", "s.fq.gz",
                                                             "d_1.fq", "d_2.fq"}));
}

TEST(MainGzip, HigherLevelsWriteSmallerFiles) {
  // Size of the first final for each level, keyed by the flag's text.
  std::map<std::string, size_t> sizes;
  for (const char* level : {"1", "9"}) {
    temp_dir dir;
    gz::write_inputs(dir, false);
    // Plain inputs and a gzip merge output with gzip finals, so the level applies to the files
    // this run writes. The inputs are the same both times, which makes the sizes comparable.
    const auto r = run_cli(dir.path(), gz::args({false, false, false, true, true},
                                                {"-tasks", "PairedReadMerge", "-gz_level", level}));
    ASSERT_EQ(r.status, 0) << r.out;
    // Echoed only when given, with the other extensions, just before the task list.
    const std::string echo = "\n\t -gz_level " + std::string(level) + "\n\t -tasks PairedReadMerge\n";
    EXPECT_NE(r.out.find(echo), std::string::npos);
    sizes[level] = dir.read("f_1.fq.gz").size();
  }
  // Compares just the order of the two sizes, since exact numbers would depend on the compression
  // library.
  EXPECT_LT(sizes["9"], sizes["1"]);
}
