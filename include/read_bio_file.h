// Batches of reads and the loaders that fill them, plus the checked file endpoints every task
// reads and writes through. Main thread only: none of this is called inside a parallel loop
// (the endpoints run reader and writer threads of their own, hidden behind them, and
// block_writer runs a parallel loop of its own).
#pragma once
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bio_iterator.h"
#include "file_stream.h"
#include "read_profile.h"
#include "run_report.h"

namespace orv {
namespace detail {
// Calls drop(p) on a thread of its own, once what was handed over before has been dropped;
// on the caller's thread where no thread can be made.
void drop_behind(void* p, void (*drop)(void*));
}  // namespace detail

// A list that keeps its elements' storage when cleared, so that refilling a batch of strings
// reuses their buffers instead of allocating per record.
template <class T>
class slot_vector {
 public:
  slot_vector() = default;
  slot_vector(const slot_vector&) = default;
  slot_vector(slot_vector&&) noexcept = default;
  slot_vector& operator=(const slot_vector&) = default;
  slot_vector& operator=(slot_vector&&) noexcept = default;
  // A whole batch's slots are freed behind: a string at a time, a batch's hundreds of
  // thousands of them took the main thread tens of milliseconds at the end of each pass,
  // while the workers waited.
  ~slot_vector() {
    if (slots_.size() < kDropBehindFrom) return;
    auto* held = new std::vector<T>(std::move(slots_));
    detail::drop_behind(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  void reserve(size_t n) { slots_.reserve(n); }
  T& operator[](size_t i) { return slots_[i]; }
  const T& operator[](size_t i) const { return slots_[i]; }
  T* begin() { return slots_.data(); }
  T* end() { return slots_.data() + n_; }
  const T* begin() const { return slots_.data(); }
  const T* end() const { return slots_.data() + n_; }
  T& back() { return slots_[n_ - 1]; }
  const T& back() const { return slots_[n_ - 1]; }
  void push_back(const T& v) { next_slot() = v; }
  // n elements: new slots hold stale content (or none) for the caller to overwrite.
  void resize(size_t n) {
    if (slots_.size() < n) slots_.resize(n);
    n_ = n;
  }
  // The next slot, holding stale content for the caller to overwrite.
  T& next_slot() {
    if (n_ == slots_.size()) slots_.emplace_back();
    return slots_[n_++];
  }

 private:
  static constexpr size_t kDropBehindFrom = 65536;
  std::vector<T> slots_;
  size_t n_ = 0;
};
}  // namespace orv

using fq_record = bio::fastq_sequence_type;
using fq_iterator = bio::fastq_input_iterator<bio::fastq_sequence_type>;
using fa_iterator = bio::fasta_input_iterator<bio::fasta_sequence_type>;
using fq_batch = orv::slot_vector<fq_record>;
using seq_batch = orv::slot_vector<std::string>;

// Loaders: append at most limit records (or their sequences) and advance the iterator; on
// return it stands on the first record not loaded, or equals end.
void add_fq_reads(fq_batch& batch, int limit, fq_iterator& it, fq_iterator end);
void add_fq_reads_only(seq_batch& batch, int limit, fq_iterator& it, fq_iterator end);
void add_fa_reads_only(seq_batch& batch, int limit, fa_iterator& it, fa_iterator end);

namespace orv {
// Stops the run when an input name is not a regular file that can be opened, with the reason
// (errno's text): a pipe or a directory cannot be read a second time.
void require_readable_file(const std::string& name);

// One FASTQ input of a task. Opening prints the open warning and stops the run when the file
// cannot be read; a malformed record stops the run naming the file and the record.
class fastq_source {
 public:
  explicit fastq_source(const std::string& name);
  fastq_source(const fastq_source&) = delete;
  fastq_source& operator=(const fastq_source&) = delete;

  bool at_end() const { return it_ == fq_iterator(); }
  // Append up to limit records (sequences only for load_seqs); return the number appended.
  int load(fq_batch& batch, int limit);
  int load_seqs(seq_batch& batch, int limit);
  int64_t records_read() const { return it_.records_delivered() - (at_end() ? 0 : 1); }
  int64_t bases_read() const { return bases_; }
  const std::string& name() const { return name_; }
  void close() { in_.close(); }

 private:
  void check_end();
  // Counts what a load appended: for the run report once the file is read to its end, and
  // for the progress meter.
  template <class Batch>
  void loaded(const Batch& batch, size_t before, int64_t bases_before);
  std::string name_;
  input_stream in_;
  fq_iterator it_;
  bool end_checked_ = false;
  int64_t bases_ = 0;
  report::read_profile* profile_ = nullptr;  // where this pass profiles the records, if asked
};

// Stops the run for a pair of files that hold different numbers of records: shorter (one of
// the two) ended after its records while the other went on.
[[noreturn]] void unequal_pair_files(const std::string& first, const std::string& second,
                                     const std::string& shorter, int64_t records);

// The two files of a pair, read in step. A load that would leave the two files at different
// points stops the run naming both files and where they diverge.
class fastq_pair_source {
 public:
  fastq_pair_source(const std::string& first, const std::string& second);
  bool at_end() const { return first_.at_end(); }  // both files end together
  // Up to limit records of the first file into first_half, then as many of the second into
  // second_half (one batch may be both: element i and element P + i are then mates).
  // Returns the number of pairs appended.
  int load(fq_batch& first_half, fq_batch& second_half, int limit);
  int load_seqs(seq_batch& first_half, seq_batch& second_half, int limit);
  void close() {
    first_.close();
    second_.close();
  }

 private:
  void check_step(int n1, int n2) const;
  fastq_source first_, second_;
};

// Pairs per batch of a paired task: half of -batch from each file of the pair, and at least
// one, so that loading makes progress even for a batch below 2.
inline int half_batch(int batch) { return batch / 2 > 1 ? batch / 2 : 1; }

// Reads the pair of files f1, f2 batch by batch and returns the number of pairs read. Read 1s
// go to first, read 2s to second; the two may be one batch, element i and element P + i then
// being mates. A batch holds up to half_batch(batch) pairs. process(pairs, more) is called with
// the pairs just loaded and whether records follow in these files.
//   Without carry, the batches are emptied before every load and process sees every batch,
//   the last, part-filled one included.
//   With carry, the batches are not emptied here: process runs only on a full batch and must
//   empty it, and a batch that these files leave part-filled waits for the next pair of files
//   to complete it (the caller processes what remains after the last pair).
template <class Batch, class Process>
int64_t for_each_pair_batch(const std::string& f1, const std::string& f2, int batch, Batch& first,
                            Batch& second, bool carry, Process&& process) {
  fastq_pair_source src(f1, f2);
  const size_t half = static_cast<size_t>(half_batch(batch));
  int64_t pairs = 0;
  while (!src.at_end()) {
    if (!carry) {
      first.clear();
      second.clear();
    }
    const int limit = static_cast<int>(carry ? half - first.size() : half);
    int loaded = 0;
    if constexpr (std::is_same_v<Batch, seq_batch>)
      loaded = src.load_seqs(first, second, limit);
    else
      loaded = src.load(first, second, limit);
    pairs += loaded;
    if (!carry || first.size() == half) process(loaded, !src.at_end());
  }
  src.close();
  return pairs;
}

// Appends one record in the four-line form every task writes: "@" name, sequence, "+", quality.
inline void append_fastq(std::string& out, std::string_view name, std::string_view seq,
                         std::string_view qual) {
  out.reserve(out.size() + name.size() + seq.size() + qual.size() + 6);
  out += '@';
  out += name;
  out += '\n';
  out += seq;
  out += "\n+\n";
  out += qual;
  out += '\n';
}
inline void append_fastq(std::string& out, const fq_record& r) {
  append_fastq(out, r.name, r.seq, r.qual);
}

// Whole records in the four-line form, formatted on a worker thread, with where each ends and
// its sequence length: what an output needs to count them and to end a gzip member after the
// same record as if they had been added one by one. Clearing keeps the buffers.
class record_block {
 public:
  void clear() {
    text_.clear();
    ends_.clear();
    lengths_.clear();
    bases_ = 0;
  }
  void add(std::string_view name, std::string_view seq, std::string_view qual) {
    append_fastq(text_, name, seq, qual);
    ends_.push_back(text_.size());
    lengths_.push_back(seq.size());
    bases_ += static_cast<int64_t>(seq.size());
  }
  void add(const fq_record& r) { add(r.name, r.seq, r.qual); }
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }  // for an output to take; the block is cleared next
  const std::vector<size_t>& ends() const { return ends_; }  // offset past each record
  const std::vector<size_t>& lengths() const { return lengths_; }
  size_t records() const { return ends_.size(); }
  int64_t bases() const { return bases_; }

 private:
  std::string text_;
  std::vector<size_t> ends_, lengths_;
  int64_t bases_ = 0;
};

// A task output, plain or gzip by its name, written behind on a thread of its own. A file
// that cannot be opened prints the open warning and stops the run; so does any failed write
// or close (a full disk included), at the latest at close().
class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() { close(); }

  // Opens unless already open (then the name and settings are ignored), truncating or
  // appending.
  void open(const std::string& name, const output_settings& settings, bool append = false);
  bool is_open() const { return sink_.is_open(); }
  const std::string& name() const { return name_; }
  void add(const fq_record& r) { add(r.name, r.seq, r.qual); }
  void add(std::string_view name, std::string_view seq, std::string_view qual) {
    ++records_;
    bases_ += static_cast<int64_t>(seq.size());
    if (profile_) profile_->add(seq, qual);
    append_fastq(sink_.text(), name, seq, qual);
    sink_.added();
  }
  // The same bytes, counts and gzip members as adding the block's records one by one.
  void add(const record_block& b) {
    if (profile_) profile(b);
    records_ += static_cast<int64_t>(b.records());
    bases_ += b.bases();
    sink_.add_records(b.text(), b.ends());
  }
  // The same, but the block's text may be taken instead of copied: clear the block before
  // adding to it again.
  void take(record_block& b) {
    if (profile_) profile(b);
    records_ += static_cast<int64_t>(b.records());
    bases_ += b.bases();
    sink_.take_records(b.text(), b.ends());
  }
  // Whole records in the four-line form.
  void write(std::string_view text) { sink_.write(text); }
  void flush();  // hands on what can go and stops the run if a write has failed
  void close();  // writes everything, closes, checks; a closed file may be opened again

 private:
  void profile(const record_block& b);
  byte_sink sink_;
  std::string name_;
  int64_t records_ = 0, bases_ = 0;          // written since opened, with what the file held before
  report::read_profile* profile_ = nullptr;  // where the records written are profiled, if asked
};

// Formats a batch's output records on the worker threads and appends them to the outputs in
// item order, so the main thread only copies finished text. Items go kBlockItems to a block
// and kBlocksPerThread blocks a thread to a round: the text held at once stays bounded
// whatever the batch size, and the bytes written depend only on the records' order. The
// blocks of a round go to whichever thread is free, so that a thread that has lost its core
// for a while holds up the round's barrier by one block, not by its whole share.
class block_writer {
 public:
  // Output k receives what emit puts into blocks[k]; lengths[k], unless null, counts the
  // sequence length of every record written to it.
  block_writer(std::vector<output_file*> outputs, std::vector<report::histogram*> lengths)
      : outputs_(std::move(outputs)), lengths_(std::move(lengths)), written_(outputs_.size(), 0) {
    lengths_.resize(outputs_.size(), nullptr);
  }
  // Calls emit(i, blocks) for every item i < n, inside a parallel loop: emit may read item i
  // and add records to blocks[0 .. outputs), nothing else.
  template <class Emit>
  void write(size_t n, Emit&& emit) {
    const size_t width = outputs_.size();
    const size_t round =
        kBlockItems * kBlocksPerThread * static_cast<size_t>(std::max(1, omp_get_max_threads()));
    for (size_t from = 0; from < n; from += round) {
      const size_t to = std::min(n, from + round);
      const long blocks = static_cast<long>((to - from + kBlockItems - 1) / kBlockItems);
      if (blocks_.size() < static_cast<size_t>(blocks) * width)
        blocks_.resize(static_cast<size_t>(blocks) * width);
#pragma omp parallel for schedule(dynamic, 1)
      for (long b = 0; b < blocks; ++b) {
        record_block* row = blocks_.data() + static_cast<size_t>(b) * width;
        for (size_t k = 0; k < width; ++k) row[k].clear();
        const size_t lo = from + static_cast<size_t>(b) * kBlockItems;
        const size_t hi = std::min(to, lo + kBlockItems);
        for (size_t i = lo; i < hi; ++i) emit(i, row);
      }
      for (size_t b = 0; b < static_cast<size_t>(blocks); ++b) {
        for (size_t k = 0; k < width; ++k) {
          record_block& block = blocks_[b * width + k];
          if (block.records() == 0) continue;
          outputs_[k]->take(block);
          written_[k] += static_cast<int64_t>(block.records());
          if (lengths_[k])
            for (const size_t len : block.lengths()) lengths_[k]->add(static_cast<int64_t>(len));
        }
      }
    }
  }
  void flush() {
    for (output_file* out : outputs_) out->flush();
  }
  // Records written to output k through this writer.
  int64_t written(size_t k) const { return written_[k]; }

 private:
  static constexpr size_t kBlockItems = 2048, kBlocksPerThread = 4;
  std::vector<output_file*> outputs_;
  std::vector<report::histogram*> lengths_;
  std::vector<int64_t> written_;
  std::vector<record_block> blocks_;
};
}  // namespace orv
