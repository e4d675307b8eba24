// Duplicate removal within a memory cap (-max_memory). The seeding pass keeps its seed lists
// and super-sketches in memory while the whole clustering would fit in the cap; past that it
// writes them out in sorted runs, one file per clustering pass (the super-sketch pass, then
// each seed pass), every run sorted by that pass's key and the fragment id. Each pass then
// merges its runs, key range by key range on the worker threads, so that the candidate
// groups arrive one after the other with their members in id order, exactly as the in-memory
// sort gives them; the groups are validated against the union-find of the passes before, and
// the unions found are applied when the pass ends, as validate_clusters does. So the result is
// the in-memory result.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dupl_rm.h"
#include "run_report.h"

namespace dupl_rm::detail {

// The bytes of every pair whatever the cap: the union-find (4) and the removal list (up to 4).
constexpr int64_t kPairBytesWhateverTheCap = 8;

// The cap and the folder of the spill files.
struct spill_plan_t {
  int64_t cap = 0;  // bytes
  std::string dir;
  int32_t passes = 0;  // seed passes after the super-sketch pass
  bool swapped = false;
};

// A file that only this process sees: made without a name where the file system allows it,
// else named and removed at once, so that it is gone when the process ends, however it ends.
class spill_file {
 public:
  explicit spill_file(const std::string& dir);
  ~spill_file();
  spill_file(const spill_file&) = delete;
  spill_file& operator=(const spill_file&) = delete;
  void append(const void* data, size_t bytes);  // the run stops on a failed write
  void read(uint64_t offset, void* data, size_t bytes) const;
  uint64_t size() const { return size_; }
  void clear();  // gives the disk space back

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string dir_;
};

// Every kSampleEvery-th record of a run, from its first: its key and word offset.
constexpr size_t kSampleEvery = 1024;
struct sample_t {
  uint64_t key;
  uint64_t offset;
};

// The runs of one pair of files: file p holds pass p's runs, back to back; run r of every
// file holds the same fragments (those of one chunk of the seeding pass).
struct spilled_runs_t {
  spill_plan_t plan;
  std::vector<std::unique_ptr<spill_file>> files;
  std::vector<uint64_t> run_ends;             // fragments in the runs before and including run r
  std::vector<std::vector<uint64_t>> bounds;  // per file: word offset of each run, then the end
  std::vector<std::vector<std::vector<sample_t>>> samples;  // per file, per run
  uint64_t bytes = 0;                                       // written in all
  int64_t resident = 0;  // the process's resident bytes when it began
  size_t runs() const { return run_ends.size(); }
  size_t pairs() const { return run_ends.empty() ? 0 : run_ends.back(); }
};

// The seeding pass within plan.cap, as get_seeds with sketching. Returns true when the
// fragments stayed in memory (seeds and entries as get_seeds makes them), false when they
// were spilled into runs (seeds and entries then empty). A pair count above
// cap / kPairBytesWhateverTheCap stops the run, naming the cap that would serve it.
bool get_seeds_capped(seed_lists& seeds, std::vector<orv::sketch>& entries, spilled_runs_t& runs,
                      const std::string& f1, const std::string& f2, int32_t seed_len, int32_t batch,
                      bool silent, sketching_t& sketching, const spill_plan_t& plan);

// cluster_super_sketches, then clustering_via_seeds, over the runs, with the same lines.
void cluster_spilled(std::vector<int32_t>& uf, spilled_runs_t& runs, int32_t max_mismatch,
                     bool silent);

// The removal set of uf (every member of a set but its smallest, ascending) and, with stats,
// the task's group figures, as uf_generate_cls gives them but without memory beyond uf's
// and the set's: uf is used up.
void removed_from_uf(std::vector<int32_t>& removed, std::vector<int32_t>& uf,
                     report::drm_stats_t* stats);
}  // namespace dupl_rm::detail
