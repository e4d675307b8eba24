// Input byte streams: plain and gzip files, read ahead.
#include "file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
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

namespace {
// read_full at a file offset, leaving the file's own offset alone.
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
}  // namespace

namespace detail {
// The content of one input file. A gzip file comes in blocks, inflated on a reader thread
// while the consumer works on the block before, one block held by the consumer, many blocks
// ahead, so that inflating, the slower part, goes on while the consumer works on a batch
// instead of when it asks for one (a plain pipe is read the same way, a few blocks ahead). A
// plain regular file is read when asked for, straight into the consumer's buffer, a large
// request in pieces at their offsets on the worker threads: one thread copying from the page
// cache (and a reader thread's blocks copied once more) held every worker up while a window
// of input was refilled.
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
    if (gzip_) gz_ = std::make_unique<gzip_reader>(fd_, name_, head_);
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
    ::close(fd_);
  }
  bool gzip() const { return gzip_; }
  bool read_failed() {
    std::lock_guard<std::mutex> lock(m_);
    return read_failed_;
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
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
    if (gz_) {
      n = gz_->fill(out, kBlock);
      failed = gz_->read_failed;
      error = gz_->error;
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
