#include "read_bio_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {
using Rec = test_util::fq_rec;

std::vector<Rec> read_fastq(const std::string& text) {
  std::istringstream in(text);
  std::vector<Rec> out;
  for (fq_iterator it(in), end; it != end; ++it) out.push_back({it->name, it->seq, it->qual});
  return out;
}

struct FastqCase {
  const char* what;
  std::string text;
  std::vector<Rec> records;
  bio::fastq_end end_state;
};

TEST(FastqIterator, ToleranceRulesAndMalformedRecords) {
  const FastqCase cases[] = {
      {"empty file", "", {}, bio::fastq_end::eof},
      {"no header at all", "ACGT\n+\nIIII\n", {}, bio::fastq_end::eof},
      {"lines before the first header are skipped", "\n# comment\n@r1\nAC\n+\nII\n",
       {{"r1", "AC", "II"}}, bio::fastq_end::eof},
      {"windows line ends", "@r1 x\r\nACGT\r\n+\r\nIIII\r\n@r2\r\nA\r\n+\r\n#\r\n",
       {{"r1 x", "ACGT", "IIII"}, {"r2", "A", "#"}}, bio::fastq_end::eof},
      {"wrapped sequence and quality", "@r1\nAC\nGT\nA\n+r1\nIII\nII\n@r2\nC\n+\nI\n",
       {{"r1", "ACGTA", "IIIII"}, {"r2", "C", "I"}}, bio::fastq_end::eof},
      {"quality line beginning with @ that fits", "@r1\nACGT\n+\n@III\n@r2\nA\n+\nI",
       {{"r1", "ACGT", "@III"}, {"r2", "A", "I"}}, bio::fastq_end::eof},
      {"blank lines between lines and records", "@r1\n\nAC\n\n+\n\nII\n\n\n@r2\nG\n+\nI\n\n",
       {{"r1", "AC", "II"}, {"r2", "G", "I"}}, bio::fastq_end::eof},
      {"header as the last line", "@r1\nAC\n+\nII\n@last", {{"r1", "AC", "II"}, {"last", "", ""}},
       bio::fastq_end::eof},
      {"name keeps blanks and stops at a NUL", std::string("@a b\0c\nA\n+\nI\n", 13),
       {{"a b", "A", "I"}}, bio::fastq_end::eof},
      {"quality one short, then a header", "@r1\nAC\n+\nII\n@r2\nACG\n+\nII\n@r3\nA\n+\nI\n",
       {{"r1", "AC", "II"}}, bio::fastq_end::bad_length},
      {"truncated last record", "@r1\nAC\n+\nII\n@r2\nACGT\n+\nII", {{"r1", "AC", "II"}},
       bio::fastq_end::bad_length},
      {"record without a plus line", "@r1\nAC\nII\n@r2\nAC\n+\nII\n", {},
       bio::fastq_end::bad_length},
      {"garbage where a header must be", "@r1\nAC\n+\nII\nXYZ\n@r2\nA\n+\nI\n", {},
       bio::fastq_end::bad_header},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<Rec> got;
    fq_iterator it(in), end;
    for (; it != end; ++it) got.push_back({it->name, it->seq, it->qual});
    EXPECT_EQ(got, c.records) << c.what;
    EXPECT_EQ(it.end_state(), c.end_state) << c.what;
  }
}

TEST(FastqIterator, LongLinesAcrossBlockBoundaries) {
  // Records far longer than one read block, and enough of them to refill many times.
  std::string text, seq(3 << 20, 'A'), qual(3 << 20, 'I');
  seq[12345] = 'C';
  text += "@big\n" + seq + "\n+\n" + qual + "\n";
  for (int i = 0; i < 20000; ++i) text += "@r" + std::to_string(i) + "\nACGTACGT\n+\nIIIIIIII\n";
  const auto recs = read_fastq(text);
  ASSERT_EQ(recs.size(), 20001u);
  EXPECT_EQ(recs[0].seq, seq);
  EXPECT_EQ(recs[20000].name, "r19999");
}

TEST(FastaIterator, JoinsLinesSkipsCommentsAndKeepsEmptyRecords) {
  std::istringstream in(">v1 desc\r\nACG\n;comment\nTT\n\n>v2\n>v3\nGG");
  std::vector<std::pair<std::string, std::string>> got;
  for (fa_iterator it(in), end; it != end; ++it) got.emplace_back(it->name, it->seq);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"v1 desc", "ACGTT"}, {"v2", ""}, {"v3", "GG"}};
  EXPECT_EQ(got, want);
}

TEST(Iterators, FailedStreamIsEndAtOnce) {
  std::ifstream missing("does/not/exist.fq");
  EXPECT_TRUE(fq_iterator(missing) == fq_iterator());
  std::ifstream missing_fa("does/not/exist.fa");
  EXPECT_TRUE(fa_iterator(missing_fa) == fa_iterator());
}

TEST(Loaders, BatchesOfLimitAndAppendAfterExisting) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "@r" + std::to_string(i) + "\nAC\n+\nII\n";
  std::istringstream in(text);
  fq_iterator it(in);
  fq_batch batch;
  std::vector<size_t> sizes;
  while (it != fq_iterator()) {
    batch.clear();
    add_fq_reads(batch, 10, it, fq_iterator());
    sizes.push_back(batch.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(batch[4].name, "r24");

  std::istringstream in20(text.substr(0, text.find("@r20")));
  fq_iterator it20(in20);
  seq_batch seqs;
  seqs.push_back("kept");
  add_fq_reads_only(seqs, 10, it20, fq_iterator());
  add_fq_reads_only(seqs, 10, it20, fq_iterator());
  EXPECT_EQ(seqs.size(), 21u);
  EXPECT_EQ(seqs[0], "kept");
  EXPECT_TRUE(it20 == fq_iterator());  // a multiple of the limit ends with a full batch

  std::istringstream fa(">a\nAC\n;note\nGT\n>b\n");
  fa_iterator fit(fa);
  seq_batch vectors;
  add_fa_reads_only(vectors, 2147483647, fit, fa_iterator());
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0], "ACGT");
  EXPECT_EQ(vectors[1], "");
}


class CheckedIo : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test_util::temp_dir dir;
};

TEST_F(CheckedIo, SourceStopsOnMalformedRecordNamingFileAndRecord) {
  const std::string path = test_util::data_file("quality-one-short.fq");
  fq_batch batch;
  EXPECT_STOPS_WITH(
      {
        orv::fastq_source src(path);
        src.load(batch, 10);
      },
      "malformed FASTQ record 2 in .*quality-one-short.fq: quality length 3 differs from sequence length 4");
  const std::string junk = test_util::data_file("junk-after-record.fq");
  EXPECT_STOPS_WITH(orv::fastq_source src(junk),
                    "malformed FASTQ record 1 in .*junk-after-record.fq");
}

TEST_F(CheckedIo, SourceStopsOnUnreadableInputs) {
  const std::string missing = dir.file("missing.fq");
  EXPECT_STOPS_WITH(orv::fastq_source src(missing),
                    "\\[WARNING\\] opening file: .*missing.fq failed!\n\n\\[EXIT\\]: cannot open "
                    "input file .*missing.fq");
  const std::string fifo = dir.file("pipe.fq");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_STOPS_WITH(orv::fastq_source src(fifo), "pipe.fq is not a regular file");
  EXPECT_STOPS_WITH(orv::fastq_source src(dir.path()), "is not a regular file");
}

TEST_F(CheckedIo, PairSourceStopsWhereTheFilesDiverge) {
  const std::string f1 = test_util::data_file("unequal_1.fq");
  const std::string f2 = test_util::data_file("unequal_2.fq");
  // The shorter file is found both inside a batch and exactly at a batch boundary.
  for (int limit : {10, 2}) {
    EXPECT_STOPS_WITH(
        {
          orv::fastq_pair_source pair(f1, f2);
          fq_batch batch;
          while (!pair.at_end()) pair.load(batch, limit);
        },
        "paired files .*unequal_1.fq and .*unequal_2.fq hold different numbers of records: "
        ".*unequal_2.fq ends after record 2 while .*unequal_1.fq goes on")
        << "limit " << limit;
  }
  orv::fastq_pair_source pair(f1, f1);
  fq_batch batch;
  EXPECT_EQ(pair.load(batch, 2), 2);
  EXPECT_EQ(pair.load(batch, 2), 1);
  EXPECT_TRUE(pair.at_end());
  ASSERT_EQ(batch.size(), 6u);
  EXPECT_EQ(batch[0].name, "r0");
  EXPECT_EQ(batch[2].name, "r0");  // element i and element P + i are mates
}

TEST_F(CheckedIo, OutputWritesRecordsAndStopsOnFailure) {
  {
    orv::output_file out;
    out.open(dir.file("o.fq"));
    out.add(fq_record{"r1 x", "ACGT", "IIII"});
    out.write("@r2\nA\n+\nI\n");
    out.close();
    out.open(dir.file("o.fq"), true);
    out.add("r3", "G", "#");
  }
  EXPECT_EQ(dir.read("o.fq"), "@r1 x\nACGT\n+\nIIII\n@r2\nA\n+\nI\n@r3\nG\n+\n#\n");
  const std::string unwritable = dir.file("no/such/dir/o.fq");
  EXPECT_STOPS_WITH(
      {
        orv::output_file out;
        out.open(unwritable);
      },
      "cannot open output file .*no/such/dir/o.fq");
  if (std::ifstream("/dev/full").good()) {  // a full disk
    EXPECT_STOPS_WITH(
        {
          orv::output_file out;
          out.open("/dev/full");
          out.add("r", "A", "I");
          out.close();
        },
        "cannot (write|close) output file /dev/full");
  }
}
}  // namespace
