// The console and file utilities: split, the time lines, removing and opening files.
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
// Console and file utilities

TEST(ConsoleSplit, AppendsNonEmptyRunsVerbatim) {
  // The target list starts with one entry, so every expected list does too; a split that cleared
  // the list would fail in each row. Blanks are not trimmed: " , " gives two items of one blank.
  const struct {
    const char* text;
    Lines items;
  } cases[] = {
      {",a,,b,", {"kept", "a", "b"}}, {"", {"kept"}},       {",,,", {"kept"}},
      {"a b", {"kept", "a b"}},       {"x", {"kept", "x"}}, {" , ", {"kept", " ", " "}},
  };
  for (const auto& c : cases) {
    Lines out{"kept"};
    split(',', c.text, std::back_inserter(out));
    EXPECT_EQ(out, c.items) << "text=\"" << c.text << "\"";
  }
}

TEST(ConsolePrintTime, ReportsSinceTheLastCallAndUpdatesIt) {
  // Setting the start 120 seconds back makes the first call report about 2.0 minutes without any
  // waiting.
  double last = get_time() - 120.0;
  const std::string first = captured([&] { print_time("label\t", last); });
  const std::string second = captured([&] { print_time("label\t", last); });
  const std::string head = "\nlabel\t *** ", tail = " mins ***\n\n";
  // The frame of both lines is checked first, because the number is then read from the position
  // right after the head.
  for (const auto* s : {&first, &second}) {
    ASSERT_EQ(s->compare(0, head.size(), head), 0) << *s;
    ASSERT_GE(s->size(), head.size() + tail.size()) << *s;
    EXPECT_EQ(s->substr(s->size() - tail.size()), tail) << *s;
  }
  const double minutes1 = std::stod(first.substr(head.size()));
  const double minutes2 = std::stod(second.substr(head.size()));
  // The tolerance of 0.05 minutes is 3 seconds, which leaves room for a slow machine.
  EXPECT_NEAR(minutes1, 2.0, 0.05);
  EXPECT_LT(minutes2, 0.05);  // since the first call, not since the start
}

TEST(ConsoleFileUtils, DeleteFileReportsBothOutcomes) {
  temp_dir dir;
  dir.write("x.fq", "@a\n");
  // The second call finds the file already gone, so the same name gives first the success line and
  // then the failure line.
  const std::string printed = captured([&] {
    EXPECT_TRUE(orv::deletefile(dir.file("x.fq")));
    EXPECT_FALSE(orv::deletefile(dir.file("x.fq")));
  });
  EXPECT_EQ(printed,
            "\tdelete: " + dir.file("x.fq") + "\n\tcannot remove file " + dir.file("x.fq") + "\n");
  EXPECT_FALSE(dir.exists("x.fq"));
}

TEST(ConsoleFileUtils, DeleteFilesReportsInListOrderAsInTurn) {
  // Removed side by side, reported in list order: a name listed twice is removed once (its
  // second entry fails, as it would in turn), a missing file fails, a directory with a file
  // in it stays.
  temp_dir dir;
  const auto name = [](int i) {
    std::string n = "f";
    n += std::to_string(i);
    return n += ".fq";
  };
  std::vector<std::string> names;
  // The files grow from 0 to 11000 bytes, so removals running side by side need not finish in list
  // order.
  for (int i = 0; i < 12; ++i) {
    names.push_back(dir.file(name(i)));
    dir.write(name(i), std::string(static_cast<size_t>(1000 * i), 'A'));
  }
  std::filesystem::create_directory(dir.file("d"));
  dir.write("d/x.fq", "@a\n");
  // The extra f7.fq goes in at index 3. After the insertion of missing.fq at index 5, the original
  // f7.fq has moved from 7 to 9.
  names.insert(names.begin() + 3, dir.file("f7.fq"));
  names.insert(names.begin() + 5, dir.file("missing.fq"));
  names.push_back(dir.file("d"));
  std::string expected;
  // Of the two f7.fq entries the one at index 3 succeeds and the one at index 9 fails, hence the
  // test i > 3.
  const auto fails = [&](size_t i) {
    return names[i] == dir.file("missing.fq") || names[i] == dir.file("d") ||
           (names[i] == dir.file("f7.fq") && i > 3);
  };
  for (size_t i = 0; i < names.size(); ++i) {
    expected += fails(i) ? "\tcannot remove file " : "\tdelete: ";
    expected += names[i];
    expected += "\n";
  }
  EXPECT_EQ(captured([&] { orv::deletefiles(names); }), expected);
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(dir.exists(name(i))) << i;
  EXPECT_TRUE(dir.exists("d/x.fq"));
  EXPECT_EQ(captured([] { orv::deletefiles({}); }), "");
}

TEST(ConsoleFileUtils, OpenFileKeepsAnOpenStreamAndWarnsOnFailure) {
  temp_dir dir;
  std::ofstream out;
  std::ifstream in;
  // The second call must leave the open stream alone: "x" ends up in first.fq, second.fq is not
  // created, and no warning appears for it. The one warning comes from the input file that does
  // not exist.
  const std::string printed = captured([&] {
    orv::openfile(out, dir.file("first.fq"));
    orv::openfile(out, dir.file("second.fq"));
    out << "x\n";
    out.close();
    orv::openfile(in, dir.file("missing.fq"));
  });
  EXPECT_EQ(printed, "[WARNING] opening file: " + dir.file("missing.fq") + " failed!\n");
  EXPECT_EQ(dir.read("first.fq"), "x\n");
  EXPECT_FALSE(dir.exists("second.fq"));
}
}  // namespace
