// Whole runs of the binary: the task chain, the finals, refusals before any file is touched,
// gzip files.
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
// Whole runs of the binary

// Four distinct, non-trivial reads per file.
std::string reads(const std::string& tag) {
  // The tag goes into the read names and not into the bases, so files made with different tags
  // hold the same four sequences but still differ in content.
  const char* seqs[] = {"ACGTTGCAAGCTTGACCATGGATCCGTACGATCGATGCTAGCTAGGCTAACGTTAGCATCGAT",
                        "TTGACCGGTAACGTTCAGGCATGCAAGTCCGATTACGGATCAGTTCGATGCAATGCTGACCT",
                        "GGCATCCATGCAGTACCGTAGGCTTACGATTGCAGCTAGTTAGCCGATAGCTAGGATCCAGT",
                        "CATGCGATAGGCTTAGCCTAGGATCGATTGACAGTCGATCGTTAGCACTGATCGGATCCATG"};
  std::string s;
  for (int i = 0; i < 4; ++i)
    s += "@" + tag + "." + std::to_string(i) + "\n" + seqs[i] + "\n+\n" +
         std::string(std::strlen(seqs[i]), 'I') + "\n";
  return s;
}

using test_util::with_finals;

// The consolidation step also runs when no task wrote anything, so a user finds the three promised
// files, though empty.
TEST(DriverWholeRun, EmptyTaskListCreatesTheThreeFinalsEmpty) {
  temp_dir dir;
  const auto r = run_cli(dir.path(), with_finals({"-tasks", ","}));
  EXPECT_EQ(r.status, 0);
  const std::string echo = echo_head(CLI_BINARY) + "\n\t -opfq f_1.fq,f_2.fq\n\t -osfq f_s.fq" +
                           kDefaultSettings + "\n\t -tasks \n" + kDashes + "\n\n";
  // The "cannot remove file" lines are part of a normal first run: old finals are removed before
  // new ones are made, and here there are none yet.
  const std::string consolidation =
      "\nconsolidate output files...\n\tcannot remove file f_1.fq\n\tcannot remove file "
      "f_2.fq\n\tcannot remove file f_s.fq\n\nWhole program takes \t *** ";
  ASSERT_EQ(r.out.compare(0, echo.size() + consolidation.size(), echo + consolidation), 0) << r.out;
  // The number of minutes changes from run to run, so the output is compared up to the number
  // above and from " mins" on here.
  EXPECT_EQ(r.out.substr(r.out.find(" mins ***")), " mins ***\n\nDONE!\n");
  EXPECT_EQ(snapshot(dir),
            (std::map<std::string, std::string>{{"f_1.fq", ""}, {"f_2.fq", ""}, {"f_s.fq", ""}}));

  // Old finals are replaced; with -silent only the file messages are printed.
  dir.write("f_1.fq", "old\n");
  // The second run finds finals in place, among them an f_1.fq with old content. It therefore
  // prints "delete" where the first run printed "cannot remove file", and the old text must be
  // gone afterwards.
  const auto again = run_cli(dir.path(), with_finals({"-tasks", "", "-silent"}));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "\tdelete: f_1.fq\n\tdelete: f_2.fq\n\tdelete: f_s.fq\n");
  EXPECT_EQ(dir.read("f_1.fq"), "");
}

// The finals take reads that tasks have written. SFrqEst reads without writing, so the finals stay
// empty and the inputs are neither copied nor moved.
TEST(DriverWholeRun, RunsWithoutWritingTasksLeaveInputsAlone) {
  const struct {
    const char* tasks;
    // How often the SFrqEst banner must appear, which is how often the task has to run.
    size_t banners;
  } cases[] = {{",", 0}, {"SFrqEst", 1}, {"SFrqEst,SFrqEst", 2}};  // SFrqEst twice still runs
  for (const auto& [tasks, banners_wanted] : cases) {
    temp_dir dir;
    dir.write("r_1.fq", reads("a"));
    dir.write("r_2.fq", reads("b"));
    dir.write("s.fq", reads("s"));
    // -drm_op may name an input: DupRm is not in the list, so its flags are not checked.
    const auto r = run_cli(
        dir.path(), with_finals({"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq", "-tasks", tasks,
                                 "-drm_op", "r_1.fq,r_2.fq", "-pthreads", "2", "-fe_k", "5"}));
    EXPECT_EQ(r.status, 0) << tasks << "\n" << r.out;
    size_t banners = 0;
    // The search goes on one character after each hit; without that step it would find the same
    // banner for ever.
    for (size_t at = 0;
         (at = r.out.find("Sequence frequency estimate ...\n", at)) != std::string::npos; ++at)
      ++banners;
    EXPECT_EQ(banners, banners_wanted) << tasks;
    EXPECT_NE(r.out.find("\nconsolidate output files...\n\tcannot remove file f_1.fq\n\tcannot "
                         "remove file f_2.fq\n\tcannot remove file f_s.fq\n\nWhole program "
                         "takes \t *** "),
              std::string::npos)
        << tasks << "\n"
        << r.out;
    // Comparing the whole directory covers three things at once: the inputs are unchanged, the
    // finals exist and are empty, and no other file is left.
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

// The check compares files, not spellings. A prefix "./", a symbolic link, a hard link, and a path
// through "sub/.." to a file that does not exist yet all have to be recognised.
TEST(DriverWholeRun, RefusesBeforeTouchingAnyFile) {
  const std::string tail =
      ": a file the run writes must differ from every input and every other output";
  // One input pair and one singleton input; more flags follow, then -silent.
  auto args = [](Lines more) {
    // The -silent added at the end takes the echo off the output, which leaves the refusal as the
    // whole expected text.
    Lines a{"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq"};
    a.insert(a.end(), more.begin(), more.end());
    a.push_back("-silent");
    return a;
  };
  const std::string not_regular =
      " is not a regular file: inputs are read more than once, so a pipe or a directory cannot "
      "be used";
  // In the messages about a shared file the output that is refused comes first, then the file it
  // collides with, each with its flag, its place in that flag and its task. For Trim,SFrqEst,Trim
  // the third task would write t_1.fq again, so "name 1 of task 3 (Trim)" is reported against
  // "name 1 of task 1 (Trim)": both read the same -trm_op list.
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
                 "name 1)" +
                 tail)},
      {"two finals, one file not yet there",
       args({"-opfq", "f.fq,sub/../f.fq", "-osfq", "f_s.fq", "-tasks", ","}),
       exit_text("sub/../f.fq (-opfq name 2) is the same file as f.fq (-opfq name 1)" + tail)},
      {"task output is a final",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm", "-drm_op",
             "d_1.fq,f_2.fq"}),
       exit_text("f_2.fq (-drm_op name 2 of task 1 (DupRm)) is the same file as f_2.fq (-opfq "
                 "name 2)" +
                 tail)},
      {"task output is a FASTA input",
       args({"-fa", "x.fa", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm",
             "-drm_op", "x.fa,d_2.fq"}),
       exit_text("x.fa (-drm_op name 1 of task 1 (DupRm)) is the same file as x.fa (-fa name 1)" +
                 tail)},
      {"Trim listed twice",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "Trim,SFrqEst,Trim", "-trm_op",
             "t_1.fq,t_2.fq", "-trm_os", "t_s.fq"}),
       exit_text("t_1.fq (-trm_op name 1 of task 3 (Trim)) is the same file as t_1.fq (-trm_op "
                 "name 1 of task 1 (Trim))" +
                 tail)},
      {"-prm_os equal to -trm_os",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "Trim,PairedReadMerge",
             "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "s_out.fq", "-prm_op", "m_1.fq,m_2.fq",
             "-prm_os", "s_out.fq"}),
       exit_text("s_out.fq (-prm_os of task 2 (PairedReadMerge)) is the same file as s_out.fq "
                 "(-trm_os name 1 of task 1 (Trim))" +
                 tail)},
      {"output over the vector file",
       args({"-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "DupRm,Trim", "-drm_op",
             "d_1.fq,v.fa", "-trm_vecfa", "v.fa", "-trm_op", "t_1.fq,t_2.fq", "-trm_os", "t_s"}),
       exit_text("v.fa (-drm_op name 2 of task 1 (DupRm)) is the same file as v.fa (-trm_vecfa of "
                 "task 2 (Trim))" +
                 tail)},
      {"missing input",
       {"-ipfq", "r_1.fq,nope.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", ",",
        "-silent"},
       "[WARNING] opening file: nope.fq failed!\n" +
           exit_text("cannot open input file nope.fq: No such file or directory")},
      {"directory as input",
       args({"-isfq", "sub", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", ","}),
       exit_text("input sub" + not_regular)},
      {"pipe as input",
       {"-ipfq", "fifo,r_2.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", "SFrqEst",
        "-silent"},
       exit_text("input fifo" + not_regular)},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so that a file damaged in one case cannot disturb the
    // comparison in the next.
    temp_dir dir;
    dir.write("r_1.fq", reads("a"));
    dir.write("r_2.fq", reads("b"));
    dir.write("s.fq", reads("s"));
    dir.write("x.fa", ">v\nACGT\n");
    dir.write("v.fa", ">v\nACGT\n");
    std::filesystem::create_directory(dir.file("sub"));
    // The link target is relative, so it leads to the s.fq in the same directory.
    std::filesystem::create_symlink("s.fq", dir.file("link.fq"));
    std::filesystem::create_hard_link(dir.file("r_1.fq"), dir.file("hard.fq"));
    // Opening a pipe for reading normally waits until someone writes to it. No one does here, so a
    // program that simply opened its inputs would hang instead of printing the message.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const auto before = snapshot(dir);
    const auto r = run_cli(dir.path(), c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    // The snapshot taken before the run has to match exactly, which rules out created, changed and
    // removed files together.
    EXPECT_EQ(snapshot(dir), before) << c.what;
  }
}

// Six random pairs of 100 bases: DupRm keeps them all, so its outputs equal its inputs.
void write_pair(const temp_dir& dir, const std::string& first, const std::string& second,
                unsigned seed) {
  // One text per mate; both are filled in the same loop, so the records of a pair stand at the
  // same position in their files.
  std::string mates[2];
  for (int i = 0; i < 6; ++i)
    for (int m = 0; m < 2; ++m) {
      std::string seq(100, 'A');
      // A small generator whose state is the seed itself, wrapping at 32 bits. Its top two bits, a
      // number from 0 to 3, pick the base, since the low bits of such a generator repeat quickly.
      // With seed 7 the first state is 3429651764, the top bits give 3, and the first base is T.
      // The state carries on through both mates and all six pairs, so the twelve reads differ, and
      // the same seed gives the same files every time.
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
    // The next search starts where this piece begins, not where it ends. Neighbouring pieces may
    // therefore overlap, but a piece listed twice would be found at the same place twice.
    at = text.find(piece, at);
    // A failed ASSERT leaves this helper and not the calling test, which goes on to its next
    // check.
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
  }
}

// For tests in which the contents are checked separately or do not matter; the set makes the
// comparison independent of order.
std::set<std::string> names_of(const std::map<std::string, std::string>& files) {
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  return names;
}

TEST(DriverWholeRun, TaskOutputsChainIntoTheNextTaskAndTheFinals) {
  temp_dir dir;
  // Different seeds give the two pairs of files different reads. With equal seeds DupRm would see
  // the second pair as duplicates, and the concatenation checked at the end would not hold.
  write_pair(dir, "r_1.fq", "r_2.fq", 7);
  write_pair(dir, "q_1.fq", "q_2.fq", 8);
  dir.write("s.fq", reads("s"));
  // Two input pairs into one DupRm output pair, then SFrqEst on what DupRm wrote.
  const auto r = run_cli(
      dir.path(),
      with_finals({"-ipfq", "r_1.fq,r_2.fq,q_1.fq,q_2.fq", "-isfq", "s.fq", "-tasks",
                   "DupRm,SFrqEst", "-drm_op", "d_1.fq,d_2.fq", "-pthreads", "2", "-fe_k", "7"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // The inputs named by each task show the chain: DupRm reads the four given files, and SFrqEst
  // then reads the two that DupRm wrote. The single-end file s.fq was not replaced by any output,
  // so it is still read directly.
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
  // Two input pairs go into one output pair, with the reads of r before those of q, and the finals
  // keep that order.
  EXPECT_EQ(files.at("f_1.fq"), files.at("r_1.fq") + files.at("q_1.fq"));
  EXPECT_EQ(files.at("f_2.fq"), files.at("r_2.fq") + files.at("q_2.fq"));
  EXPECT_EQ(files.at("f_s.fq"), "");  // the only singleton file is an input
}

// -silent drops the banners, the echo and the closing lines, but the messages about renaming,
// appending and removing files remain. Both cases check this, as the file operations differ with
// -noclean.
TEST(DriverWholeRun, SilentRunsStillReportEveryFileOperation) {
  const struct {
    Lines flags;
    // Without -noclean a single intermediate is moved to its final name. With -noclean it has to
    // stay, so the old final is removed and the reads are appended to a new one.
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
    Lines args = with_finals({"-ipfq", "r_1.fq,r_2.fq", "-tasks", "DupRm", "-drm_op",
                              "d_1.fq,d_2.fq", "-pthreads", "2"});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run_cli(dir.path(), args);
    // The last flag is what tells the two cases apart, so it is their label.
    const std::string what = c.flags.back();
    EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
    ASSERT_GE(r.out.size(), c.tail.size()) << what;
    EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail) << what;
    // Words from each part of the normal output, from the echo at the start to the last line;
    // finding one of them means that -silent let something through.
    for (const char* absent : {"Running command", "Duplicate removal...", "\toutput:", "complete",
                               "consolidate output files", "DONE!"})
      EXPECT_EQ(r.out.find(absent), std::string::npos) << what << ": " << absent;
    const auto files = snapshot(dir);
    EXPECT_EQ(names_of(files), c.files_left) << what;
    // Whether renamed or appended, the final has the same content, equal to the input because
    // DupRm keeps all these random pairs.
    EXPECT_EQ(files.at("f_1.fq"), files.at("r_1.fq")) << what;
  }
}

// No -tasks is given, so the default list runs, and each task's output becomes the next one's
// input: r to d by DupRm, d to t by Trim, t to m by PairedReadMerge.
TEST(DriverWholeRun, WorkedRunOfTheDefaultTasks) {
  temp_dir dir;
  write_pair(dir, "r_1.fq", "r_2.fq", 11);
  const auto r = run_cli(
      dir.path(), with_finals({"-ipfq", "r_1.fq,r_2.fq", "-drm_op", "d_1.fq,d_2.fq", "-trm_op",
                               "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq",
                               "-prm_os", "m_s.fq", "-trm_min_rlen", "50", "-pthreads", "2"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // SFrqEst reads the merged pair together with both single-end files, t_s.fq and m_s.fq. The same
  // four files make up the finals. The paired finals have one source each and are renamed; f_s.fq
  // has two, so they are appended and then deleted. The replaced files d_1.fq to t_2.fq are
  // deleted last.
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
  // Just the inputs and the finals remain, so each intermediate was either moved or deleted.
  EXPECT_EQ(names_of(snapshot(dir)),
            (std::set<std::string>{"r_1.fq", "r_2.fq", "f_1.fq", "f_2.fq", "f_s.fq"}));
}

// -nosync only skips waiting for the disk: the same finals, no temporary left, the same
// output but for its echo line and the times.
TEST(DriverWholeRun, NosyncWritesTheSameFinals) {
  // Index 0 holds the run without -nosync and index 1 the run with it, both on the same reads from
  // the same seed.
  std::map<std::string, std::string> files[2];
  std::string out[2];
  for (int nosync = 0; nosync < 2; ++nosync) {
    temp_dir dir;
    write_pair(dir, "r_1.fq", "r_2.fq", 11);
    std::vector<std::string> args =
        with_finals({"-ipfq", "r_1.fq,r_2.fq", "-drm_op", "d_1.fq,d_2.fq", "-trm_op",
                     "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os",
                     "m_s.fq", "-trm_min_rlen", "50", "-pthreads", "2"});
    if (nosync) args.push_back("-nosync");
    const auto r = run_cli(dir.path(), args);
    ASSERT_EQ(r.status, 0) << r.out;
    files[nosync] = snapshot(dir);
    // The times differ between any two runs, so each is replaced by the same text before the
    // outputs are compared.
    out[nosync] = std::regex_replace(r.out, std::regex(R"(\*\*\* [-0-9.e]+ mins)"), "*** mins");
  }
  EXPECT_EQ(files[1], files[0]);
  const std::string echo = "\n\t -nosync\n\t -tasks DupRm,Trim,PairedReadMerge,SFrqEst\n";
  // Searching for the echo line together with the task line behind it also fixes its place:
  // directly before -tasks.
  const size_t at = out[1].find(echo);
  ASSERT_NE(at, std::string::npos) << out[1];
  // Just the length of the -nosync line is erased; the -tasks line that was part of the search
  // text stays. What is left must equal the other run's output character for character.
  EXPECT_EQ(out[1].erase(at, std::strlen("\n\t -nosync")), out[0]);
}

TEST(DriverWholeRun, TrimOnTwoPairsAppendsInListOrder) {
  temp_dir dir;
  // The seeds differ, so each final can show by its content which pair came first.
  write_pair(dir, "r_1.fq", "r_2.fq", 5);
  write_pair(dir, "q_1.fq", "q_2.fq", 6);
  // Unlike DupRm above, Trim here is given outputs per input pair: four -trm_op names and two
  // -trm_os names for two pairs.
  const auto r = run_cli(
      dir.path(), with_finals({"-ipfq", "r_1.fq,r_2.fq,q_1.fq,q_2.fq", "-tasks", "Trim", "-trm_op",
                               "ta_1.fq,ta_2.fq,tb_1.fq,tb_2.fq", "-trm_os", "ta_s.fq,tb_s.fq",
                               "-trm_min_rlen", "50", "-pthreads", "2", "-silent"}));
  ASSERT_EQ(r.status, 0) << r.out;
  // With two sources per final a rename is not enough. Each final is removed, then the files are
  // appended to it in list order: first the first mates, then the second mates, then the
  // single-end reads. The sources are deleted after the last append, in the same order.
  const std::string tail =
      "\tcannot remove file f_1.fq\n\tcannot remove file f_2.fq\n\tappend: ta_1.fq to "
      "f_1.fq\n\tappend: tb_1.fq to f_1.fq\n\tappend: ta_2.fq to f_2.fq\n\tappend: tb_2.fq to "
      "f_2.fq\n\tcannot remove file f_s.fq\n\tappend: ta_s.fq to f_s.fq\n\tappend: tb_s.fq to "
      "f_s.fq\n\tdelete: ta_1.fq\n\tdelete: tb_1.fq\n\tdelete: ta_2.fq\n\tdelete: "
      "tb_2.fq\n\tdelete: ta_s.fq\n\tdelete: tb_s.fq\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  const auto files = snapshot(dir);
  EXPECT_EQ(names_of(files), (std::set<std::string>{"r_1.fq", "r_2.fq", "q_1.fq", "q_2.fq",
                                                    "f_1.fq", "f_2.fq", "f_s.fq"}));
  // Clean, long reads pass Trim unchanged: the first pair's reads come first.
  EXPECT_EQ(files.at("f_1.fq"), files.at("r_1.fq") + files.at("q_1.fq"));
  EXPECT_EQ(files.at("f_2.fq"), files.at("r_2.fq") + files.at("q_2.fq"));
}

// A file that exists but cannot be opened (no permission, no descriptor left; made so by the
// test shim, since the tests may run as root) stops the run with the reason, an input before
// the first task.
TEST(DriverWholeRun, FilesThatCannotBeOpenedStopWithTheReason) {
  const struct {
    const char* what;
    // The name whose opening is made to fail; the other files of the run open as usual.
    const char* file;
    // The errno value the failed open reports. The message must end in the matching system text,
    // for instance "Permission denied" for EACCES.
    int error;
    // The end of the expected output. The first three cases stop at an input and the last at an
    // output of DupRm, and the message says which kind of file it was.
    std::string out;
  } cases[] = {
      {"paired input, no permission", "r_2.fq", EACCES,
       "[WARNING] opening file: r_2.fq failed!\n" +
           exit_text("cannot open input file r_2.fq: Permission denied")},
      {"single-end input, no descriptor left", "s.fq", EMFILE,
       "[WARNING] opening file: s.fq failed!\n" +
           exit_text("cannot open input file s.fq: Too many open files")},
      {"vector file, no permission: before any task", "v.fa", EACCES,
       "[WARNING] opening file: v.fa failed!\n" +
           exit_text("cannot open input file v.fa: Permission denied")},
      {"task output, no descriptor left", "d_2.fq", EMFILE,
       "[WARNING] opening file: d_2.fq failed!\n" +
           exit_text("cannot open output file d_2.fq: Too many open files")},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    write_pair(dir, "r_1.fq", "r_2.fq", 3);
    dir.write("s.fq", reads("s"));
    dir.write("v.fa", ">v\nACGTACGTACGTAC\n");
    // The shim takes its orders from the environment of the started binary, so the test process
    // itself is not affected.
    const test_util::cli_launch how{
        test_util::shim_env({std::string("READPREP_SHIM_FAIL_OPEN=") + c.file,
                             "READPREP_SHIM_FAIL_ERRNO=" + std::to_string(c.error)}),
        "", ""};
    const auto r =
        run_cli(dir.path(),
                with_finals({"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq", "-tasks", "DupRm,Trim",
                             "-drm_op", "d_1.fq,d_2.fq", "-trm_vecfa", "v.fa", "-trm_op",
                             "t_1.fq,t_2.fq", "-trm_os", "t_s.fq", "-silent"}),
                0, how);
    EXPECT_EQ(r.status, 1) << c.what;
    // Just the end of the output is compared. The size is tested first because the subtraction
    // would otherwise wrap around for a shorter output.
    EXPECT_TRUE(r.out.size() >= c.out.size() &&
                r.out.compare(r.out.size() - c.out.size(), c.out.size(), c.out) == 0)
        << c.what << "\n"
        << r.out;
  }
}

// libgomp ends the process with a text of its own when a thread of the team cannot be made;
// the run checks first. Threads are limited by the test shim here (every user, root included)
// and, where the tests can switch to a user without processes, by the real process limit.
#if defined(__SANITIZE_THREAD__)
#define READPREP_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang reports ThreadSanitizer through __has_feature, GCC through the macro tested above. The
// question has its own #if because a compiler without __has_feature could not parse it in the same
// line as the defined() test.
#define READPREP_TEST_TSAN 1
#endif
#endif
TEST(DriverWholeRun, ThreadsThatCannotBeStartedStopTheRunFirst) {
#ifdef READPREP_TEST_TSAN
  GTEST_SKIP() << "TSan's pthread_create, linked into the binary, is not the shim's, and the "
                  "build runs on LLVM's OpenMP runtime";
#endif
  // The work is the same in each run of this test, and -pthreads is added per run, so the results
  // can be compared with one another.
  const Lines run{"-ipfq",         "r_1.fq,r_2.fq",
                  "-drm_op",       "d_1.fq,d_2.fq",
                  "-trm_op",       "t_1.fq,t_2.fq",
                  "-trm_os",       "t_s.fq",
                  "-prm_op",       "m_1.fq,m_2.fq",
                  "-prm_os",       "m_s.fq",
                  "-trm_min_rlen", "50",
                  "-silent"};
  // Runs the tasks once and returns the directory as a map, with the exit status as one more entry
  // and, for a failed run, the last message too. One comparison of two maps then covers status,
  // file names and contents.
  auto finals_of = [&](const std::string& threads, const test_util::cli_launch& how) {
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0777);  // writable by the user of the limited runs
    // The fixed seed gives every run the same reads; otherwise the maps could not be equal.
    write_pair(dir, "r_1.fq", "r_2.fq", 11);
    Lines args = with_finals(run);
    args.insert(args.end(), {"-pthreads", threads});
    const auto r = run_cli(dir.path(), args, 0, how);
    std::map<std::string, std::string> files = snapshot(dir);
    files["status"] = std::to_string(r.status);
    // Keeps the text from the last "[EXIT]" on. If there is none, rfind returns npos, adding 1
    // gives 0, and the whole output is kept, which shows in the failure message.
    if (r.status != 0) files["out"] = r.out.substr(r.out.rfind("\n[EXIT]") + 1);
    return files;
  };
  // The run without any limit is the yardstick for the limited ones, so it must succeed before
  // they mean anything.
  const auto expected = finals_of("3", {});
  ASSERT_EQ(expected.at("status"), "0");
  // The number counts the threads that may be created, without the one the program starts with. A
  // limit of 2 is therefore enough for -pthreads 3, which needs two more, but not for -pthreads 4,
  // which needs three.
  auto shim = [](int threads) {
    return test_util::cli_launch{
        test_util::shim_env({"READPREP_SHIM_THREADS=" + std::to_string(threads)}), "", ""};
  };
  const auto refused = finals_of("4", shim(2));
  EXPECT_EQ(refused.at("status"), "1");
  // The entry is missing when the run succeeded, and at() would throw then; the test for it turns
  // that case into an ordinary failed comparison.
  EXPECT_EQ(refused.count("out") ? refused.at("out") : "",
            "[EXIT]: cannot start 4 threads (Resource temporarily unavailable)\n");
  EXPECT_FALSE(refused.count("f_1.fq")) << "the run went on";
  // Enough threads for the team: the other threads of the run do their work on the caller's.
  EXPECT_EQ(finals_of("3", shim(2)), expected);
  // One thread is the program's own, so a run with -pthreads 1 has to work, with the same finals,
  // when no thread can be created.
  EXPECT_EQ(finals_of("1", shim(0)), expected);

#ifdef READPREP_SANITIZER
  GTEST_SKIP() << "LeakSanitizer needs a thread of its own at the end of the run";
#endif
  // The tests are joined by "or", so the tools are not tried unless the user is root. Changing to
  // another user id is what needs root.
  if (::geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0 ||
      std::system("prlimit --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the real process limit needs root, setpriv and prlimit";
  {
    // The user must reach the binary and the test's folder: under a home of mode 700 (a
    // checkout in /root) it cannot, and that says nothing about the program.
    temp_dir probe;
    ::chmod(probe.path().c_str(), 0777);
    // Tries both things the limited runs need: starting the binary and creating a file in the
    // test's directory. The binary's path is the argument after the sh -c script, which makes it
    // $0 inside the script.
    const std::string as_user = "cd '" + probe.path() +
                                "' && setpriv --reuid=61734 --regid=61734 --clear-groups sh -c "
                                "'\"$0\" --version >/dev/null && touch w && rm w' '" CLI_BINARY
                                "' 2>/dev/null";
    if (std::system(as_user.c_str()) != 0)
      GTEST_SKIP() << "an unprivileged user cannot run the binary in the test's folder here";
  }
  // A user id that no account uses: none of its processes count towards the limit.
  auto limited = [](int processes) {
    // The prefix first changes the user and then sets the limit on processes. On Linux this limit
    // counts threads, the first one of the process included, so 3 here corresponds to 2 in the
    // shim: -pthreads 3 fits and -pthreads 4 does not.
    return test_util::cli_launch{
        {},
        "",
        "setpriv --reuid=61734 --regid=61734 --clear-groups prlimit --nproc=" +
            std::to_string(processes)};
  };
  // The real limit must lead to the same message as the shim, which shows that the shim stands for
  // the real case.
  const auto real_refused = finals_of("4", limited(3));
  EXPECT_EQ(real_refused.at("status"), "1");
  EXPECT_EQ(real_refused.count("out") ? real_refused.at("out") : "",
            "[EXIT]: cannot start 4 threads (Resource temporarily unavailable)\n");
  EXPECT_EQ(finals_of("3", limited(3)), expected);
}

TEST(DriverWholeRun, FinalThatCannotBeWrittenIsFatal) {
  temp_dir dir;
  // No task and no input are needed, since the fault lies in the first final: its directory "no"
  // does not exist. The second and third finals could be written, but the run must still end with
  // status 1.
  const auto r = run_cli(
      dir.path(), {"-opfq", "no/f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-tasks", ",", "-silent"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, exit_text("cannot create output file no/f_1.fq (-opfq name 1): directory no "
                             "does not exist"));
}
}  // namespace

namespace {
using test_util::fastq_record;
using test_util::random_bases;

// Trim puts every single-end read it keeps into its last -trm_os file, so the files it read
// are no longer single-end outputs: a merged read must not reach the finals twice.
TEST(DriverWholeRun, SingleEndReadsTrimmedAfterMergingReachTheFinalsOnce) {
  temp_dir dir;
  std::mt19937 rng(5);
  // Read 1 is bases 0 to 149 of this fragment and read 2 the reverse complement of bases 50 to
  // 199. They share 100 bases, so PairedReadMerge can join them into the full 200.
  const std::string fragment = random_bases(rng, 200);
  dir.write("r_1.fq", fastq_record("p/1", fragment.substr(0, 150)));
  dir.write("r_2.fq", fastq_record("p/2", orv::get_rvc_str(fragment.substr(50))));
  const auto r = run_cli(
      dir.path(), {"-ipfq", "r_1.fq,r_2.fq", "-tasks", "PairedReadMerge,Trim", "-prm_op",
                   "m_1.fq,m_2.fq", "-prm_os", "m_s.fq", "-trm_op", "t_1.fq,t_2.fq", "-trm_os",
                   "t_s.fq", "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-silent"});
  ASSERT_EQ(r.status, 0) << r.out;
  // A rename means that t_s.fq is the one source of the final. If m_s.fq were still counted as a
  // single-end output, both would be appended and the merged read would appear twice.
  EXPECT_NE(r.out.find("\trenaming t_s.fq to f_s.fq\n"), std::string::npos) << r.out;
  // The final holds exactly one record, the whole fragment in its forward direction under the name
  // p/2.
  EXPECT_EQ(dir.read("f_s.fq"), fastq_record("p/2", fragment));
}

// DupRm writes a pair whose first read is empty as records with empty lines; a final built by
// appending must keep them, or the record would lose its sequence and quality lines.
TEST(DriverWholeRun, FinalsBuiltByAppendingKeepRecordsWithAnEmptyRead) {
  temp_dir dir;
  std::mt19937 rng(9);
  const std::string mates =
      fastq_record("a/2", random_bases(rng, 150)) + fastq_record("b/2", random_bases(rng, 150));
  // The first pair has an empty first read and an ordinary second one; the second pair is
  // ordinary, so a lost empty line would also shift the records behind it.
  dir.write("r_1.fq", fastq_record("a/1", "") + fastq_record("b/1", random_bases(rng, 150)));
  dir.write("r_2.fq", mates);
  // -noclean is what makes the program append: the intermediates must stay, so they cannot be
  // renamed to the finals.
  const auto r =
      run_cli(dir.path(), {"-ipfq", "r_1.fq,r_2.fq", "-tasks", "DupRm", "-drm_op", "d_1.fq,d_2.fq",
                           "-opfq", "f_1.fq,f_2.fq", "-osfq", "f_s.fq", "-noclean", "-silent"});
  ASSERT_EQ(r.status, 0) << r.out;
  // If DupRm had dropped or changed the empty read, the comparison of the final with d_1.fq would
  // say nothing about appending, so this is checked first.
  ASSERT_EQ(dir.read("d_1.fq"), dir.read("r_1.fq"));  // both pairs kept, the empty read too
  EXPECT_EQ(dir.read("f_1.fq"), dir.read("d_1.fq"));
  const test_util::finals_t finals = test_util::read_finals(dir);
  // The two finals must still match record for record, so their counts have to be equal.
  EXPECT_EQ(test_util::count_records(finals.first), test_util::count_records(finals.second));
}
}  // namespace

// ---- gzip files ----

namespace gz {
// The files of a run: inputs, intermediates and finals, each plain or gzip.
struct forms_t {
  // True stands for gzip, false for plain. The order matters, since the tests fill these five
  // values by position.
  bool inputs, drm, trm, prm, finals;
};
// The suffix is the only thing in these command lines that asks for gzip; no flag goes with it.
std::string name(const std::string& base, bool gz) { return base + (gz ? ".gz" : ""); }
std::string names(const std::string& a, const std::string& b, bool gz) {
  return name(a, gz) + "," + name(b, gz);
}
// Gives the outputs of each writing task, so the default task list runs unless extra brings its
// own -tasks. The extra flags are added at the end.
Lines args(const forms_t& f, Lines extra = {}) {
  Lines a = {"-ipfq",         names("r_1.fq", "r_2.fq", f.inputs),
             "-isfq",         name("s.fq", f.inputs),
             "-drm_op",       names("d_1.fq", "d_2.fq", f.drm),
             "-trm_op",       names("t_1.fq", "t_2.fq", f.trm),
             "-trm_os",       name("t_s.fq", f.trm),
             "-prm_op",       names("m_1.fq", "m_2.fq", f.prm),
             "-prm_os",       name("m_s.fq", f.prm),
             "-opfq",         names("f_1.fq", "f_2.fq", f.finals),
             "-osfq",         name("f_s.fq", f.finals),
             "-trm_min_rlen", "60"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}
// 12000 pairs (several batches of 10000 reads) and 15000 single-end reads (more than the
// probe before the first task reads); every fifth pair overlaps, so that merging has work, and
// every seventh is a duplicate of the pair before.
void write_inputs(const temp_dir& dir, bool gz) {
  // A fixed seed makes every call write the same reads, so a plain and a gzip directory can be
  // compared.
  std::mt19937 rng(3);
  std::string first, second, single;
  std::string fragment;
  for (int i = 0; i < 12000; ++i) {
    // When i leaves remainder 6 on division by 7, the fragment of the pair before is used again,
    // which makes the duplicate: pair 6 repeats pair 5. A fragment of 160 bases gives two reads of
    // 100 that overlap by 40; one of 400 leaves 200 bases between them.
    if (i % 7 != 6) fragment = test_util::random_bases(rng, i % 5 == 0 ? 160 : 400);
    // The second mate is read from the other end: the last 100 bases, reversed and complemented.
    const std::string mate2 = orv::get_rvc_str(fragment.substr(fragment.size() - 100));
    const std::string qual = test_util::random_bases(rng, 100, "#,5?II");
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
  // Removing the suffix makes the messages of a gzip run equal to those of a plain one, which name
  // the same files without it.
  for (size_t at; (at = out.find(".gz")) != std::string::npos;) out.erase(at, 3);
  return std::regex_replace(out, std::regex(R"(\*\*\* [-0-9.e]+ mins)"), "*** mins");
}
std::string content(const temp_dir& dir, const std::string& base) {
  // Takes the plain file if there is one and otherwise unpacks the gzip file, so a test that cares
  // about the form has to check the name as well.
  return dir.exists(base) ? dir.read(base) : test_util::gunzip(dir.read(base + ".gz"));
}
}  // namespace gz

TEST(DriverGzip, GzipFilesGiveThePlainResultsAndOutput) {
  temp_dir plain_dir;
  gz::write_inputs(plain_dir, false);
  // The run with plain files throughout supplies the expected output and contents for the cases
  // below.
  const auto plain = run_cli(plain_dir.path(), gz::args({false, false, false, false, false}));
  ASSERT_EQ(plain.status, 0) << plain.out;
  const struct {
    const char* what;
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
    // Apart from file names and times, the messages must not show that files were compressed: a
    // rename that has to convert is still reported as a rename.
    EXPECT_EQ(gz::comparable(r.out), gz::comparable(plain.out)) << c.what;
    for (const char* f : {"f_1.fq", "f_2.fq", "f_s.fq"}) {
      // gz::content accepts either form, so the form of the final is checked by its name here.
      EXPECT_TRUE(dir.exists(gz::name(f, c.forms.finals))) << c.what << " " << f;
      EXPECT_EQ(gz::content(dir, f), plain_dir.read(f)) << c.what << " " << f;
    }
    // Three inputs and three finals make six.
    EXPECT_EQ(snapshot(dir).size(), 6u) << c.what;  // inputs and finals: nothing else is left
  }
  // Makes sure that the plain run contains both a rename and an append. Without them the cases
  // would pass without trying a conversion for each.
  EXPECT_NE(plain.out.find("\trenaming m_1.fq to f_1.fq\n"), std::string::npos);
  EXPECT_NE(plain.out.find("\tappend: m_s.fq to f_s.fq\n"), std::string::npos);
}

TEST(DriverGzip, CompressedFilesAreTheSameForEveryThreadCountAndBatch) {
  std::map<std::string, std::string> first;
  // The first pair of settings is the reference. The second changes the number of threads and the
  // third the batch size as well, so a difference can be traced to one of the two.
  for (const auto& [threads, batch] :
       {std::pair{"1", "10000"}, std::pair{"8", "10000"}, std::pair{"8", "500000"}}) {
    temp_dir dir;
    gz::write_inputs(dir, true);
    // With -noclean every intermediate stays and the finals are built by appending.
    const auto r = run_cli(
        dir.path(), gz::args({true, true, true, true, true},
                             {"-pthreads", threads, "-batch", batch, "-noclean", "-silent"}));
    ASSERT_EQ(r.status, 0) << r.out;
    const auto files = snapshot(dir);
    if (first.empty()) {
      first = files;
      size_t members = 0;
      // Counts the gzip members of one intermediate. With a single member, equal bytes for every
      // thread count would say little about how the data is divided among threads.
      test_util::gunzip(files.at("d_1.fq.gz"), &members);
      EXPECT_GE(members, 2u);  // large enough to be cut into members
      continue;
    }
    // The names are compared first, since the loop below looks up each file in the reference with
    // at(), which throws for an unknown name.
    EXPECT_EQ(names_of(files), names_of(first));
    for (const auto& [n, bytes] : files)
      EXPECT_TRUE(bytes == first.at(n))
          << n << " differs at -pthreads " << threads << " -batch " << batch;
  }
}

TEST(DriverGzip, DamagedInputStopsAndRemovesWhatTheFailingTaskWrote) {
  temp_dir dir;
  gz::write_inputs(dir, true);
  const std::string s = dir.read("s.fq.gz");
  // A gzip member ends with eight bytes, four for the checksum and four for the length. Cutting
  // the last four leaves the compressed data complete but the member without its end, so the
  // damage shows at the very end of the file.
  dir.write("s.fq.gz", s.substr(0, s.size() - 4));  // read by Trim, after DupRm has finished
  const auto r = run_cli(dir.path(), gz::args({true, false, false, false, false},
                                              {"-tasks", "DupRm,Trim", "-silent"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n[EXIT]: s.fq.gz: gzip data ends before the end of a member\n"),
            std::string::npos)
      << r.out;
  // The outputs of DupRm stay, because that task had finished. Nothing of Trim remains, and no
  // final was made.
  EXPECT_EQ(names_of(snapshot(dir)),
            (std::set<std::string>{"r_1.fq.gz", "r_2.fq.gz", "s.fq.gz", "d_1.fq", "d_2.fq"}));
}

TEST(DriverGzip, HigherLevelsWriteSmallerFiles) {
  std::map<std::string, size_t> sizes;
  for (const char* level : {"1", "9"}) {
    temp_dir dir;
    gz::write_inputs(dir, false);
    // The inputs are plain and the merge outputs and finals are gzip, so -gz_level affects the
    // files that are measured.
    const auto r = run_cli(dir.path(), gz::args({false, false, false, true, true},
                                                {"-tasks", "PairedReadMerge", "-gz_level", level}));
    ASSERT_EQ(r.status, 0) << r.out;
    // Echoed only when given, with the other extensions, just before the task list.
    const std::string echo =
        "\n\t -gz_level " + std::string(level) + "\n\t -tasks PairedReadMerge\n";
    EXPECT_NE(r.out.find(echo), std::string::npos);
    // The size on disk is taken from the compressed bytes; read does not unpack them.
    sizes[level] = dir.read("f_1.fq.gz").size();
  }
  // Both runs had the same reads, so the level is what makes the difference in size.
  EXPECT_LT(sizes["9"], sizes["1"]);
}
