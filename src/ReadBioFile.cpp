#include "read_bio_file.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <omp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "orv_utils.h"
#include "progress.h"
#include "run_report.h"

namespace orv {
namespace {  // defined with the byte streams below
// Stops the run when the first bytes of a file are those of a compression that is not read.
void refuse_other_compression(const std::string& name, std::string_view head);
// Reads up to size bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* data, size_t size);
constexpr size_t kHeadBytes = 6;  // enough for every magic number that is checked
}  // namespace
}  // namespace orv

namespace {
// A byte as a message shows it: its value, and the character when it is printable.
std::string byte_text(unsigned char b) {
  std::string s = std::to_string(b);
  if (b > 32 && b < 127) s += std::string(" ('") + static_cast<char>(b) + "')";
  return s;
}

template <class Batch, class Iterator, class Take>
void load_records(Batch& batch, int limit, Iterator& it, const Iterator& end, Take take) {
  for (int count = 0; count < limit && it != end; ++count) {
    take(batch.next_slot(), *it);
    ++it;
  }
}
}  // namespace

void add_fq_reads(fq_batch& batch, int limit, fq_iterator& it, fq_iterator end) {
  if (it == end) return;
  it.append(batch, limit,
            [](fq_record& slot, std::string_view name, std::string_view seq, std::string_view qual) {
              slot.name.assign(name);
              slot.seq.assign(seq);
              slot.qual.assign(qual);
            });
}
void add_fq_reads_only(seq_batch& batch, int limit, fq_iterator& it, fq_iterator end) {
  if (it == end) return;
  it.append(batch, limit,
            [](std::string& slot, std::string_view, std::string_view seq, std::string_view) {
              slot.assign(seq);
            });
}
void add_fa_reads_only(seq_batch& batch, int limit, fa_iterator& it, fa_iterator end) {
  load_records(batch, limit, it, end, [](std::string& slot, const bio::fasta_sequence_type& r) {
    slot.assign(r.seq);
  });
}

namespace report {
std::map<std::string, file_tally_t>& file_tallies() {
  static std::map<std::string, file_tally_t> tallies;
  return tallies;
}

int64_t known_records(const std::vector<std::string>& files) {
  int64_t n = 0;
  for (const std::string& f : files) {
    const auto it = file_tallies().find(f);
    if (it == file_tallies().end()) return -1;
    n += it->second.records;
  }
  return n;
}

file_tally_t tally_of(const std::string& file) {
  const auto it = file_tallies().find(file);
  if (it != file_tallies().end()) return it->second;
  orv::fastq_source src(file);  // publishes the tally once it reaches the end
  seq_batch seqs;
  while (!src.at_end()) {
    seqs.clear();
    src.load_seqs(seqs, 1 << 16);
  }
  return {src.records_read(), src.bases_read()};
}
}  // namespace report

namespace orv {
void require_readable_file(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    std::ifstream probe;
    openfile(probe, name);  // prints the open warning
    abording("cannot open input file " + name);
  }
  if (!S_ISREG(st.st_mode))
    abording("input " + name +
             " is not a regular file: inputs are read more than once, so a pipe or a "
             "directory cannot be used");
  // Known before the first task starts, not when the task that reads the file opens it.
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // reported where it is opened
  std::string head(kHeadBytes, '\0');
  const ssize_t n = read_full(fd, head.data(), head.size());
  ::close(fd);
  if (n > 0) refuse_other_compression(name, std::string_view(head.data(), static_cast<size_t>(n)));
}

fastq_source::fastq_source(const std::string& name) : name_(name) {
  require_readable_file(name);
  openfile(in_, name);
  if (!in_.is_open() || in_.fail()) abording("cannot open input file " + name);
  check_read_open(name);
  it_ = fq_iterator(in_);
  check_end();
  // A FASTA or text file given as FASTQ would otherwise pass as an empty input.
  if (at_end() && it_.records_delivered() == 0 && it_.saw_input())
    abording(name_ + " holds no FASTQ record");
  if (at_end()) report::file_tallies()[name_] = {0, 0};
}

void fastq_source::check_end() {
  switch (it_.end_state()) {
    case bio::fastq_end::bad_length:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": quality length " + std::to_string(it_.bad_qual_length()) +
               " differs from sequence length " + std::to_string(it_.bad_seq_length()));
    case bio::fastq_end::bad_header:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": a line after its " + std::to_string(it_.bad_seq_length()) +
               " quality letters does not begin with \"@\"");
    case bio::fastq_end::bad_base:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": byte " + byte_text(it_.bad_byte()) + " in the sequence");
    case bio::fastq_end::bad_qual:
      abording("malformed FASTQ record " + std::to_string(it_.records_delivered() + 1) + " in " +
               name_ + ": quality byte " + byte_text(it_.bad_byte()) + " outside 33..126");
    default:
      break;
  }
  if (in_.read_failed()) abording("cannot read input file " + name_);
  if (at_end() && !end_checked_) {  // a whole pass: the file must still be the one it began with
    end_checked_ = true;
    check_read_end(name_);
  }
}

template <class Batch, class Length>
void fastq_source::loaded(const Batch& batch, size_t before, Length length) {
  int64_t bases = 0;
  for (size_t i = before; i < batch.size(); ++i) bases += static_cast<int64_t>(length(batch[i]));
  bases_ += bases;
  const int64_t n = static_cast<int64_t>(batch.size() - before);
  // About what the records took in the file: the progress meter needs no exact figure.
  progress_reads(n, 2 * bases + 8 * n);
  if (at_end()) report::file_tallies()[name_] = {records_read(), bases_};
}

int fastq_source::load(fq_batch& batch, int limit) {
  const size_t before = batch.size();
  add_fq_reads(batch, limit, it_, fq_iterator());
  check_end();
  loaded(batch, before, [](const fq_record& r) { return r.seq.size(); });
  return static_cast<int>(batch.size() - before);
}

int fastq_source::load_seqs(seq_batch& batch, int limit) {
  const size_t before = batch.size();
  add_fq_reads_only(batch, limit, it_, fq_iterator());
  check_end();
  loaded(batch, before, [](const std::string& s) { return s.size(); });
  return static_cast<int>(batch.size() - before);
}

fastq_pair_source::fastq_pair_source(const std::string& first, const std::string& second)
    : first_(first), second_(second) {
  check_step(0, 0);
}

void fastq_pair_source::check_step(int n1, int n2) const {
  if (n1 == n2 && first_.at_end() == second_.at_end()) return;
  const int64_t r1 = first_.records_read(), r2 = second_.records_read();
  const bool first_shorter = r1 != r2 ? r1 < r2 : first_.at_end();
  const fastq_source& shorter = first_shorter ? first_ : second_;
  unequal_pair_files(first_.name(), second_.name(), shorter.name(), shorter.records_read());
}

void unequal_pair_files(const std::string& first, const std::string& second,
                        const std::string& shorter, int64_t records) {
  const std::string& longer = shorter == first ? second : first;
  abording("paired files " + first + " and " + second +
           " hold different numbers of records: " + shorter + " ends after record " +
           std::to_string(records) + " while " + longer + " goes on");
}

int fastq_pair_source::load(fq_batch& first_half, fq_batch& second_half, int limit) {
  const int n1 = first_.load(first_half, limit);
  const int n2 = second_.load(second_half, limit);
  check_step(n1, n2);
  return n1;
}

int fastq_pair_source::load_seqs(seq_batch& first_half, seq_batch& second_half, int limit) {
  const int n1 = first_.load_seqs(first_half, limit);
  const int n2 = second_.load_seqs(second_half, limit);
  check_step(n1, n2);
  return n1;
}

void output_file::open(const std::string& name, bool append) {
  if (sink_.is_open()) return;
  name_ = name;
  if (!sink_.open(name, append)) {
    std::ofstream probe;  // the open warning, as for every stream
    openfile(probe, name, std::ios_base::out | std::ios_base::app);
    abording("cannot open output file " + name);
  }
  // Appended records join what the file held, as far as the run knows it.
  const auto known = report::file_tallies().find(name);
  const bool continues = append && known != report::file_tallies().end();
  records_ = continues ? known->second.records : 0;
  bases_ = continues ? known->second.bases : 0;
}

void output_file::flush() {
  if (!sink_.flush()) abording("cannot write output file " + name_ + " (is the disk full?)");
}

void output_file::close() {
  if (!sink_.is_open()) return;
  if (!sink_.close())
    abording((sink_.close_failed() ? "cannot close output file " : "cannot write output file ") +
             name_ + " (is the disk full?)");
  note_written(name_);  // what a later task reads must be what was written here
  report::file_tallies()[name_] = {records_, bases_};
}
}  // namespace orv

// ---- byte streams: plain and gzip files, read ahead and written behind ----

namespace orv {
namespace {
std::atomic<int> g_gz_level{kDefaultGzLevel};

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

// The compressions that are recognised but not read, by their magic bytes.
const char* other_compression(const unsigned char* head, size_t n) {
  if (n >= 4 && head[0] == 'B' && head[1] == 'Z' && head[2] == 'h' && head[3] >= '1' &&
      head[3] <= '9')
    return "bzip2";
  if (n >= 6 && std::memcmp(head, "\xFD" "7zXZ\0", 6) == 0) return "xz";
  if (n >= 4 && std::memcmp(head, "\x28\xB5\x2F\xFD", 4) == 0) return "zstd";
  return nullptr;
}
void refuse_other_compression(const std::string& name, std::string_view head) {
  if (const char* other =
          other_compression(reinterpret_cast<const unsigned char*>(head.data()), head.size()))
    abording(name + " is compressed with " + other +
             ": only plain and gzip-compressed files are read (decompress it, or recompress it "
             "with gzip)");
}

// Streaming inflate of a gzip file, member after member (concatenated gzip files and bgzip
// output hold many), with every member's CRC-32 and length checked.
class gzip_reader {
 public:
  gzip_reader(int fd, const std::string& name, std::string_view head)
      : fd_(fd), name_(name), in_(kInBlock), state_(std::make_unique<inflate_state>()) {
    std::memcpy(in_.data(), head.data(), head.size());
    state_->next_in = in_.data();
    state_->avail_in = static_cast<uint32_t>(head.size());
  }
  // Fills out with up to cap bytes of content; returns the count, 0 at the end. A read error
  // sets read_failed, damaged data sets error; both end the content.
  size_t fill(char* out, size_t cap) {
    size_t produced = 0;
    while (produced < cap && error.empty() && !read_failed) {
      if (!in_member_) {
        if (!more_input(2)) {
          if (state_->avail_in != 0) error = name_ + ": bytes after the last gzip member are not gzip data (trailing garbage)";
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
  std::string error;
  bool read_failed = false;

 private:
#ifdef READPREP_FUZZ
  static constexpr size_t kInBlock = 256;  // a fuzzer's short inputs then cross block boundaries
#else
  static constexpr size_t kInBlock = size_t{1} << 20;
#endif
  static std::string inflate_error(int ret) {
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
  // Makes at least want bytes of input available unless the file ends first; false when
  // fewer remain.
  bool more_input(uint32_t want) {
    while (state_->avail_in < want && !eof_) {
      const size_t keep = state_->avail_in;
      std::memmove(in_.data(), state_->next_in, keep);
      const ssize_t n = read_full(fd_, reinterpret_cast<char*>(in_.data() + keep),
                                  in_.size() - keep);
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
  int fd_;
  const std::string& name_;
  std::vector<uint8_t> in_;
  std::unique_ptr<inflate_state> state_;
  bool in_member_ = false;
  bool eof_ = false;
};
}  // namespace

bool gz_name(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".gz";
}
void set_gz_level(int level) { g_gz_level = std::clamp(level, 1, 9); }
int gz_level() { return g_gz_level; }

namespace {
// A thread with a small stack (its buffers are on the heap), so that the threads of many
// open files fit under an address-space limit. Where no thread can be made, start() returns
// false and the owner does the work itself, on the caller's thread.
class io_thread {
 public:
  io_thread() = default;
  io_thread(const io_thread&) = delete;
  io_thread& operator=(const io_thread&) = delete;
  ~io_thread() { join(); }
  bool start(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    const int rc = pthread_create(&thread_, &attr, &io_thread::entry, job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete job;
      return false;
    }
    running_ = true;
    return true;
  }
  void join() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  static constexpr size_t kStack = size_t{1} << 20;
  static void* entry(void* job) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(job));
    (*work)();
    return nullptr;
  }
  pthread_t thread_{};
  bool running_ = false;
};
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
#pragma omp parallel for schedule(static) if (parallel_ && pieces > 1)
    for (size_t p = 0; p < pieces; ++p) {
      const size_t off = p * kPiece;
      pieces_[p] = pread_full(fd_, base + off, std::min(kPiece, want - off),
                              from + static_cast<off_t>(off));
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
      if (r < 0) failed = true;
      else n += static_cast<size_t>(r);
      finished = n < kBlock || failed;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      sizes_[slot] = n;
      if (n > 0) ready_.push_back(slot);
      else free_.push_back(slot);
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
    setstate(std::ios_base::failbit);
    return;
  }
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

// ---- output: members compressed in parallel, written in order on the file's writer ----

namespace {
// Uncompressed size at which a gzip member ends (at the next record end), and at which plain
// text is handed to the writer. Members of a fixed size keep a file's bytes the same for every
// thread count and batch size.
constexpr size_t kMemberSize = size_t{1} << 20;
constexpr size_t kPlainChunk = size_t{4} << 20;
// A member is cut without a record end once this large: text without line ends must not grow
// without bound.
constexpr size_t kMemberLimit = 16 * kMemberSize;
constexpr int kMaxDeflateThreads = 32;

struct write_job {
  std::string text;
  std::vector<uint8_t> packed;  // the gzip member of text
  int level = 0;
  bool done = false;            // guarded by the owning file's mutex
  detail::write_behind* owner = nullptr;
};

// Compresses text into one gzip member with this thread's compressor. Level 1, the default,
// is ISA-L's fastest level: about twice libdeflate's level 1 for FASTQ at files 3 % larger
// (bench/gz_bench.cpp). Levels 2 to 9 are libdeflate's, which follow zlib's scale; ISA-L's
// higher levels do not make FASTQ smaller.
void deflate_member(int level, const std::string& text, std::vector<uint8_t>& packed) {
  if (level == 1) {
    thread_local std::vector<uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
    // Stored blocks at worst: a few bytes per 64 KiB, plus the header and trailer.
    packed.resize(text.size() + text.size() / 64 + 1024);
    isal_zstream z;
    isal_deflate_stateless_init(&z);
    z.level = 1;
    z.level_buf = level_buf.data();
    z.level_buf_size = static_cast<uint32_t>(level_buf.size());
    z.gzip_flag = IGZIP_GZIP;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uint32_t>(text.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uint32_t>(packed.size());
    if (isal_deflate_stateless(&z) == COMP_OK) {
      packed.resize(z.total_out);
      return;
    }
    level = 2;  // no room for a text that does not compress: libdeflate bounds its output
  }
  struct compressors_t {
    libdeflate_compressor* at[10] = {};
    ~compressors_t() {
      for (auto* c : at) libdeflate_free_compressor(c);
    }
  };
  thread_local compressors_t compressors;
  libdeflate_compressor*& c = compressors.at[level];
  if (!c) c = libdeflate_alloc_compressor(level);
  if (!c) abording("out of memory while compressing a gzip output");
  packed.resize(libdeflate_gzip_compress_bound(c, text.size()));
  const size_t n =
      libdeflate_gzip_compress(c, text.data(), text.size(), packed.data(), packed.size());
  if (n == 0) abording("gzip compression failed: SC failed");
  packed.resize(n);
}

// Threads that compress members of every gzip output, first come first served; the owner's
// writer puts them back in order. Started on the first gzip output, one per worker thread;
// with none (no thread could be made) the owner compresses itself.
class deflate_pool {
 public:
  static deflate_pool& get() {
    // -pthreads may ask for far more threads than compressing needs.
    static deflate_pool pool(std::clamp(omp_get_max_threads(), 1, kMaxDeflateThreads));
    return pool;
  }
  void submit(write_job* job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      jobs_.push_back(job);
    }
    cv_.notify_one();
  }
  size_t size() const { return threads_.size(); }
  ~deflate_pool() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // joins
  }

 private:
  explicit deflate_pool(int n) {
    for (int i = 0; i < n; ++i) {
      auto t = std::make_unique<io_thread>();
      if (!t->start([this] { run(); })) break;
      threads_.push_back(std::move(t));
    }
  }
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<write_job*> jobs_;
  std::vector<std::unique_ptr<io_thread>> threads_;
  bool stop_ = false;
};

// The regular files written since the driver last called forget_outputs, for the fatal path
// to remove: the output of a task that stopped must not be mistaken for a finished one.
struct written_output_t {
  std::string name;
  dev_t dev;
  ino_t ino;
};
std::mutex g_outputs_mutex;
std::vector<written_output_t> g_outputs;

// Outputs that end the run as finals, whose data the finals' sync must find on the disk.
std::set<std::string>& early_writeback_names() {
  static std::set<std::string> names;
  return names;
}

void remember_output(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;  // never a device or a pipe
  std::lock_guard<std::mutex> lock(g_outputs_mutex);
  for (const auto& o : g_outputs)
    if (o.dev == st.st_dev && o.ino == st.st_ino) return;
  g_outputs.push_back({name, st.st_dev, st.st_ino});
}
}  // namespace

namespace detail {
// The writing side of one output: members in file order, each written once its compression
// is done, on a writer thread (or, where none could be made, at once on the caller's).
class write_behind {
 public:
  write_behind(int fd, std::string name, bool gzip)
      : fd_(fd), name_(std::move(name)), gzip_(gzip), level_(gz_level()) {
    pool_ = gzip_ ? deflate_pool::get().size() : 0;
    // Members in flight: enough to keep the pool busy, bounded so that an output that is
    // made faster than it is compressed holds at most about 24 MiB.
    // Plain pieces are the workers' own blocks, handed on as they are: enough of them in
    // flight that the main thread seldom waits for a write.
    max_jobs_ = gzip_ ? 2 * std::min<size_t>(pool_, 8) + 2 : 8;
    remember_output(fd_, name_);
    early_ = early_writeback_names().count(name_) > 0;
    threaded_ = writer_.start([this] { run(); });
  }
  ~write_behind() { finish(); }
  bool gzip() const { return gzip_; }
  // Takes text (swapped for an empty buffer with capacity) and queues it; waits while the
  // queue is full.
  void hand_over(std::string& text) {
    if (!threaded_) {
      if (gzip_) deflate_member(level_, text, packed_);
      write(gzip_ ? std::string_view(reinterpret_cast<const char*>(packed_.data()),
                                     packed_.size())
                  : std::string_view(text));
      text.clear();
      return;
    }
    write_job* job;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return queue_.size() < max_jobs_; });
      if (spare_.empty()) spare_.push_back(std::make_unique<write_job>());
      job = spare_.back().release();
      spare_.pop_back();
      job->text.swap(text);
      job->done = !gzip_ || pool_ == 0;
      job->level = level_;
      job->owner = this;
      if (gzip_ && pool_ == 0) deflate_member(level_, job->text, job->packed);
      queue_.push_back(job);
    }
    cv_.notify_all();
    text.clear();
    if (!job->done) deflate_pool::get().submit(job);
  }
  void mark_done(write_job* job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      job->done = true;
    }
    cv_.notify_all();
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(m_);
    return failed_;
  }
  int error() {
    std::lock_guard<std::mutex> lock(m_);
    return error_;
  }
  // Waits for every queued member to be written and closes the file; false on any failure.
  bool finish() {
    if (fd_ < 0) return !failed_ && !close_failed_;
    if (threaded_) {
      {
        std::lock_guard<std::mutex> lock(m_);
        closing_ = true;
      }
      cv_.notify_all();
      writer_.join();
    }
    if (::close(fd_) != 0 && !failed_) {
      close_failed_ = true;
      error_ = errno;
    }
    fd_ = -1;
    return !failed_ && !close_failed_;
  }
  bool close_failed() const { return close_failed_; }

 private:
  void run() {
    for (;;) {
      write_job* job;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return (!queue_.empty() && queue_.front()->done) ||
                                       (closing_ && queue_.empty()); });
        if (queue_.empty()) return;
        job = queue_.front();
      }
      write(gzip_ ? std::string_view(reinterpret_cast<const char*>(job->packed.data()),
                                     job->packed.size())
                  : std::string_view(job->text));
      {
        std::lock_guard<std::mutex> lock(m_);
        queue_.pop_front();
        job->text.clear();
        spare_.emplace_back(job);
      }
      cv_.notify_all();
    }
  }
  void write(std::string_view bytes) {
    if (failed_) return;  // later members are dropped: the file is lost either way
    const bool ok = write_full(fd_, bytes.data(), bytes.size());
    const int err = errno;
    if (ok && early_ && (unsynced_ += bytes.size()) >= kWritebackStep) {
      // Starts the disk writes now, without waiting for them: the sync that makes the final
      // durable then has little left to wait for. Best effort; the sync reports failures.
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      unsynced_ = 0;
    }
    if (ok) return;
    std::lock_guard<std::mutex> lock(m_);
    failed_ = true;
    error_ = err;
  }
  int fd_;
  std::string name_;
  bool gzip_;
  int level_;
  size_t pool_ = 0;  // threads compressing members; 0: compressed here
  size_t max_jobs_;
  std::vector<uint8_t> packed_;  // the member being written when there is no writer thread
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<write_job*> queue_;                   // in file order
  std::vector<std::unique_ptr<write_job>> spare_;  // jobs whose buffers are reused
  bool closing_ = false, failed_ = false, close_failed_ = false;
  static constexpr size_t kWritebackStep = size_t{16} << 20;
  bool early_ = false;    // a final: its bytes go to the disk as they are written
  size_t unsynced_ = 0;   // bytes written since the disk writes were last started
  int error_ = 0;  // errno of the first failure
  bool threaded_ = false;
  io_thread writer_;  // last: stopped before the members it uses go
};
}  // namespace detail

void deflate_pool::run() {
  for (;;) {
    write_job* job;
    {
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return !jobs_.empty() || stop_; });
      if (jobs_.empty()) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    deflate_member(job->level, job->text, job->packed);
    job->owner->mark_done(job);
  }
}

byte_sink::byte_sink() = default;
byte_sink::~byte_sink() { impl_.reset(); }

bool byte_sink::open(const std::string& name, bool append) {
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return false;
  impl_ = std::make_unique<detail::write_behind>(fd, name, gz_name(name));
  cut_ = impl_->gzip() ? kMemberSize : kPlainChunk;
  phase_ = 0;
  pending_.clear();
  pending_.reserve(cut_ + (size_t{1} << 16));
  return true;
}

void byte_sink::cut() {
  impl_->hand_over(pending_);
  pending_.reserve(cut_ + (size_t{1} << 16));
}

void byte_sink::add_records(std::string_view text, const std::vector<size_t>& ends) {
  size_t start = 0;
  auto next = ends.begin();
  // The first record end that takes the member to its size, found by bisection: the ends
  // ascend.
  while (next != ends.end()) {
    const size_t need = pending_.size() < cut_ ? cut_ - pending_.size() : 0;
    next = std::lower_bound(next, ends.end(), start + need);
    if (next == ends.end()) break;
    pending_.append(text.data() + start, *next - start);
    cut();
    start = *next++;
  }
  pending_.append(text.data() + start, text.size() - start);
}

void byte_sink::take_records(std::string& text, const std::vector<size_t>& ends) {
  // Below this a block is copied: handing on small pieces would mean many small writes.
  constexpr size_t kTakeAtLeast = size_t{256} << 10;
  if (impl_->gzip() || text.size() < kTakeAtLeast) {
    add_records(text, ends);
    return;
  }
  if (!pending_.empty()) impl_->hand_over(pending_);
  impl_->hand_over(text);
}

void byte_sink::write(std::string_view text) {
  if (!impl_->gzip()) {
    pending_ += text;
    if (pending_.size() >= cut_) cut();
    return;
  }
  // A member ends after the line that completes a four-line group, once it is large enough:
  // where added() would end it, however the text is split into calls.
  const char* const base = text.data();
  const size_t n = text.size();
  size_t start = 0, i = 0;
  while (i < n) {
    const void* nl = std::memchr(base + i, '\n', n - i);
    if (!nl) break;
    i = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
    if (++phase_ < 4) continue;
    phase_ = 0;
    if (pending_.size() + (i - start) >= cut_) {
      pending_.append(base + start, i - start);
      cut();
      start = i;
    }
  }
  pending_.append(base + start, n - start);
  if (pending_.size() >= kMemberLimit) cut();
}

bool byte_sink::flush() {
  if (!impl_) return true;
  if (!impl_->gzip() && !pending_.empty()) cut();
  if (!impl_->failed()) return true;
  error_ = impl_->error();
  return false;
}

bool byte_sink::close() {
  if (!impl_) return true;
  if (!pending_.empty()) impl_->hand_over(pending_);
  const bool ok = impl_->finish();
  close_failed_ = impl_->close_failed();
  error_ = impl_->error();
  impl_.reset();
  pending_.clear();
  pending_.shrink_to_fit();
  return ok;
}

bool write_full(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_back_early(const std::string& name) { early_writeback_names().insert(name); }

void forget_outputs() {
  std::lock_guard<std::mutex> lock(g_outputs_mutex);
  g_outputs.clear();
}

void remove_unfinished_outputs() {
  // A worker thread may stop the run while the main thread holds the lock for an instant.
  std::unique_lock<std::mutex> lock(g_outputs_mutex, std::defer_lock);
  for (int i = 0; i < 1000 && !lock.try_lock(); ++i) std::this_thread::yield();
  if (!lock.owns_lock()) return;
  for (const auto& o : g_outputs) {
    struct stat st {};
    // Only the file that was written: the name may have been reused since.
    if (::stat(o.name.c_str(), &st) == 0 && st.st_dev == o.dev && st.st_ino == o.ino)
      ::unlink(o.name.c_str());
  }
}
}  // namespace orv
