// The seeded 64-bit hash of the duplicate removal, and the two levels of fragment sketches
// built on it: one hash per k-mer (the sketch list) and one minimum window hash over the
// sorted k-mer hashes (the super-sketch). The function objects hold only their settings, so
// one object is shared read-only by every worker thread.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "seq_code.h"

namespace pell {
// MurmurHash64A with two changes that every stored hash depends on: h starts at seed + len
// (not seed ^ (len * m)), and a block is mixed in as (h * m) ^ k (not (h ^ k) * m).
struct murmur264 {
  uint64_t seed = 0;

  static constexpr uint64_t kM = 0xc6a4a7935bd1e995ULL;
  // The part of a block's mixing that does not depend on h.
  static uint64_t mix_block(uint64_t k) {
    k *= kM;
    k ^= k >> 47;
    return k * kM;
  }
  static uint64_t finish(uint64_t h) {
    h ^= h >> 47;
    h *= kM;
    return h ^ (h >> 47);
  }
  static uint64_t load_le(const unsigned char* p) {
    uint64_t k;
    std::memcpy(&k, p, 8);
    if constexpr (std::endian::native == std::endian::big) k = __builtin_bswap64(k);
    return k;
  }
  // The start value of a hash over len bytes.
  uint64_t start(size_t len) const { return seed + static_cast<uint32_t>(len); }

  uint64_t operator()(const void* data, size_t len) const {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = start(len);
    const size_t blocks = len / 8;
    for (size_t i = 0; i < blocks; ++i, p += 8) h = (h * kM) ^ mix_block(load_le(p));
    if (const size_t tail = len % 8) {
      for (size_t j = 0; j < tail; ++j) h ^= static_cast<uint64_t>(p[j]) << (8 * j);
      h *= kM;
    }
    return finish(h);
  }
  uint64_t operator()(std::string_view s) const { return (*this)(s.data(), s.size()); }
};
}  // namespace pell

namespace orv {
// A k-mer hash and where it came from: i for the k-mer at letter i, -i when its reverse
// complement was hashed. A super-sketch entry reuses the pair as (super-sketch, fragment id).
struct sketch {
  uint64_t hash = 0;
  int32_t pos = 0;
};

// By hash, ascending; positions are not compared.
struct cmp_sketch {
  bool operator()(const sketch& a, const sketch& b) const { return a.hash < b.hash; }
};

// a[0, k) < b[0, k) as memcmp orders them (unsigned bytes), eight bytes a step: a k-mer is
// too short for the library call to pay.
inline bool bytes_less(const char* a, const char* b, size_t k) {
  size_t i = 0;
  for (; i + 8 <= k; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = __builtin_bswap64(x);
        y = __builtin_bswap64(y);
      }
      return x < y;
    }
  }
  for (; i < k; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return false;
}

// One hash per k-mer of w letters, in position order. Unless fwd_only, the byte-wise larger
// of the k-mer and its reverse complement (non-bases complement to 'n') is hashed, so a
// fragment and its reverse complement share their hashes.
struct sketch_list {
  int32_t w = 17;
  bool fwd_only = false;

  // Calls take(i, hash, reversed) for every k-mer i. rc is scratch kept by the caller: the
  // fragment is reverse-complemented into it once, so the reverse complement of every k-mer
  // is already there to compare with and to hash in place, and the k-mer loop allocates
  // nothing.
  template <class Take>
  void for_each_kmer(std::string_view fragment, const pell::murmur264& hash, std::string& rc,
                     Take take) const {
    if (w <= 0 || fragment.size() < static_cast<size_t>(w)) return;
    const size_t k = static_cast<size_t>(w);
    const size_t len = fragment.size();
    const size_t n = len + 1 - k;
    const char* fwd = fragment.data();
    if (fwd_only) {
      for (size_t i = 0; i < n; ++i) take(i, hash(fwd + i, k), false);
      return;
    }
    rc.resize(len);
    for (size_t j = 0; j < len; ++j) rc[j] = complement(fragment[len - 1 - j]);
    for (size_t i = 0; i < n; ++i) {
      const char* kmer = fwd + i;
      const char* rev = rc.data() + (len - k - i);  // the reverse complement of the k-mer at i
      // Byte-wise, as strings compare; most k-mers differ from it in the first letter.
      const bool reversed = kmer[0] != rev[0] ? static_cast<unsigned char>(kmer[0]) <
                                                    static_cast<unsigned char>(rev[0])
                                              : bytes_less(kmer, rev, k);
      take(i, hash(reversed ? rev : kmer, k), reversed);
    }
  }

  // Fills out (cleared first) with the sketches of the fragment.
  void operator()(std::vector<sketch>& out, std::string_view fragment, const pell::murmur264& hash,
                  std::string& rc) const {
    out.clear();
    for_each_kmer(fragment, hash, rc, [&](size_t i, uint64_t h, bool reversed) {
      const auto pos = static_cast<int32_t>(i);
      out.push_back({h, reversed ? -pos : pos});
    });
  }
  std::vector<sketch> operator()(std::string_view fragment, const pell::murmur264& hash) const {
    std::vector<sketch> out;
    std::string rc;
    (*this)(out, fragment, hash, rc);
    return out;
  }
  // The hashes alone, into hashes[0, returned count); hashes only grows. The positions are
  // carried by the sketches but used by no step of the clustering.
  size_t hashes(std::vector<uint64_t>& hashes, std::string_view fragment,
                const pell::murmur264& hash, std::string& rc) const {
    if (w <= 0 || fragment.size() < static_cast<size_t>(w)) return 0;
    const size_t n = fragment.size() + 1 - static_cast<size_t>(w);
    if (hashes.size() < n) hashes.resize(n);
    uint64_t* out = hashes.data();
    for_each_kmer(fragment, hash, rc, [out](size_t i, uint64_t h, bool) { out[i] = h; });
    return n;
  }
};

// The smallest hash over every run of w2 consecutive sketches sorted by cmp_sketch, each run
// hashed as the 8 * w2 little-endian bytes of its hashes.
struct super_sketch {
  int32_t w2 = 5;

  // Over n ascending hashes, which it overwrites: sets out to the smallest window hash and
  // at to the first rank of that window. False, with out unchanged, for fewer than w2.
  bool of_sorted(uint64_t& out, size_t& at, uint64_t* hashes, size_t n,
                 const pell::murmur264& hash) const {
    if (w2 <= 0 || n < static_cast<size_t>(w2)) return false;
    const size_t k = static_cast<size_t>(w2);
    // Each hash is one block of every window holding it: mix it once.
    for (size_t i = 0; i < n; ++i) hashes[i] = pell::murmur264::mix_block(hashes[i]);
    const uint64_t h0 = hash.start(8 * k);
    uint64_t best = 0;
    size_t best_i = 0;
    for (size_t i = 0; i + k <= n; ++i) {
      uint64_t h = h0;
      for (size_t t = 0; t < k; ++t) h = (h * pell::murmur264::kM) ^ hashes[i + t];
      h = pell::murmur264::finish(h);
      if (i == 0 || h < best) {
        best = h;
        best_i = i;
      }
    }
    out = best;
    at = best_i;
    return true;
  }

  // Sets out to (smallest window hash, position of the first sketch of that window) and
  // returns true; false with out unchanged when there are fewer than w2 sketches.
  bool operator()(sketch& out, const std::vector<sketch>& sketches,
                  const pell::murmur264& hash) const {
    std::vector<uint64_t> hashes(sketches.size());
    for (size_t i = 0; i < sketches.size(); ++i) hashes[i] = sketches[i].hash;
    uint64_t best = 0;
    size_t at = 0;
    if (!of_sorted(best, at, hashes.data(), hashes.size(), hash)) return false;
    out = {best, sketches[at].pos};
    return true;
  }
};
}  // namespace orv
