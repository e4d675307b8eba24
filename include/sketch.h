// The seeded 64-bit hash of the duplicate removal, and the two levels of fragment sketches
// built on it: one hash per k-mer (the sketch list) and one minimum window hash over the
// sorted k-mer hashes (the super-sketch). The function objects hold only their settings, so
// one object is shared read-only by every worker thread.
#pragma once
#include <algorithm>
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

// One hash per k-mer of w letters, in position order. Unless fwd_only, the byte-wise larger
// of the k-mer and its reverse complement (non-bases complement to 'n') is hashed, so a
// fragment and its reverse complement share their hashes.
struct sketch_list {
  int32_t w = 17;
  bool fwd_only = false;

  // Fills out (cleared first). rc is scratch for reverse complements, kept by the caller
  // so that the k-mer loop allocates nothing.
  void operator()(std::vector<sketch>& out, std::string_view fragment,
                  const pell::murmur264& hash, std::string& rc) const {
    out.clear();
    if (w <= 0 || fragment.size() < static_cast<size_t>(w)) return;
    const size_t k = static_cast<size_t>(w);
    const size_t n = fragment.size() + 1 - k;
    out.resize(n);
    rc.resize(k);
    const auto* s = reinterpret_cast<const unsigned char*>(fragment.data());
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* kmer = s + i;
      bool take_rc = false;
      if (!fwd_only) {
        // Compare with the reverse complement letter by letter, without building it:
        // most k-mers differ from it in the first letter.
        for (size_t j = 0; j < k; ++j) {
          const auto c = static_cast<unsigned char>(complement(static_cast<char>(kmer[k - 1 - j])));
          if (kmer[j] != c) {
            take_rc = kmer[j] < c;
            break;
          }
        }
      }
      if (take_rc) {
        for (size_t j = 0; j < k; ++j) rc[j] = complement(static_cast<char>(kmer[k - 1 - j]));
        out[i] = {hash(rc.data(), k), -static_cast<int32_t>(i)};
      } else {
        out[i] = {hash(kmer, k), static_cast<int32_t>(i)};
      }
    }
  }
  std::vector<sketch> operator()(std::string_view fragment, const pell::murmur264& hash) const {
    std::vector<sketch> out;
    std::string rc;
    (*this)(out, fragment, hash, rc);
    return out;
  }
};

// The smallest hash over every run of w2 consecutive sketches sorted by cmp_sketch, each run
// hashed as the 8 * w2 little-endian bytes of its hashes.
struct super_sketch {
  int32_t w2 = 5;

  // Sets out to (smallest window hash, position of the first sketch of that window) and
  // returns true; false with out unchanged when there are fewer than w2 sketches. mixed is
  // scratch kept by the caller.
  bool operator()(sketch& out, const std::vector<sketch>& sketches, const pell::murmur264& hash,
                  std::vector<uint64_t>& mixed) const {
    if (w2 <= 0 || sketches.size() < static_cast<size_t>(w2)) return false;
    const size_t k = static_cast<size_t>(w2);
    const size_t r = sketches.size() - k + 1;
    // Each sketch hash is one block of every window holding it: mix it once.
    mixed.resize(sketches.size());
    for (size_t i = 0; i < sketches.size(); ++i) mixed[i] = pell::murmur264::mix_block(sketches[i].hash);
    const uint64_t h0 = hash.start(8 * k);
    uint64_t best = 0;
    size_t best_i = 0;
    for (size_t i = 0; i < r; ++i) {
      uint64_t h = h0;
      for (size_t t = 0; t < k; ++t) h = (h * pell::murmur264::kM) ^ mixed[i + t];
      h = pell::murmur264::finish(h);
      if (i == 0 || h < best) {
        best = h;
        best_i = i;
      }
    }
    out = {best, sketches[best_i].pos};
    return true;
  }
  bool operator()(sketch& out, const std::vector<sketch>& sketches,
                  const pell::murmur264& hash) const {
    std::vector<uint64_t> mixed;
    return (*this)(out, sketches, hash, mixed);
  }
};
}  // namespace orv
