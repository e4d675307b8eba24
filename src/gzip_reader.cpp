#include "gzip_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "io_thread.h"
#include "orv_utils.h"

namespace orv {
namespace {
// The compressions that are recognised but not read, by their magic bytes.
const char* other_compression(const unsigned char* head, size_t n) {
  if (n >= 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' &&
      head[3] <= '9')
    return "bzip2";
  if (n >= 6 && std::memcmp(head,
                            "\xFD"
                            "7zXZ\0",
                            6) == 0)
    return "xz";
  if (n >= 4 && std::memcmp(head, "\x28\xB5\x2F\xFD", 4) == 0) return "zstd";
  return nullptr;
}
}  // namespace

void refuse_other_compression(const std::string& name, std::string_view head) {
  if (const char* other =
          other_compression(reinterpret_cast<const unsigned char*>(head.data()), head.size()))
    abording(name + " is compressed with " + other +
             ": only plain and gzip-compressed files are read (decompress it, or recompress it "
             "with gzip)");
}

gzip_reader::gzip_reader(int fd, const std::string& name, std::string_view head)
    : fd_(fd), name_(name), in_(kInBlock), state_(std::make_unique<inflate_state>()) {
  std::memcpy(in_.data(), head.data(), head.size());
  state_->next_in = in_.data();
  state_->avail_in = static_cast<uint32_t>(head.size());
}

size_t gzip_reader::fill(char* out, size_t cap) {
  size_t produced = 0;
  while (produced < cap && error.empty() && !read_failed) {
    if (!in_member_) {
      if (!more_input(2)) {
        if (state_->avail_in != 0)
          error = name_ + ": bytes after the last gzip member are not gzip data (trailing garbage)";
        break;  // the end, between members
      }
      if (state_->next_in[0] != 0x1f || state_->next_in[1] != 0x8b) {
        error = name_ + ": bytes after the last gzip member are not gzip data (trailing garbage)";
        break;
      }
      uint8_t* next = state_->next_in;
      const uint32_t avail = state_->avail_in;
      isal_inflate_init(state_.get());
      state_->next_in = next;
      state_->avail_in = avail;
      state_->crc_flag = ISAL_GZIP;
      in_member_ = true;
    }
    if (state_->avail_in == 0 && !more_input(1) && read_failed) break;
    state_->next_out = reinterpret_cast<uint8_t*>(out + produced);
    state_->avail_out = static_cast<uint32_t>(std::min<size_t>(cap - produced, UINT32_MAX));
    const uint32_t room = state_->avail_out, before = state_->avail_in;
    const int ret = isal_inflate(state_.get());
    produced += room - state_->avail_out;
    if (ret < 0) {
      error = name_ + ": " + inflate_error(ret);
      break;
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      in_member_ = false;
    } else if (eof_ && state_->avail_in == 0 && before == 0 && state_->avail_out == room) {
      // Bits held inside the inflater may finish a member after the input is used up;
      // a call that makes no progress at the end of the file cannot.
      error = name_ + ": gzip data ends before the end of a member";
    }
  }
  return produced;
}

std::string gzip_reader::inflate_error(int ret) {
  switch (ret) {
    case ISAL_INVALID_WRAPPER:
      return "corrupt gzip data (a member header is not valid)";
    case ISAL_UNSUPPORTED_METHOD:
      return "a gzip member uses a compression method other than deflate";
    case ISAL_INCORRECT_CHECKSUM:
      return "corrupt gzip data (a member's CRC-32 or length check fails)";
    default:
      return "corrupt gzip data (invalid deflate stream)";
  }
}

bool gzip_reader::more_input(uint32_t want) {
  while (state_->avail_in < want && !eof_) {
    const size_t keep = state_->avail_in;
    std::memmove(in_.data(), state_->next_in, keep);
    const ssize_t n = read_full(fd_, reinterpret_cast<char*>(in_.data() + keep), in_.size() - keep);
    if (n < 0) {
      read_failed = true;
      return false;
    }
    if (static_cast<size_t>(n) < in_.size() - keep) eof_ = true;
    state_->next_in = in_.data();
    state_->avail_in = static_cast<uint32_t>(keep + static_cast<size_t>(n));
  }
  return state_->avail_in >= want;
}
}  // namespace orv
