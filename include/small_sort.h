// Sorting the codes or hashes of one read: a few hundred unsigned values spread evenly over
// their range, sorted on a worker thread for every read of a batch.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace orv {
// Sorts v[0, n) ascending; the values lie below 2^bits (bits <= the width of T). One counting
// pass on the top 8 bits spreads them over 256 buckets, about one value each for a read, and
// insertion places each value in its bucket as it arrives: several times faster than
// std::sort on a read's 100 to 300 values. A bucket that gets crowded (low-complexity or very
// long reads) is sorted at the end. scratch is working space; v and scratch keep their
// storage (they may trade it), so a thread that reuses them does not allocate.
template <class T>
void sort_small(std::vector<T>& v, size_t n, int bits, std::vector<T>& scratch) {
  static_assert(std::is_unsigned_v<T>);
  if (n < 32) {
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  constexpr int kBucketBits = 8;
  constexpr size_t kBuckets = size_t{1} << kBucketBits;
  constexpr std::ptrdiff_t kCrowded = 16;
  const int shift = bits > kBucketBits ? bits - kBucketBits : 0;
  uint32_t start[kBuckets + 1] = {};
  for (size_t i = 0; i < n; ++i) ++start[static_cast<size_t>(v[i] >> shift) + 1];
  for (size_t b = 1; b <= kBuckets; ++b) start[b] += start[b - 1];
  uint32_t fill[kBuckets];
  std::copy(start, start + kBuckets, fill);
  const bool whole = n == v.size();  // then the sorted scratch simply becomes v
  if (whole || scratch.size() < n) scratch.resize(n);
  T* const out = scratch.data();
  bool crowded = false;
  for (size_t i = 0; i < n; ++i) {
    const T c = v[i];
    const size_t b = static_cast<size_t>(c >> shift);
    T* const lo = out + start[b];
    T* q = out + fill[b]++;
    if (q - lo >= kCrowded) {
      crowded = true;  // left in arrival order; sorted below
    } else {
      for (; q > lo && q[-1] > c; --q) *q = q[-1];
    }
    *q = c;
  }
  if (crowded)
    for (size_t b = 0; b < kBuckets; ++b)
      if (start[b + 1] - start[b] > static_cast<uint32_t>(kCrowded))
        std::sort(out + start[b], out + start[b + 1]);
  if (whole)
    v.swap(scratch);
  else
    std::copy(out, out + n, v.begin());
}
}  // namespace orv
