#include "bio_iterator.h"

#include <algorithm>
#include <cstring>

namespace bio {
bool line_source::skip_to_line_beginning_with(char marker) {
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

std::string_view line_source::window(size_t want) {
  while (end_ - begin_ < want && !drained_) refill(want);
  return {buf_.data() + begin_, end_ - begin_};
}

void line_source::clear() {
  failed_ = false;
  in_->clear();
}

void line_source::refill(size_t want) {
  const size_t avail = end_ - begin_;
  if (begin_ > 0 && avail) std::memmove(buf_.data(), buf_.data() + begin_, avail);
  begin_ = 0;
  end_ = avail;
  if (buf_.size() - end_ < kBlock / 2) buf_.resize(buf_.size() * 2);
  if (buf_.size() < want) buf_.resize(want);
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

bool find_first_header(line_source& src, std::string& line, char marker) {
  if (!src.skip_to_line_beginning_with(marker)) return false;
  line.assign(src.next());
  return true;
}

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
