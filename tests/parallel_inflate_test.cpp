#include "parallel_inflate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "gzip_reader.h"
#include "read_test_util.h"
#include "test_util.h"

namespace {
using read_test::content_of;
using read_test::copies_kept_in;
using read_test::random_records;
using read_test::stored_member;

// Chunks of bytes compressed bytes and the run's threads, for the scope: small files then
// take many chunks.
class parallel_chunks {
 public:
  parallel_chunks(size_t bytes, int threads) : threads_(omp_get_max_threads()) {
    orv::parallel_inflater::set_chunk_for_tests(bytes);
    omp_set_num_threads(threads);
  }
  ~parallel_chunks() {
    orv::parallel_inflater::set_chunk_for_tests(0);
    omp_set_num_threads(threads_);
  }
  parallel_chunks(const parallel_chunks&) = delete;
  parallel_chunks& operator=(const parallel_chunks&) = delete;

 private:
  int threads_;
};

std::string gzip_at(const std::string& text, int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_gzip_compress_bound(c, text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c, text.data(), text.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// What a gzip reader for a run of threads makes of path: the content up to where it stops,
// and its error.
std::pair<std::string, std::string> inflated(const std::string& path, unsigned threads) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::string head(orv::kHeadBytes, '\0');
  EXPECT_EQ(::read(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  orv::gzip_reader reader(fd, path, head, threads);
  std::string content, out(100000, '\0');
  for (size_t n; (n = reader.fill(out.data(), out.size())) > 0;) content.append(out.data(), n);
  ::close(fd);
  return {content, reader.error};
}

// Every layout of blocks and members gives its content, whatever the chunks and the threads,
// read in blocks or through a kept copy (its first reading, then the copy).
TEST(ParallelInflate, GivesTheContentWhateverTheBlocksMembersChunksAndWorkers) {
  test_util::temp_dir dir;
  const std::string text = test_util::fastq(random_records(8000));  // about 1.7 MB
  std::mt19937 rng(3);
  std::string noise(300000, '\0');  // stored blocks among coded ones
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string mixed = text.substr(0, 600000) + noise + text.substr(600000);
  // Inflating a thousandfold: the chunks hand the rest of the member to the serial reader.
  const std::string run = text.substr(0, 600000) + std::string(20 << 20, 'A') + text;
  const struct {
    const char* what;
    std::string content, data;
  } cases[] = {
      {"level 1", text, gzip_at(text, 1)},
      {"level 6", text, gzip_at(text, 6)},
      {"level 12", text, gzip_at(text, 12)},
      {"random bytes inside", mixed, gzip_at(mixed, 6)},
      {"stored blocks only", text, stored_member(text)},
      {"a run of one letter inside, then another member", run + text,
       gzip_at(run, 6) + gzip_at(text, 6)},
      {"two large members and an empty one between", text,
       gzip_at(text.substr(0, 1000000), 6) + gzip_at("", 6) + gzip_at(text.substr(1000000), 1)},
      {"a small member, then a large one", text,
       gzip_at(text.substr(0, 5000), 6) + gzip_at(text.substr(5000), 6)},
      {"header with extra field, name, comment and CRC", text,
       read_test::gzip_member(text, 2 | 4 | 8 | 16)},
  };
  for (const auto& [chunk, threads] : {std::pair{4096, 8}, {32768, 8}, {32768, 16}}) {
    const parallel_chunks small(static_cast<size_t>(chunk), threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", chunks of " + std::to_string(chunk) + ", " +
                   std::to_string(threads) + " threads");
      dir.write("in.fq.gz", c.data);
      const std::string path = dir.file("in.fq.gz");
      EXPECT_TRUE(content_of(path) == c.content);
      const copies_kept_in kept(dir.path());
      EXPECT_TRUE(content_of(path) == c.content);
      EXPECT_TRUE(content_of(path) == c.content);  // from the copy
    }
  }
}

// Damaged data stop the reading with the message of the serial reader, once the content
// before the damage has been given: the same content.
TEST(ParallelInflate, ManyThreadsStopOnDamageWhereAndAsTheSerialReaderStops) {
  test_util::temp_dir dir;
  const std::string text = test_util::fastq(random_records(15000));
  const std::string first = gzip_at(text.substr(0, 2500000), 6);
  const std::string gz = first + gzip_at(text.substr(2500000), 6);
  auto flipped = [&gz](size_t at) {
    std::string d = gz;
    d[at] = static_cast<char>(d[at] ^ 0x55);
    return d;
  };
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"cut a third in", gz.substr(0, gz.size() / 3)},
      {"cut two thirds in", gz.substr(0, gz.size() * 2 / 3)},
      {"cut inside the first trailer", gz.substr(0, first.size() - 3)},
      {"a damaged deflate stream", flipped(first.size() / 2)},
      {"a wrong CRC-32", flipped(first.size() - 8)},
      {"a wrong length", flipped(first.size() - 1)},
      {"garbage between the members", first + "xyz" + gz.substr(first.size())},
      {"garbage after the last member", gz + "@r\nA\n"},
      {"a wrong CRC-32 after a run of one letter",
       [&] {
         std::string d = gzip_at(text.substr(0, 500000) + std::string(20 << 20, 'A'), 6);
         d[d.size() - 8] ^= 0x55;
         return d;
       }()},
      {"cut after a run of one letter",
       gzip_at(text.substr(0, 500000) + std::string(20 << 20, 'A') + text, 6).substr(0, 40000)},
  };
  const parallel_chunks small(16384, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("bad.fq.gz", c.data);
    const auto serial = inflated(dir.file("bad.fq.gz"), 1);
    const auto parallel = inflated(dir.file("bad.fq.gz"), 8);
    EXPECT_FALSE(serial.second.empty());
    EXPECT_EQ(parallel.second, serial.second);
    EXPECT_EQ(parallel.first.size(), serial.first.size());
    EXPECT_TRUE(parallel.first == serial.first);
  }
}

// A kept copy made by the parallel reader knows the file's bytes: rewritten in place, its size
// and time kept, the file is inflated anew.
TEST(ParallelInflate, ACopyItMadeTellsAFileRewrittenInPlace) {
  test_util::temp_dir dir;
  const copies_kept_in kept(dir.path());
  const parallel_chunks small(16384, 8);
  const std::string text = test_util::fastq(random_records(15000));
  std::string other = text;
  other[other.size() - 100] = other[other.size() - 100] == 'A' ? 'C' : 'A';
  const std::string path = dir.file("in.fq.gz");
  dir.write("in.fq.gz", stored_member(text));
  EXPECT_TRUE(content_of(path) == text);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  dir.write("in.fq.gz", stored_member(other));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_TRUE(content_of(path) == other);
}
}  // namespace
