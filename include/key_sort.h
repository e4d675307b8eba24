// A parallel sort for the large arrays of the duplicate removal: bucketed by a key, then
// each bucket sorted on its own.
#pragma once
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace orv {
// Sorts v by before, a total order that agrees with key(element), a 64-bit unsigned value:
// one parallel pass scatters the elements into buckets of consecutive key ranges (each
// thread counts its static block, and the blocks scatter in thread order), then the buckets
// are sorted in parallel, each on its own. A total order has one sorted result, so the
// thread count cannot change it. Serial, the six sorts of a million fragments took a tenth
// of the task's time at 8 threads.
template <class T, class Key, class Before>
inline void sort_by_key(std::vector<T>& v, Key key, Before before) {
  const size_t n = v.size();
  if (n < 2) return;
  uint64_t lo = UINT64_MAX, hi = 0;
#pragma omp parallel for schedule(static) reduction(min : lo) reduction(max : hi)
  for (size_t i = 0; i < n; ++i) {
    lo = std::min(lo, key(v[i]));
    hi = std::max(hi, key(v[i]));
  }
  // About 256 elements a bucket, at most 2^14 buckets.
  int bits = 1;
  while (bits < 14 && (size_t{1} << (bits + 8)) < n) ++bits;
  int shift = 0;
  while (shift < 64 && ((hi - lo) >> shift) >= (uint64_t{1} << bits)) ++shift;
  const size_t buckets = size_t{1} << bits;
  const auto bucket_of = [&](const T& e) { return static_cast<size_t>((key(e) - lo) >> shift); };
  // The scatter's target is raw memory: every element is written by the scatter, so its pages
  // fault in on the threads that write them instead of in one serial fill first, and the
  // sorted buckets are copied back in place.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  const std::unique_ptr<void, void (*)(void*)> storage(::operator new(n * sizeof(T)),
                                                       [](void* p) { ::operator delete(p); });
  T* const out = static_cast<T*>(storage.get());
  const size_t threads = static_cast<size_t>(omp_get_max_threads());
  std::vector<size_t> counts(threads * buckets, 0), starts(buckets + 1, 0);
#pragma omp parallel
  {
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    const size_t used = static_cast<size_t>(omp_get_num_threads());
    const size_t begin = n * t / used, end = n * (t + 1) / used;
    size_t* mine = counts.data() + t * buckets;
    for (size_t i = begin; i < end; ++i) ++mine[bucket_of(v[i])];
#pragma omp barrier
#pragma omp single
    {
      // Offsets in (bucket, thread) order: thread t's elements of bucket b follow those of
      // the threads before it.
      size_t at = 0;
      for (size_t b = 0; b < buckets; ++b) {
        starts[b] = at;
        for (size_t u = 0; u < used; ++u) {
          const size_t c = counts[u * buckets + b];
          counts[u * buckets + b] = at;
          at += c;
        }
      }
      starts[buckets] = at;
    }  // barrier
    for (size_t i = begin; i < end; ++i) out[mine[bucket_of(v[i])]++] = v[i];
#pragma omp barrier
      // Buckets differ in size (skewed keys): handed out one at a time.
#pragma omp for schedule(dynamic, 16)
    for (size_t b = 0; b < buckets; ++b) {
      std::sort(out + starts[b], out + starts[b + 1], before);
      std::copy(out + starts[b], out + starts[b + 1], v.begin() + static_cast<long>(starts[b]));
    }
  }
}

}  // namespace orv
