// FASTQ and FASTA record iterators over an opened input stream. Tolerant of layout (wrapped
// lines, blank lines, carriage returns); a FASTQ quality is read by length and must match its
// sequence. A default-constructed iterator is the end iterator. The stream must outlive the
// iterator; copies share the stream and its read-ahead. One thread at a time.
#pragma once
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

// Lines of a stream read in large blocks. A line ends at "\n"; a last line without one still
// counts. Reading when nothing is left marks the source failed and yields an empty line, as
// the stream's own line reading would.
class line_source {
 public:
  explicit line_source(std::istream& in) : in_(&in), buf_(kBlock) {}

  // The next line without its "\n": a view valid until the next call.
  std::string_view next() {
    for (;;) {
      const char* start = buf_.data() + begin_;
      const size_t avail = end_ - begin_;
      if (const void* nl = avail ? std::memchr(start, '\n', avail) : nullptr) {
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        begin_ += len + 1;
        return {start, len};
      }
      if (drained_) {
        if (avail == 0) {
          failed_ = true;
          return {};
        }
        begin_ = end_;  // the last line, without a final newline
        return {start, avail};
      }
      refill();
    }
  }
  // Skips lines up to the first one that begins with marker, which is then next(). Skipped
  // lines are never held whole: junk before the first record may be a huge file without a
  // newline. False, and failed, when no such line is left.
  bool skip_to_line_beginning_with(char marker) {
    bool line_start = true;
    for (;;) {
      if (begin_ == end_) {
        if (drained_) {
          failed_ = true;
          return false;
        }
        refill();
        continue;
      }
      if (line_start && buf_[begin_] == marker) return true;
      const char* start = buf_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      line_start = nl != nullptr;
      begin_ = nl ? begin_ + static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_;
    }
  }
  bool failed() const { return failed_; }
  // True once any byte has been read: tells an empty input from one without a record.
  bool saw_input() const { return saw_input_; }
  // Clears the failed state, as clearing the stream's error state does.
  void clear() {
    failed_ = false;
    in_->clear();
  }

 private:
#ifdef READPREP_FUZZ
  static constexpr size_t kBlock = 64;  // a fuzzer's short inputs then cross block boundaries
#else
  static constexpr size_t kBlock = size_t{1} << 20;
#endif
  void refill() {
    // Keep the unfinished line at the front; grow the block only for a line longer than it.
    const size_t avail = end_ - begin_;
    if (begin_ > 0 && avail) std::memmove(buf_.data(), buf_.data() + begin_, avail);
    begin_ = 0;
    end_ = avail;
    if (buf_.size() - end_ < kBlock / 2) buf_.resize(buf_.size() * 2);
    const std::streamsize got =
        in_->rdbuf() ? in_->rdbuf()->sgetn(buf_.data() + end_,
                                           static_cast<std::streamsize>(buf_.size() - end_))
                     : 0;
    if (got <= 0) {
      drained_ = true;
    } else {
      end_ += static_cast<size_t>(got);
      saw_input_ = true;
    }
  }
  std::istream* in_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool drained_ = false;
  bool failed_ = false;
  bool saw_input_ = false;
};

namespace detail {
inline std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}
// Header text after its marker, up to a NUL if it holds one.
inline void assign_name(std::string& name, std::string_view header) {
  header = drop_cr(header);
  header.remove_prefix(header.empty() ? 0 : 1);
  const size_t nul = header.find('\0');
  name.assign(header.substr(0, nul));
}
// Skips to the first non-empty line beginning with marker; false when there is none.
inline bool find_first_header(line_source& src, std::string& line, char marker) {
  if (!src.skip_to_line_beginning_with(marker)) return false;
  line.assign(src.next());
  return true;
}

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
}  // namespace detail

// Why a FASTQ iterator stopped.
enum class fastq_end : uint8_t {
  none,        // still valid
  eof,         // end of input (or a stream that failed to open)
  bad_length,  // the quality length differs from the sequence length
  bad_header,  // a line that overflows the quality does not begin with "@"
  bad_base,    // a sequence byte other than a letter, ".", "-" or "*"
  bad_qual,    // a quality byte outside 33..126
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
    if (!detail::find_first_header(*src_, line_, '@')) {
      end_ = fastq_end::eof;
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
  // Lengths seen in a bad_length record.
  size_t bad_seq_length() const { return seq_.size(); }
  size_t bad_qual_length() const { return qual_.size(); }
  // The offending byte of a bad_base or bad_qual record.
  unsigned char bad_byte() const { return bad_byte_; }
  // True when the stream held any byte: an input that is not empty but yields no record is
  // not FASTQ.
  bool saw_input() const { return src_ && src_->saw_input(); }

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
  unsigned char bad_byte_ = 0;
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
