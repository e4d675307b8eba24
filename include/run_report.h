// The figures of a run that -json reports: what every task did to the reads, counted exactly
// while the tasks run, and the records and bases of the files the run read and wrote.
// The tasks fill their records on the main thread, after each parallel loop; the loops count
// per item or per thread and the sums are added afterwards, so no loop shares a counter.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace report {
// How many times each value occurred. Values below kDense are counted in an array (one add
// per value, cheap enough for every read of a run); larger ones, rare, in a map.
class histogram {
 public:
  void add(int64_t value, int64_t times = 1) {
    if (value >= 0 && value < kDense) {
      if (static_cast<size_t>(value) >= dense_.size())
        dense_.resize(static_cast<size_t>(value) + 1, 0);
      dense_[static_cast<size_t>(value)] += times;
    } else {
      sparse_[value] += times;
    }
  }
  void add(const histogram& other) {
    other.for_each([this](int64_t value, int64_t times) { add(value, times); });
  }
  // Calls f(value, times) for every value that occurred, by ascending value.
  template <class F>
  void for_each(F&& f) const {
    auto it = sparse_.begin();
    for (; it != sparse_.end() && it->first < 0; ++it) f(it->first, it->second);
    for (size_t v = 0; v < dense_.size(); ++v)
      if (dense_[v] != 0) f(static_cast<int64_t>(v), dense_[v]);
    for (; it != sparse_.end(); ++it) f(it->first, it->second);
  }
  int64_t total() const {
    int64_t n = 0;
    for_each([&n](int64_t, int64_t times) { n += times; });
    return n;
  }

 private:
  static constexpr int64_t kDense = int64_t{1} << 16;
  std::vector<int64_t> dense_;
  std::map<int64_t, int64_t> sparse_;
};

// Records and bases of one FASTQ file.
struct file_tally_t {
  int64_t records = 0;
  int64_t bases = 0;
};

// Every FASTQ file a task read to its end or wrote, by name as the run knows it: the report
// takes the inputs' and the finals' figures from here instead of reading them again. Main
// thread only. A file written again replaces its entry; appended records add to it.
std::map<std::string, file_tally_t>& file_tallies();

// The records of the files together when the run knows them all, else -1.
int64_t known_records(const std::vector<std::string>& files);

// The records and bases of a FASTQ file: from file_tallies() when the run read or wrote it,
// else by reading it (a malformed record stops the run, as in a task).
file_tally_t tally_of(const std::string& file);

// DupRm. pairs_read = pairs_written + duplicate_pairs_removed + low_complexity_pairs_removed:
// a duplicate of low complexity counts as a duplicate. low_complexity_pairs_all is the log's
// figure, over all pairs.
struct drm_stats_t {
  int64_t pairs_read = 0;
  int64_t duplicate_pairs_removed = 0;
  int64_t low_complexity_pairs_removed = 0;
  int64_t pairs_written = 0;
  int64_t duplicate_groups = 0;
  histogram group_sizes;  // pairs per group, groups of two or more
  int64_t low_complexity_pairs_all = 0;
};

// Trim. Reads read (2 x pairs_read + single_reads_read) = reads kept (2 x pairs_kept +
// lone_mates_kept + single_reads_kept) + reads_dropped_short + reads_dropped_low_complexity.
struct trm_stats_t {
  int64_t vector_sequences = 0;
  int64_t pairs_read = 0;
  int64_t single_reads_read = 0;
  int64_t reads_changed = 0;        // the log's "trimmed"
  int64_t reads_cut_vector = 0;     // cut by a vector or primer match
  int64_t reads_cut_quality = 0;    // lost a low-quality end (a read can be both)
  int64_t reads_dropped_short = 0;  // under -trm_min_rlen after the cuts, emptied reads too
  int64_t reads_dropped_low_complexity = 0;
  int64_t pairs_kept = 0;
  int64_t lone_mates_kept = 0;
  int64_t single_reads_kept = 0;
  histogram lengths;  // of the reads written
};

// PairedReadMerge.
struct prm_stats_t {
  int64_t pairs_read = 0;
  int64_t pairs_merged = 0;
  histogram merged_lengths;
};

// SFrqEst. The estimates themselves are kept for -fe_tsv, in the order of the estimate lines.
struct sfe_stats_t {
  int32_t k = 0;
  int64_t reads = 0;
  int64_t distinct_kmers = 0;
  histogram kmer_spectrum;  // count -> k-mers with that count
  histogram estimates;      // estimate -> reads
  int64_t high_frequency_reads = 0;
  std::vector<std::string> files;  // as read, paired files first
  std::vector<int32_t> estimate_values;
};

// What one task fills; the driver hands a task the record of its kind.
struct task_stats_t {
  drm_stats_t drm;
  trm_stats_t trm;
  prm_stats_t prm;
  sfe_stats_t sfe;
};

// One task appearance: the lists it read and wrote, its time and its figures.
struct task_run_t {
  uint8_t code = 0;  // TaskCode
  std::vector<std::string> inputs_paired, inputs_single, outputs_paired, outputs_single;
  double wall_seconds = 0;
  task_stats_t stats;
};

struct run_t {
  std::vector<task_run_t> tasks;
  double wall_seconds = 0;
  int64_t peak_memory_bytes = 0;
};
}  // namespace report
