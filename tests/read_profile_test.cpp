// The profiles of reads by position: which records are looked at, what is counted, and that
// a written file's profile is the same whichever way its records were written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_bio_file.h"
#include "read_profile.h"
#include "test_util.h"

namespace {
const std::string kAdapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC";

TEST(ReadProfile, EveryEighthRecordCountedByPosition) {
  report::read_profile p;
  p.set_adapters({kAdapter, "ACGT" /* too short to look for */});
  std::vector<std::string> seqs;
  for (int i = 0; i < 17; ++i) seqs.push_back(std::string(10, "ACGT"[i % 4]));
  seqs[8] = "CCN";  // the adapter starts at position 3 (built piecewise: GCC 12's -Wrestrict)
  seqs[8] += kAdapter.substr(0, 12);
  seqs[8] += "GG";
  seqs[16] = "AAAAAGATCGGAANAGCA";                                  // an N in the seed: no adapter
  for (const auto& s : seqs) p.add(s, std::string(s.size(), '+'));  // quality 10
  EXPECT_EQ(p.records_seen(), 17);
  EXPECT_EQ(p.records_sampled(), 3);  // records 0, 8 and 16
  ASSERT_EQ(p.bases().size(), 18u);
  EXPECT_EQ(p.bases()[0][0], 2);  // A at position 1 of records 0 and 16
  EXPECT_EQ(p.bases()[0][1], 1);  // C of record 8
  EXPECT_EQ(p.bases()[2][4], 1);  // the N of record 8
  EXPECT_EQ(p.bases()[13][4], 1);
  EXPECT_EQ(p.quality_sums()[0], 30);
  EXPECT_EQ(p.quality_sums()[17], 10);
  EXPECT_EQ(p.lengths().total(), 3);
  std::vector<std::pair<int64_t, int64_t>> starts;
  p.adapter_starts().for_each([&](int64_t v, int64_t n) { starts.emplace_back(v, n); });
  EXPECT_EQ(starts, (std::vector<std::pair<int64_t, int64_t>>{{3, 1}}));
}

// A file written record by record and one written in blocks profile alike, and like the
// records themselves; a file nobody asked for is not profiled.
TEST(ReadProfile, WrittenFilesProfiledAsTheirRecords) {
  test_util::temp_dir dir;
  std::mt19937 rng(7);
  std::vector<fq_record> records(40);
  report::read_profile direct, one_by_one, in_blocks;
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].name = std::to_string(i);
    records[i].seq = test_util::random_bases(rng, 20 + i % 7);
    records[i].qual = std::string(records[i].seq.size(), static_cast<char>('#' + i % 30));
    direct.add(records[i].seq, records[i].qual);
  }
  report::profiled_files()[dir.file("a.fq")] = &one_by_one;
  report::profiled_files()[dir.file("b.fq.gz")] = &in_blocks;
  {
    orv::output_file a, b, c;
    a.open(dir.file("a.fq"), {});
    b.open(dir.file("b.fq.gz"), {});
    c.open(dir.file("c.fq"), {});
    orv::record_block block;
    for (size_t i = 0; i < records.size(); ++i) {
      a.add(records[i]);
      block.add(records[i]);
      if (i % 9 == 8 || i + 1 == records.size()) {
        b.take(block);
        block.clear();
      }
    }
  }
  report::profiled_files().clear();
  for (const report::read_profile* p : {&one_by_one, &in_blocks}) {
    EXPECT_EQ(p->records_sampled(), direct.records_sampled());
    EXPECT_EQ(p->bases(), direct.bases());
    EXPECT_EQ(p->quality_sums(), direct.quality_sums());
  }
}
}  // namespace
