/*
 * Checks how damaged, unusual or foreign compressed input is handled on its way to the FASTQ
 * loader. Gzip bytes are built in memory from random records, altered in one chosen place and
 * written to a scratch directory, and the file is then loaded by path. Accepted variants must give
 * back the original records, while refused ones must stop with a message that names the file and
 * the cause. The expected messages are regular expressions, hence the escaped parentheses.
 */
#include "gzip_reader.h"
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
using read_test::gzip_member;
using read_test::load_all;
using read_test::random_records;
using read_test::Rec;

TEST_F(CheckedIo, DamagedGzipStopsNamingTheFileAndWhatIsWrong) {
  const std::string text = test_util::fastq(random_records(200));
  const std::string gz = test_util::gzip_of(text, 5000);
  // Works on a copy, so each case starts from the intact bytes. XOR with a nonzero mask is sure to
  // change the byte, whatever value it held.
  auto flipped = [&gz](size_t at) {
    std::string d = gz;
    d[at] = static_cast<char>(d[at] ^ 0x55);
    return d;
  };
  const std::string truncated = "gzip data ends before the end of a member";
  const std::string checksum = "corrupt gzip data \\(a member's CRC-32 or length check fails\\)";
  const std::string garbage =
      "bytes after the last gzip member are not gzip data \\(trailing garbage\\)";
  // A gzip member ends with a four-byte CRC-32 and then a four-byte length, so size - 8 hits the
  // first CRC byte and size - 1 the last length byte. The flip at offset 100 expects only the
  // prefix shared by the corruption messages, since a damaged stream may fail to decode or may
  // decode to bytes that fail the checksum.
  const struct {
    const char* what;
    std::string data;
    std::string message;
  } cases[] = {
      {"cut inside a member", gz.substr(0, gz.size() / 2), truncated},
      {"cut inside the last trailer", gz.substr(0, gz.size() - 3), truncated},
      {"only a header", gz.substr(0, 10), truncated},
      {"a damaged deflate stream", flipped(100), "corrupt gzip data"},
      {"a wrong CRC-32", flipped(gz.size() - 8), checksum},
      {"a wrong length", flipped(gz.size() - 1), checksum},
      {"text after the last member", gz + "@r\nA\n+\nI\n", garbage},
      {"zero bytes after the last member", gz + std::string(4, '\0'), garbage},
      {"one byte after the last member", gz + "\x1f", garbage},
  };
  for (const auto& c : cases) {
    dir.write("bad.fq.gz", c.data);
    const std::string path = dir.file("bad.fq.gz");
    EXPECT_STOPS_WITH(load_all(path), "\\[EXIT\\]: .*bad.fq.gz: " + c.message) << c.what;
  }
}

// A header CRC (FHCRC) is checked, not taken for the member's CRC-32; a reserved flag, which
// may mean a field this reader does not know, refuses the file.
TEST_F(CheckedIo, GzipHeaderCrcIsCheckedAndReservedFlagsRefused) {
  const std::vector<Rec> records = random_records(300);
  const std::string text = test_util::fastq(records);
  // The cut at 10000 ignores record boundaries, so a record may begin in one member and end in the
  // next.
  const std::string first = text.substr(0, 10000), rest = text.substr(10000);
  // The flag bits add up: 2 is the header CRC, 4 the extra field, 8 the name and 16 the comment.
  const struct {
    const char* what;
    std::string data;
  } good[] = {
      {"a header CRC", gzip_member(text, 2)},
      {"a header CRC over extra field, name and comment", gzip_member(text, 2 | 4 | 8 | 16)},
      {"a header CRC on the second member", gzip_member(first, 0) + gzip_member(rest, 2 | 8)},
      {"a header CRC on both members", gzip_member(first, 2) + gzip_member(rest, 2)},
  };
  for (const auto& c : good) {
    dir.write("in.fq.gz", c.data);
    EXPECT_EQ(load_all(dir.file("in.fq.gz")), records) << c.what;
  }
  std::string cut_name = gzip_member(text, 2 | 8);
  // The fixed header takes 10 bytes, so 12 leaves two bytes of the name and no header CRC: this
  // must count as truncation, not as a CRC mismatch.
  cut_name.resize(12);  // inside the name
  std::string wrong_crc32 = gzip_member(text, 2);
  // Only the trailer changes; the header CRC still matches, so passing that check must not replace
  // the check of the content.
  wrong_crc32[wrong_crc32.size() - 8] ^= 1;
  const std::string hcrc = "corrupt gzip data \\(a member header does not match its header CRC\\)";
  const std::string reserved = "corrupt gzip data \\(a member header sets a reserved flag\\)";
  const struct {
    const char* what;
    std::string data;
    std::string message;
  } bad[] = {
      {"a wrong header CRC", gzip_member(text, 2, 0x0100), hcrc},
      {"a wrong header CRC on the second member",
       gzip_member(first, 2) + gzip_member(rest, 2 | 16, 1), hcrc},
      {"reserved flag bit 5", gzip_member(text, 0x20), reserved},
      {"reserved flag bit 7 with a header CRC", gzip_member(text, 0x80 | 2), reserved},
      {"a reserved flag on the second member", gzip_member(first, 0) + gzip_member(rest, 0x40),
       reserved},
      {"cut inside a header that has a CRC", cut_name, "gzip data ends before the end of a member"},
      {"a header CRC and a wrong CRC-32", wrong_crc32,
       "corrupt gzip data \\(a member's CRC-32 or length check fails\\)"},
  };
  for (const auto& c : bad) {
    dir.write("bad.fq.gz", c.data);
    const std::string path = dir.file("bad.fq.gz");
    // The closing newline pins the end of the message, so extra text after the stated cause fails
    // the test.
    EXPECT_STOPS_WITH(load_all(path), "\\[EXIT\\]: .*bad.fq.gz: " + c.message + "\n") << c.what;
  }
}

TEST_F(CheckedIo, OtherCompressionsAreNamedNotRead) {
  for (const auto& [file, compression] :
       {std::pair{"tiny.fq.bz2", "bzip2"}, std::pair{"tiny.fq.xz", "xz"},
        std::pair{"tiny.fq.zst", "zstd"}}) {
    const std::string path = test_util::data_file(file);
    const std::string message = std::string("\\[EXIT\\]: .*") + file + " is compressed with " +
                                compression + ": only plain and gzip-compressed files are read";
    EXPECT_STOPS_WITH(orv::fastq_source src(path), message);
    EXPECT_STOPS_WITH(orv::input_stream in(path), message);  // the vector file's way in
  }
}
}  // namespace
