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

#include "parallel_inflate.h"

namespace orv {
constexpr size_t kHeadBytes = 6;  // enough for every magic number that is checked
// Stops the run when the first bytes of a file are those of a compression that is not read.
void refuse_other_compression(const std::string& name, std::string_view head);

// Streaming inflate of a gzip file, member after member (concatenated gzip files and bgzip
// output hold many), with every member's CRC-32 and length checked, and its header CRC when it
// has one. For a run of 8 threads or more (or of 4 and more with cores to spare), a large
// member of a regular file is inflated on helper threads besides the caller's
// (parallel_inflater); the content, the checks and the messages are the same.
class gzip_reader {
 public:
  // head: the first bytes of the file, already read from fd.
  gzip_reader(int fd, const std::string& name, std::string_view head, unsigned threads = 1);
  // Fills out with up to cap bytes of content; returns the count, 0 at the end. A read error
  // sets read_failed, damaged data sets error; both end the content.
  size_t fill(char* out, size_t cap);
  std::string error;
  bool read_failed = false;
  // The CRC-64 of each piece of kPiece bytes of the file read so far (the last one part-read,
  // the head included), so that a later reader can tell whether the file still holds the
  // bytes that were inflated. Not the members' CRC-32: a piece that ends with a member's
  // trailer would then keep its CRC whatever changed in stored bytes before it (the CRC-32 of
  // a message followed by its own CRC-32 is a constant).
  static constexpr size_t kPiece = size_t{1} << 20;
  std::vector<uint64_t> piece_crcs;
  uint64_t bytes_read = 0;
  // Adds the bytes of the file at offset at, read by another reader (in order, from at most
  // bytes_read on), to the piece CRCs; those counted already are passed over.
  void note_read(uint64_t at, const uint8_t* data, size_t n);
  // Between members (no member begun): the file offset of the next member, and a move to the
  // member at offset at, which another reader has inflated up to.
  bool between_members() const { return !in_member_; }
  uint64_t offset() const { return file_at_ - state_->avail_in; }
  void skip_to(uint64_t at);

 private:
#ifdef READPREP_FUZZ
  static constexpr size_t kInBlock = 256;  // a fuzzer's short inputs then cross block boundaries
#else
  static constexpr size_t kInBlock = size_t{1} << 20;
#endif
  // Member header flags (RFC 1952); bits 5 to 7 are reserved and must be zero.
  static constexpr uint8_t kFlagHcrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16,
                           kReservedFlags = 0xe0;
  static std::string inflate_error(int ret);
  // Sets the inflater up for the member at the input, refusing a header with a reserved flag
  // or a wrong header CRC; false, with error or read_failed set, when it cannot start.
  bool start_member();
  // Consumes a member header, checking its CRC16 (the low half of the CRC-32 of the header
  // bytes before it) where it sets FHCRC.
  bool read_header();
  // The content of a member inflated by parallel_: its trailer checked at the end, or the
  // rest of it inflated here (raw_) where parallel_ hands it over.
  size_t fill_parallel(char* out, size_t cap);
  // The trailer at offset at against crc_ and isize_.
  void check_trailer(uint64_t at);
  // Consumes n header bytes, adding them to *crc and copying them to copy when given; false at
  // the end of the input.
  bool header_bytes(size_t n, uint32_t* crc, uint8_t* copy);
  // Consumes a zero-terminated header field, adding it to crc.
  bool header_string(uint32_t& crc);
  // The input ended inside a header: always false.
  bool header_cut();
  // Makes at least want bytes of input available unless the file ends first; false when
  // fewer remain.
  bool more_input(uint32_t want);
  int fd_;
  const std::string& name_;
  std::vector<uint8_t> in_;
  std::unique_ptr<inflate_state> state_;
  bool in_member_ = false;
  bool eof_ = false;
  uint64_t file_at_ = 0;    // the file offset of the next byte read from fd
  unsigned threads_;        // the parallel inflater's helpers, 0 for none
  uint64_t file_size_ = 0;  // a regular file's size, else 0
  std::unique_ptr<parallel_inflater> parallel_;
  uint32_t crc_ = 0, isize_ = 0;  // of the member parallel_ inflates
  bool raw_ = false;              // the rest of that member, its deflate data, inflated here
};
}  // namespace orv
