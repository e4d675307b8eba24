// Output byte streams: members compressed in parallel, written in order on the file's writer.
#include "file_stream.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_state.h"
#include "io_thread.h"
#include "orv_utils.h"

namespace orv {
bool gz_name(std::string_view name) {
  return name.size() >= 3 && name.substr(name.size() - 3) == ".gz";
}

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
  bool done = false;  // guarded by the owning file's mutex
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

// The regular files opened for writing since the driver last called forget_outputs, for the
// fatal paths to remove: the output of a task that stopped must not be mistaken for a
// finished one. The fatal paths walk the list without a lock (a signal handler may interrupt
// the main thread anywhere, a worker may stop the run while the main thread adds to it): an
// entry is published whole, and no entry is freed before the process ends, so a walk that
// began before forget_outputs still meets live entries only.
struct written_output_t {
  std::string name;
  dev_t dev;
  ino_t ino;
  const written_output_t* next;  // the file opened before
};
std::mutex g_outputs_mutex;  // between adding and forgetting; walks take none
std::atomic<const written_output_t*> g_unfinished{nullptr};
// Every entry of the run (a deque never moves one), never destroyed: a signal may come while
// the process runs its static destructors on the way out.
std::deque<written_output_t>& written_outputs() {
  static auto* entries = new std::deque<written_output_t>;
  return *entries;
}
static_assert(std::atomic<const written_output_t*>::is_always_lock_free);

// Outputs that end the run as finals, whose data the finals' sync must find on the disk.
std::set<std::string>& early_writeback_names() {
  static std::set<std::string> names;
  return names;
}

}  // namespace

// A gzip copy written beside a plain output (write_gzip_copy).
struct detail::gzip_copy_t {
  std::string copy;
  // reopened: whole, and opened again to append, which keeps it whole if nothing comes
  enum { waiting, writing, whole, reopened, spoiled } state = waiting;
};

namespace {
using detail::gzip_copy_t;
// Plain outputs that the consolidation would write anew into gzip finals, with the
// temporaries that take their gzip copies while they are written. Main thread.
std::map<std::string, gzip_copy_t>& gzip_copies() {
  static std::map<std::string, gzip_copy_t> copies;
  return copies;
}

void remember_output(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;  // never a device or a pipe
  detail::remove_files_on_signals();                          // a signal now removes it too
  std::lock_guard<std::mutex> lock(g_outputs_mutex);
  const written_output_t* head = g_unfinished.load();
  for (const written_output_t* o = head; o; o = o->next)
    if (o->dev == st.st_dev && o->ino == st.st_ino) return;
  g_unfinished.store(
      &written_outputs().emplace_back(written_output_t{name, st.st_dev, st.st_ino, head}));
}
}  // namespace

namespace detail {
// The writing side of one output: members in file order, each written once its compression
// is done, on a writer thread (or, where none could be made, at once on the caller's).
class write_behind {
 public:
  // copy, where given, takes the same bytes in gzip form, on the writer thread.
  write_behind(int fd, std::string name, bool gzip, int level,
               std::unique_ptr<byte_sink> copy = nullptr)
      : fd_(fd),
        name_(std::move(name)),
        gzip_(gzip),
        level_(std::clamp(level, 1, 9)),
        copy_(std::move(copy)) {
    pool_ = gzip_ ? deflate_pool::get().size() : 0;
    // Members in flight: enough to keep the pool busy, bounded so that an output that is
    // made faster than it is compressed holds at most about 24 MiB.
    // Plain pieces are the workers' own blocks, handed on as they are: enough of them in
    // flight that the main thread seldom waits for a write.
    max_jobs_ = gzip_ ? 2 * std::min<size_t>(pool_, 8) + 2 : 8;
    remember_output(fd_, name_);
    early_ = early_writeback_names().count(name_) > 0;
    if (early_) {  // appended to: the steps start at the end
      const off_t end = ::lseek(fd_, 0, SEEK_END);
      written_ = started_ = waited_ = end > 0 ? end : 0;
    }
    threaded_ = writer_.start([this] { run(); });
  }
  ~write_behind() { finish(); }
  bool gzip() const { return gzip_; }
  // Takes text (swapped for an empty buffer with capacity) and queues it; waits while the
  // queue is full.
  void hand_over(std::string& text) {
    if (!threaded_) {
      if (gzip_) deflate_member(level_, text, packed_);
      write(gzip_ ? std::string_view(reinterpret_cast<const char*>(packed_.data()), packed_.size())
                  : std::string_view(text));
      if (copy_) copy_->write(text);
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
    if (early_ && !failed_) write_back(0, true);
    if (::close(fd_) != 0 && !failed_) {
      close_failed_ = true;
      error_ = errno;
    }
    fd_ = -1;
    copy_whole_ = copy_ && copy_->close() && !failed_ && !close_failed_;
    copy_.reset();
    return !failed_ && !close_failed_;
  }
  // After finish: the gzip copy holds every byte of the file.
  bool copy_whole() const { return copy_whole_; }
  bool close_failed() const { return close_failed_; }

 private:
  void run() {
    for (;;) {
      write_job* job;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] {
          return (!queue_.empty() && queue_.front()->done) || (closing_ && queue_.empty());
        });
        if (queue_.empty()) return;
        job = queue_.front();
      }
      write(gzip_ ? std::string_view(reinterpret_cast<const char*>(job->packed.data()),
                                     job->packed.size())
                  : std::string_view(job->text));
      if (copy_) copy_->write(job->text);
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
    if (!ok) return fail(err);
    if (early_) write_back(static_cast<off_t>(bytes.size()), false);
  }
  void fail(int err) {
    std::lock_guard<std::mutex> lock(m_);
    failed_ = true;
    error_ = err;
  }
  // A final's bytes go to the disk while it is written: the disk writes of each step are
  // started once it is written, and the writer then waits for the step kWritebackSteps
  // behind, so that the disk works beside the task, a file never holds more than those
  // steps unwritten, and the sync that makes the final durable finds little left. At the
  // end (last) the writes of the rest are started, without waiting. Where the file system
  // cannot (a pipe, say) the sync does it all; a failed disk write fails the file.
  void write_back(off_t added, bool last) {
    written_ += added;
    while (early_ && (written_ - started_ >= kWritebackStep || (last && written_ > started_))) {
      const off_t step = std::min<off_t>(written_ - started_, kWritebackStep);
      if (!range_synced(started_, step, SYNC_FILE_RANGE_WRITE)) return;
      started_ += step;
      if (last || started_ - waited_ <= kWritebackSteps * kWritebackStep) continue;
      const off_t old = std::min<off_t>(started_ - waited_, kWritebackStep);
      if (!range_synced(
              waited_, old,
              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
        return;
      waited_ += old;
    }
  }
  bool range_synced(off_t from, off_t size, unsigned flags) {
    if (::sync_file_range(fd_, from, size, flags) == 0) return true;
    const int err = errno;
    if (err == EINTR) return true;  // the next step or the sync does it
    early_ = false;
    if (err != ESPIPE && err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) fail(err);
    return false;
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
  static constexpr off_t kWritebackStep = off_t{8} << 20;
  static constexpr off_t kWritebackSteps = 16;  // started and not waited for, at most
  bool early_ = false;  // a final: its bytes go to the disk as they are written
  // Where the disk writes stand: the file's end, the end of those started, of those done.
  off_t written_ = 0, started_ = 0, waited_ = 0;
  int error_ = 0;                    // errno of the first failure
  std::unique_ptr<byte_sink> copy_;  // the gzip copy; the writer's while it runs
  bool copy_whole_ = false;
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

bool byte_sink::open(const std::string& name, bool append, const output_settings& settings) {
  const int fd =
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
  if (fd < 0) return false;
  // The gzip copy is whole only from the file's one write from the start: written again, or
  // appended to, the file is written anew at the end. (Trim opens its singles output once
  // more to append the single-end reads, of which there may be none.)
  std::unique_ptr<byte_sink> copy;
  copy_of_ = nullptr;
  wrote_ = false;
  if (const auto c = gzip_copies().find(name); c != gzip_copies().end() && !gz_name(name)) {
    gzip_copy_t& state = c->second;
    copy = std::make_unique<byte_sink>();
    if (state.state == gzip_copy_t::waiting && !append && copy->open(state.copy, false, settings)) {
      state.state = gzip_copy_t::writing;
      copy_of_ = &state;
    } else {
      state.state = state.state == gzip_copy_t::whole && append ? gzip_copy_t::reopened
                                                                : gzip_copy_t::spoiled;
      if (state.state == gzip_copy_t::reopened) copy_of_ = &state;
      copy.reset();
    }
  }
  impl_ = std::make_unique<detail::write_behind>(fd, name, gz_name(name), settings.gz_level,
                                                 std::move(copy));
  cut_ = impl_->gzip() ? kMemberSize : kPlainChunk;
  phase_ = 0;
  pending_.clear();
  pending_.reserve(cut_ + (size_t{1} << 16));
  return true;
}

void byte_sink::hand_over(std::string& text) {
  wrote_ = wrote_ || !text.empty();
  impl_->hand_over(text);
}

void byte_sink::cut() {
  hand_over(pending_);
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
  if (!pending_.empty()) hand_over(pending_);
  hand_over(text);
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
    // Lines that end before the member reaches its size end no member: they are only
    // counted, which is many times faster than finding each one.
    const size_t held = pending_.size() + (i - start);
    if (held + 1 < cut_) {
      const size_t stop = std::min(n, i + (cut_ - held - 1));
      phase_ = static_cast<int>((phase_ + std::count(base + i, base + stop, '\n')) % 4);
      i = stop;
      continue;
    }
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
  if (!pending_.empty()) hand_over(pending_);
  const bool ok = impl_->finish();
  close_failed_ = impl_->close_failed();
  error_ = impl_->error();
  if (copy_of_) {
    const bool whole =
        copy_of_->state == gzip_copy_t::reopened ? ok && !wrote_ : impl_->copy_whole();
    copy_of_->state = whole ? gzip_copy_t::whole : gzip_copy_t::spoiled;
    copy_of_ = nullptr;
  }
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

void write_gzip_copy(const std::string& name, const std::string& copy) {
  gzip_copies()[name] = {copy};
}

bool gzip_copy_whole(const std::string& name) {
  const auto c = gzip_copies().find(name);
  return c != gzip_copies().end() && c->second.state == gzip_copy_t::whole;
}

void forget_outputs() {
  std::lock_guard<std::mutex> lock(g_outputs_mutex);
  g_unfinished.store(nullptr);
}

void remove_unfinished_outputs() {
  for (const written_output_t* o = g_unfinished.load(); o; o = o->next) {
    struct stat st {};
    // Only the file that was written: the name may have been reused since.
    if (::stat(o->name.c_str(), &st) == 0 && st.st_dev == o->dev && st.st_ino == o->ino)
      ::unlink(o->name.c_str());
  }
}
}  // namespace orv
