#include "read_bio_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <omp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gzip_reader.h"
#include "read_test_util.h"
#include "test_util.h"

namespace {
using read_test::CheckedIo;
using read_test::content_of;
using read_test::copies_kept_in;
using read_test::gzip_member;
using read_test::load_all;
using read_test::random_records;
using read_test::Rec;
using read_test::stored_member;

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
// The first bytes of the content of path, read in requests of size bytes.
std::string first_bytes(const std::string& path, size_t n, size_t size) {
  orv::input_stream in(path);
  std::string text, block(size, '\0');
  for (std::streamsize k; text.size() < n && (k = in.rdbuf()->sgetn(block.data(), size)) > 0;)
    text.append(block.data(), static_cast<size_t>(k));
  return text;
}

// A file laid out as bgzip writes it: members of block bytes of text at the most, each with
// its length in the extra field "BC" (BSIZE, the member's size less one), then the empty
// member that marks the end. bsize_error is added to the BSIZE of member liar.
std::string bgzip_of(const std::string& text, size_t block = 65280, size_t liar = SIZE_MAX,
                     int bsize_error = 0) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out;
  for (size_t at = 0, k = 0; at <= text.size(); at += block, ++k) {
    const size_t n = at == text.size() ? 0 : std::min(block, text.size() - at);
    std::string raw(libdeflate_deflate_compress_bound(c, n), '\0');
    raw.resize(libdeflate_deflate_compress(c, text.data() + at, n, raw.data(), raw.size()));
    std::string m(
        "\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00"
        "BC\x02\x00",
        16);
    read_test::put_le(
        m, static_cast<uint32_t>(18 + raw.size() + 8 - 1 + (k == liar ? bsize_error : 0)), 2);
    m += raw;
    read_test::put_le(m, libdeflate_crc32(0, text.data() + at, n), 4);
    read_test::put_le(m, static_cast<uint32_t>(n), 4);
    out += m;
    if (n == 0) break;
  }
  libdeflate_free_compressor(c);
  return out;
}

// With copies kept, every reading gives the bytes of inflating: a first one cut short (the
// next goes on inflating where it stopped), one to the end, and one from the whole copy, with
// requests of every size, for every layout of members.
TEST(GzipInput, AKeptCopyGivesTheBytesOfInflatingAtEveryReading) {
  test_util::temp_dir dir;
  const copies_kept_in kept(dir.path());
  const std::vector<Rec> records = random_records(15000);  // about 3.3 MB: several blocks
  const std::string text = test_util::fastq(records);
  const std::pair<const char*, std::string> cases[] = {
      {"one member", test_util::gzip_of(text)},
      {"members cut inside records, an empty one among them",
       test_util::gzip_of(text.substr(0, 1000)) + test_util::gzip_of("") +
           test_util::gzip_of(text.substr(1000), 100003)},
      {"stored blocks", stored_member(text)},
      // Inflated several members at once, up to the first member that is not bgzip's.
      {"bgzip", bgzip_of(text)},
      {"bgzip of small blocks", bgzip_of(text, 4000)},
      {"bgzip, then a member of another layout",
       bgzip_of(text.substr(0, 2000000)) + test_util::gzip_of(text.substr(2000000))},
      {"bgzip with a BSIZE too large", bgzip_of(text, 20000, 70, 5)},
      {"bgzip with a BSIZE too small", bgzip_of(text, 20000, 70, -5)},
  };
  for (const auto& [what, data] : cases) {
    SCOPED_TRACE(what);
    dir.write("in.fq", data);
    const std::string path = dir.file("in.fq");
    EXPECT_EQ(first_bytes(path, 5000, 4096), text.substr(0, 8192));
    EXPECT_TRUE(first_bytes(path, SIZE_MAX, (size_t{3} << 20) + 17) == text);
    EXPECT_TRUE(content_of(path) == text);
    EXPECT_EQ(load_all(path), records);
  }
}

// A copy is not read for a file changed since it was inflated, though the name is the same:
// replaced by another file, rewritten with another length, or rewritten in place with its
// size and time kept (its bytes tell).
TEST(GzipInput, AFileChangedSinceItsCopyIsInflatedAnew) {
  test_util::temp_dir dir;
  const copies_kept_in kept(dir.path());
  const std::string text = test_util::fastq(random_records(2000));
  std::string other = text;
  other[other.size() / 2] = other[other.size() / 2] == 'A' ? 'C' : 'A';
  const std::string path = dir.file("in.fq.gz");
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"replaced",
       [&] {
         dir.write("new.fq.gz", test_util::gzip_of(other));
         ASSERT_EQ(std::rename(dir.file("new.fq.gz").c_str(), path.c_str()), 0);
       }},
      {"rewritten longer",
       [&] { dir.write("in.fq.gz", test_util::gzip_of(other + "@x\nA\n+\nI\n")); }},
      {"rewritten in place, size and time kept",
       [&] {
         struct stat st {};
         ASSERT_EQ(::stat(path.c_str(), &st), 0);
         dir.write("in.fq.gz", stored_member(other));
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("in.fq.gz", stored_member(text));
    EXPECT_TRUE(content_of(path) == text);
    EXPECT_TRUE(content_of(path) == text);  // from the copy
    c.change();
    const std::string now = content_of(path);
    EXPECT_TRUE(now.substr(0, other.size()) == other);
    EXPECT_TRUE(content_of(path) == now);
  }
}

// Damaged data read through a copy stop the run with the message of inflating, once every
// whole request before the damage has been delivered and none after it: what the consumer
// had is the same with and without copies.
TEST_F(CheckedIo, DamagedGzipThroughACopyStopsWhereInflatingStops) {
  const std::string text = test_util::fastq(random_records(12000));  // two blocks and more
  const std::string gz = test_util::gzip_of(text, 500000);
  // Where the first three members end: each is compressed on its own.
  size_t ends[3] = {};
  for (size_t k = 0, at = 0; k < 3; ++k)
    at = ends[k] = at + test_util::gzip_of(text.substr(500000 * k, 500000)).size();
  auto flipped = [&gz](size_t at) {
    std::string d = gz;
    d[at] = static_cast<char>(d[at] ^ 0x55);
    return d;
  };
  // bgzip of blocks of 20000 bytes, and where its members end (by their BSIZE).
  const std::string bgzip = bgzip_of(text, 20000);
  std::vector<size_t> bgzip_ends;
  for (size_t at = 0; at < bgzip.size();)
    bgzip_ends.push_back(
        at +=
        (static_cast<uint8_t>(bgzip[at + 16]) | static_cast<uint8_t>(bgzip[at + 17]) << 8) + 1);
  auto bgzip_flipped = [&bgzip](size_t at) {
    std::string d = bgzip;
    d[at] = static_cast<char>(d[at] ^ 0x55);
    return d;
  };
  const std::string garbage =
      "bytes after the last gzip member are not gzip data \\(trailing garbage\\)";
  const std::string checksum = "corrupt gzip data \\(a member's CRC-32 or length check fails\\)";
  const struct {
    const char* what;
    std::string data;
    std::string message;
  } cases[] = {
      {"cut inside the third member", gz.substr(0, (ends[1] + ends[2]) / 2),
       "gzip data ends before the end of a member"},
      {"a wrong CRC-32 in the second member", flipped(ends[1] - 8), checksum},
      {"garbage between the second and third members",
       gz.substr(0, ends[1]) + "xyz" + gz.substr(ends[1]), garbage},
      {"garbage after the last member", gz + "@r\nA\n", garbage},
      // Members inflated several at once: the run ends before the damaged one.
      {"bgzip cut inside a member", bgzip.substr(0, bgzip.size() * 2 / 3),
       "gzip data ends before the end of a member"},
      {"bgzip with a wrong CRC-32 in a member", bgzip_flipped(bgzip_ends[40] - 8), checksum},
      {"bgzip with a wrong length in a member", bgzip_flipped(bgzip_ends[40] - 1), checksum},
      {"bgzip with a damaged deflate stream", bgzip_flipped(bgzip_ends[40] + 100),
       "corrupt gzip data"},
      {"bgzip with garbage between members",
       bgzip.substr(0, bgzip_ends[40]) + "xyz" + bgzip.substr(bgzip_ends[40]), garbage},
      {"bgzip with garbage after its end", bgzip + std::string(30, '\0'), garbage},
  };
  constexpr size_t kRequest = 16384;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("bad.fq.gz", c.data);
    const std::string path = dir.file("bad.fq.gz");
    // The content before the damage, as the reader itself inflates it.
    size_t good = 0;
    {
      const int fd = ::open(path.c_str(), O_RDONLY);
      std::string head(orv::kHeadBytes, '\0');
      ASSERT_EQ(::read(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      orv::gzip_reader reader(fd, path, head);
      std::string out(1 << 20, '\0');
      for (size_t n; (n = reader.fill(out.data(), out.size())) > 0;) good += n;
      EXPECT_FALSE(reader.error.empty());
      ::close(fd);
    }
    ASSERT_GT(good, 400000u);
    const std::string delivered = "delivered " + std::to_string(good / kRequest * kRequest) + "\n";
    auto read_all = [&] {
      orv::input_stream in(path);
      std::string block(kRequest, '\0');
      size_t total = 0;
      for (std::streamsize n; (n = in.rdbuf()->sgetn(block.data(), kRequest)) > 0;) {
        total += static_cast<size_t>(n);
        std::cerr << "delivered " << total << "\n";
      }
      std::cerr << "the end without an error\n";
    };
    const std::string stop = delivered + "\\s*\\[EXIT\\]: .*bad.fq.gz: " + c.message;
    EXPECT_STOPS_WITH(read_all(), stop);
    EXPECT_STOPS_WITH(
        {
          const copies_kept_in kept(dir.path());
          read_all();
        },
        stop);
  }
}

// A copy that the disk cannot take (here a file size limit) is given up where its writing
// failed: the rest of the content comes in blocks in memory, the bytes unchanged, and the next
// reading inflates anew.
TEST(GzipInput, ACopyThatCannotBeWrittenGivesWayToBlocksInMemory) {
  test_util::temp_dir dir;
  const std::string text = test_util::fastq(random_records(15000));
  dir.write("in.fq.gz", test_util::gzip_of(text, 300000));
  const copies_kept_in kept(dir.path());
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  std::string first, second;
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1} << 20, (rlim_t{2} << 20) + 5}) {
    SCOPED_TRACE(limit);
    struct rlimit tight = was;
    tight.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    first = content_of(dir.file("in.fq.gz"));
    second = content_of(dir.file("in.fq.gz"));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    EXPECT_TRUE(first == text);
    EXPECT_TRUE(second == text);
  }
  ::signal(SIGXFSZ, old_handler);
}

// A large copy is read in pieces on the worker threads, and checked against the file in
// pieces in parallel at the next opening.
TEST(GzipInput, LargeCopyReadInParallelPiecesGivesItsBytesInOrder) {
  test_util::temp_dir dir;
  const std::vector<Rec> records = random_records(330000);  // about 71 MB
  const std::string text = test_util::fastq(records);
  dir.write("big.fq.gz", test_util::gzip_of(text, size_t{8} << 20));
  ASSERT_GT(std::filesystem::file_size(dir.file("big.fq.gz")), size_t{16} << 20);
  const copies_kept_in kept(dir.path());
  omp_set_num_threads(4);
  const size_t request = (size_t{8} << 20) + 12345;  // pieces and a part-piece
  EXPECT_TRUE(first_bytes(dir.file("big.fq.gz"), 2 * request, request) ==
              text.substr(0, 2 * request));
  EXPECT_TRUE(first_bytes(dir.file("big.fq.gz"), SIZE_MAX, request) == text);
  EXPECT_EQ(load_all(dir.file("big.fq.gz")), records);
}
}  // namespace
