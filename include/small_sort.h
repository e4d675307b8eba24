// Sorting the codes or hashes of one read: a few hundred unsigned values spread evenly over
// their range, sorted on a worker thread for every read of a batch.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace orv {
// Sorts v[0, n) ascending; the values lie below 2^bits (bits <= the width of T). One counting
// pass on the top bits spreads them over one to two buckets a value (at most 2048), so that
// few share one; a pass of insertion then orders each bucket: several times faster than
// std::sort on a read's 100 to 300 values. Buckets that get crowded (low-complexity or very
// long reads) are sorted with std::sort first. scratch is working space; v and scratch keep
// their storage (they may trade it), so a thread that reuses them does not allocate.
template <class T>
void sort_small(std::vector<T>& v, size_t n, int bits, std::vector<T>& scratch) {
  static_assert(std::is_unsigned_v<T>);
  if (n < 32) {
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  constexpr int kMaxBucketBits = 11;
  constexpr uint32_t kCrowded = 16;
  // More buckets would spare the insertion a few moves, but clearing and summing them costs
  // more: a fragment's 284 hashes sorted a third faster in 512 buckets than in 2048.
  const int bucket_bits = std::min({static_cast<int>(std::bit_width(n)), kMaxBucketBits, bits});
  const size_t buckets = size_t{1} << bucket_bits;
  const int shift = bits - bucket_bits;
  uint32_t start[(size_t{1} << kMaxBucketBits) + 1];
  std::fill(start, start + buckets + 1, 0u);
  bool crowded = false;
  for (size_t i = 0; i < n; ++i)
    if (++start[static_cast<size_t>(v[i] >> shift) + 1] > kCrowded) crowded = true;
  for (size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
  const bool whole = n == v.size();  // then the sorted scratch simply becomes v
  if (whole || scratch.size() < n) scratch.resize(n);
  T* const out = scratch.data();
  if (crowded) {
    uint32_t fill[(size_t{1} << kMaxBucketBits)];
    std::copy(start, start + buckets, fill);
    for (size_t i = 0; i < n; ++i) out[fill[static_cast<size_t>(v[i] >> shift)]++] = v[i];
    for (size_t b = 0; b < buckets; ++b)
      if (start[b + 1] - start[b] > kCrowded) std::sort(out + start[b], out + start[b + 1]);
  } else {
    // start[b] ends as the end of bucket b: the next bucket's start, as the pass needs none.
    for (size_t i = 0; i < n; ++i) out[start[static_cast<size_t>(v[i] >> shift)]++] = v[i];
  }
  // Every value lies in its bucket, after the smaller buckets: insertion moves it only within
  // its own, at most kCrowded places (a sorted crowded bucket moves nothing).
  for (size_t i = 1; i < n; ++i) {
    const T c = out[i];
    size_t j = i;
    for (; j > 0 && out[j - 1] > c; --j) out[j] = out[j - 1];
    out[j] = c;
  }
  if (whole)
    v.swap(scratch);
  else
    std::copy(out, out + n, v.begin());
}
}  // namespace orv
