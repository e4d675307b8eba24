#include "parallel_inflate.h"

#include <isa-l/igzip_lib.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "deflate_scan.h"
#include "io_thread.h"

namespace orv {
namespace {
constexpr size_t kNone = SIZE_MAX;
constexpr size_t kIn = size_t{1} << 20;        // input read per ISA-L call
constexpr size_t kSlack = size_t{512} << 10;   // read past a window to decode a block found in it
constexpr size_t kTailRoom = size_t{1} << 17;  // output room for the last symbols before a cut
size_t chunk_for_tests = 0;

// The two made-up windows: their bytes differ at every position (bit 7: bit 7 of the position,
// then its complement), and the pair of bytes tells the position.
struct windows_t {
  uint8_t a[deflate::kWindow], b[deflate::kWindow];
  windows_t() {
    for (size_t j = 0; j < deflate::kWindow; ++j) {
      a[j] = static_cast<uint8_t>(j & 0xff);
      b[j] = static_cast<uint8_t>((((j >> 7) & 1) ^ 1) << 7 | j >> 8);
    }
  }
};
const windows_t& windows() {
  static const windows_t w;
  return w;
}

// One ISA-L inflation of raw deflate data from a bit offset of the file with a window.
class run_t {
 public:
  // cap: the most content the run may hold.
  run_t(int fd, byte_buffer& out, size_t reserve, size_t cap) : fd_(fd), out_(out), cap_(cap) {
    out_.reserve(std::max(reserve, kTailRoom * 2));
  }
  // Starts at bit from; false where the first byte cannot be read.
  bool begin(uint64_t from, const uint8_t* window, size_t wlen) {
    isal_inflate_init(&st_);
    st_.crc_flag = ISAL_DEFLATE;
    if (wlen > 0)
      isal_inflate_set_dict(&st_, const_cast<uint8_t*>(window), static_cast<uint32_t>(wlen));
    uint8_t first;
    if (pread_full(fd_, reinterpret_cast<char*>(&first), 1, static_cast<off_t>(from / 8)) != 1)
      return false;
    const unsigned skip = static_cast<unsigned>(from % 8);
    st_.read_in = first >> skip;
    st_.read_in_length = static_cast<int32_t>(8 - skip);
    at_ = from / 8 + 1;
    return true;
  }
  enum feed_end { fed, finished, damaged, unreadable, overflow };
  // Inflates the file's bytes up to byte until (exclusive): fed, or the final block ended
  // (final_bit() says where), or damage (error()), or a read error.
  feed_end feed(uint64_t until, const std::atomic<bool>& stop) {
    while (at_ < until) {
      if (stop.load(std::memory_order_relaxed)) return unreadable;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kIn, until - at_));
      in_.reserve(kIn);
      const ssize_t got =
          pread_full(fd_, reinterpret_cast<char*>(in_.data), n, static_cast<off_t>(at_));
      if (got < 0) return unreadable;
      if (got == 0) return fed;  // the file is shorter than it was: the caller sees the cut
      st_.next_in = in_.data;
      st_.avail_in = static_cast<uint32_t>(got);
      const uint64_t piece_at = at_;
      at_ += static_cast<uint64_t>(got);
      while (st_.avail_in > 0) {
        if (!room(kTailRoom)) return overflow;
        const int ret = isal_inflate(&st_);
        sync_size();
        if (ret < 0) {
          error_ = ret;
          return damaged;
        }
        if (st_.block_state == ISAL_BLOCK_FINISH) {
          final_bit_ = (piece_at + static_cast<uint64_t>(st_.next_in - in_.data)) * 8 -
                       static_cast<uint64_t>(st_.read_in_length);
          return finished;
        }
      }
      if (static_cast<size_t>(got) < n) return fed;
    }
    return fed;
  }
  // With the input fed up to the byte of bit cut: whether the data read so far ends a block
  // exactly at cut. The bits from cut on are replaced by a header no block may have (the
  // reserved block type), so the inflation fails there exactly when a block ends at cut; the
  // size is then the content up to cut. The run itself is left as it was, to go on past cut.
  bool ends_at(uint64_t cut, size_t& size) {
    uint8_t byte;
    if (pread_full(fd_, reinterpret_cast<char*>(&byte), 1, static_cast<off_t>(cut / 8)) != 1)
      return false;
    const unsigned keep = static_cast<unsigned>(cut % 8);
    uint8_t tail[16];
    std::memset(tail, 0xff, sizeof tail);
    tail[0] = static_cast<uint8_t>((byte & ((1u << keep) - 1)) | (0xffu << keep));
    if (!room(kTailRoom)) return false;
    inflate_state trial = st_;
    trial.next_in = tail;
    trial.avail_in = sizeof tail;
    const int ret = isal_inflate(&trial);
    size = trial.total_out;
    return ret == ISAL_INVALID_BLOCK;
  }
  size_t size() const { return size_; }
  uint64_t final_bit() const { return final_bit_; }
  int error() const { return error_; }
  uint64_t at() const { return at_; }

 private:
  bool room(size_t want) {
    if (size_ + want > cap_) return false;
    if (out_.capacity - size_ < want)
      out_.reserve(std::min(cap_, std::max(out_.capacity + out_.capacity / 2, size_ + want)));
    st_.next_out = out_.data + size_;
    st_.avail_out = static_cast<uint32_t>(std::min<size_t>(out_.capacity - size_, UINT32_MAX));
    return true;
  }
  void sync_size() { size_ = st_.total_out; }
  int fd_;
  byte_buffer& out_;
  size_t cap_;
  static thread_local byte_buffer in_;
  inflate_state st_{};
  uint64_t at_ = 0;  // the next byte of the file to feed
  size_t size_ = 0;
  uint64_t final_bit_ = 0;
  int error_ = 0;
};
thread_local byte_buffer run_t::in_;
}  // namespace

// Mapped directly, not from the heap: the buffers of a chunk are made on one thread and
// freed on another, and the heap's per-thread arenas kept what was freed (200 MB more at the
// peak of a run); a mapping goes back to the system whole, and grows without a copy.
void byte_buffer::reserve(size_t n) {
  if (n <= capacity) return;
  void* p = data ? ::mremap(data, capacity, n, MREMAP_MAYMOVE)
                 : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {  // out of memory as operator new is: the run's handler reports it
    if (const std::new_handler handler = std::get_new_handler()) handler();
    throw std::bad_alloc();
  }
  data = static_cast<uint8_t*>(p);
  capacity = n;
}

byte_buffer::~byte_buffer() {
  if (data) ::munmap(data, capacity);
}

byte_buffer::byte_buffer(byte_buffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), capacity(std::exchange(other.capacity, 0)) {}

byte_buffer& byte_buffer::operator=(byte_buffer&& other) noexcept {
  if (this != &other) {
    if (data) ::munmap(data, capacity);
    data = std::exchange(other.data, nullptr);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

struct parallel_inflater::chunk_t {
  uint64_t from = 0, to = 0;  // the compressed bytes its start is looked for in
  int find_state = 0;         // 0 not begun, 1 being found, 2 found
  size_t start_bit = kNone;   // where its first block starts (kNone: none starts in it)
  bool done = false;          // its content is ready to hand out, or it is passed over
  byte_buffer out, other;     // with the two windows, or the content (known)
  size_t size = 0;
  bool known = false;  // out holds the content
  uint64_t end_bit = 0;
  size_t next = kNone;  // the chunk whose start it ends at
  bool final = false;   // it ends with the member's final block
  int error = 0;
  bool truncated = false, read_failed = false, mismatch = false;
  bool overflow = false;  // its content would pass the cap: the serial reader goes on from it
  bool inflated = false;  // run_chunk has run (its content may still name window bytes)
  // Its place among the chunks the content is made of: the content before it (up to 32 KiB),
  // once the chunk before has ended at its start; or passed over.
  bool placed = false, passed = false;
  std::vector<uint8_t> window;
  bool redo = false;  // inflated again from its window (a job)
};

size_t parallel_inflater::chunk_bytes() {
  return chunk_for_tests ? chunk_for_tests : size_t{2} << 20;
}
void parallel_inflater::set_chunk_for_tests(size_t bytes) { chunk_for_tests = bytes; }
size_t parallel_inflater::content_cap() const {
  return std::max(chunk_bytes_ * 8, size_t{4} << 20);
}

parallel_inflater::parallel_inflater(int fd, uint64_t start, uint64_t file_size, unsigned threads,
                                     note_fn note)
    : fd_(fd),
      start_(start),
      file_size_(file_size),
      chunk_bytes_(chunk_bytes()),
      note_(std::move(note)),
      ahead_(std::max(1u, threads) + 2),
      noted_(start) {
  const uint64_t span = file_size_ > start_ ? file_size_ - start_ : 0;
  chunks_ = std::max<size_t>(1, static_cast<size_t>((span + chunk_bytes_ - 1) / chunk_bytes_));
  chunk_.resize(chunks_);
  for (size_t k = 0; k < chunks_; ++k) {
    chunk_[k] = std::make_unique<chunk_t>();
    chunk_[k]->from = start_ + k * chunk_bytes_;
    chunk_[k]->to = std::min<uint64_t>(file_size_, chunk_[k]->from + chunk_bytes_);
  }
  chunk_[0]->start_bit = start_ * 8;
  chunk_[0]->find_state = 2;
  chunk_[0]->placed = true;  // nothing before the member's first byte
  for (unsigned t = 0; t < threads; ++t) {
    auto thread = std::make_unique<io_thread>();
    if (!thread->start([this] { work(); })) break;
    threads_.push_back(std::move(thread));
  }
}

parallel_inflater::~parallel_inflater() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  threads_.clear();  // joined
}

void parallel_inflater::work() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || job_ready(); });
    if (stop_) return;
    run_job(lock);
  }
}

bool parallel_inflater::job_ready() const {
  return !jobs_.empty() || std::max(next_job_, emitting_) < std::min(chunks_, emitting_ + ahead_);
}

void parallel_inflater::run_job(std::unique_lock<std::mutex>& lock) {
  if (!jobs_.empty()) {  // resolving and inflating again come first: the content waits on them
    const size_t k = jobs_.front();
    jobs_.pop_front();
    chunk_t& c = *chunk_[k];
    lock.unlock();
    if (c.redo) {
      run_chunk(k, c.start_bit, c.window.data(), c.window.size());
      lock.lock();
      c.redo = false;
      advance();
      return;
    }
    resolve(c, 0, c.size - std::min(c.size, deflate::kWindow), c.window.data(), c.window.size());
    lock.lock();
    give_buffer(c.other);
    c.known = true;
    c.done = true;
    cv_.notify_all();
    return;
  }
  next_job_ = std::max(next_job_, emitting_);
  const size_t k = next_job_++;
  chunk_t& c = *chunk_[k];
  if (c.passed) return;
  c.out = take_buffer();
  // Placed already (the reader is behind and the chunk before is done): one run with the
  // window itself; else two with the made-up windows.
  const bool placed = c.placed;
  if (!placed) c.other = take_buffer();
  lock.unlock();
  const size_t start = k == 0 ? c.start_bit : start_of(k);
  if (placed)
    run_chunk(k, start, c.window.data(), c.window.size());
  else if (start != kNone)
    run_chunk(k, start, windows().a, deflate::kWindow);
  lock.lock();
  c.inflated = true;
  if (c.passed) {  // passed over while it ran: its content is in the chunk before
    give_buffer(c.out);
    give_buffer(c.other);
  }
  advance();
}

void parallel_inflater::advance() {
  // The chunks in the order of the content, each placed by the one before: its last bytes
  // resolved here (32 KiB at the most) make the next one's window, the rest is a job.
  while (!chain_ended_) {
    chunk_t& c = *chunk_[chain_];
    if (!c.inflated || c.redo) break;
    if (c.overflow) {
      // Content this compressible would hold too much memory in chunks (a run of one letter
      // inflates a thousandfold): the reader inflates the rest of the member on its own,
      // from this chunk's start, which is a block boundary now.
      give_buffer(c.out);
      give_buffer(c.other);
      c.done = true;
      chain_ended_ = true;
      break;
    }
    if (c.mismatch) {
      // Two runs that disagree where the same bits cannot make them (the file changed between
      // them): inflated again from the window itself, in one run.
      c.mismatch = false;
      c.redo = true;
      jobs_.push_back(chain_);
      break;
    }
    const size_t tail = std::min(c.size, deflate::kWindow), body = c.size - tail;
    if (!c.known) resolve(c, body, c.size, c.window.data(), c.window.size());
    const bool goes_on = c.next != kNone && !c.error;
    const size_t last = goes_on ? c.next : chunks_;
    for (size_t m = chain_ + 1; m < last; ++m) {
      chunk_t& passed = *chunk_[m];
      passed.passed = true;
      if (passed.inflated) {
        give_buffer(passed.out);
        give_buffer(passed.other);
      }
    }
    if (goes_on) {
      chunk_t& n = *chunk_[c.next];
      const size_t keep = std::min(deflate::kWindow - tail, c.window.size());
      n.window.assign(c.window.end() - static_cast<ptrdiff_t>(keep), c.window.end());
      n.window.insert(n.window.end(), c.out.data + body, c.out.data + c.size);
      n.placed = true;
    }
    if (c.known || c.size == 0) {
      give_buffer(c.other);
      c.known = true;
      c.done = true;
    } else {
      jobs_.push_back(chain_);
    }
    if (goes_on)
      chain_ = c.next;
    else
      chain_ended_ = true;
  }
  cv_.notify_all();
}

bool parallel_inflater::find_start(chunk_t& c) {
  // Looked for a window at a time, with room past it for the block found to be decoded whole
  // (a block longer than that is passed over, and one further on found instead): a block
  // starts within the first few KiB of most chunks.
  constexpr size_t kLook = size_t{256} << 10;
  thread_local std::vector<uint8_t> in;
  for (uint64_t at = c.from; at < c.to; at += kLook) {
    const uint64_t end = std::min<uint64_t>(file_size_, at + kLook + kSlack);
    in.resize(static_cast<size_t>(end - at));
    const ssize_t got =
        pread_full(fd_, reinterpret_cast<char*>(in.data()), in.size(), static_cast<off_t>(at));
    if (got < 0) return false;
    const size_t n = static_cast<size_t>(got);
    const size_t span = static_cast<size_t>(std::min<uint64_t>(kLook, c.to - at)) * 8;
    const size_t p = deflate::find_block(in.data(), n, 0, std::min(span, n * 8));
    if (p < span) {
      c.start_bit = static_cast<size_t>(at * 8 + p);
      return true;
    }
  }
  c.start_bit = kNone;
  return true;
}

size_t parallel_inflater::start_of(size_t j) {
  chunk_t& c = *chunk_[j];
  std::unique_lock<std::mutex> lock(m_);
  if (c.find_state == 0) {
    c.find_state = 1;
    lock.unlock();
    const bool readable = find_start(c);
    lock.lock();
    if (!readable) c.start_bit = kNone;  // the chunk before meets the read error itself
    c.find_state = 2;
    cv_.notify_all();
  }
  cv_.wait(lock, [&] { return c.find_state == 2 || stop_; });
  return c.find_state == 2 ? c.start_bit : kNone;
}

void parallel_inflater::run_chunk(size_t k, size_t start, const uint8_t* window, size_t wlen) {
  chunk_t& c = *chunk_[k];
  c.known = window != windows().a;
  c.size = 0;
  c.end_bit = 0;
  c.next = kNone;
  c.final = c.truncated = c.read_failed = c.mismatch = c.overflow = false;
  c.error = 0;
  const size_t cap = content_cap();
  run_t first(fd_, c.out, chunk_bytes_ * 5 / 2, cap);  // sequence text: 2.1 to 2.4 times
  if (!first.begin(start, window, wlen)) {
    c.read_failed = true;
    return;
  }
  // Cut at the next chunk's start that ends a block here; on to the one after where it does
  // not (that chunk found a start that is not one of these blocks, or none).
  uint64_t cut = 0;
  for (size_t j = k + 1;; ++j) {
    size_t next_start = kNone;
    while (j < chunks_ && (next_start = start_of(j)) == kNone) {
      if (stop_) return;
      ++j;
    }
    const uint64_t until = j < chunks_ ? next_start / 8 : file_size_;
    const run_t::feed_end how = first.feed(until, stop_);
    if (how == run_t::finished) {
      c.final = true;
      c.end_bit = first.final_bit();
      break;
    }
    if (how == run_t::damaged) {
      c.error = first.error();
      break;
    }
    if (how == run_t::overflow) {
      c.overflow = true;
      return;
    }
    if (how == run_t::unreadable) {
      c.read_failed = !stop_;
      return;
    }
    if (j >= chunks_ || first.at() < until) {  // the file ends inside the member
      c.truncated = true;
      break;
    }
    size_t size = 0;
    if (first.ends_at(next_start, size)) {
      cut = next_start;
      c.end_bit = cut;
      c.next = j;
      c.size = size;
      break;
    }
  }
  if (c.next == kNone) c.size = first.size();
  if (c.known) return;
  // The second window over the same bits, to the same end.
  run_t second(fd_, c.other, c.size + kTailRoom, cap);
  bool same = second.begin(start, windows().b, deflate::kWindow);
  if (same) {
    const uint64_t until = c.next != kNone ? cut / 8 : first.at();
    const run_t::feed_end how = second.feed(until, stop_);
    size_t size = second.size();
    if (c.next != kNone)
      same = how == run_t::fed && second.ends_at(cut, size);
    else if (c.final)
      same = how == run_t::finished && second.final_bit() == c.end_bit;
    else if (c.error)
      same = how == run_t::damaged;
    same = same && size == c.size;
  }
  c.mismatch = !same && !stop_;
}

void parallel_inflater::resolve(chunk_t& c, size_t from, size_t to, const uint8_t* window,
                                size_t wlen) {
  uint8_t* a = c.out.data;
  const uint8_t* b = c.other.data;
  const size_t missing = deflate::kWindow - wlen;
  if (missing == 0) {
    // About a tenth of the bytes of sequence text differ, scattered: eight compared at once,
    // each differing byte then found from the lowest set bit.
    size_t i = from;
    for (; i + 8 <= to; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      for (uint64_t d = x ^ y; d != 0;) {
        const unsigned at = static_cast<unsigned>(__builtin_ctzll(d)) / 8;
        const size_t j = a[i + at] | static_cast<size_t>(b[i + at] & 0x7f) << 8;
        a[i + at] = window[j];
        d &= ~(uint64_t{0xff} << (at * 8));
      }
    }
    for (; i < to; ++i)
      if (a[i] != b[i]) a[i] = window[a[i] | static_cast<size_t>(b[i] & 0x7f) << 8];
    return;
  }
  for (size_t i = from; i < to; ++i) {
    if (a[i] == b[i]) continue;
    const size_t j = a[i] | static_cast<size_t>(b[i] & 0x7f) << 8;
    if (j < missing) {  // before the member's first byte: damage, as the serial inflater says
      c.size = i;
      c.error = ISAL_INVALID_LOOKBACK;
      c.final = c.truncated = false;
      c.next = kNone;
      return;
    }
    a[i] = window[j - missing];
  }
}

byte_buffer parallel_inflater::take_buffer() {
  if (spare_.empty()) return {};
  byte_buffer b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

void parallel_inflater::give_buffer(byte_buffer& b) {
  if (b.capacity > 0) spare_.push_back(std::move(b));
  b = {};
}

size_t parallel_inflater::fill(char* out, size_t cap) {
  size_t produced = 0;
  while (produced < cap && !ended_) {
    chunk_t* c;
    {
      std::unique_lock<std::mutex> lock(m_);
      c = chunk_[emitting_].get();
      while (threads_.empty() && !c->done && job_ready()) run_job(lock);  // no worker: here
      cv_.wait(lock, [&] { return c->done; });
    }
    if (c->overflow) {
      handoff_ = true;
      handoff_bit_ = c->start_bit;
      handoff_window_ = std::move(c->window);
      ended_ = true;
      break;
    }
    if (out_at_ == 0) {
      // The compressed bytes this chunk's content came from, told in order.
      const uint64_t upto = std::min<uint64_t>(file_size_, (c->end_bit + 7) / 8);
      while (noted_ < upto) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kIn, upto - noted_));
        note_bytes_.resize(n);
        if (pread_full(fd_, reinterpret_cast<char*>(note_bytes_.data()), n,
                       static_cast<off_t>(noted_)) != static_cast<ssize_t>(n)) {
          read_failed = true;
          ended_ = true;
          return produced;
        }
        note_(noted_, note_bytes_.data(), n);
        noted_ += n;
      }
    }
    const size_t take = std::min(cap - produced, c->size - out_at_);
    std::memcpy(out + produced, c->out.data + out_at_, take);
    produced += take;
    out_at_ += take;
    if (out_at_ < c->size) break;
    out_at_ = 0;
    if (c->error || c->truncated || c->read_failed || c->next == kNone) {
      isal_error = c->error;
      truncated = c->truncated;
      read_failed = c->read_failed;
      if (c->final) end_byte_ = (c->end_bit + 7) / 8;
      ended_ = true;
      break;
    }
    std::lock_guard<std::mutex> lock(m_);
    give_buffer(c->out);
    std::vector<uint8_t>().swap(c->window);
    emitting_ = c->next;
    cv_.notify_all();
  }
  return produced;
}
}  // namespace orv
