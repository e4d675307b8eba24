/*
 * Buffers an input stream and finds sequence records in it. The unread bytes lie from begin_ to
 * end_; refill moves them to the front of the buffer and may replace the buffer, so a view from
 * window lasts only until the next refill. find_first_header skips to the first marker line,
 * handing the skipped text to a damaged_record_watch if there is one. four_line_record works on
 * text already in memory and asks for more when it cannot decide.
 */
#include "bio_iterator.h"

#include <algorithm>
#include <cstring>

namespace bio {
// On true, begin_ stands at the marker, still unread. A line longer than the buffered bytes is
// passed in pieces; line_start stays false between them, so a marker inside a line does not count.
bool line_source::skip_to_line_beginning_with(char marker, detail::damaged_record_watch* watch) {
  bool line_start = true;
  for (;;) {
    if (begin_ == end_) {
      if (drained_) {
        failed_ = true;
        if (watch && !line_start) watch->end_line();  // the last line, without a final newline
        return false;
      }
      refill();
      continue;
    }
    if (line_start && buf_[begin_] == marker) return true;
    const char* start = buf_.get() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    const size_t len =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end_ - begin_;
    if (watch) {
      watch->add({start, len});
      if (nl && watch->end_line()) {
        failed_ = true;
        return false;
      }
    }
    line_start = nl != nullptr;
    begin_ += nl ? len + 1 : len;
  }
}

// The view may be longer than want, and is shorter only when the input has ended.
std::string_view line_source::window(size_t want) {
  while (end_ - begin_ < want && !drained_) refill(want);
  return {buf_.get() + begin_, end_ - begin_};
}

void line_source::clear() {
  failed_ = false;
  in_->clear();
}

void line_source::grow(size_t n) {
  std::unique_ptr<char[]> wider = std::make_unique_for_overwrite<char[]>(n);
  std::memcpy(wider.get(), buf_.get(), end_);
  buf_ = std::move(wider);
  size_ = n;
}

// Unread bytes move to the front first, so only the space behind them must suffice; the buffer
// doubles when less than half a kBlock is left there. A read of nothing sets drained_, which ends
// the loops of the callers.
void line_source::refill(size_t want) {
  const size_t avail = end_ - begin_;
  if (begin_ > 0 && avail) std::memmove(buf_.get(), buf_.get() + begin_, avail);
  begin_ = 0;
  end_ = avail;
  if (size_ - end_ < kBlock / 2) grow(size_ * 2);
  if (size_ < want) grow(want);
  const std::streamsize got =
      in_->rdbuf()
          ? in_->rdbuf()->sgetn(buf_.get() + end_, static_cast<std::streamsize>(size_ - end_))
          : 0;
  if (got <= 0) {
    drained_ = true;
  } else {
    end_ += static_cast<size_t>(got);
    saw_input_ = true;
  }
}

namespace detail {
std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void assign_name(std::string& name, std::string_view header) {
  header = drop_cr(header);
  header.remove_prefix(header.empty() ? 0 : 1);
  const size_t nul = header.find('\0');
  name.assign(header.substr(0, nul));
}

// A line may come in several pieces. A final "\r" is counted in length but kept out of the letter
// check, and end_line takes it off again: "ACGT\r" adds 5 and ends as 4.
void damaged_record_watch::add(std::string_view piece) {
  if (piece.empty()) return;
  line_t& line = recent_[lines_ % 4];
  if (line.length == 0) line.first = piece[0];
  // A "\r" that ended the piece before is inside the line, and no letter.
  line.letters = line.letters && !cr_;
  cr_ = piece.back() == '\r';
  line.letters =
      line.letters && all_allowed<byte_rule::sequence>(piece.substr(0, piece.size() - cr_));
  line.length += piece.size();
}

bool damaged_record_watch::end_line() {
  recent_[lines_ % 4].length -= cr_;
  cr_ = false;
  ++lines_;
  if (found_ == 0 && lines_ >= 4) {
    const line_t& header = recent_[lines_ % 4];  // the oldest of the four
    const line_t& seq = recent_[(lines_ + 1) % 4];
    const line_t& plus = recent_[(lines_ + 2) % 4];
    const line_t& qual = recent_[(lines_ + 3) % 4];
    if (header.length > 0 && header.first != '@' && seq.length > 0 && seq.letters &&
        plus.length > 0 && plus.first == '+' && qual.length == seq.length)
      found_ = lines_ - 3;
  }
  recent_[lines_ % 4] = {};
  return found_ > 0;
}

bool find_first_header(line_source& src, std::string& line, char marker,
                       damaged_record_watch* watch) {
  // Some editors and Windows tools begin a text file with a UTF-8 byte-order mark: the first
  // header would then not begin with its marker, and its record would be skipped as text.
  if (src.window(3).substr(0, 3) == "\xEF\xBB\xBF") src.consume(3);
  if (!src.skip_to_line_beginning_with(marker, watch)) return false;
  line.assign(src.next());
  return true;
}

// rec and next are set only on complete, and rec's views point into w, so they last no longer than
// its bytes.
split_stop four_line_record(std::string_view w, bool eof, size_t pos, record_view& rec,
                            size_t& next) {
  size_t at = pos;
  auto line = [&](std::string_view& out) {
    if (at >= w.size()) return false;
    const void* nl = std::memchr(w.data() + at, '\n', w.size() - at);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - w.data()) : w.size();
    out = w.substr(at, end - at);
    at = nl ? end + 1 : end;
    return true;
  };
  std::string_view header, seq, plus, qual;
  if (!line(header) || !line(seq) || !line(plus) || !line(qual))
    return eof ? split_stop::other_layout : split_stop::more_input;
  if (header.empty() || header[0] != '@' || seq.empty() || seq[0] == '+' || plus.empty() ||
      plus[0] != '+')
    return split_stop::other_layout;
  seq = drop_cr(seq);
  qual = drop_cr(qual);
  // A sequence line of only "\r" passes the check above and is empty here.
  if (seq.empty() || qual.size() != seq.size()) return split_stop::other_layout;
  if (at < w.size()) {
    if (w[at] != '@') return split_stop::other_layout;
  } else if (!eof) {
    return split_stop::more_input;  // the line after it decides whether the record ends here
  }
  if (!all_allowed<byte_rule::sequence>(seq) || !all_allowed<byte_rule::quality>(qual))
    return split_stop::other_layout;
  header = drop_cr(drop_cr(header)).substr(1);
  rec = {header.substr(0, header.find('\0')), seq, qual};
  next = at;
  return split_stop::complete;
}

// Each of the 16 byte counters gains at most 1 a step, so 255 steps cannot overflow them. For 5000
// bytes: 255 steps take 4080, 57 more take 912, and the last loop counts the remaining 8.
size_t count_newlines(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size(), total = 0;
  while (n >= 16) {
    const size_t steps = std::min<size_t>(n / 16, 255);
    uint8_t acc[16] = {};
    for (size_t s = 0; s < steps; ++s, p += 16)
      for (int k = 0; k < 16; ++k) acc[k] += p[k] == '\n';
    for (const uint8_t a : acc) total += a;
    n -= steps * 16;
  }
  for (; n > 0; --n, ++p) total += *p == '\n';
  return total;
}
}  // namespace detail
}  // namespace bio
