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
using read_test::gzip_member;
using read_test::load_all;
using read_test::random_records;
using read_test::Rec;

std::string content_of(const std::string& path) {
  orv::input_stream in(path);
  std::string text, block(65536, '\0');
  for (std::streamsize n; (n = in.rdbuf()->sgetn(block.data(), 65536)) > 0;)
    text.append(block.data(), static_cast<size_t>(n));
  return text;
}

std::string member_with_header_fields(const std::string& text) {
  return gzip_member(text, 4 | 8 | 16);
}

TEST(GzipInput, ReadsTheWholeContentWhateverTheMembers) {
  test_util::temp_dir dir;
  const std::vector<Rec> records = random_records(15000);  // about 3.3 MB
  const std::string text = test_util::fastq(records);
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"one member", test_util::gzip_of(text)},
      {"members cut inside records", test_util::gzip_of(text, 100003)},
      {"members of a few bytes",
       test_util::gzip_of(text.substr(0, 3000), 7) + test_util::gzip_of(text.substr(3000))},
      {"an empty member between two", test_util::gzip_of(text.substr(0, 1000)) +
                                          test_util::gzip_of("") +
                                          test_util::gzip_of(text.substr(1000))},
      {"header with extra field, name and comment", member_with_header_fields(text)},
  };
  for (const auto& c : cases) {
    dir.write("in.fq", c.data);  // told by its content, not by its name
    EXPECT_EQ(content_of(dir.file("in.fq")), text) << c.what;
    EXPECT_EQ(load_all(dir.file("in.fq")), records) << c.what;
  }
  dir.write("plain.fq", text);
  EXPECT_EQ(content_of(dir.file("plain.fq")), text);
  dir.write("v.fa.gz", test_util::gzip_of(">v0\nACGT\n;c\nGG\n>v1\n", 5));
  orv::input_stream fa(dir.file("v.fa.gz"));
  seq_batch vectors;
  fa_iterator it(fa);
  add_fa_reads_only(vectors, 10, it, fa_iterator());
  ASSERT_EQ(vectors.size(), 2u);
  EXPECT_EQ(vectors[0], "ACGTGG");
}

// A plain file of 64 MiB or more is read in pieces at their offsets on the worker threads:
// large requests, a request that runs past the end, and the batch loaders must all see the
// file's bytes in order.
TEST(PlainInput, LargeFileReadInParallelPiecesGivesItsBytesInOrder) {
  test_util::temp_dir dir;
  const std::vector<Rec> records = random_records(330000);  // about 71 MB
  const std::string text = test_util::fastq(records);
  ASSERT_GT(text.size(), size_t{64} << 20);
  dir.write("big.fq", text);
  omp_set_num_threads(4);
  {
    orv::input_stream in(dir.file("big.fq"));
    std::string got, block((size_t{8} << 20) + 12345, '\0');  // pieces and a part-piece
    const auto want = static_cast<std::streamsize>(block.size());
    for (std::streamsize n; (n = in.rdbuf()->sgetn(block.data(), want)) > 0;)
      got.append(block.data(), static_cast<size_t>(n));
    EXPECT_FALSE(in.read_failed());
    EXPECT_TRUE(got == text);
  }
  EXPECT_EQ(load_all(dir.file("big.fq")), records);
}
}  // namespace
