/*
 * Checks that the bytes of a gzip output follow from the records alone, not from how they were
 * handed over. One set of records goes out one by one, as raw text, in formatted blocks and
 * through the parallel block writer, under several batchings and thread counts. The results are
 * compared byte for byte with a.fq.gz, which must therefore be written first and is itself
 * inflated and compared with the plain text; appended output is compared by content only. The last
 * test writes to a full device and expects the process to stop with a message naming the file.
 */
#include "read_bio_file.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "read_test_util.h"
#include "test_util.h"

namespace {
using read_test::CheckedIo;
using read_test::random_records;
using read_test::Rec;

TEST(GzipOutput, MembersAtFixedSizesWhateverTheBatchesAndThreads) {
  test_util::temp_dir dir;
  test_util::thread_count_guard threads;
  const std::vector<Rec> records = random_records(20000);  // about 4.4 MB: several members
  const std::string text = test_util::fastq(records);
  // The same records through add() with two batchings, and through write() in pieces that
  // end inside lines.
  auto by_records = [&](const std::string& name, size_t batch) {
    orv::output_file out;
    out.open(dir.file(name), {});
    for (size_t i = 0; i < records.size(); ++i) {
      out.add(records[i].name, records[i].seq, records[i].qual);
      // A batch of 7777 flushes after records 7777 and 15554 and leaves the last 4446 to close();
      // a batch of 1000 divides 20000, so nothing new is pending at close().
      if ((i + 1) % batch == 0) out.flush();
    }
    out.close();
  };
  omp_set_num_threads(1);
  by_records("a.fq.gz", 1000);
  omp_set_num_threads(8);
  by_records("b.fq.gz", 7777);
  by_records("plain.fq", 1000);
  {
    orv::output_file out;
    out.open(dir.file("c.fq.gz"), {});
    // Nothing calls close() here, and c.fq.gz is read back below: leaving the scope has to finish
    // the file.
    for (size_t at = 0; at < text.size(); at += 4099) out.write(text.substr(at, 4099));
  }
  // Formatted blocks of whole records, one smaller and one larger than a member, and through
  // the parallel writer, whose blocks depend on the thread count.
  for (const size_t block_records : {size_t{1}, size_t{333}, records.size()}) {
    SCOPED_TRACE(block_records);
    orv::output_file out;
    out.open(dir.file("e.fq.gz"), {});
    orv::record_block block;
    for (size_t i = 0; i < records.size(); ++i) {
      block.add(records[i].name, records[i].seq, records[i].qual);
      // The second condition sends the incomplete last block: with 333 records a block, 60 blocks
      // hold 19980 and the remaining 20 go out at the end.
      if ((i + 1) % block_records == 0 || i + 1 == records.size()) {
        out.add(block);
        block.clear();
      }
    }
    out.close();
    EXPECT_EQ(dir.read("e.fq.gz"), dir.read("a.fq.gz"));
  }
  report::histogram expected_lengths;
  for (const Rec& r : records) expected_lengths.add(static_cast<int64_t>(r.seq.size()));
  for (const int t : {1, 8}) {
    SCOPED_TRACE(t);
    omp_set_num_threads(t);
    orv::output_file out;
    out.open(dir.file("f.fq.gz"), {});
    report::histogram seen;
    orv::block_writer writer({&out}, {&seen});
    writer.write(records.size(), [&](size_t i, orv::record_block* blocks) {
      blocks[0].add(records[i].name, records[i].seq, records[i].qual);
    });
    out.close();
    EXPECT_EQ(dir.read("f.fq.gz"), dir.read("a.fq.gz"));
    EXPECT_EQ(writer.written(0), static_cast<int64_t>(records.size()));
    std::vector<std::pair<int64_t, int64_t>> got, want;
    seen.for_each([&](int64_t v, int64_t n) { got.emplace_back(v, n); });
    expected_lengths.for_each([&](int64_t v, int64_t n) { want.emplace_back(v, n); });
    EXPECT_EQ(got, want);
  }
  size_t members = 0;
  EXPECT_EQ(test_util::gunzip(dir.read("a.fq.gz"), &members), text);
  EXPECT_GE(members, 4u);
  EXPECT_EQ(dir.read("b.fq.gz"), dir.read("a.fq.gz"));
  EXPECT_EQ(dir.read("c.fq.gz"), dir.read("a.fq.gz"));
  EXPECT_EQ(dir.read("plain.fq"), text);
  // Appending adds members.
  {
    orv::output_file out;
    out.open(dir.file("d.fq.gz"), {});
    out.write(text.substr(0, 1000));
    out.close();
    out.open(dir.file("d.fq.gz"), {}, true);
    out.write(text.substr(1000));
  }
  EXPECT_EQ(test_util::gunzip(dir.read("d.fq.gz")), text);
}

TEST_F(CheckedIo, GzipOutputStopsOnAFullDisk) {
  if (!std::ifstream("/dev/full").good()) GTEST_SKIP() << "no /dev/full";
  const std::string full = dir.file("full.fq.gz");
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  // One short record may sit in buffers until the end, so the error can surface in the write or in
  // the close, and the pattern takes either.
  EXPECT_STOPS_WITH(
      {
        orv::output_file out;
        out.open(full, {});
        out.add("r", "A", "I");
        out.close();
      },
      "cannot (write|close) output file .*full.fq.gz");
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // not removed as an unfinished output
}
}  // namespace
