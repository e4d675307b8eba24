// Sequence frequency estimation (task SFrqEst): the table of how many reads hold each
// canonical k-mer, and every read's mean of those counts over its distinct k-mers.
// The pass functions run on the main thread and spread each batch over the worker threads.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "read_bio_file.h"
#include "run_report.h"

// The task. Counts the canonical k-mers (1 <= k <= 16, checked where -fe_k is parsed) of
// every read of the paired files pfq (pairs 2i, 2i + 1 must hold as many records) and the
// single-end files sfq, then prints every read's estimate: the high-frequency reports while
// the second pass runs, then the results block. Writes no file. Ends the run on a fatal error.
// With stats, the estimates are moved into it (for -fe_tsv) once they are printed.
void estSeqFrq(const std::vector<std::string>& pfq, const std::vector<std::string>& sfq, int k,
               int batch, bool silent, report::sfe_stats_t* stats = nullptr,
               bool print_counts_and_estimates = true);

// Writes -fe_tsv: a header line "file\tindex\tname\testimate", then for every record of files
// (in order, as the estimates were made) its file, 1-based index in that file, name up to the
// first white space and estimate. Reads the files once more; files that no longer hold as
// many records as there are estimates stop the run.
void write_estimate_table(const std::string& name, const std::vector<std::string>& files,
                          const std::vector<int32_t>& estimates,
                          const orv::output_settings& settings);

// ---------------------------------------------------------------------------------------------
// The steps of the task, exposed for tests only.
namespace seq_frq_est::detail {
// Count per canonical k-mer code (1 <= k <= 16, so codes are 32-bit). Only codes that occur
// count toward size(). The codes are spread over kParts independent parts: threads fill
// disjoint parts at the same time without a lock. Two layouts give the same counts:
// - hashed (the default): open addressing with linear probing in each part, chosen by the
//   high bits of a hash of the code; a growing part rehashes only its own share, so growth
//   never doubles the whole table at once.
// - dense (k <= kDenseMaxK): one byte per possible code, its place a bijective mix of the code
//   (so that the parts are equally full), and each part's counts of 255 and more continued in
//   a hashed part of its own. For large inputs it is a quarter of the hashed table's bytes
//   per code that occurs and needs no probing: a part stays in a thread's cache while it is
//   filled. Its 4^k bytes are only worth it when the input holds about as many.
// The order of the entries carries no meaning.
// Reading (count, size, for_each) is safe from many threads; changing one part is not.
class kmer_count_table {
 public:
  static constexpr int kPartBits = 9;
  static constexpr size_t kParts = size_t{1} << kPartBits;
  static constexpr int kDenseMinK = 5;   // a part must hold at least two codes
  static constexpr int kDenseMaxK = 14;  // 256 MiB of counts

  kmer_count_table() = default;
  // The dense layout for codes of k letters when dense is true and k allows it (and the
  // memory can be had); the hashed one otherwise.
  kmer_count_table(int k, bool dense) {
    if (!dense || k < kDenseMinK || k > kDenseMaxK) return;
    const int bits = 2 * k;
    // calloc: pages that no code reaches are never touched
    bytes_.reset(static_cast<uint8_t*>(std::calloc(size_t{1} << bits, 1)));
    if (bytes_) dense_bits_ = bits;
  }
  bool dense() const { return dense_bits_ != 0; }

  size_t size() const {
    size_t n = 0;
    if (dense()) {
      for (size_t u : dense_used_) n += u;
      return n;
    }
    for (const part_t& p : parts_) n += p.used;
    return n;
  }
  bool empty() const { return size() == 0; }

  // Count of a code, 0 when absent.
  uint32_t count(uint32_t code) const {
    if (dense()) {
      const size_t i = dense_index(code);
      const uint8_t b = bytes_[i];
      return b < kDenseFull ? b : kDenseFull + count_in(parts_[i >> part_shift()], code);
    }
    const uint64_t h = hash(code);
    return count_in(parts_[h >> (64 - kPartBits)], code);
  }

  // Adds n (>= 1) to the count of a code, entering it if absent. Saturates at UINT32_MAX.
  void add(uint32_t code, uint32_t n) {
    if (dense()) return add_dense(code, n);
    add_to(parts_[hash(code) >> (64 - kPartBits)], code, n, UINT32_MAX);
  }

  // Asks for the slot of a code ahead of a count or add of it. A large table misses the cache
  // on almost every code; asking a few codes ahead lets those misses overlap.
  void prefetch(uint32_t code) const {
    if (dense()) return __builtin_prefetch(bytes_.get() + dense_index(code));
    const uint64_t h = hash(code);
    const part_t& p = parts_[h >> (64 - kPartBits)];
    if (!p.slots.empty()) __builtin_prefetch(p.slots.data() + slot_of(h, p.bits));
  }

  // The part a code belongs to: counting can sort codes by part first, so that each part is
  // filled by one thread while it is hot in that thread's cache.
  size_t part_of(uint32_t code) const {
    return dense() ? dense_index(code) >> part_shift()
                   : static_cast<size_t>(hash(code) >> (64 - kPartBits));
  }

  // add(code, 1) for codes that all belong to part p (see part_of). Threads may fill
  // different parts at once.
  void add_one_each_in_part(size_t p, const uint32_t* codes, size_t n) {
    if (dense()) {
      uint8_t* bytes = bytes_.get();
      size_t used = 0;
      for (size_t i = 0; i < n && i < kAhead; ++i)
        __builtin_prefetch(bytes + dense_index(codes[i]));
      for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) __builtin_prefetch(bytes + dense_index(codes[i + kAhead]));
        uint8_t& b = bytes[dense_index(codes[i])];
        if (b < kDenseFull - 1) {
          used += b == 0;
          ++b;
        } else if (b == kDenseFull - 1) {
          b = kDenseFull;
        } else {
          add_to(parts_[p], codes[i], 1, kOverflowCap);
        }
      }
      dense_used_[p] += used;
      return;
    }
    part_t& part = parts_[p];
    for (size_t i = 0; i < n && i < kAhead; ++i) prefetch_in(part, codes[i]);
    for (size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) prefetch_in(part, codes[i + kAhead]);
      add_to(part, codes[i], 1, UINT32_MAX);
    }
  }

  // Adds every entry of other's part p into this table. Threads may merge different parts at
  // once when both tables have the same layout (and so the same parts).
  void merge_part(const kmer_count_table& other, size_t p) {
    if (!dense() && !other.dense()) {
      const part_t& from = other.parts_[p];
      // Slot order is hash order: poured into a part with fewer slots, the entries would pile
      // into one long run at its start and every insertion would walk it. At least as many
      // slots as the source keeps each entry near its own place, and is no more than the
      // entries need: a part that has grown is over 3/8 full.
      if (parts_[p].bits < from.bits) rehash(parts_[p], from.bits);
    }
    other.for_each_in_part(p, [this](uint32_t code, uint32_t n) { add(code, n); });
  }

  // Calls f(code, count) for every entry.
  template <class F>
  void for_each(F f) const {
    for (size_t p = 0; p < kParts; ++p) for_each_in_part(p, f);
  }
  // The same for the entries of part p alone: threads may walk different parts at once.
  template <class F>
  void for_each_in_part(size_t p, F f) const {
    if (dense()) {
      const size_t from = p << part_shift(), to = (p + 1) << part_shift();
      const uint64_t mask = (uint64_t{1} << dense_bits_) - 1;
      for (size_t i = from; i < to; ++i) {
        const uint8_t b = bytes_[i];
        if (b == 0) continue;
        const auto code = static_cast<uint32_t>((i * kDenseUnmix) & mask);
        f(code, b < kDenseFull ? b : kDenseFull + count_in(parts_[p], code));
      }
      return;
    }
    for (const slot_t& s : parts_[p].slots)
      if (s.count != 0) f(s.code, s.count);
  }

 private:
  struct slot_t {
    uint32_t code;
    uint32_t count;  // 0 marks an empty slot: every stored count is at least 1
  };
  struct part_t {
    std::vector<slot_t> slots;  // empty or a power of two long
    size_t used = 0;
    int bits = 0;  // log2 of slots.size()
  };
  struct free_bytes {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  static constexpr int kFirstBits = 4;
  static constexpr size_t kAhead = 32;  // codes between a prefetch and its use
  // A dense count of 255 goes on in the part's hashed overflow, which holds count - 255.
  static constexpr uint32_t kDenseFull = 255;
  static constexpr uint32_t kOverflowCap = UINT32_MAX - kDenseFull;
  // Odd, so multiplying by it is a bijection modulo any power of two; kDenseUnmix is its
  // inverse modulo 2^64 and so modulo 2^(2k) too.
  static constexpr uint64_t kDenseMix = 0x9E3779B97F4A7C15ull;
  static constexpr uint64_t kDenseUnmix = [] {
    uint64_t x = kDenseMix;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 6; ++i) x *= 2 - kDenseMix * x;
    return x;
  }();
  static_assert(kDenseMix * kDenseUnmix == 1);

  size_t dense_index(uint32_t code) const {
    return static_cast<size_t>((code * kDenseMix) & ((uint64_t{1} << dense_bits_) - 1));
  }
  int part_shift() const { return dense_bits_ - kPartBits; }

  static void prefetch_in(const part_t& p, uint32_t code) {
    if (!p.slots.empty()) __builtin_prefetch(p.slots.data() + slot_of(hash(code), p.bits));
  }

  // Fibonacci hashing: the high bits of the product mix every bit of the code. The top
  // kPartBits choose the part, the bits below them the slot.
  static uint64_t hash(uint32_t code) {
    return static_cast<uint64_t>(code) * 0x9E3779B97F4A7C15ull;
  }
  static size_t slot_of(uint64_t h, int bits) {
    return static_cast<size_t>((h << kPartBits) >> (64 - bits));
  }

  static uint32_t count_in(const part_t& p, uint32_t code) {
    if (p.slots.empty()) return 0;
    const size_t mask = p.slots.size() - 1;
    for (size_t i = slot_of(hash(code), p.bits);; i = (i + 1) & mask) {
      const slot_t& s = p.slots[i];
      if (s.count == 0) return 0;
      if (s.code == code) return s.count;
    }
  }

  // Adds n to the code's count in p, which saturates at cap.
  static void add_to(part_t& p, uint32_t code, uint32_t n, uint32_t cap) {
    if ((p.used + 1) * 4 > p.slots.size() * 3) grow(p);  // load stays at most 3/4
    const size_t mask = p.slots.size() - 1;
    for (size_t i = slot_of(hash(code), p.bits);; i = (i + 1) & mask) {
      slot_t& s = p.slots[i];
      if (s.count == 0) {
        s = {code, std::min(n, cap)};
        ++p.used;
        return;
      }
      if (s.code == code) {
        s.count = n > cap - s.count ? cap : s.count + n;
        return;
      }
    }
  }

  void add_dense(uint32_t code, uint32_t n) {
    const size_t i = dense_index(code);
    uint8_t& b = bytes_[i];
    if (b == 0) ++dense_used_[i >> part_shift()];
    const uint64_t sum = uint64_t{b} + n;
    if (b < kDenseFull) {
      b = static_cast<uint8_t>(std::min<uint64_t>(sum, kDenseFull));
      if (sum <= kDenseFull) return;
    }
    add_to(parts_[i >> part_shift()], code, static_cast<uint32_t>(sum - kDenseFull), kOverflowCap);
  }

  static void grow(part_t& p) { rehash(p, p.slots.empty() ? kFirstBits : p.bits + 1); }

  static void rehash(part_t& p, int bits) {
    std::vector<slot_t> old;
    old.swap(p.slots);
    p.bits = bits;
    p.slots.assign(size_t{1} << bits, slot_t{0, 0});
    const size_t mask = p.slots.size() - 1;
    for (const slot_t& s : old) {
      if (s.count == 0) continue;
      size_t i = slot_of(hash(s.code), bits);
      while (p.slots[i].count != 0) i = (i + 1) & mask;
      p.slots[i] = s;
    }
  }

  // Hashed: the table. Dense: each part's overflow.
  std::array<part_t, kParts> parts_;
  std::unique_ptr<uint8_t[], free_bytes> bytes_;  // dense only: a count per code, up to 255
  std::array<size_t, kParts> dense_used_{};       // dense only: codes of each part that occur
  int dense_bits_ = 0;                            // 2k when dense, else 0
};

using kfrq_t = kmer_count_table;

// The distinct canonical codes of seq (1 <= k <= 16) into codes, sorted. scratch is working
// space; both keep their storage, so a thread that reuses them for every read does not
// allocate.
void distinct_codes(std::vector<uint32_t>& codes, std::vector<uint32_t>& scratch,
                    const std::string& seq, int k);

// First pass: counts the distinct canonical k-mers of every read of files, read as FASTQ in
// list order in batches of batch reads filled across file boundaries. The first paired_files
// names are pairs (2i, 2i+1): a pair whose files hold different numbers of records stops the
// run naming both. kfrq is empty on entry. records_per_file, when given, receives the number
// of records of each file.
void obtain_kfrq(kfrq_t& kfrq, int k, int batch, const std::vector<std::string>& files, bool silent,
                 size_t paired_files = 0, std::vector<int64_t>* records_per_file = nullptr);

// Whether the dense layout is worth its 4^k bytes for counting the k-mers of files.
bool dense_table_pays(const std::vector<std::string>& files, int k);

// Adds the reads of one batch to the table: each read adds 1 to each of its distinct codes.
void kmer_cnt_in_seqs(kfrq_t& kfrq, const seq_batch& seqs, int k);

// Second pass: appends the estimate of every read of files (read as in obtain_kfrq) to seqfrq.
void obtain_seqfrq(std::vector<int32_t>& seqfrq, const kfrq_t& kfrq, int k, int batch,
                   const std::vector<std::string>& files, bool silent,
                   std::vector<int64_t>* records_per_file = nullptr);

// Appends the estimates of one batch in batch order: floor(sum of the counts of the read's
// distinct codes / their number), 0 for a read without any valid k-mer. A read whose estimate
// exceeds 1000 is reported from its worker thread as ">" position-in-batch "\n" sequence "\n".
void seq_freq(std::vector<int32_t>& seqfrq, const kfrq_t& kfrq, int k, const seq_batch& seqs);
}  // namespace seq_frq_est::detail
