// Trimming (task Trim): vector and primer removal by exact k-mer seeds extended without gaps
// on both strands (or, in adapter mode, 3' adapters cut at their first base, pairs at the
// insert length), quality trimming of both read ends, and the length and complexity filter.
// The file functions run on the main thread; apply_trimming and trim_sfq spread each batch
// over the worker threads, which share the vector list and index read-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "low_complexity.h"
#include "parameter.h"
#include "read_bio_file.h"
#include "run_report.h"

// The task. Pair k of files is pfqs[2k], pfqs[2k + 1]: pairs whose two mates survive go to
// trm.op (all into its two files, or pair k into trm.op[2k], trm.op[2k + 1]), a lone
// surviving mate to the matching trm.os file; the single-end reads of sfqs, trimmed, are
// appended to the last trm.os file. Vectors (adapters in adapter mode) come from trm.vecfa
// (none when empty); lc is the shared low-complexity test (read only). Ends the run on a fatal
// error. Given stats, adds the task's figures for the run report to it.
void trimming(const std::vector<std::string>& pfqs, const std::vector<std::string>& sfqs,
              const trm_t& trm, orv::low_complexity& lc, int batch, bool silent,
              report::trm_stats_t* stats = nullptr, const orv::output_settings& settings = {});

// The output-count rule, for a paired list of paired_files names: stops the run with the
// task's message when trm.op and trm.os do not fit. Checked on entry, and by the driver
// before the first task on the list the task will get.
void check_output_count(size_t paired_files, const trm_t& trm);

// ---------------------------------------------------------------------------------------------
// The steps of the task, exposed for tests only.
namespace trim::detail {
// One place of a k-letter vector word: forward is true when the key is the word's own code,
// false when the key is the code of its reverse complement.
struct vector_hit {
  int32_t vec = 0;  // vector number: 0-based place in the vector list
  int32_t pos = 0;  // 0-based start of the word in that vector
  bool forward = true;
  friend bool operator==(const vector_hit&, const vector_hit&) = default;
};

// Packed k-letter word code -> the hits of that code, in insertion order: vectors in file
// order, words by increasing start, a word's forward hit before its reverse hit. Built once,
// then read by any number of threads without a lock. The hits sit in one flat array grouped
// by key; an open-addressing table behind a small bit filter finds a key's group, so a window
// that is in no vector (nearly every window of a read) costs one bit test.
class vector_index {
 public:
  int32_t k() const { return k_; }
  bool empty() const { return keys_.empty(); }
  size_t key_count() const { return keys_.size(); }
  // Keys in ascending (unsigned) order.
  const std::vector<uint32_t>& keys() const { return keys_; }

  // The hits of a code; empty when it is no key.
  std::span<const vector_hit> find(uint32_t code) const {
    const uint64_t h = hash(code);
    if (!((filter_[(h >> filter_shift_) >> 6] >> ((h >> filter_shift_) & 63)) & 1)) return {};
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(h >> slot_shift_);; i = (i + 1) & mask) {
      const slot_t& s = slots_[i];
      if (s.key_plus1 == 0) return {};
      if (s.code == code) {
        const size_t key = s.key_plus1 - 1;
        return {hits_.data() + offsets_[key], hits_.data() + offsets_[key + 1]};
      }
    }
  }

  // Builds the index from (code, hit) entries given in insertion order; k is the word length.
  void build(int32_t k, std::vector<std::pair<uint32_t, vector_hit>> entries);
  void clear();

 private:
  struct slot_t {
    uint32_t code = 0;
    uint32_t key_plus1 = 0;  // 0: empty slot
  };
  static uint64_t hash(uint32_t code) { return (code + 1ull) * 0x9E3779B97F4A7C15ull; }

  int32_t k_ = 0;
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> offsets_;  // key i owns hits_[offsets_[i], offsets_[i + 1])
  std::vector<vector_hit> hits_;
  // Power-of-two sizes; the slots at most half full. An empty index fails at the filter.
  std::vector<slot_t> slots_ = std::vector<slot_t>(1);
  std::vector<uint64_t> filter_ = std::vector<uint64_t>(1, 0);
  unsigned slot_shift_ = 63;
  unsigned filter_shift_ = 58;
};

// Seed length for a minimum match: the match capped at 16 letters.
inline int32_t seed_length(int32_t min_match) { return min_match > 16 ? 16 : min_match; }

// Reads the FASTA file vecfa into vectors (file order, case rule applied) and indexes every
// k-letter word of every vector on both strands. Prints "\t\t<n> vector sequences read\n".
// An empty path prints the open warning and gives no vector; a path given but unreadable
// stops the run.
void process_vector_file(seq_batch& vectors, vector_index& index, const std::string& vecfa,
                         int32_t k);

// Extends the seed at pos (whose code's hits are given) against each hit's vector in turn,
// restarting from the seed for each hit; the first hit matching at least trm.min_match letters
// cuts the read around the matched stretch: the longer outer piece is kept (ties keep the
// letters before the stretch plus its first letter), or the read is emptied when that piece
// is shorter than trm.min_rlen. True when it cut; otherwise s and q are unchanged.
bool trim_primer(std::string& s, std::string& q, std::span<const vector_hit> hits,
                 const seq_batch& vectors, int32_t pos, const trm_t& trm,
                 size_t* cut_front = nullptr);

// Seeds the read's windows from the left and cuts at the first seed that trims; repeats on
// the shortened read until no seed cuts. True when the read changed. cut_front, when given,
// grows by the letters cut from the front: what is left starts there in the read as it was.
bool trim_vectors(std::string& s, std::string& q, const seq_batch& vectors,
                  const vector_index& index, const trm_t& trm, size_t* cut_front = nullptr);

// Adapter mode: every sequence of the FASTA is a 3' adapter, tried as given on either mate.
// An adapter's first kAdapterWord bases, two bits a base (base j at bits 2j, 2j + 1; A C G T as
// 0 1 2 3), are compared with a window of the read in one step; a letter other than ACGT, in
// the read or in the adapter, matches anything but is no evidence: the allowance is taken of
// the positions of two bases, which must be at least half the letters compared.
inline constexpr int32_t kAdapterWord = 32;
struct adapter_word {
  uint64_t bases = 0;
  uint64_t wild = 0;  // low bit of each base's pair: the letter matches anything
  int32_t len = 0;    // bases compared: the adapter's length, at most kAdapterWord
  // The comparison of the whole word with a read window without wild letters, worked out
  // once: the low bits of the adapter's bases, how many they are, the mismatches allowed
  // (-1 when the adapter's own wild letters leave too few bases to fit).
  uint64_t whole_first = 0, whole_bases_mask = 0;
  int32_t whole_bases = 0, whole_allowed = -1;
};
// The adapters packed, in file order; empty sequences are left out.
std::vector<adapter_word> pack_adapters(const seq_batch& adapters);

// Mismatches a tail may have: one per 8 compared bases, none below 8.
inline int32_t tail_mismatches_allowed(int32_t compared) { return compared / 8; }

// The single-end rule: the length to keep of s, the start of its leftmost adapter (s.size()
// when there is none). An adapter starts at p when the piece from p on, at least adapter_min
// letters, agrees with the adapter's start over min(piece, adapter) letters within
// tail_mismatches_allowed.
int32_t adapter_start(std::string_view s, std::span<const adapter_word> adapters,
                      int32_t adapter_min);

// The pair rule: the lengths to keep of r1 and r2, both cut at the insert length L where the
// insert is shorter than the reads (a mate not longer than L is kept whole). L is the least
// length for which one mate's piece from L on agrees with an adapter over at least 16 bases, or
// every cut mate's piece agrees with an adapter and read 1's first L bases agree with read 2's
// reverse complement (mismatches within tail_mismatches_allowed of the compared length). When
// no L passes, a damaged adapter piece of at most 16 letters is still cut where a long overlap
// (at least 32 bases) alone places the insert end, if the pieces agree with an adapter in at
// least half their bases. A cut that rests on the overlap with short
// adapter pieces only counts when the neighbouring insert lengths (L +- 1 to 3) do not fit too,
// as they do in repeats of one to three letters. Every cut piece is at least adapter_min long.
std::pair<int32_t, int32_t> pair_adapter_starts(std::string_view r1, std::string_view r2,
                                                std::span<const adapter_word> adapters,
                                                int32_t adapter_min);

// What quality and complexity trimming did to one read.
enum class trim_drop : uint8_t { none, short_read, low_complexity };
struct lc_lq_outcome_t {
  bool changed = false;              // the read is not what it was
  bool cut_quality = false;          // a low-quality end was cut (the read may still be dropped)
  trim_drop drop = trim_drop::none;  // emptied, and why: fewer than m bases, or complexity
};

// Cuts the low-quality (phred <= Q, offset 33) runs at both ends and empties the read when
// fewer than m bases remain or what remains is of low complexity.
lc_lq_outcome_t trim_lc_lq_outcome(std::string& s, std::string& q, int32_t Q, int32_t m,
                                   const orv::low_complexity& lc);
// The same with the complexity test on letters (as long as s, in place of s), the read's
// letters before a rewrite such as the case rule.
lc_lq_outcome_t trim_lc_lq_outcome(std::string& s, std::string& q, int32_t Q, int32_t m,
                                   const orv::low_complexity& lc, std::string_view letters);
// The same; true when the read changed.
inline bool trim_lc_lq(std::string& s, std::string& q, int32_t Q, int32_t m,
                       const orv::low_complexity& lc) {
  return trim_lc_lq_outcome(s, q, Q, m, lc).changed;
}

// Case rule, vector trimming and quality/complexity trimming of every read of a batch, in
// parallel. Returns the number of reads changed (exact with any thread count); with stats,
// adds the reads changed, cut and dropped to it.
int64_t apply_trimming(fq_batch& batch, const seq_batch& vectors, const vector_index& index,
                       const orv::low_complexity& lc, const trm_t& trm,
                       report::trm_stats_t* stats = nullptr);

// Trims one pair of files (in adapter mode with adapters, in vector mode with vectors and
// index): pairs whose two mates survive go to out1/out2, a lone surviving mate to singles. Prints
// "\t\ttotal reads: <2 x pairs>, <changed> trimmed\n".
void trim_pfq(const std::string& f1, const std::string& f2, const seq_batch& vectors,
              const vector_index& index, orv::output_file& out1, orv::output_file& out2,
              orv::output_file& singles, const trm_t& trm, const orv::low_complexity& lc, int batch,
              report::trm_stats_t* stats = nullptr, std::span<const adapter_word> adapters = {});

// Quality and complexity trimming of one single-end file (no case rule, no vector trimming;
// in adapter mode, adapter_start cuts first); prints the same count line.
void trim_sfq(orv::output_file& out, const std::string& file, const trm_t& trm,
              const orv::low_complexity& lc, int batch, report::trm_stats_t* stats = nullptr,
              std::span<const adapter_word> adapters = {});
}  // namespace trim::detail
