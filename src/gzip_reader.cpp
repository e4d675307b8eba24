#include "gzip_reader.h"

#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {
// The helpers of one file's large member for a run of threads: half of them (a pair is read at
// once), four at the most (more are not kept busy by one reader and hold their chunks in
// memory). Every chunk but the first is inflated twice, so the helpers cost more CPU than
// they save where the run's threads already keep its cores busy: none below 8 threads unless
// the cores the process may use leave the helpers cores of their own (Trim on gzip at 4
// threads on 4 cores: 1.9 to 2.2 s with helpers, 1.3 to 1.9 without).
unsigned inflate_helpers(unsigned threads) {
  const unsigned helpers = std::min(threads / 2, 4u);
  if (helpers < 2) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  const unsigned cpus = ::sched_getaffinity(0, sizeof set, &set) == 0
                            ? static_cast<unsigned>(CPU_COUNT(&set))
                            : threads;
  return threads >= 8 || cpus >= threads + 2 * helpers ? helpers : 0;
}
}  // namespace

gzip_reader::gzip_reader(int fd, const std::string& name, std::string_view head, unsigned threads)
    : fd_(fd),
      name_(name),
      in_(kInBlock),
      state_(std::make_unique<inflate_state>()),
      threads_(inflate_helpers(threads)) {
  struct stat st {};
  if (threads_ > 1 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
    file_size_ = static_cast<uint64_t>(st.st_size);
  std::memcpy(in_.data(), head.data(), head.size());
  note_read(0, in_.data(), head.size());
  file_at_ = head.size();
  state_->next_in = in_.data();
  state_->avail_in = static_cast<uint32_t>(head.size());
}

void gzip_reader::note_read(uint64_t at, const uint8_t* data, size_t n) {
  if (at + n <= bytes_read) return;
  if (at < bytes_read) {
    data += bytes_read - at;
    n -= static_cast<size_t>(bytes_read - at);
  }
  while (n > 0) {
    const size_t at = bytes_read % kPiece;
    if (at == 0) piece_crcs.push_back(0);
    const size_t k = std::min(n, kPiece - at);
    piece_crcs.back() = crc64_ecma_refl(piece_crcs.back(), data, k);
    bytes_read += k;
    data += k;
    n -= k;
  }
}

size_t gzip_reader::fill(char* out, size_t cap) {
  size_t produced = 0;
  while (produced < cap && error.empty() && !read_failed) {
    if (parallel_) {
      const size_t n = fill_parallel(out + produced, cap - produced);
      produced += n;
      continue;
    }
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
      if (!start_member()) break;
      in_member_ = true;
      if (parallel_) continue;
    }
    if (state_->avail_in == 0 && !more_input(1) && read_failed) break;
    state_->next_out = reinterpret_cast<uint8_t*>(out + produced);
    state_->avail_out = static_cast<uint32_t>(std::min<size_t>(cap - produced, UINT32_MAX));
    const uint32_t room = state_->avail_out, before = state_->avail_in;
    const int ret = isal_inflate(state_.get());
    const uint32_t made = room - state_->avail_out;
    if (raw_) {
      crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const uint8_t*>(out + produced), made);
      isize_ += made;
    }
    produced += made;
    if (ret < 0) {
      error = name_ + ": " + inflate_error(ret);
      break;
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      in_member_ = false;
      if (raw_) {
        raw_ = false;
        const uint64_t end_bit = offset() * 8 - static_cast<uint64_t>(state_->read_in_length);
        check_trailer((end_bit + 7) / 8);
      }
    } else if (eof_ && state_->avail_in == 0 && before == 0 && state_->avail_out == room) {
      // Bits held inside the inflater may finish a member after the input is used up;
      // a call that makes no progress at the end of the file cannot.
      error = name_ + ": gzip data ends before the end of a member";
    }
  }
  return produced;
}

bool gzip_reader::start_member() {
  uint8_t flags = 0;  // fewer than 4 bytes left: ISA-L reports the cut header
  if (more_input(4))
    flags = state_->next_in[3];
  else if (read_failed)
    return false;
  if (flags & kReservedFlags) {
    error = name_ + ": corrupt gzip data (a member header sets a reserved flag)";
    return false;
  }
  // ISA-L 2.30 checks a header CRC against the header bytes of its last call only, and the
  // first header here always comes in two calls (the bytes that told the form, then the rest):
  // a valid file failed as a CRC-32 mismatch. Such a header is read here instead, and ISA-L
  // handed the deflate data and the trailer.
  // A member that may take several chunks of a regular file goes to the parallel inflater,
  // its header read here.
  if (file_size_ > offset() && file_size_ - offset() >= 4 * parallel_inflater::chunk_bytes()) {
    if (!read_header()) return false;
    crc_ = isize_ = 0;
    parallel_ = std::make_unique<parallel_inflater>(
        fd_, offset(), file_size_, threads_,
        [this](uint64_t at, const uint8_t* data, size_t n) { note_read(at, data, n); });
    return true;
  }
  const bool own_header = flags & kFlagHcrc;
  if (own_header && !read_header()) return false;
  uint8_t* next = state_->next_in;
  const uint32_t avail = state_->avail_in;
  isal_inflate_init(state_.get());
  state_->next_in = next;
  state_->avail_in = avail;
  state_->crc_flag = own_header ? ISAL_GZIP_NO_HDR_VER : ISAL_GZIP;
  return true;
}

size_t gzip_reader::fill_parallel(char* out, size_t cap) {
  const size_t n = parallel_->fill(out, cap);
  if (n > 0) {
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const uint8_t*>(out), n);
    isize_ += static_cast<uint32_t>(n);
    return n;
  }
  const std::unique_ptr<parallel_inflater> done = std::move(parallel_);
  in_member_ = false;
  if (done->read_failed) {
    read_failed = true;
  } else if (done->isal_error != 0) {
    error = name_ + ": " + inflate_error(done->isal_error);
  } else if (done->truncated) {
    error = name_ + ": gzip data ends before the end of a member";
  } else if (done->handoff()) {
    // Too compressible to be held in chunks: inflated on from the block where the chunks
    // stopped, with the content before it, the checks made here as the chunks' were.
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;
    std::vector<uint8_t> window = done->handoff_window();
    if (!window.empty())
      isal_inflate_set_dict(state_.get(), window.data(), static_cast<uint32_t>(window.size()));
    const uint64_t bit = done->handoff_bit();
    skip_to(bit / 8);
    if (!more_input(1)) {
      if (!read_failed) header_cut();
      return 0;
    }
    const unsigned skip = static_cast<unsigned>(bit % 8);
    state_->read_in = static_cast<uint64_t>(*state_->next_in >> skip);
    state_->read_in_length = static_cast<int32_t>(8 - skip);
    ++state_->next_in;
    --state_->avail_in;
    in_member_ = raw_ = true;
  } else {
    check_trailer(done->end_offset());
  }
  return 0;
}

void gzip_reader::check_trailer(uint64_t at) {
  skip_to(at);
  uint8_t trailer[8];
  if (!header_bytes(sizeof trailer, nullptr, trailer)) return;
  const uint32_t crc = trailer[0] | trailer[1] << 8 | trailer[2] << 16 |
                       static_cast<uint32_t>(trailer[3]) << 24,
                 isize = trailer[4] | trailer[5] << 8 | trailer[6] << 16 |
                         static_cast<uint32_t>(trailer[7]) << 24;
  if (crc != crc_ || isize != isize_) error = name_ + ": " + inflate_error(ISAL_INCORRECT_CHECKSUM);
}

bool gzip_reader::read_header() {
  uint32_t crc = 0;
  uint8_t fixed[10];
  if (!header_bytes(sizeof fixed, &crc, fixed)) return false;
  if (fixed[2] != 8) {
    error = name_ + ": " + inflate_error(ISAL_UNSUPPORTED_METHOD);
    return false;
  }
  const uint8_t flags = fixed[3];
  const bool checked = flags & kFlagHcrc;
  if (flags & kFlagExtra) {
    uint8_t xlen[2];
    if (!header_bytes(2, &crc, xlen) || !header_bytes(xlen[0] | xlen[1] << 8, &crc, nullptr))
      return false;
  }
  for (const uint8_t field : {kFlagName, kFlagComment})
    if ((flags & field) && !header_string(crc)) return false;
  if (!checked) return true;
  uint8_t stored[2];
  if (!header_bytes(2, nullptr, stored)) return false;
  if (static_cast<uint32_t>(stored[0] | stored[1] << 8) != (crc & 0xffff)) {
    error = name_ + ": corrupt gzip data (a member header does not match its header CRC)";
    return false;
  }
  return true;
}

bool gzip_reader::header_bytes(size_t n, uint32_t* crc, uint8_t* copy) {
  while (n > 0) {
    if (!more_input(1)) return header_cut();
    const uint32_t k = static_cast<uint32_t>(std::min<size_t>(n, state_->avail_in));
    if (crc) *crc = crc32_gzip_refl(*crc, state_->next_in, k);
    if (copy) copy = std::copy_n(state_->next_in, k, copy);
    state_->next_in += k;
    state_->avail_in -= k;
    n -= k;
  }
  return true;
}

bool gzip_reader::header_string(uint32_t& crc) {
  for (;;) {
    if (!more_input(1)) return header_cut();
    const void* nul = std::memchr(state_->next_in, 0, state_->avail_in);
    const uint32_t k =
        nul ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - state_->next_in) + 1
            : state_->avail_in;
    crc = crc32_gzip_refl(crc, state_->next_in, k);
    state_->next_in += k;
    state_->avail_in -= k;
    if (nul) return true;
  }
}

bool gzip_reader::header_cut() {
  if (!read_failed) error = name_ + ": gzip data ends before the end of a member";
  return false;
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

void gzip_reader::skip_to(uint64_t at) {
  if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) read_failed = true;
  file_at_ = at;
  state_->next_in = in_.data();
  state_->avail_in = 0;
  eof_ = false;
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
    note_read(file_at_, in_.data() + keep, static_cast<size_t>(n));
    file_at_ += static_cast<uint64_t>(n);
    state_->next_in = in_.data();
    state_->avail_in = static_cast<uint32_t>(keep + static_cast<size_t>(n));
  }
  return state_->avail_in >= want;
}
}  // namespace orv
