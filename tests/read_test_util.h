// What the tests of the record readers share: the record type they compare, the fixture of
// the checked sources and outputs, random records, whole-file loading and gzip members built
// byte by byte.
#pragma once
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "file_stream.h"
#include "read_bio_file.h"
#include "test_util.h"

namespace read_test {
using Rec = test_util::fq_rec;

class CheckedIo : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  test_util::temp_dir dir;
};

// n records of 100 random bases, long enough together to cross the reader's blocks.
inline std::vector<Rec> random_records(size_t n) {
  std::mt19937 rng(7);
  std::vector<Rec> records;
  for (size_t i = 0; i < n; ++i) {
    // The name built first: "literal" + a temporary string inlined here makes GCC 12 warn
    // falsely of overlapping copies (-Wrestrict).
    std::string name = "r";
    name += std::to_string(i);
    name += " x";
    records.push_back({std::move(name), test_util::random_bases(rng, 100),
                       test_util::random_bases(rng, 100, "#5?I")});
  }
  return records;
}

inline std::vector<Rec> load_all(const std::string& path) {
  orv::fastq_source src(path);
  fq_batch batch;
  while (!src.at_end()) src.load(batch, 1000);
  std::vector<Rec> out;
  for (const auto& r : batch) out.push_back({r.name, r.seq, r.qual});
  return out;
}

inline void put_le(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// One member with the header fields that flags set (RFC 1952): FEXTRA an extra field as bgzip
// writes it, FNAME a file name, FCOMMENT a comment, FHCRC the header CRC (its bits flipped by
// hcrc_flip); any other bit of flags is set as it is.
inline std::string gzip_member(const std::string& text, uint8_t flags, uint16_t hcrc_flip = 0) {
  std::string m = "\x1f\x8b\x08";
  m += static_cast<char>(flags);
  put_le(m, 0, 4);                  // no time
  m += std::string("\x00\x03", 2);  // XFL, OS
  if (flags & 4)
    m += std::string(
        "\x06\x00"
        "BC\x02\x00\x00\x00",
        8);
  if (flags & 8) m += std::string("x.fq\0", 5);
  if (flags & 16) m += std::string("c\0", 2);
  if (flags & 2) put_le(m, (libdeflate_crc32(0, m.data(), m.size()) & 0xffff) ^ hcrc_flip, 2);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string raw(libdeflate_deflate_compress_bound(c, text.size()), '\0');
  raw.resize(libdeflate_deflate_compress(c, text.data(), text.size(), raw.data(), raw.size()));
  libdeflate_free_compressor(c);
  m += raw;
  put_le(m, libdeflate_crc32(0, text.data(), text.size()), 4);
  put_le(m, static_cast<uint32_t>(text.size()), 4);
  return m;
}

// The content of the input at path, read in requests of 64 KiB.
inline std::string content_of(const std::string& path) {
  orv::input_stream in(path);
  std::string text, block(65536, '\0');
  for (std::streamsize n; (n = in.rdbuf()->sgetn(block.data(), 65536)) > 0;)
    text.append(block.data(), static_cast<size_t>(n));
  return text;
}

// Copies of the inflated inputs kept in dir while it lives.
class copies_kept_in {
 public:
  explicit copies_kept_in(const std::string& dir) { orv::keep_inflated_copies(dir); }
  ~copies_kept_in() { orv::keep_inflated_copies(""); }
  copies_kept_in(const copies_kept_in&) = delete;
  copies_kept_in& operator=(const copies_kept_in&) = delete;
};

// One member whose deflate data are stored blocks: its size depends on the text's length
// alone, so that two texts of one length make files of one size.
inline std::string stored_member(const std::string& text) {
  std::string m("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (size_t at = 0;;) {
    const size_t n = std::min<size_t>(65535, text.size() - at);
    m += static_cast<char>(at + n == text.size() ? 1 : 0);
    put_le(m, static_cast<uint32_t>(n), 2);
    put_le(m, static_cast<uint32_t>(~n & 0xffff), 2);
    m += text.substr(at, n);
    at += n;
    if (at == text.size()) break;
  }
  put_le(m, libdeflate_crc32(0, text.data(), text.size()), 4);
  put_le(m, static_cast<uint32_t>(text.size()), 4);
  return m;
}
}  // namespace read_test
