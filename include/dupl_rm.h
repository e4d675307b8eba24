// Duplicate removal (task DupRm): of every group of near-identical read pairs within a pair of
// files, only the pair that comes first in the files is written, and pairs of low complexity
// are dropped too. Candidate groups come from equal super-sketches and equal seeds of the
// fragments (read 1 followed by read 2); each is validated seed by seed before its pairs are
// joined in a union-find over the fragments of the pair of files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "low_complexity.h"
#include "parameter.h"
#include "read_bio_file.h"
#include "run_report.h"
#include "sketch.h"

// The task. Pair k of files is ifqs[2k], ifqs[2k + 1]; the kept pairs go to drm.op, either
// all into its two files or pair k into drm.op[2k], drm.op[2k + 1]. w, w2: sketch windows;
// lc: the shared low-complexity test (read only); batch: reads in memory at once. Main
// thread; the batch loops use the worker threads. Ends the run on a fatal error. Given
// stats, adds the task's figures for the run report to it.
void duplicate_removal(const std::vector<std::string>& ifqs, const drm_t& drm, int w, int w2,
                       orv::low_complexity& lc, int batch, bool silent,
                       report::drm_stats_t* stats = nullptr,
                       const orv::output_settings& settings = {});

// The output-count rule, for a paired list of paired_files names: stops the run with the
// task's message when drm.op does not fit. Checked on entry, and by the driver before the
// first task on the list the task will get.
void check_output_count(size_t paired_files, const drm_t& drm);

// ---------------------------------------------------------------------------------------------
// The steps of the task, exposed for tests only.
namespace dupl_rm::detail {
// Lengths fixed once per task call from the first read and the percent similarity.
struct drm_lengths_t {
  int32_t fraglen = 0;       // 2 x the first non-empty read
  int32_t max_mismatch = 0;  // differing bases allowed between duplicates
  int32_t seed_len = 0;      // letters per seed, <= 31
  int32_t nseeds = 0;        // full seeds of a fragment of fraglen letters
};
// perc_sim above 100 counts as 100 (exact duplicates only).
drm_lengths_t drm_lengths(int32_t fraglen, int32_t perc_sim);

// The seed lists of all fragments of one pair of files, back to back in one array. A list
// holds the seeds of the fragment and ends with its id; while every list has the same length
// (fixed read length) no offsets are stored. Lists are added on the main thread only; their
// values may be filled from worker threads, each list by one thread.
class seed_lists {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::span<const int64_t> operator[](size_t i) const {
    if (offsets_.empty()) return {values_.data() + i * stride_, stride_};
    return {values_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  std::span<int64_t> list(size_t i) {
    if (offsets_.empty()) return {values_.data() + i * stride_, stride_};
    return {values_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  // Adds lists of the given lengths (values to be filled by the caller).
  void add_lists(std::span<const uint32_t> lengths);
  void append(std::span<const int64_t> list);
  // Room for about this many more lists of the average length so far, so that the array does
  // not double (and briefly triple) its memory while the last batches arrive.
  void reserve_lists(size_t more);
  size_t values_capacity() const { return values_.capacity(); }
  size_t values_size() const { return values_.size(); }
  size_t stride() const { return offsets_.empty() ? stride_ : 0; }  // 0: lengths differ
  void clear();  // no lists, the memory kept for the next
  void release();

 private:
  std::vector<int64_t> values_;
  std::vector<uint64_t> offsets_;  // empty while every list is stride_ long
  size_t stride_ = 0;
  size_t n_ = 0;
};

// Lists of fragment ids or positions, back to back: group g is ids[starts[g], starts[g + 1]).
struct id_groups {
  std::vector<int32_t> ids;
  std::vector<uint32_t> starts{0};

  size_t size() const { return starts.size() - 1; }
  std::span<const int32_t> operator[](size_t g) const {
    return {ids.data() + starts[g], starts[g + 1] - starts[g]};
  }
  void add(std::span<const int32_t> group) {
    ids.insert(ids.end(), group.begin(), group.end());
    starts.push_back(static_cast<uint32_t>(ids.size()));
  }
  void clear() {
    ids.clear();
    starts.assign(1, 0);
  }
};

// Number of values in the seed list of a fragment of len letters: full seeds, the short
// last seed when len is not a multiple of seed_len, the id.
inline uint32_t seed_list_length(size_t len, int32_t seed_len) {
  const size_t a = static_cast<size_t>(seed_len);
  return static_cast<uint32_t>(len / a + (len % a ? 1 : 0) + 1);
}

// Seeds of one fragment, without the id: list must hold seed_list_length(len) - 1 values.
// A seed is the larger of the forward and reverse-complement codes of a block, -1 when the
// block holds a letter without a code. Thread-safe.
void get_seeds_per_fragment(std::span<int64_t> list, std::string_view fragment, int32_t seed_len);

// With -drm_swapped a pair is seeded read by read: read 1's seeds, then read 2's, each read
// cut into blocks from its own first letter, every seed the block's forward code (-1 when it
// holds a letter without one). So a pair and its mate-swapped copy have the same seeds with
// the halves exchanged, and a substitution changes its own block's seed only: a
// strand-independent seed can turn to the other strand instead and put near copies apart.
// The last value of such a list holds the id in its low 32 bits and the number of read-1
// seeds above them.
uint32_t pair_list_length(size_t len1, size_t len2, int32_t seed_len);
void get_pair_seeds(std::span<int64_t> list, std::string_view r1, std::string_view r2,
                    int32_t seed_len, int32_t id);
inline int32_t list_id(std::span<const int64_t> list) {
  return static_cast<int32_t>(static_cast<uint64_t>(list.back()) & 0xffffffffu);
}
inline size_t read1_seeds(std::span<const int64_t> list) {
  return static_cast<size_t>(static_cast<uint64_t>(list.back()) >> 32);
}
// The key of seed pass j that does not depend on which read is read 1: the smaller of the
// two reads' seeds at j, the one there is when the other read has none at j, -1 without both.
int64_t pair_seed_at(std::span<const int64_t> list, size_t j);
// is_similar for pair lists, in both orientations: a as it is against b as it is (the same
// number of read-1 seeds) or against b with its halves exchanged (a's read-1 seeds as many
// as b's read-2 seeds).
bool is_similar_pair(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m);
// The seed positions of a read of read_len letters that serve as keys: its full seeds, and a
// short last seed of at least 16 letters.
int32_t pair_key_seeds(int32_t read_len, int32_t seed_len);
// The seed length of pair lists for reads of read_len letters: short enough that a read has
// a key seed for each of the min(max_mismatch + 1, 5) passes (2 x 100 letters: five of 20),
// at least 16 letters, at most l.seed_len.
int32_t pair_seed_len(int32_t read_len, const drm_lengths_t& l);

// Appends the seed lists of one batch (read-1 sequences, then as many read-2 sequences);
// the first gets id first_id. Parallel. swapped: pair lists (-drm_swapped).
void generate_seeds(seed_lists& seeds, const seq_batch& seqs, int32_t seed_len, int32_t first_id,
                    bool swapped = false);

// What the first pass needs to sketch every fragment while it seeds it: the sketch settings
// and where the entries go. The hash seed is drawn from std::rand() when the first pair
// arrives, so a pair of files without fragments draws nothing, as in clustering_via_ss.
struct sketching_t {
  const orv::sketch_list& sketch_list;
  const orv::super_sketch& super_sketch;
  std::vector<orv::sketch>& entries;
  pell::murmur264 hash{};
  bool drawn = false;
};

// generate_seeds and, into sk.entries, generate_super_sketches of one batch in one parallel
// pass: each fragment is joined and put under the case rule once.
void generate_seeds_and_sketches(seed_lists& seeds, const seq_batch& seqs, int32_t seed_len,
                                 int32_t first_id, const sketching_t& sk, bool swapped);

// Appends the seed lists of every fragment of the pair of files f1, f2 and, with sketching,
// one super-sketch entry per fragment as generate_super_sketches makes it. swapped: pair
// lists, and the k-mers sketched are those of the two reads (none across the join), so both
// orientations of a pair have one super-sketch.
void get_seeds(seed_lists& seeds, const std::string& f1, const std::string& f2, int32_t seed_len,
               int32_t batch, bool silent, sketching_t* sketching = nullptr, bool swapped = false);

// The seed at position j of a list, -1 when the list has no seed there.
inline int64_t seed_at(std::span<const int64_t> list, size_t j) {
  return j + 1 < list.size() ? list[j] : -1;
}

// A seed as an unsigned key in the order of signed seeds (-1, no seed, first): the sign bit
// flipped.
inline uint64_t seed_order_key(int64_t seed) {
  return static_cast<uint64_t>(seed) ^ (uint64_t{1} << 63);
}

// Orders seed lists by the seed at position j, ascending as signed values.
struct cmp_seed {
  int32_t j = 0;
  bool operator()(std::span<const int64_t> a, std::span<const int64_t> b) const {
    return seed_at(a, static_cast<size_t>(j)) < seed_at(b, static_cast<size_t>(j));
  }
};

// True when the seeds of a and b differ in at most m 2-bit positions in all. Lists with
// different numbers of seeds are never similar; a -1 seed matches only -1.
bool is_similar(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m);

// Root of x; every entry on the path is left pointing at it.
int32_t uf_find(int32_t x, std::vector<int32_t>& uf);
// Root of x without changing uf (safe while other threads read uf too).
inline int32_t uf_root(int32_t x, const std::vector<int32_t>& uf) {
  while (uf[static_cast<size_t>(x)] != x) x = uf[static_cast<size_t>(x)];
  return x;
}
// Puts all members of the group into one set.
void update_uf(std::vector<int32_t>& uf, std::span<const int32_t> group);
// Appends the sets of two or more fragments, each sorted, in ascending order of their roots.
void uf_generate_cls(id_groups& clusters, const std::vector<int32_t>& uf);

// Per-thread scratch of make_cluster, so that validating a group allocates nothing.
struct cluster_scratch {
  std::vector<uint8_t> visited;
  std::vector<int32_t> local, count, order, ids;
  std::vector<int64_t> packed, column;  // a large group's seed lists back to back, one seed of each
  // With swapped (pair lists): the seed of each that meets column's in the other orientation.
  std::vector<int64_t> column2;
  std::vector<size_t> offsets;
};

// Greedy star clustering of one candidate group (positions into seeds): in candidate order,
// each member not yet taken becomes a centre and takes every later untaken member similar to
// it, skipping pairs already in one set of uf. Appends the groups of two or more ids, each
// sorted, in order of their centres. Reads uf and seeds only. swapped: pair lists, compared
// by is_similar_pair.
void make_cluster(id_groups& out, const seed_lists& seeds, std::span<const int32_t> candidate,
                  int32_t max_mismatch, const std::vector<int32_t>& uf, cluster_scratch& scratch,
                  bool swapped = false);

// The validation of the seed clustering skips larger candidate groups; that of the
// super-sketches none.
constexpr int32_t kSeedClusterLimit = 20000;
constexpr int32_t kSketchClusterLimit = 2147483647;

// The work of validate_clusters without its line and its unions: the groups found go to
// found (one list per run of candidate groups, in candidate order); returns the largest
// validated size. Parallel; reads uf only.
int32_t validate_groups(std::vector<id_groups>& found, const std::vector<int32_t>& uf,
                        const id_groups& candidates, const seed_lists& seeds, int32_t max_mismatch,
                        int32_t limit, bool swapped = false);

// Validates every candidate group of at most limit members (parallel), prints the largest
// validated size ("max cls found", also when silent) and merges the groups found into uf.
void validate_clusters(std::vector<int32_t>& uf, const id_groups& candidates,
                       const seed_lists& seeds, int32_t max_mismatch, int32_t limit,
                       bool swapped = false);

// min(nseeds, max_mismatch + 1, 5) passes, each grouping the fragments by the seed at one
// position and validating the groups of at most 20000 members. swapped: pair lists, keyed by
// pair_seed_at, nseeds the key seeds of a read.
int32_t seed_passes(int32_t nseeds, int32_t max_mismatch);
void clustering_via_seeds(std::vector<int32_t>& uf, const seed_lists& seeds, int32_t nseeds,
                          int32_t max_mismatch, bool silent, bool swapped = false);

// Appends one entry (super-sketch, fragment id) per pair of the batch, ids from first_id.
// A fragment too short for a super-sketch keeps 0. Parallel.
void generate_super_sketches(std::vector<orv::sketch>& entries, const seq_batch& seqs,
                             int32_t first_id, const orv::sketch_list& sketch_list,
                             const orv::super_sketch& super_sketch, const pell::murmur264& hash);
void get_super_sketches(std::vector<orv::sketch>& entries, const std::string& f1,
                        const std::string& f2, const orv::sketch_list& sketch_list,
                        const orv::super_sketch& super_sketch, const pell::murmur264& hash,
                        int32_t batch, bool silent);

// Fragments of equal super-sketch (entries: one per fragment of seeds, in id order) are
// validated as candidate groups; prints the candidate and duplicate counts. entries is
// sorted on return.
void cluster_super_sketches(std::vector<int32_t>& uf, const seed_lists& seeds,
                            std::vector<orv::sketch>& entries, int32_t max_mismatch, bool silent,
                            bool swapped = false);

// The line of the super-sketch clustering's duplicates: every fragment of uf that is not the
// root of its set (unless silent).
void print_sketch_duplicates(const std::vector<int32_t>& uf, bool silent);

// One sketching pass over f1, f2 with a fresh hash seed from std::rand(); fragments of equal
// super-sketch are validated as candidate groups. Draws nothing when there are no seeds.
void clustering_via_ss(std::vector<int32_t>& uf, const seed_lists& seeds, const std::string& f1,
                       const std::string& f2, int32_t batch, const orv::sketch_list& sketch_list,
                       const orv::super_sketch& super_sketch, int32_t max_mismatch, bool silent);

// Writes every pair of f1, f2 whose id is neither in removed (ascending) nor of low
// complexity to out1 (read 1) and out2 (read 2), and prints the low-complexity count. With
// stats, adds the pairs written and those dropped for low complexity alone to it.
void clean_dupl_frag(const std::string& f1, const std::string& f2, orv::output_file& out1,
                     orv::output_file& out2, const std::vector<int32_t>& removed,
                     const orv::low_complexity& lc, int32_t batch,
                     report::drm_stats_t* stats = nullptr);
}  // namespace dupl_rm::detail
