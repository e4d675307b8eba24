// The options of `readprep clean`: the sample name, the defaults, and the refusals with their
// texts and status.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "clean.h"

namespace {
// Puts the command's name in front, because argument parsing expects the program at index 0. The
// pointers are collected after that insertion, which may move the strings, and stay valid because
// args lives until the call returns.
clean::parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "clean");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return clean::parse(static_cast<int>(argv.size()), argv.data());
}

// The folder, the extensions and a first-mate mark such as _R1, _R1_001, _1 or .1 are dropped. _R2
// stays, since it does not mark a first file, and "_1.fq" keeps "_1" because removing the mark
// would leave an empty name.
TEST(CleanCli, SampleFromTheFirstFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"runs/S1_R1_001.fastq.gz", "S1"},
      {"S1_R1.fq.gz", "S1"},
      {"x_1.fq", "x"},
      {"x.1.fq", "x"},
      {"lane.fastq", "lane"},
      {"S1_R2.fq.gz", "S1_R2"},
      {"reads", "reads"},
      {"a.b_R1.fastq.bz2", "a.b"},
      {"_1.fq", "_1"},
  };
  for (const auto& [file, sample] : cases) EXPECT_EQ(clean::sample_of(file), sample) << file;
}

TEST(CleanCli, DefaultsAndSwitches) {
  const auto d = parse({"-o", "out", "a_R1.fq.gz", "a_R2.fq.gz"});
  ASSERT_FALSE(d.stop) << d.err;
  EXPECT_EQ(d.o.output_dir, "out");
  EXPECT_EQ(d.o.sample, "a");
  EXPECT_EQ(d.o.tasks, (std::vector<uint8_t>{DupRm, Trim, PairedReadMerge, SFrqEst}));
  // The default is checked as a range, not as one number. The upper bound of 16 holds for the
  // default alone: a value given by hand may go up to 1024.
  EXPECT_GE(d.o.threads, 1);
  EXPECT_LE(d.o.threads, 16);
  EXPECT_TRUE(d.o.adapter_mode && d.o.entropy && d.o.swapped && d.o.stagger && d.o.strict &&
              d.o.original_orientation && d.o.space_check);
  EXPECT_EQ(d.o.adapters, "");                        // the built-in sets
  EXPECT_GE(d.o.max_memory, clean::kLeastMaxMemory);  // half the machine's, within the range
  EXPECT_EQ(d.o.max_memory % (1 << 20),
            0);  // whole megabytes: the echo is a value -max_memory takes

  // Mixes the ways to write an option: "=" in the same word, a separate word, a short name, and
  // --single given twice. The lone r.fq at the end is a single-end input, so no mate is needed.
  const auto s = parse({"--output=o",
                        "--sample",
                        "S",
                        "-t",
                        "3",
                        "--tasks",
                        "merge,trim",
                        "--single",
                        "x.fq",
                        "--single",
                        "y.fq",
                        "--min-length",
                        "50",
                        "--quality",
                        "0",
                        "--no-adapter-mode",
                        "--no-entropy",
                        "--no-swapped",
                        "--no-stagger",
                        "--no-strict-merge",
                        "--no-original-orientation",
                        "--no-space-check",
                        "--plain",
                        "--quiet",
                        "--keep-intermediates",
                        "--adapters",
                        "none",
                        "--tmp-dir",
                        "scratch",
                        "--max-memory",
                        "3G",
                        "r.fq"});
  ASSERT_FALSE(s.stop) << s.err;
  EXPECT_EQ(s.o.sample, "S");
  EXPECT_EQ(s.o.threads, 3);
  // The tasks keep the order in which they were typed, merge before trim, and are not put back
  // into the default order.
  EXPECT_EQ(s.o.tasks, (std::vector<uint8_t>{PairedReadMerge, Trim}));
  EXPECT_EQ(s.o.single, (std::vector<std::string>{"x.fq", "y.fq"}));
  EXPECT_EQ(s.o.files, (std::vector<std::string>{"r.fq"}));
  EXPECT_EQ(s.o.min_length, 50);
  EXPECT_EQ(s.o.quality, 0);
  EXPECT_FALSE(s.o.adapter_mode || s.o.entropy || s.o.swapped || s.o.stagger || s.o.strict ||
               s.o.original_orientation || s.o.space_check);
  EXPECT_TRUE(s.o.plain && s.o.quiet && s.o.keep_intermediates);
  EXPECT_EQ(s.o.adapters, "none");
  EXPECT_EQ(s.o.tmp_dir, "scratch");
  // 3G means 3 * 2^30 = 3221225472 bytes, more than a 32-bit int can hold, so the shift is done in
  // 64 bits.
  EXPECT_EQ(s.o.max_memory, int64_t{3} << 30);

  const auto h = parse({"--help"});
  // A set stop only says that no run should follow. Status tells help (0) from a mistake, and the
  // text goes to out with err left empty.
  EXPECT_TRUE(h.stop);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(h.out.rfind("readprep clean: ", 0), 0u);
  for (const char* option :
       {"--output", "--sample", "--threads", "--tasks", "--adapters", "--single", "--plain",
        "--min-length", "--quality", "--keep-intermediates", "--tmp-dir", "--no-space-check",
        "--quiet", "--max-memory"})
    EXPECT_NE(h.out.find(option), std::string::npos) << option;
}

// A mistake on the command line: its message on standard error and status 2, nothing else.
TEST(CleanCli, MistakesRefusedWithStatusTwo) {
  const std::string hint = "\nRun 'readprep clean --help' for the options.\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The number cases fix how strict the reading is: "+5" and "2.5" are refused although a lenient
  // parser would take them, and 94 is one past the top of its range. With three files one would be
  // left without a mate. An empty item after a comma spoils the whole task list, and "..", though
  // it holds no slash, is refused as a folder.
  const Case cases[] = {
      {{"a.fq"}, "--output is required"},
      {{"-o", "o"}, "no input files: give R1 R2 (per lane) or one single-end file"},
      {{"-o", "o", "a", "b", "c"},
       "3 input files: give R1 R2 for each lane, or one single-end file"},
      {{"-o", "o", "-t", "0", "a"}, "--threads: 0 is not a whole number from 1 to 1024"},
      {{"-o", "o", "-t", "2.5", "a"}, "--threads: 2.5 is not a whole number from 1 to 1024"},
      {{"-o", "o", "--min-length", "+5", "a"},
       "--min-length: +5 is not a whole number from 1 to 100000"},
      {{"-o", "o", "--quality", "94", "a"}, "--quality: 94 is not a whole number from 0 to 93"},
      {{"-o", "o", "--max-memory", "8GB", "a"},
       "--max-memory: 8GB is not a size from 64M to 16384G (a whole number followed by K, M or "
       "G)"},
      {{"-o", "o", "--tasks", "trim,dedupe", "a"},
       "--tasks: dedupe is not one of dedup, trim, merge or kmer"},
      {{"-o", "o", "--tasks", "trim,trim", "a"}, "--tasks: trim is given twice"},
      {{"-o", "o", "--tasks", "trim,", "a"}, "--tasks: trim, is not a list of tasks"},
      {{"-o", "o", "--sample", "x/y", "a"}, "sample name 'x/y' holds a /"},
      {{"-o", "o", "--sample", "..", "a"}, "sample name '..' names a folder"},
      {{"-o", "o", "--adapters", "", "a"}, "--adapters needs a FASTA file or none"},
      {{"-o", "o", "--frobnicate", "a"}, "The following argument was not expected: --frobnicate"},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    EXPECT_TRUE(r.stop) << c.message;
    EXPECT_EQ(r.status, clean::kUsageStatus) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    // Compares the whole text, so a second message or a missing hint fails too.
    EXPECT_EQ(r.err, "readprep clean: " + c.message + hint);
  }
}
// The manual page covers every option of both interfaces' help texts.
TEST(CleanCli, ManualPageNamesEveryOption) {
  std::ifstream in(MAN_PAGE);
  ASSERT_TRUE(in) << MAN_PAGE;
  std::string page(std::istreambuf_iterator<char>(in), {});
  // The page may write --output as \-\-output, which a plain search would miss; each
  // backslash-dash pair becomes a single dash first.
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");  // troff's escaped dashes
  const std::string help = parse({"--help"}).out;
  // Takes long names only, and takes them whole: the inner dashes belong to the match, so
  // --no-space-check is one name and not three.
  const std::regex option("--[a-z][a-z-]+");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
       it != std::sregex_iterator(); ++it)
    EXPECT_NE(page.find(it->str()), std::string::npos) << it->str();
  // The long options above come from the help text, so a new one is checked without any change
  // here. These flags are listed by hand, and a new one is covered only once it is added.
  for (const char* flag : {"-ipfq", "-opfq", "-json", "-fe_tsv", "-gz_level", "-nosync",
                           "-trm_mode", "-lc_mode", "-drm_swapped", "-prm_mode", "-prm_stagger",
                           "-prm_keep_orientation", "-trm_adapter_min", "-lc_entropy"})
    EXPECT_NE(page.find(flag), std::string::npos) << flag;
}
}  // namespace
