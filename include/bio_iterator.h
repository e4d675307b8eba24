// FASTQ and FASTA record iterators over an opened input stream. Tolerant of layout (wrapped
// lines, blank lines, carriage returns, a byte-order mark at the start); a FASTQ quality is read
// by length and must match its sequence. A default-constructed iterator is the end iterator. The
// stream must outlive the iterator; copies share the stream and its read-ahead. One thread at a
// time.
#pragma once
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bio {
// A FASTQ record: header line without "@", sequence, quality (as long as the sequence).
struct fastq_sequence_type {
  std::string name;
  std::string seq;
  std::string qual;
};
// A FASTA record: header line without ">", sequence.
struct fasta_sequence_type {
  std::string name;
  std::string seq;
};

namespace detail {
// Watches the lines skipped before the first FASTQ header for a record whose header lost its
// "@": a non-empty line, a line of sequence letters, a line beginning with "+", then a line as
// long as the sequence. Skipped as text before the first record, its read would be lost
// without a word (and a pair's mates would then differ by one). A line comes in pieces; its
// "\r" end is dropped, as the reader drops it.
class damaged_record_watch {
 public:
  void add(std::string_view piece);
  // Ends the current line; true once the lines so far hold such a record.
  bool end_line();
  // The 1-based line number of that record's header, 0 while there is none.
  int64_t header_line() const { return found_; }

 private:
  struct line_t {
    size_t length = 0;
    bool letters = true;  // every byte a sequence letter
    char first = 0;
  };
  line_t recent_[4];  // the last lines, recent_[lines_ % 4] the current one
  int64_t lines_ = 0;
  bool cr_ = false;  // the current line so far ends with "\r"
  int64_t found_ = 0;
};
}  // namespace detail

// Lines of a stream read in large blocks. A line ends at "\n"; a last line without one still
// counts. Reading when nothing is left marks the source failed and yields an empty line, as
// the stream's own line reading would.
class line_source {
 public:
  explicit line_source(std::istream& in)
      : in_(&in), buf_(std::make_unique_for_overwrite<char[]>(kBlock)), size_(kBlock) {}

  // The next line without its "\n": a view valid until the next call.
  std::string_view next();
  // Skips lines up to the first one that begins with marker, which is then next(). Skipped
  // lines are never held whole: junk before the first record may be a huge file without a
  // newline. False, and failed, when no such line is left, or when watch, if given, finds a
  // damaged record among the skipped lines.
  bool skip_to_line_beginning_with(char marker, detail::damaged_record_watch* watch = nullptr);
  // Steps back to the start of the line the last next() returned, as if it had not been
  // read. Valid only straight after that next().
  void unread_last_line() { begin_ = last_begin_; }
  // The bytes not yet read, at least want of them unless the input ends first; valid until
  // the next call. consume(n) then marks the first n as read.
  std::string_view window(size_t want);
  void consume(size_t n) { begin_ += n; }
  // No byte is left to read beyond what the buffer holds.
  bool drained() const { return drained_; }
  bool failed() const { return failed_; }
  // True once any byte has been read: tells an empty input from one without a record.
  bool saw_input() const { return saw_input_; }
  // Clears the failed state, as clearing the stream's error state does.
  void clear();

 private:
#ifdef READPREP_FUZZ
  static constexpr size_t kBlock = 64;  // a fuzzer's short inputs then cross block boundaries
#else
  static constexpr size_t kBlock = size_t{1} << 20;
#endif
  // Reads more after the bytes not yet read, which move to the front, and holds at least
  // want of them when the input has that many: the block grows for a line longer than it,
  // or for a window wider.
  void refill(size_t want = 0);
  // To n bytes, keeping the first end_. Not zeroed first: the bytes are read in before they
  // are looked at, and the pages of a wide window then fault in where the reads run (on the
  // worker threads, for a large plain file) instead of in a serial fill.
  void grow(size_t n);
  std::istream* in_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t begin_ = 0, end_ = 0;
  size_t last_begin_ = 0;
  bool drained_ = false;
  bool failed_ = false;
  bool saw_input_ = false;
};

// Inline: it runs for every line of a record read line by line, where a call per line made
// reading about 6 % slower (bench/fastq_parse_bench.cpp, BM_FastqIterator).
inline std::string_view line_source::next() {
  for (;;) {
    const char* start = buf_.get() + begin_;
    const size_t avail = end_ - begin_;
    if (const void* nl = avail ? std::memchr(start, '\n', avail) : nullptr) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      last_begin_ = begin_;
      begin_ += len + 1;
      return {start, len};
    }
    if (drained_) {
      if (avail == 0) {
        failed_ = true;
        return {};
      }
      last_begin_ = begin_;
      begin_ = end_;  // the last line, without a final newline
      return {start, avail};
    }
    refill();
  }
}

namespace detail {
std::string_view drop_cr(std::string_view line);
// Header text after its marker, up to a NUL if it holds one.
void assign_name(std::string& name, std::string_view header);
// Skips a byte-order mark at the start, then to the first non-empty line beginning with
// marker; false when there is none, or when watch finds a damaged record before it.
bool find_first_header(line_source& src, std::string& line, char marker,
                       damaged_record_watch* watch = nullptr);

// What a FASTQ sequence line may hold: the ASCII letters, ".", "-" and "*" (header or quality
// text read as sequence shows up as other bytes); and a quality line: 33..126. Byte
// arithmetic folded over the whole line without an early exit, so that the compiler checks
// many bytes per instruction: a table lookup per byte made reading two and a half times slower.
enum class byte_rule : uint8_t { sequence, quality };
template <byte_rule rule>
inline bool all_allowed(std::string_view text) {
  uint8_t bad = 0;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if constexpr (rule == byte_rule::sequence) {
      const bool letter = static_cast<uint8_t>((c | 0x20) - 'a') < 26;
      bad |= !(letter | (c == '.') | (c == '-') | (c == '*'));
    } else {
      bad |= static_cast<uint8_t>(c - 33) > 93;
    }
  }
  return !bad;
}
// Position of the first byte of text that breaks the rule, or npos.
template <byte_rule rule>
inline size_t first_not_allowed(std::string_view text) {
  if (all_allowed<rule>(text)) return std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i)
    if (!all_allowed<rule>(text.substr(i, 1))) return i;
  return std::string_view::npos;
}

// Splitting a window of input into records in the plain four-line layout ("@" header,
// sequence, "+" line, quality as long as the sequence, each on one line, the next line a
// header), on as many threads as are set. Such records are read alike by every rule above, so
// they can be split by counting lines: every fourth line begins a record. Whatever is not in
// that layout, or holds a byte the rules refuse, stops the split there; the caller reads it
// by the rules, line by line.
enum class split_stop : uint8_t {
  complete,      // every record of the window, which ends where the input ends
  limit,         // max_records taken
  more_input,    // the window ends inside a record, or before the line after one
  other_layout,  // the next record is not in the plain layout, or holds a refused byte
};
struct split_result {
  size_t records = 0;
  size_t consumed = 0;  // bytes taken; the first record not taken begins here
  split_stop stop = split_stop::complete;
  size_t bases = 0;  // the sequence letters of the records taken
};
struct record_view {
  std::string_view name, seq, qual;
};

// One record at w[pos]: its views and the offset past it, or why it cannot be taken. The name
// is the header read as after a previous record: its line end dropped twice (once as a
// quality line would be, once as a header), then up to a NUL.
split_stop four_line_record(std::string_view w, bool eof, size_t pos, record_view& rec,
                            size_t& next);

// Newlines in text, 16 bytes a step into byte counters that are summed before they overflow.
size_t count_newlines(std::string_view text);

// Splits w, which begins at a header line, into at most max_records records. eof: nothing
// follows w. reserve(n) is called once, on the calling thread, before put(i, record) is
// called for records i < n from worker threads; records from result.records on may have
// been put too and are to be dropped.
template <class Reserve, class Put>
split_result split_four_line_records(std::string_view w, bool eof, size_t max_records,
                                     Reserve&& reserve, Put&& put) {
  if (!eof) {  // whole lines only: the bytes after the last line end may belong to a longer line
    const size_t last = w.rfind('\n');
    w = last == std::string_view::npos ? std::string_view() : w.substr(0, last + 1);
  }
  if (w.empty()) return {0, 0, eof ? split_stop::complete : split_stop::more_input};
  {  // a window in another layout is told by its first record, before any line is counted
    record_view probe;
    size_t past = 0;
    if (four_line_record(w, eof, 0, probe, past) == split_stop::other_layout)
      return {0, 0, split_stop::other_layout};
  }
#ifdef READPREP_FUZZ
  constexpr size_t kMinChunk = 16;
#else
  constexpr size_t kMinChunk = size_t{1} << 16;  // below this, a thread costs more than it saves
#endif
  // A few chunks a thread, handed out to whichever thread is free: a thread that has lost its
  // core for a while then holds up one small chunk, not a whole share.
  constexpr size_t kChunksPerThread = 4, kMostChunks = 256;
  const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  const size_t n_chunks = std::clamp<size_t>(w.size() / kMinChunk, 1,
                                             std::min(kMostChunks, kChunksPerThread * threads));
  // Chunk c is [bound[c], bound[c + 1]), each beginning at a line start.
  size_t bound[kMostChunks + 1], lines[kMostChunks + 1];
  bound[0] = 0;
  for (size_t c = 1; c < n_chunks; ++c) {
    const size_t p = std::max(bound[c - 1], c * w.size() / n_chunks);
    const size_t nl = p < w.size() ? w.find('\n', p) : std::string_view::npos;
    bound[c] = nl == std::string_view::npos ? w.size() : nl + 1;
  }
  bound[n_chunks] = w.size();
#pragma omp parallel for schedule(dynamic, 1) if (n_chunks > 1)
  for (size_t c = 0; c < n_chunks; ++c)
    lines[c + 1] = count_newlines(w.substr(bound[c], bound[c + 1] - bound[c]));
  // An unterminated last line (only when eof) counts in the chunk where it begins, which
  // may come before chunks left empty; then line counts become line numbers.
  if (w.back() != '\n') {
    const size_t last = w.rfind('\n');
    const size_t start = last == std::string_view::npos ? 0 : last + 1;
    size_t c = 0;
    while (bound[c + 1] <= start) ++c;
    ++lines[c + 1];
  }
  lines[0] = 0;
  for (size_t c = 1; c <= n_chunks; ++c) lines[c] += lines[c - 1];
  // Chunk c holds the headers of records first[c] to first[c + 1] - 1 (record r at line 4r).
  size_t first[kMostChunks + 1];
  for (size_t c = 0; c <= n_chunks; ++c) first[c] = (lines[c] + 3) / 4;
  reserve(std::min(first[n_chunks], max_records));

  split_result stop[kMostChunks];
#pragma omp parallel for schedule(dynamic, 1) if (n_chunks > 1)
  for (size_t c = 0; c < n_chunks; ++c) {
    stop[c] = {first[c + 1], 0, split_stop::complete};  // no stop in this chunk
    if (first[c] > max_records) continue;
    size_t bases = 0;
    size_t pos = bound[c];
    for (size_t skip = 4 * first[c] - lines[c]; skip > 0 && pos < w.size(); --skip) {
      const size_t nl = w.find('\n', pos);
      pos = nl == std::string_view::npos ? w.size() : nl + 1;
    }
    for (size_t r = first[c]; r < first[c + 1] || r == max_records; ++r) {
      if (r == max_records) {
        stop[c] = {r, pos, split_stop::limit};
        break;
      }
      record_view rec;
      size_t next = pos;
      const split_stop why = four_line_record(w, eof, pos, rec, next);
      if (why != split_stop::complete) {
        stop[c] = {r, pos, why};
        break;
      }
      put(r, rec);
      bases += rec.seq.size();
      pos = next;
    }
    stop[c].bases = bases;
  }
  // The records taken are those of the chunks before the first stop and of that chunk up to
  // its stop.
  size_t bases = 0;
  for (size_t c = 0; c < n_chunks; ++c) {
    bases += stop[c].bases;
    if (stop[c].stop != split_stop::complete)
      return {stop[c].records, stop[c].consumed, stop[c].stop, bases};
  }
  return {first[n_chunks], w.size(), split_stop::complete, bases};
}
}  // namespace detail

// Why a FASTQ iterator stopped.
enum class fastq_end : uint8_t {
  none,        // still valid
  eof,         // end of input (or a stream that failed to open)
  bad_length,  // the quality length differs from the sequence length
  bad_header,  // a line that overflows the quality does not begin with "@"
  bad_base,    // a sequence byte other than a letter, ".", "-" or "*"
  bad_qual,    // a quality byte outside 33..126
  // before the first header, a record whose header does not begin with "@"
  damaged_first_header,
};

template <class Record = fastq_sequence_type>
class fastq_input_iterator {
 public:
  fastq_input_iterator() = default;
  explicit fastq_input_iterator(std::istream& in) : stream_(&in) {
    if (in.fail()) {
      end_ = fastq_end::eof;
      return;
    }
    src_ = std::make_shared<line_source>(in);
    detail::damaged_record_watch watch;
    if (!detail::find_first_header(*src_, line_, '@', &watch)) {
      damaged_line_ = watch.header_line();
      end_ = damaged_line_ > 0 ? fastq_end::damaged_first_header : fastq_end::eof;
      return;
    }
    valid_ = true;
    prv_read__();
  }

  const Record& operator*() const { return record_; }
  const Record* operator->() const { return &record_; }
  fastq_input_iterator& operator++() {
    prv_read__();
    return *this;
  }
  friend bool operator==(const fastq_input_iterator& a, const fastq_input_iterator& b) {
    return (!a.valid_ && !b.valid_) || (a.valid_ && b.valid_ && a.stream_ == b.stream_);
  }

  // Why the iterator ended (none while valid), and the 1-based number of the record that was
  // malformed or, at end of input, the number of records delivered.
  fastq_end end_state() const { return end_; }
  int64_t records_delivered() const { return delivered_; }
  // The sequence letters of all the records append() has appended.
  int64_t bases_appended() const { return appended_bases_; }
  // Lengths seen in a bad_length record.
  size_t bad_seq_length() const { return seq_.size(); }
  size_t bad_qual_length() const { return qual_.size(); }
  // The offending byte of a bad_base or bad_qual record.
  unsigned char bad_byte() const { return bad_byte_; }
  // The 1-based line number of the header of a damaged_first_header record.
  int64_t damaged_header_line() const { return damaged_line_; }
  // True when the stream held any byte: an input that is not empty but yields no record is
  // not FASTQ.
  bool saw_input() const { return src_ && src_->saw_input(); }

  // Appends up to limit records, the current one first, to batch (size(), resize(n) and
  // operator[] of a list of slots), and stands on the first record not appended: the same
  // records and the same state as limit steps of ++. assign(slot, name, seq, qual) stores a
  // record; for the records in the plain four-line layout it is called on worker threads.
  template <class Batch, class Assign>
  int64_t append(Batch& batch, int64_t limit, Assign&& assign) {
    int64_t count = 0;
    while (count < limit && valid_) {
      const size_t at = batch.size();
      batch.resize(at + 1);
      assign(batch[at], record_.name, record_.seq, record_.qual);
      appended_bases_ += static_cast<int64_t>(record_.seq.size());
      ++count;
      if (count == limit || src_->failed() || by_lines_ > 0) {
        by_lines_ -= by_lines_ > 0;
        prv_read__();
        continue;
      }
      src_->unread_last_line();  // the next header, so that the split starts at a record
      count += append_four_line(batch, limit - count, assign);
      const std::string_view header = src_->next();
      if (src_->failed()) {
        become_end(fastq_end::eof);
        break;
      }
      line_.assign(detail::drop_cr(header));  // as the quality loop leaves it
      prv_read__();
    }
    return count;
  }

  // Reads the record whose header waits in the line buffer.
  void prv_read__() {
    if (!valid_ || !src_ || src_->failed()) {
      become_end(fastq_end::eof);
      return;
    }
    detail::assign_name(name_, line_);
    seq_.clear();
    qual_.clear();
    line_source& src = *src_;
    for (;;) {  // sequence lines, up to the "+" line
      const std::string_view l = src.next();
      if (l.empty()) {
        if (src.failed()) break;
        continue;
      }
      if (l[0] == '+') break;
      const std::string_view bases = detail::drop_cr(l);
      if (!take<detail::byte_rule::sequence>(bases, fastq_end::bad_base)) return;
      seq_.append(bases);
    }
    for (;;) {  // quality lines, read by length
      std::string_view l = src.next();
      if (l.empty()) {
        if (src.failed()) break;
        continue;
      }
      l = detail::drop_cr(l);
      if (qual_.size() + l.size() > seq_.size()) {
        if (l[0] == '@') {  // the next header: it waits in the line buffer
          line_.assign(l);
          break;
        }
        src.clear();
        become_end(fastq_end::bad_header);
        return;
      }
      if (!take<detail::byte_rule::quality>(l, fastq_end::bad_qual)) return;
      qual_.append(l);
    }
    if (qual_.size() != seq_.size()) {
      src.clear();
      become_end(fastq_end::bad_length);
      return;
    }
    record_.name.swap(name_);
    record_.seq.swap(seq_);
    record_.qual.swap(qual_);
    ++delivered_;
  }

 private:
  void become_end(fastq_end why) {
    if (valid_ || end_ == fastq_end::none) end_ = why;
    valid_ = false;
  }
#ifdef READPREP_FUZZ
  static constexpr size_t kMinWindow = 16, kMaxWindow = 256;  // many windows from short inputs
#else
  // Each window costs three parallel loops (reading a plain file, counting its lines, taking
  // its records), each ending at a barrier that waits for the slowest thread: a batch of
  // 500000 reads of 150 bases then takes three windows a file, not eleven.
  static constexpr size_t kMinWindow = size_t{1} << 12, kMaxWindow = size_t{32} << 20;
#endif
  // After a record the split cannot take, this many records are read line by line before
  // the next split: a file in another layout then costs one failed record per run, not a
  // window's work per record.
  static constexpr int kByLinesRun = 4096;

  // Appends records in the plain layout from the line source, which stands at a header,
  // until limit, the end of the input or a record in another layout; the source is left at
  // the first record not taken.
  template <class Batch, class Assign>
  int64_t append_four_line(Batch& batch, int64_t limit, Assign& assign) {
    int64_t got = 0;
    // Wide enough for what is left of the batch, at the bytes per record seen so far, so that
    // a window does not count lines far past the batch's end.
    size_t want = kMaxWindow;
    if (split_records_ > 0) {
      const double per = static_cast<double>(split_bytes_) / static_cast<double>(split_records_);
      want = std::clamp(static_cast<size_t>(per * static_cast<double>(limit) * 1.125) + 4096,
                        kMinWindow, kMaxWindow);
    }
    for (;;) {
      std::string_view w = src_->window(want);
      const bool eof = src_->drained() && w.size() <= want;
      if (w.size() > want) w = w.substr(0, want);
      const size_t base = batch.size();
      const auto split = detail::split_four_line_records(
          w, eof, static_cast<size_t>(limit - got), [&](size_t n) { batch.resize(base + n); },
          [&](size_t i, const detail::record_view& r) {
            assign(batch[base + i], r.name, r.seq, r.qual);
          });
      batch.resize(base + split.records);
      src_->consume(split.consumed);
      got += static_cast<int64_t>(split.records);
      delivered_ += static_cast<int64_t>(split.records);
      appended_bases_ += static_cast<int64_t>(split.bases);
      split_records_ += split.records;
      split_bytes_ += split.consumed;
      switch (split.stop) {
        case detail::split_stop::complete:
        case detail::split_stop::limit:
          return got;
        case detail::split_stop::other_layout:
          by_lines_ = kByLinesRun;
          return got;
        case detail::split_stop::more_input:
          // A record wider than the window: widen it until the record fits.
          if (split.records == 0) want = std::max(want, w.size()) * 2;
          break;
      }
    }
  }
  // False, with the iterator ended as why, when text holds a byte that breaks the rule.
  template <detail::byte_rule rule>
  bool take(std::string_view text, fastq_end why) {
    const size_t bad = detail::first_not_allowed<rule>(text);
    if (bad == std::string_view::npos) return true;
    bad_byte_ = static_cast<unsigned char>(text[bad]);
    src_->clear();
    become_end(why);
    return false;
  }
  bool valid_ = false;
  std::istream* stream_ = nullptr;
  Record record_;
  std::string name_, seq_, qual_;
  std::string line_;  // the header of the next record, already read
  std::shared_ptr<line_source> src_;
  fastq_end end_ = fastq_end::none;
  int64_t delivered_ = 0;
  int64_t appended_bases_ = 0;
  unsigned char bad_byte_ = 0;
  int64_t damaged_line_ = 0;
  int by_lines_ = 0;  // records still to read line by line before the next split
  size_t split_records_ = 0, split_bytes_ = 0;
};

template <class Record = fasta_sequence_type>
class fasta_input_iterator {
 public:
  fasta_input_iterator() = default;
  explicit fasta_input_iterator(std::istream& in) : stream_(&in) {
    if (in.fail()) return;
    src_ = std::make_shared<line_source>(in);
    if (!detail::find_first_header(*src_, line_, '>')) return;
    valid_ = true;
    ++*this;
  }
  const Record& operator*() const { return record_; }
  const Record* operator->() const { return &record_; }
  fasta_input_iterator& operator++() {
    if (!valid_ || !src_ || src_->failed()) {
      valid_ = false;
      return *this;
    }
    detail::assign_name(name_, line_);
    seq_.clear();
    line_source& src = *src_;
    for (;;) {
      const std::string_view l = src.next();
      if (src.failed()) break;
      if (l.empty() || l[0] == ';') continue;
      if (l[0] == '>') {
        line_.assign(l);
        break;
      }
      seq_.append(detail::drop_cr(l));
    }
    record_.name.swap(name_);
    record_.seq.swap(seq_);
    return *this;
  }
  friend bool operator==(const fasta_input_iterator& a, const fasta_input_iterator& b) {
    return (!a.valid_ && !b.valid_) || (a.valid_ && b.valid_ && a.stream_ == b.stream_);
  }

 private:
  bool valid_ = false;
  std::istream* stream_ = nullptr;
  std::string name_, seq_;
  std::string line_;
  Record record_;
  std::shared_ptr<line_source> src_;
};
}  // namespace bio
