// The size of an input's content told without reading it all.
#include <gtest/gtest.h>

#include <string>

#include "space_check.h"
#include "test_util.h"

namespace {
using test_util::temp_dir;

TEST(SpaceCheck, ContentSizeOfPlainAndGzipInputs) {
  temp_dir dir;
  const std::string text = test_util::fastq_of({std::string(150, 'A'), std::string(150, 'C')});
  dir.write("plain.fq", text);
  dir.write("one.fq.gz", test_util::gzip_of(text));
  dir.write("many.fq.gz", test_util::gzip_of(text, 100));  // members of 100 bytes
  const std::string many = dir.read("many.fq.gz");
  EXPECT_EQ(orv::content_size_estimate(dir.file("plain.fq")), text.size());
  EXPECT_EQ(orv::content_size_estimate(dir.file("one.fq.gz")), text.size());  // the stored size
  // The last member's stored size is not the whole: four times the compressed size instead.
  EXPECT_EQ(orv::content_size_estimate(dir.file("many.fq.gz")), 4 * many.size());
  EXPECT_EQ(orv::content_size_estimate(dir.file("none.fq")), 0u);
  EXPECT_GT(orv::free_bytes(dir.path()), 0);
  EXPECT_EQ(orv::free_bytes(dir.file("none")), -1);
  EXPECT_EQ(orv::device_of(dir.path()), orv::device_of(dir.file("plain.fq")));
}
}  // namespace
