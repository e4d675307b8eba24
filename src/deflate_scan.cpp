#include "deflate_scan.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orv::deflate {
namespace {
// Bits least significant first, as deflate packs them; past the end of the data it reads
// zeros and says so (past()).
class bit_reader {
 public:
  bit_reader(const uint8_t* data, size_t n, size_t bit) : data_(data), n_(n) { seek(bit); }
  void seek(size_t bit) {
    at_ = bit / 8;
    buf_ = 0;
    have_ = 0;
    refill();
    drop(static_cast<unsigned>(bit % 8));
  }
  uint32_t peek(unsigned k) {
    if (have_ < k) refill();
    return static_cast<uint32_t>(buf_ & ((uint64_t{1} << k) - 1));
  }
  void drop(unsigned k) {
    buf_ >>= k;
    have_ -= k;
  }
  uint32_t take(unsigned k) {
    const uint32_t v = peek(k);
    drop(k);
    return v;
  }
  size_t bit() const { return at_ * 8 - have_; }
  bool past() const { return bit() > n_ * 8; }
  void align() { drop(have_ % 8); }

 private:
  void refill() {
    while (have_ <= 56) {
      const uint64_t byte = at_ < n_ ? data_[at_] : 0;
      buf_ |= byte << have_;
      ++at_;
      have_ += 8;
    }
  }
  const uint8_t* data_;
  size_t n_;
  size_t at_ = 0;  // the next byte to load
  uint64_t buf_ = 0;
  unsigned have_ = 0;
};

constexpr unsigned kMaxBits = 15;
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code as a table of 2^bits entries indexed by the next bits: the symbol
// and its code length, 0 where no code starts so.
struct huffman {
  unsigned bits = 0;
  std::vector<uint16_t> table;
  // False where the lengths do not make a code deflate allows: over-subscribed, or
  // incomplete beyond a single code (or none, where none is allowed).
  bool build(const uint8_t* lengths, size_t n, unsigned table_bits, bool complete_only) {
    unsigned count[kMaxBits + 1] = {};
    for (size_t s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    int left = 1;
    unsigned used = 0;
    for (unsigned len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - static_cast<int>(count[len]);
      if (left < 0) return false;
      used += count[len];
    }
    if (left > 0) {
      if (complete_only) return false;
      const bool single = used == 1 && count[1] == 1;
      if (!single && used != 0) return false;
    }
    bits = table_bits;
    table.assign(size_t{1} << bits, 0);
    unsigned next[kMaxBits + 2] = {};
    for (unsigned len = 1, code = 0; len <= kMaxBits; ++len) {
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    for (size_t s = 0; s < n; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      const unsigned code = next[len]++;
      unsigned rev = 0;
      for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
      const uint16_t entry = static_cast<uint16_t>(s | len << 9);
      for (size_t at = rev; at < table.size(); at += size_t{1} << len) table[at] = entry;
    }
    return true;
  }
  // The next symbol, or -1 where the bits start no code.
  int decode(bit_reader& in) const {
    const uint16_t e = table[in.peek(bits)];
    const unsigned len = e >> 9;
    if (len == 0) return -1;
    in.drop(len);
    return e & 0x1ff;
  }
};

struct codes_t {
  huffman lit, dist;
};

// The code lengths of a dynamic block header, read at in (past the three header bits).
bool read_dynamic(bit_reader& in, codes_t& codes, bool strict) {
  const unsigned nlit = in.take(5) + 257, ndist = in.take(5) + 1, ncl = in.take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  uint8_t cl[19] = {};
  for (unsigned i = 0; i < ncl; ++i) cl[kLengthOrder[i]] = static_cast<uint8_t>(in.take(3));
  huffman clc;
  if (!clc.build(cl, 19, 7, true)) return false;
  uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < nlit + ndist;) {
    const int sym = clc.decode(in);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    unsigned repeat;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else if (sym == 17) {
      repeat = 3 + in.take(3);
    } else {
      repeat = 11 + in.take(7);
    }
    if (i + repeat > nlit + ndist) return false;
    std::fill_n(lengths + i, repeat, value);
    i += repeat;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return codes.lit.build(lengths, nlit, kMaxBits, strict) &&
         codes.dist.build(lengths + nlit, ndist, kMaxBits, false) && !in.past();
}

// Reads one block's symbols through its end-of-block code without producing its content
// (only whether the codes decode is asked); false on damage, a read past the data, or more
// than kMaxBlock symbols (no compressor writes such blocks; crafted data could make one of
// gigabytes). Distances need no check: without the window before, none reaches too far.
constexpr size_t kMaxBlock = size_t{8} << 20;
bool read_block(bit_reader& in, const codes_t& codes) {
  for (size_t symbols = 0; symbols <= kMaxBlock; ++symbols) {
    const int sym = codes.lit.decode(in);
    if (sym < 0 || in.past()) return false;
    if (sym < 256) continue;
    if (sym == 256) return true;
    if (sym > 285) return false;
    in.take(kLengthExtra[sym - 257]);
    const int dsym = codes.dist.decode(in);
    if (dsym < 0 || dsym > 29) return false;
    in.take(kDistExtra[dsym]);
  }
  return false;
}
}  // namespace

size_t find_block(const uint8_t* data, size_t n, size_t from, size_t to) {
  to = std::min(to, n * 8);
  bit_reader in(data, n, from);
  codes_t codes;
  for (size_t p = from; p < to; ++p) {
    in.seek(p);
    // The three header bits (non-final, dynamic codes), then the counts' ranges and a
    // complete code-length code, tested on one peek before anything is built.
    const uint64_t head = in.peek(17);
    if ((head & 7) != 4 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) continue;
    in.drop(17);
    const unsigned ncl = static_cast<unsigned>((head >> 13) & 15) + 4;
    int kraft = 0;
    for (unsigned i = 0; i < ncl; ++i) {
      const unsigned len = in.take(3);
      if (len) kraft += 128 >> len;
    }
    if (kraft != 128) continue;
    in.seek(p + 3);
    if (!read_dynamic(in, codes, true)) continue;
    if (read_block(in, codes)) return p;
  }
  return to;
}

}  // namespace orv::deflate
