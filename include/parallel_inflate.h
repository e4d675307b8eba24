// One large gzip member inflated on several threads. The deflate data is cut into chunks of
// compressed bytes; each chunk after the first starts at the first block found in it and is
// inflated by ISA-L twice without knowing the 32 KiB before it, with two made-up windows whose
// bytes differ everywhere: where the two results agree the byte is the content, where they
// differ they name the window byte it copies, resolved once the chunk before is known. A chunk
// ends exactly where the next chunk's block starts (its inflation is cut there and must stop on
// a block boundary), so the chunks join into the member's content with nothing missed or
// doubled; the member's CRC-32 and length are checked by the caller. Internal to the gzip
// reader.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orv {
class io_thread;

// Bytes without the zeroing of a vector's growth, a mapping of their own.
struct byte_buffer {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  byte_buffer() = default;
  ~byte_buffer();
  byte_buffer(byte_buffer&& other) noexcept;
  byte_buffer& operator=(byte_buffer&& other) noexcept;
  void reserve(size_t n);  // at least n bytes, those held kept
};

class parallel_inflater {
 public:
  // The member's deflate data starts at byte start of fd (a regular file of file_size bytes);
  // threads inflate it (at least 1). note(at, bytes, n) is told the file's bytes in order as
  // the content that needs them is handed out, from start on.
  using note_fn = std::function<void(uint64_t, const uint8_t*, size_t)>;
  parallel_inflater(int fd, uint64_t start, uint64_t file_size, unsigned threads, note_fn note);
  ~parallel_inflater();
  parallel_inflater(const parallel_inflater&) = delete;
  parallel_inflater& operator=(const parallel_inflater&) = delete;

  // Up to cap bytes of the content, in order; 0 at the end of the deflate data, or where it is
  // damaged (isal_error), cut short (truncated) or cannot be read (read_failed).
  size_t fill(char* out, size_t cap);
  int isal_error = 0;
  bool truncated = false;
  bool read_failed = false;
  // Once fill has returned 0 with none of those: the offset of the byte past the deflate data,
  // or, where the content left is too compressible to be held in chunks (handoff), the bit
  // offset of the block the caller goes on inflating from, with the content before it (up to
  // 32 KiB) as its window.
  uint64_t end_offset() const { return end_byte_; }
  bool handoff() const { return handoff_; }
  uint64_t handoff_bit() const { return handoff_bit_; }
  const std::vector<uint8_t>& handoff_window() const { return handoff_window_; }

  // The compressed bytes of a chunk; a member takes this path from four chunks on. Tests set
  // it small, so that small files take many chunks (0: the default again).
  static size_t chunk_bytes();
  static void set_chunk_for_tests(size_t bytes);

 private:
  struct chunk_t;
  void work();
  // With m_ held: whether a job is waiting; run_job runs one (unlocking meanwhile): a chunk
  // to resolve or to inflate again, else the next chunk to inflate.
  bool job_ready() const;
  void run_job(std::unique_lock<std::mutex>& lock);
  // With m_ held: places the chunks that follow the content handed out so far, as far as they
  // are inflated.
  void advance();
  // Waits for chunk j's start to be found, finding it here when nobody has taken it.
  size_t start_of(size_t j);
  bool find_start(chunk_t& c);
  // Inflates chunk k from bit start to the next chunk start that ends one of its blocks (or
  // the member's end), with window (wlen bytes: the content before it, or a made-up window,
  // which takes a second run).
  void run_chunk(size_t k, size_t start, const uint8_t* window, size_t wlen);
  // The bytes of c from..to that name window bytes replaced by them (window: the content
  // before c, wlen bytes); where one lies before the member's start, c ends there, damaged.
  static void resolve(chunk_t& c, size_t from, size_t to, const uint8_t* window, size_t wlen);
  size_t content_cap() const;  // of a chunk: 8 times its compressed bytes, 4 MiB at least
  byte_buffer take_buffer();
  void give_buffer(byte_buffer& b);

  int fd_;
  uint64_t start_, file_size_;
  size_t chunk_bytes_, chunks_;
  note_fn note_;
  std::vector<std::unique_ptr<chunk_t>> chunk_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t next_job_ = 0;      // the next chunk for a worker
  std::deque<size_t> jobs_;  // chunks to resolve or inflate again
  size_t chain_ = 0;         // the first chunk placed but not yet resolved at its end
  bool chain_ended_ = false;
  size_t emitting_ = 0;             // the chunk being handed out
  size_t ahead_;                    // chunks taken ahead of the one handed out, at the most
  std::atomic<bool> stop_{false};   // read by the runs between their calls
  std::vector<byte_buffer> spare_;  // buffers of chunks handed out, for the next ones
  size_t out_at_ = 0;               // how much of chunk emitting_ is out
  bool ended_ = false;
  uint64_t noted_ = 0;  // the file's bytes told to note, up to here
  std::vector<uint8_t> note_bytes_;
  uint64_t end_byte_ = 0;
  bool handoff_ = false;
  uint64_t handoff_bit_ = 0;
  std::vector<uint8_t> handoff_window_;
  std::vector<std::unique_ptr<io_thread>> threads_;
};
}  // namespace orv
