// Compressed inputs: the gzip members of a file inflated in turn, and the compressions that are
// recognised but not read. Internal to the input streams and to the check of an input before a
// task starts. One thread at a time.
#pragma once
#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
constexpr size_t kHeadBytes = 6;  // enough for every magic number that is checked
// Stops the run when the first bytes of a file are those of a compression that is not read.
void refuse_other_compression(const std::string& name, std::string_view head);

// Streaming inflate of a gzip file, member after member (concatenated gzip files and bgzip
// output hold many), with every member's CRC-32 and length checked.
class gzip_reader {
 public:
  // head: the first bytes of the file, already read from fd.
  gzip_reader(int fd, const std::string& name, std::string_view head);
  // Fills out with up to cap bytes of content; returns the count, 0 at the end. A read error
  // sets read_failed, damaged data sets error; both end the content.
  size_t fill(char* out, size_t cap);
  std::string error;
  bool read_failed = false;

 private:
#ifdef READPREP_FUZZ
  static constexpr size_t kInBlock = 256;  // a fuzzer's short inputs then cross block boundaries
#else
  static constexpr size_t kInBlock = size_t{1} << 20;
#endif
  static std::string inflate_error(int ret);
  // Makes at least want bytes of input available unless the file ends first; false when
  // fewer remain.
  bool more_input(uint32_t want);
  int fd_;
  const std::string& name_;
  std::vector<uint8_t> in_;
  std::unique_ptr<inflate_state> state_;
  bool in_member_ = false;
  bool eof_ = false;
};
}  // namespace orv
