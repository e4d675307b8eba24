// Input byte streams: plain and gzip files, read ahead.
#include "file_stream.h"

#include <fcntl.h>
#include <isa-l/crc64.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gzip_reader.h"
#include "io_thread.h"
#include "orv_utils.h"

namespace orv {
ssize_t read_full(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t pread_full(int fd, char* data, size_t size, off_t at) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, data + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool pwrite_full(int fd, const char* data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

namespace detail {
// Members that tell their length in their header (bgzip's BSIZE, in the extra field "BC")
// inflated several at once, each on its own: a member is taken only where inflating it alone
// uses exactly its bytes and gives exactly the length its trailer says, with its CRC-32 and
// length checked, which is what the serial reader makes of it too. The first member that is
// not such a member ends the run, and the serial reader goes on from it, meeting its damage
// (or its other layout) with the message and at the place it always does.
class member_inflater {
 public:
  // Inflates the members that begin at offset at of fd, about kIn bytes of them at the most,
  // noting the bytes read in gz's piece CRCs. Returns the offset past the last member taken:
  // at where the first is not taken. at_end: the file ends there.
  uint64_t run(int fd, uint64_t at, gzip_reader& gz) {
    in_.resize(kIn);
    const ssize_t got =
        pread_full(fd, reinterpret_cast<char*>(in_.data()), kIn, static_cast<off_t>(at));
    at_end = false;
    out_size_ = 0;
    if (got < 0) return at;  // the serial reader meets the read error
    const size_t n = static_cast<size_t>(got);
    gz.note_read(at, in_.data(), n);
    members_.clear();
    size_t p = 0;
    while (n - p >= kHeader) {
      const uint8_t* h = in_.data() + p;
      if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || h[3] != 4 || (h[10] | h[11] << 8) != 6 ||
          h[12] != 'B' || h[13] != 'C' || (h[14] | h[15] << 8) != 2)
        break;
      const size_t len = static_cast<size_t>(h[16] | h[17] << 8) + 1;
      if (len < kHeader + 10 || len > n - p) break;  // 2 bytes of deflate data, the trailer
      const uint8_t* t = h + len - 4;
      const uint32_t isize = t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24;
      if (isize > kMaxContent) break;
      members_.push_back({p, len, out_size_, isize});
      out_size_ += isize;
      p += len;
    }
    at_end = p == n && n < kIn;
    if (members_.empty()) return at;
    out_.resize(out_size_);
    // Runs of members on up to kThreads threads, the caller's among them; where a thread
    // cannot be made, its run is inflated by the caller.
    const size_t m = members_.size(), parts = m >= 4 * kThreads ? kThreads : 1;
    size_t first_bad[kThreads];
    while (states_.size() < parts) states_.push_back(std::make_unique<inflate_state>());
    auto part = [&](size_t k) {
      first_bad[k] = m;
      for (size_t i = k * m / parts; i < (k + 1) * m / parts; ++i)
        if (!inflate_one(*states_[k], members_[i])) {
          first_bad[k] = i;
          return;
        }
    };
    {
      io_thread helpers[kThreads - 1];
      std::vector<size_t> inline_parts;
      for (size_t k = 1; k < parts; ++k)
        if (!helpers[k - 1].start([&part, k] { part(k); })) inline_parts.push_back(k);
      part(0);
      for (const size_t k : inline_parts) part(k);
    }  // joined
    const size_t bad = *std::min_element(first_bad, first_bad + parts);
    if (bad < m) {
      at_end = false;
      out_size_ = members_[bad].out;
      return at + members_[bad].at;
    }
    return at + p;
  }
  const char* content() const { return reinterpret_cast<const char*>(out_.data()); }
  size_t size() const { return out_size_; }
  bool at_end = false;

 private:
  static constexpr size_t kIn = size_t{4} << 20, kHeader = 18, kThreads = 4;
  static constexpr uint32_t kMaxContent = 65536;  // bgzip's largest
  struct member_t {
    size_t at, len;  // in in_
    size_t out;      // in out_
    uint32_t isize;
  };
  bool inflate_one(inflate_state& st, const member_t& mb) {
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
    st.next_in = in_.data() + mb.at;
    st.avail_in = static_cast<uint32_t>(mb.len);
    st.next_out = out_.data() + mb.out;
    st.avail_out = mb.isize;
    int ret = isal_inflate(&st);
    bool exact = st.avail_out == 0;  // no fewer bytes than the trailer says
    if (ret == ISAL_DECOMP_OK && st.block_state != ISAL_BLOCK_FINISH && exact) {
      uint8_t spare = 0;  // the rest of the member: its trailer, or bytes too many
      st.next_out = &spare;
      st.avail_out = 1;
      ret = isal_inflate(&st);
      exact = st.avail_out == 1;
    }
    return ret == ISAL_DECOMP_OK && st.block_state == ISAL_BLOCK_FINISH && st.avail_in == 0 &&
           exact;
  }
  std::vector<uint8_t> in_, out_;
  size_t out_size_ = 0;
  std::vector<member_t> members_;
  std::vector<std::unique_ptr<inflate_state>> states_;
};

// A gzip file inflated into a plain copy without a name (it goes with its last descriptor),
// with the inflater kept where it stopped, so that the next reader of the same unchanged file
// reads the copy and goes on from there instead of inflating it once more.
struct inflated_copy {
  inflated_copy(int gz_fd, std::string file, const struct stat& st, int copy_fd)
      : fd(gz_fd),
        scratch(copy_fd),
        name(std::move(file)),
        dev(st.st_dev),
        ino(st.st_ino),
        size(st.st_size),
        mtime(st.st_mtim) {}
  ~inflated_copy() {
    gz.reset();
    ::close(fd);
    ::close(scratch);
  }
  inflated_copy(const inflated_copy&) = delete;
  inflated_copy& operator=(const inflated_copy&) = delete;
  // Still the file that was inflated: a file changed or replaced since is inflated anew.
  bool same_file(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
  // And its bytes inflated so far are still those in the file (a file rewritten in place,
  // its size and time kept, is not): each piece read again and its CRC-32 compared, the
  // pieces in parallel where parallel.
  bool same_bytes(int file, bool parallel) const {
    const std::vector<uint64_t>& crcs = gz->piece_crcs;
    const size_t pieces = crcs.size(), piece = gzip_reader::kPiece;
    bool same = true;
#pragma omp parallel if (parallel && pieces > 1)
    {
      std::vector<uint8_t> bytes(std::min<uint64_t>(piece, gz->bytes_read));
#pragma omp for schedule(static) reduction(&& : same)
      for (size_t p = 0; p < pieces; ++p) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, gz->bytes_read - p * piece));
        same = same &&
               pread_full(file, reinterpret_cast<char*>(bytes.data()), n,
                          static_cast<off_t>(p * piece)) == static_cast<ssize_t>(n) &&
               crc64_ecma_refl(0, bytes.data(), n) == crcs[p];
      }
    }
    return same;
  }
  int fd;            // the gzip file
  int scratch;       // the plain copy
  std::string name;  // the gzip reader's messages name it
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime;
  std::unique_ptr<gzip_reader> gz;
  off_t written = 0;   // bytes of content in the copy
  bool ended = false;  // the content is whole in the copy
  // Members inflated several at once from next_member on, until one is not taken; then the
  // serial reader goes on.
  bool by_members = true;
  uint64_t next_member = 0;
  bool members_begun = false;
};
}  // namespace detail

namespace {
// The copies not being read, by file name, while copies are kept; main thread only.
struct kept_copies {
  std::string dir;  // where copies are made; "" keeps none
  std::map<std::string, std::unique_ptr<detail::inflated_copy>> idle;
};
kept_copies& copies() {
  static kept_copies k;
  return k;
}
}  // namespace

void keep_inflated_copies(const std::string& dir) {
  copies().idle.clear();
  copies().dir = dir;
}

namespace detail {
// The content of one input file. A gzip file comes in blocks, inflated on a reader thread
// while the consumer works on the block before, one block held by the consumer, many blocks
// ahead, so that inflating, the slower part, goes on while the consumer works on a batch
// instead of when it asks for one (a plain pipe is read the same way, a few blocks ahead). A
// plain regular file is read when asked for, straight into the consumer's buffer, a large
// request in pieces at their offsets on the worker threads: one thread copying from the page
// cache (and a reader thread's blocks copied once more) held every worker up while a window
// of input was refilled. While copies are kept, a gzip file is inflated on the reader thread
// as fast as it goes into a plain copy, which the consumer reads as it reads a plain file: the
// inflation is not held to a few blocks ahead, and a second pass reads the copy.
class read_ahead : public std::streambuf {
 public:
  read_ahead(int fd, std::string name, std::string head, bool head_failed)
      : fd_(fd), name_(std::move(name)), head_(std::move(head)) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(head_.data());
    gzip_ = head_.size() >= 2 && h[0] == 0x1f && h[1] == 0x8b;
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    // A plain regular file is read when asked for: its one block serves underflow alone.
    const bool direct = !gzip_ && regular && !head_failed;
    slots_.resize(gzip_ ? kGzipSlots : direct ? 1 : kPlainSlots);
    sizes_.resize(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].resize(kBlock);
      free_.push_back(static_cast<int>(i));
    }
    if (head_failed) {
      read_failed_ = true;
      end_ = true;
      return;
    }
    if (!gzip_) head_left_ = head_.size();
    if (direct) {  // a pipe or a device cannot be read at offsets
      at_ = static_cast<off_t>(head_.size());
      direct_ = true;
      // A smaller file is read in turn: it takes milliseconds, and the worker threads, made
      // at their first parallel loop, would cost more (their stacks among it) than they save.
      parallel_ = st.st_size >= kParallelFrom;
      return;
    }
    if (gzip_ && regular && open_copy(st)) return;
    if (gzip_) gz_ = std::make_unique<gzip_reader>(fd_, name_, head_, inflate_threads());
#ifdef READPREP_FUZZ
    threaded_ = false;  // a thread per input would cost more than the input: read on demand
#else
    threaded_ = thread_.start([this] { run(); });
#endif
  }
  ~read_ahead() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    // A copy whose inflation met no fault serves the next reader; any other is dropped, and
    // the next reader inflates the file anew, meeting the fault where this one did.
    if (copy_ && !broken_ && !read_failed_ && error_.empty() && !copies().dir.empty())
      copies().idle[copy_->name] = std::move(copy_);
  }
  bool gzip() const { return gzip_; }
  bool read_failed() {
    std::lock_guard<std::mutex> lock(m_);
    return read_failed_;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (copy_ && !in_slots_) {
      char* b = slots_[reading_].data();
      const size_t n = read_copy(b, kBlock);
      if (n > 0) {
        setg(b, b, b + n);
        return traits_type::to_int_type(*gptr());
      }
      if (!in_slots_) return copy_end();
    }
    if (direct_) {
      char* b = slots_[0].data();
      const size_t n = read_direct(b, kBlock);
      if (n == 0) {
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
      }
      setg(b, b, b + n);
      return traits_type::to_int_type(*gptr());
    }
    std::string error;
    {
      std::unique_lock<std::mutex> lock(m_);
      if (held_ >= 0) {
        free_.push_back(held_);
        held_ = -1;
        cv_.notify_all();
      }
      if (!threaded_ && ready_.empty() && !end_) {  // no reader thread: read here
        const int slot = free_.back();
        free_.pop_back();
        lock.unlock();
        fill(slot);
        lock.lock();
      }
      cv_.wait(lock, [this] { return !ready_.empty() || end_; });
      if (!ready_.empty()) {
        held_ = ready_.front();
        ready_.pop_front();
        char* b = slots_[held_].data();
        setg(b, b, b + sizes_[held_]);
        return traits_type::to_int_type(*gptr());
      }
      error = error_;
    }
    setg(nullptr, nullptr, nullptr);
    // Raised where the good content ends, on the consumer's thread: every record before the
    // damage has been read, none after it.
    if (!error.empty()) abording(error);
    return traits_type::eof();
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    std::streamsize got = 0;
    if (copy_ && !in_slots_) {
      got = std::min<std::streamsize>(n, egptr() - gptr());
      if (got > 0) {
        std::memcpy(s, gptr(), static_cast<size_t>(got));
        gbump(static_cast<int>(got));
      }
      for (size_t k = 1; got < n && k > 0;) {
        k = read_copy(s + got, static_cast<size_t>(n - got));
        got += static_cast<std::streamsize>(k);
      }
      if (got == n) return got;
      if (!in_slots_) {
        copy_end();
        return got;
      }
    }
    if (direct_) {
      got = std::min<std::streamsize>(n, egptr() - gptr());
      if (got > 0) {
        std::memcpy(s, gptr(), static_cast<size_t>(got));
        gbump(static_cast<int>(got));
      }
      if (got < n)
        got += static_cast<std::streamsize>(read_direct(s + got, static_cast<size_t>(n - got)));
      return got;
    }
    while (got < n) {
      if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) break;
      const std::streamsize take = std::min<std::streamsize>(n - got, egptr() - gptr());
      std::memcpy(s + got, gptr(), static_cast<size_t>(take));
      gbump(static_cast<int>(take));
      got += take;
    }
    return got;
  }

 private:
  static constexpr size_t kPlainSlots = 3, kGzipSlots = 12;
  // The threads a large gzip member is inflated on: the run's (asked on the main thread,
  // where the run's count is set).
  static unsigned inflate_threads() {
#ifdef READPREP_FUZZ
    return 1;
#else
    return static_cast<unsigned>(std::max(1, omp_get_max_threads()));
#endif
  }
#ifdef READPREP_FUZZ
  static constexpr size_t kPiece = 64;  // a fuzzer's short inputs then take several pieces
  static constexpr off_t kParallelFrom = 0;
#else
  static constexpr size_t kPiece = size_t{1} << 20;  // below this a thread costs more
  static constexpr off_t kParallelFrom = off_t{64} << 20;
#endif

  // Plain files: up to n bytes of the content into out (the first bytes from head_), fewer
  // only at its end or after a failed read, which ends the content there. The pieces of a
  // large request are read at their offsets in parallel and taken in order up to the first
  // short one, so the bytes are those of reading in turn.
  size_t read_direct(char* out, size_t n) {
    size_t got = std::min(n, head_left_);
    std::memcpy(out, head_.data() + head_.size() - head_left_, got);
    head_left_ -= got;
    if (got == n || end_) return got;
    const size_t want = n - got;
    const size_t pieces = (want + kPiece - 1) / kPiece;
    pieces_.assign(pieces, 0);
    char* const base = out + got;
    const off_t from = at_;
#pragma omp parallel for schedule(dynamic, 1) if (parallel_ && pieces > 1)
    for (size_t p = 0; p < pieces; ++p) {
      const size_t off = p * kPiece;
      pieces_[p] =
          pread_full(fd_, base + off, std::min(kPiece, want - off), from + static_cast<off_t>(off));
    }
    for (size_t p = 0; p < pieces; ++p) {
      const ssize_t r = pieces_[p];
      if (r < 0) {
        std::lock_guard<std::mutex> lock(m_);
        read_failed_ = true;
        end_ = true;
        break;
      }
      got += static_cast<size_t>(r);
      at_ += static_cast<off_t>(r);
      if (static_cast<size_t>(r) < std::min(kPiece, want - p * kPiece)) {
        end_ = true;
        break;
      }
    }
    return got;
  }
  // Gzip while copies are kept: takes the idle copy of this file when it is still the same
  // file, else starts one; false where no copy can be made (the file is then inflated into
  // blocks as usual).
  bool open_copy(const struct stat& st) {
#ifdef READPREP_FUZZ
    return false;
#else
    kept_copies& kept = copies();
    if (kept.dir.empty()) return false;
    const auto idle = kept.idle.find(name_);
    const bool parallel = st.st_size >= kParallelFrom / 4;  // compressed: its content is larger
    if (idle != kept.idle.end() && idle->second->same_file(st) &&
        idle->second->same_bytes(fd_, parallel)) {
      copy_ = std::move(idle->second);
      kept.idle.erase(idle);
    } else {
      if (idle != kept.idle.end()) kept.idle.erase(idle);
      // Unnamed: nothing is left behind, whatever ends the run.
      const int scratch = ::open(kept.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (scratch < 0) return false;
      copy_ = std::make_unique<inflated_copy>(fd_, name_, st, scratch);
      fd_ = -1;
      copy_->gz = std::make_unique<gzip_reader>(copy_->fd, copy_->name, head_, inflate_threads());
    }
    end_ = copy_->ended;
    parallel_ = parallel;
    // Two blocks of their own: the one being inflated and the consumer's; the others serve
    // where the copy cannot be written.
    inflating_ = free_.back();
    free_.pop_back();
    reading_ = free_.back();
    free_.pop_back();
    if (!end_) threaded_ = thread_.start([this] { run_copy(); });
    return true;
#endif
  }
  void run_copy() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_);
        if (stop_) return;
      }
      if (copy_step()) return;
      if (broken_) return run();
    }
  }
  // Inflates one block into the copy and publishes it; true at the end of the content. A
  // block the copy cannot take (a full disk) goes to the consumer as a block in memory, and
  // every block after it: the copy is given up.
  bool copy_step() {
    gzip_reader& gz = *copy_->gz;
    if (copy_->by_members && copy_step_members(gz)) return end_now();
    char* out = slots_[inflating_].data();
    const size_t n = gz.fill(out, kBlock);
    const bool finished = n < kBlock || gz.read_failed || !gz.error.empty();
    const bool kept = pwrite_full(copy_->scratch, out, n, copy_->written);
    {
      std::lock_guard<std::mutex> lock(m_);
      if (kept) {
        copy_->written += static_cast<off_t>(n);
      } else {
        broken_ = true;
        sizes_[inflating_] = n;
        ready_.push_back(inflating_);
      }
      if (finished) {
        end_ = true;
        copy_->ended = !gz.read_failed && gz.error.empty();
        read_failed_ = gz.read_failed;
        error_ = gz.error;
      }
    }
    cv_.notify_all();
    return finished;
  }
  // copy_step by members inflated several at once: false where the serial reader goes on
  // instead (the gzip reader then stands on the first member not taken).
  bool copy_step_members(gzip_reader& gz) {
    if (!copy_->members_begun) {
      if (!gz.between_members() || gz.read_failed || !gz.error.empty()) {
        copy_->by_members = false;
        return false;
      }
      copy_->members_begun = true;
      copy_->next_member = gz.offset();
    }
    if (!members_) members_ = std::make_unique<member_inflater>();
    const uint64_t at = copy_->next_member;
    const uint64_t past = members_->run(copy_->fd, at, gz);
    const bool kept = members_->size() == 0 || pwrite_full(copy_->scratch, members_->content(),
                                                           members_->size(), copy_->written);
    if (past == at || !kept) {  // inflated again from at, one block at a time
      copy_->by_members = false;
      gz.skip_to(at);
      return false;
    }
    copy_->next_member = past;
    const bool finished = members_->at_end;
    {
      std::lock_guard<std::mutex> lock(m_);
      copy_->written += static_cast<off_t>(members_->size());
      if (finished) {
        end_ = true;
        copy_->ended = true;
      }
    }
    cv_.notify_all();
    return true;
  }
  bool end_now() {
    std::lock_guard<std::mutex> lock(m_);
    return end_;
  }
  // Up to n bytes of the copy into out, waiting for the inflater until they are there or the
  // content has ended (or the copy was given up); a large request read in pieces in parallel.
  size_t read_copy(char* out, size_t n) {
    off_t have;
    {
      std::unique_lock<std::mutex> lock(m_);
      const auto ready = [&] {
        return copy_->written - at_ >= static_cast<off_t>(n) || end_ || broken_;
      };
      while (!threaded_ && !ready()) {  // no reader thread: inflate here
        lock.unlock();
        copy_step();
        lock.lock();
      }
      cv_.wait(lock, ready);
      have = std::min<off_t>(static_cast<off_t>(n), copy_->written - at_);
      if (have == 0 && broken_) in_slots_ = true;  // the rest comes in blocks
    }
    const size_t want = static_cast<size_t>(have);
    const size_t pieces = (want + kPiece - 1) / kPiece;
    pieces_.assign(pieces, 0);
    const off_t from = at_;
    const int scratch = copy_->scratch;
#pragma omp parallel for schedule(static) if (parallel_ && pieces > 1)
    for (size_t p = 0; p < pieces; ++p) {
      const size_t off = p * kPiece;
      pieces_[p] = pread_full(scratch, out + off, std::min(kPiece, want - off),
                              from + static_cast<off_t>(off));
    }
    for (size_t p = 0; p < pieces; ++p)
      if (pieces_[p] != static_cast<ssize_t>(std::min(kPiece, want - p * kPiece))) {
        // The copy cannot be read back: reported as the file that cannot be read.
        std::lock_guard<std::mutex> lock(m_);
        read_failed_ = true;
        end_ = true;
        at_ = copy_->written;
        return 0;
      }
    at_ += have;
    return want;
  }
  // The end of the copy's content: where the inflater met damaged data, the run stops here,
  // on the consumer's thread, as it does for blocks.
  int_type copy_end() {
    setg(nullptr, nullptr, nullptr);
    std::string error;
    {
      std::lock_guard<std::mutex> lock(m_);
      error = error_;
    }
    if (!error.empty()) abording(error);
    return traits_type::eof();
  }

#ifdef READPREP_FUZZ
  static constexpr size_t kBlock = 256;
#else
  static constexpr size_t kBlock = size_t{2} << 20;
#endif

  void run() {
    for (;;) {
      int slot;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return !free_.empty() || stop_; });
        if (stop_) return;
        slot = free_.back();
        free_.pop_back();
      }
      if (fill(slot)) return;
    }
  }
  // Fills the slot with the next block of content and publishes it; true at the end.
  bool fill(int slot) {
    char* out = slots_[slot].data();
    size_t n = 0;
    bool failed = false, finished = false;
    std::string error;
    if (gzip_reader* gz = gz_ ? gz_.get() : copy_ ? copy_->gz.get() : nullptr) {
      n = gz->fill(out, kBlock);
      failed = gz->read_failed;
      error = gz->error;
      finished = n < kBlock || failed || !error.empty();
    } else {
      n = head_left_;
      std::memcpy(out, head_.data() + head_.size() - head_left_, head_left_);
      head_left_ = 0;
      const ssize_t r = read_full(fd_, out + n, kBlock - n);
      if (r < 0)
        failed = true;
      else
        n += static_cast<size_t>(r);
      finished = n < kBlock || failed;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      sizes_[slot] = n;
      if (n > 0)
        ready_.push_back(slot);
      else
        free_.push_back(slot);
      if (finished) {
        end_ = true;
        read_failed_ = failed;
        error_ = error;
      }
    }
    cv_.notify_all();
    return finished;
  }

  int fd_;
  std::string name_;
  std::string head_;  // the first bytes, read to tell the form
  size_t head_left_ = 0;
  bool direct_ = false;          // a plain file, read when asked for
  bool parallel_ = false;        // plain: large enough for its pieces to be read in parallel
  off_t at_ = 0;                 // plain: the file offset of the next byte of content
  std::vector<ssize_t> pieces_;  // plain: what each piece of a request read
  bool gzip_ = false;
  std::unique_ptr<gzip_reader> gz_;
  std::vector<std::vector<char>> slots_;
  std::vector<size_t> sizes_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<int> ready_;
  std::vector<int> free_;
  int held_ = -1;
  bool end_ = false, stop_ = false, read_failed_ = false;
  std::string error_;
  std::unique_ptr<inflated_copy> copy_;  // gzip while copies are kept
  std::unique_ptr<member_inflater> members_;
  int inflating_ = -1, reading_ = -1;  // copy: the slots of the inflater and the consumer
  bool broken_ = false;                // copy: given up, the rest comes in blocks
  bool in_slots_ = false;              // copy: the consumer has read all it held
  bool threaded_ = false;
  io_thread thread_;  // last: stopped before the members it uses go
};
}  // namespace detail

input_stream::input_stream() : std::istream(nullptr) {}
input_stream::~input_stream() { close(); }

void input_stream::open(const std::string& name, std::ios_base::openmode) {
  if (buf_) return;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    open_error_ = errno;
    setstate(std::ios_base::failbit);
    return;
  }
  open_error_ = 0;
  std::string head(kHeadBytes, '\0');
  const ssize_t n = read_full(fd, head.data(), head.size());
  head.resize(n < 0 ? 0 : static_cast<size_t>(n));
  try {
    refuse_other_compression(name, head);
  } catch (...) {  // the fatal path throws in fuzz builds: the file must not stay open
    ::close(fd);
    throw;
  }
  buf_ = std::make_unique<detail::read_ahead>(fd, name, std::move(head), n < 0);
  rdbuf(buf_.get());
  clear();
}

void input_stream::close() {
  if (!buf_) return;
  rdbuf(nullptr);
  buf_.reset();
}

bool input_stream::read_failed() const { return buf_ && buf_->read_failed(); }
bool input_stream::gzip() const { return buf_ && buf_->gzip(); }
}  // namespace orv
