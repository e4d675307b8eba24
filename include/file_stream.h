// The byte streams under every sequence file: an input is read as its plain content whether it
// is plain text or gzip (told apart by its first bytes, not its name); an output whose name ends
// in ".gz" is written gzip-compressed. Reading happens ahead on a thread of the input, writing
// behind on a thread of the output, and gzip members are compressed in parallel, so file I/O
// and (de)compression overlap the tasks' work. Each stream is used by one thread at a time.
#pragma once
#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output_settings.h"

namespace orv {
// Outputs named "*.gz" are gzip; every other name is plain.
bool gz_name(std::string_view name);

namespace detail {
class read_ahead;
class write_behind;
struct gzip_copy_t;
}  // namespace detail

// An input file as the bytes of its content. Bytes the content cannot hold stop the run
// naming the file: damaged gzip data (truncated, corrupt, trailing garbage) and the other
// compressions (bzip2, xz, zstd), which are not read.
class input_stream : public std::istream {
 public:
  input_stream();
  explicit input_stream(const std::string& name) : input_stream() { open(name); }
  ~input_stream() override;
  input_stream(const input_stream&) = delete;
  input_stream& operator=(const input_stream&) = delete;

  // Opens unless already open (the mode is ignored: always for reading). A file that cannot
  // be opened leaves the stream failed; orv::openfile prints the open warning.
  void open(const std::string& name, std::ios_base::openmode mode = std::ios_base::in);
  bool is_open() const { return static_cast<bool>(buf_); }
  // errno of the failed open, kept past the open warning's own calls; 0 after an open that
  // succeeded.
  int open_error() const { return open_error_; }
  void close();
  // The file could not be read to its end (an I/O error, not damaged data): the content
  // delivered stops early, and the caller reports it.
  bool read_failed() const;
  bool gzip() const;

 private:
  std::unique_ptr<detail::read_ahead> buf_;
  int open_error_ = 0;
};

// The write side of an output file, in the file's form: text is gathered here and handed in
// large pieces (gzip: one member each) to a writer thread that writes them in order. A write
// error is reported by the next flush or close. Main thread only.
class byte_sink {
 public:
  byte_sink();
  ~byte_sink();  // waits for the writer like close(), without reporting
  byte_sink(const byte_sink&) = delete;
  byte_sink& operator=(const byte_sink&) = delete;

  // Creates or truncates the file, or appends to it (a gzip file then gains members), gzip
  // at the level of settings. Returns false, with errno set, when it cannot be opened.
  bool open(const std::string& name, bool append, const output_settings& settings);
  bool is_open() const { return static_cast<bool>(impl_); }
  // Whole records are appended to text() and announced with added(): a gzip member ends
  // after the first record that takes it past a fixed size, so the compressed bytes do not
  // depend on how the records were batched.
  std::string& text() { return pending_; }
  void added() {
    if (pending_.size() >= cut_) cut();
  }
  // Whole records at once, ends[i] the offset past record i in text: the members end where
  // adding them one by one through added() would end them.
  void add_records(std::string_view text, const std::vector<size_t>& ends);
  // The same bytes as add_records, but a plain file may take text's buffer itself instead
  // of copying it (text is then left empty, holding a spare buffer to refill).
  void take_records(std::string& text, const std::vector<size_t>& ends);
  // Any text; a gzip member then ends after a line that completes a four-line group, where
  // added() would have ended it.
  void write(std::string_view text);
  // Hands what is gathered to the writer where that cannot change the file's bytes (plain
  // files); false once a write has failed.
  bool flush();
  // Writes everything and closes the file; false when a write or the close failed
  // (close_failed() tells which).
  bool close();
  bool close_failed() const { return close_failed_; }
  // errno of the failed write or close, once flush or close has reported it.
  int error() const { return error_; }

 private:
  void cut();
  void hand_over(std::string& text);  // to the writer
  std::string pending_;
  size_t cut_ = 0;
  int phase_ = 0;  // lines written since the last four-line group ended
  bool close_failed_ = false;
  int error_ = 0;
  detail::gzip_copy_t* copy_of_ = nullptr;  // the gzip copy written beside, while open
  bool wrote_ = false;                      // bytes handed to the writer since the open
  std::unique_ptr<detail::write_behind> impl_;
};

// The file of this name, when a task or the consolidation writes it, is a final (or becomes
// one by a rename): its writer starts the disk writes as it goes, so that the sync of the
// finals at the end of the run has little left to wait for. Main thread, before the open.
void write_back_early(const std::string& name);

// The plain output of this name is to become a gzip final, which the consolidation would
// write anew from it: while the output is written, its bytes also go into copy (a staged
// temporary, gzip by its name), cut into the members that writing it anew would make.
// Main thread, before the open.
void write_gzip_copy(const std::string& name, const std::string& copy);
// Whether the copy of name holds all of it: the output opened once, from its start, and
// written and closed without a failure of either file. Main thread.
bool gzip_copy_whole(const std::string& name);

// With a directory, a gzip input (a regular file) is inflated on its reader thread as fast as
// it goes into a plain copy without a name in that directory (nothing to remove, whatever ends
// the run), and read from there as a plain file is; the next open of the same file, unchanged
// (device, inode, size, modification time), reads that copy and goes on inflating where the
// last reader stopped. A copy whose inflation met damaged data or a read error is not kept:
// the next open inflates the file anew. "" (the default) inflates at every open, a few blocks
// ahead in memory. Every call drops the copies kept so far. Main thread.
void keep_inflated_copies(const std::string& dir);

// Writes all size bytes to fd, going on after short writes and interruptions. Any thread.
bool write_full(int fd, const char* data, size_t size);

// Every regular file opened for writing is remembered until forget_outputs(), which the
// driver calls when a task has finished. A fatal error or a signal that ends the run removes
// the files remembered (abording, the out-of-memory handler and the signal handler call
// remove_unfinished_outputs just before the process ends; safe from any thread and in a
// signal handler: it neither allocates nor locks): what a stopped task wrote is incomplete.
void forget_outputs();
void remove_unfinished_outputs();
}  // namespace orv
