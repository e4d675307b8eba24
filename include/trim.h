// Trimming (task Trim): vector and primer removal by exact k-mer seeds extended without gaps
// on both strands, quality trimming of both read ends, and the length and complexity filter.
// The file functions run on the main thread; apply_trimming and trim_sfq spread each batch
// over the worker threads, which share the vector list and index read-only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "low_complexity.h"
#include "parameter.h"
#include "read_bio_file.h"
#include "run_report.h"

// The task. Pair k of files is pfqs[2k], pfqs[2k + 1]: pairs whose two mates survive go to
// trm.op (all into its two files, or pair k into trm.op[2k], trm.op[2k + 1]), a lone
// surviving mate to the matching trm.os file; the single-end reads of sfqs, trimmed, are
// appended to the last trm.os file. Vectors come from trm.vecfa (none when empty); lc is the
// shared low-complexity test (read only). Ends the run on a fatal error. Given stats, adds
// the task's figures for the run report to it.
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

// Trims one pair of files: pairs whose two mates survive go to out1/out2, a lone surviving
// mate to singles. Prints "\t\ttotal reads: <2 x pairs>, <changed> trimmed\n".
void trim_pfq(const std::string& f1, const std::string& f2, const seq_batch& vectors,
              const vector_index& index, orv::output_file& out1, orv::output_file& out2,
              orv::output_file& singles, const trm_t& trm, const orv::low_complexity& lc, int batch,
              report::trm_stats_t* stats = nullptr);

// Quality and complexity trimming of one single-end file (no case rule, no vector trimming);
// prints the same count line.
void trim_sfq(orv::output_file& out, const std::string& file, const trm_t& trm,
              const orv::low_complexity& lc, int batch, report::trm_stats_t* stats = nullptr);
}  // namespace trim::detail
