#include "dupl_rm.h"

#include "dupl_spill.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <type_traits>

#include "key_sort.h"
#include "orv_utils.h"
#include "progress.h"
#include "run_report.h"
#include "seq_code.h"
#include "small_sort.h"
#include "space_check.h"

namespace dupl_rm::detail {
namespace {

// Joins the two reads of pair i of a batch (read-1 sequences first, then read-2).
template <class Batch, class Seq>
void join_pair(std::string& fragment, const Batch& b, size_t half, size_t i, Seq seq) {
  fragment.assign(seq(b[i]));
  fragment.append(seq(b[half + i]));
}
const std::string& seq_of(const std::string& s) { return s; }

// Candidate groups over keys sorted by value: ids (id(key)) in sorted order, a new group
// wherever the value changes. In parallel, each thread on its static block: one pass counts
// the block's group starts, the next writes them where the counts before it say.
template <class Key, class Id, class Value>
void group_sorted(id_groups& groups, const std::vector<Key>& keys, Id id, Value value) {
  const size_t n = keys.size();
  const auto starts_here = [&](size_t p) { return p == 0 || value(keys[p]) != value(keys[p - 1]); };
  groups.ids.resize(n);
  const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  std::vector<size_t> before(threads + 1, 0);
#pragma omp parallel
  {
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    const size_t used = static_cast<size_t>(omp_get_num_threads());
    const size_t begin = n * t / used, end = n * (t + 1) / used;
    size_t mine = 0;
    for (size_t p = begin; p < end; ++p) {
      groups.ids[p] = id(keys[p]);
      mine += starts_here(p);
    }
    before[t + 1] = mine;
#pragma omp barrier
#pragma omp single
    {
      for (size_t u = 0; u < used; ++u) before[u + 1] += before[u];
      groups.starts.resize(before[used] + 1);
      groups.starts[before[used]] = static_cast<uint32_t>(n);
    }  // barrier
    size_t at = before[t];
    for (size_t p = begin; p < end; ++p)
      if (starts_here(p)) groups.starts[at++] = static_cast<uint32_t>(p);
  }
}

// Pass j of the seed clustering sorts these rather than moving seed lists; the id breaks
// ties so that the candidate order, and with it the clusters, never depend on the sort.
struct seed_key {
  int64_t seed;
  int32_t id;
  bool operator<(const seed_key& o) const { return seed != o.seed ? seed < o.seed : id < o.id; }
};

// 2 x the length of the first non-empty read, looking through the paired files in list
// order; 0 when there is none.
int32_t first_fraglen(const std::vector<std::string>& ifqs, size_t nfiles) {
  seq_batch seqs;
  for (size_t f = 0; f < nfiles; ++f) {
    orv::fastq_source src(ifqs[f]);
    while (!src.at_end()) {
      seqs.clear();
      src.load_seqs(seqs, 1024);
      for (const std::string& s : seqs)
        if (!s.empty()) return static_cast<int32_t>(2 * s.size());
    }
  }
  return 0;
}
}  // namespace

drm_lengths_t drm_lengths(int32_t fraglen, int32_t perc_sim) {
  drm_lengths_t l;
  l.fraglen = fraglen;
  const int64_t sim = std::min(perc_sim, 100);
  l.max_mismatch = static_cast<int32_t>((100 - sim) * fraglen / 100);
  // At least 1: only a fragment length of 0 could give 0, and the task never seeds that.
  l.seed_len = std::max(1, std::min(fraglen / (l.max_mismatch + 1), 31));
  l.nseeds = fraglen / l.seed_len;
  return l;
}

// ---- seed lists ----

void seed_lists::add_lists(std::span<const uint32_t> lengths) {
  if (lengths.empty()) return;
  if (n_ == 0 && offsets_.empty()) stride_ = lengths[0];
  size_t total = 0;
  bool fixed = offsets_.empty();
  for (uint32_t len : lengths) {
    total += len;
    fixed = fixed && len == stride_;
  }
  if (!fixed && offsets_.empty()) {  // the first list of another length: keep offsets now
    offsets_.resize(n_ + 1);
    for (size_t i = 0; i <= n_; ++i) offsets_[i] = i * stride_;
  }
  values_.resize(values_.size() + total, -1);
  if (!offsets_.empty())
    for (uint32_t len : lengths) offsets_.push_back(offsets_.back() + len);
  n_ += lengths.size();
}

void seed_lists::append(std::span<const int64_t> list) {
  const uint32_t len = static_cast<uint32_t>(list.size());
  add_lists({&len, 1});
  std::copy(list.begin(), list.end(), this->list(n_ - 1).begin());
}

void seed_lists::reserve_lists(size_t more) {
  // The average, not the first list's length: one long first pair among short or empty ones
  // would otherwise reserve many times the memory the file can need (and a reservation
  // beyond the address space limit stops the run).
  const size_t per_list = n_ ? (values_.size() + n_ - 1) / n_ : std::max<size_t>(stride_, 1);
  values_.reserve(values_.size() + more * per_list);
  if (!offsets_.empty()) offsets_.reserve(offsets_.size() + more);
}

void seed_lists::clear() {
  values_.clear();
  offsets_.clear();
  stride_ = 0;
  n_ = 0;
}

void seed_lists::release() {
  std::vector<int64_t>().swap(values_);
  std::vector<uint64_t>().swap(offsets_);
  stride_ = 0;
  n_ = 0;
}

// ---- seeds ----

void get_seeds_per_fragment(std::span<int64_t> list, std::string_view fragment, int32_t seed_len) {
  const size_t a = static_cast<size_t>(seed_len);
  const size_t len = fragment.size();
  const size_t b = len / a;
  for (size_t k = 0; k < b; ++k) {
    const size_t start = k * a;
    if (start + a > len || k >= list.size())
      abording("get_seeds_per_fragment -- SC: seed out of range");
    uint64_t fwd = 0, rc = 0;
    size_t t = 0;
    for (; t < a; ++t) {
      const int c = orv::nt_code(fragment[start + t]);
      if (c < 0) break;
      fwd = (fwd << 2) | static_cast<uint64_t>(c);
      rc |= static_cast<uint64_t>(3 - c) << (2 * t);  // letter t lands at a - 1 - t
    }
    list[k] = t < a ? -1 : static_cast<int64_t>(std::max(fwd, rc));
  }
  const size_t r = len - a * b;
  if (r > 0) {
    if (b >= list.size()) abording("get_seeds_per_fragment -- SC: seed out of range");
    int64_t code = 0;
    list[b] = orv::str2ID(code, fragment.substr(a * b))
                  ? std::max(code, orv::get_rvc_bits(code, static_cast<int32_t>(r)))
                  : -1;
  }
}

namespace {
// Forward codes of the blocks of one read into list, the short last block included.
void forward_seeds(int64_t* list, std::string_view read, size_t a) {
  for (size_t start = 0; start < read.size(); start += a) {
    int64_t code = 0;
    *list++ = orv::str2ID(code, read.substr(start, a)) ? code : -1;
  }
}
}  // namespace

uint32_t pair_list_length(size_t len1, size_t len2, int32_t seed_len) {
  return seed_list_length(len1, seed_len) + seed_list_length(len2, seed_len) - 1;
}

void get_pair_seeds(std::span<int64_t> list, std::string_view r1, std::string_view r2,
                    int32_t seed_len, int32_t id) {
  const size_t a = static_cast<size_t>(seed_len);
  const size_t n1 = seed_list_length(r1.size(), seed_len) - 1;
  if (list.size() != n1 + seed_list_length(r2.size(), seed_len))
    abording("get_pair_seeds -- SC: list of the wrong length");
  forward_seeds(list.data(), r1, a);
  forward_seeds(list.data() + n1, r2, a);
  list.back() = static_cast<int64_t>((static_cast<uint64_t>(n1) << 32) | static_cast<uint32_t>(id));
}

int64_t pair_seed_at(std::span<const int64_t> list, size_t j) {
  const size_t n1 = read1_seeds(list);
  const int64_t x = j < n1 ? list[j] : -1;
  const int64_t y = n1 + j + 1 < list.size() ? list[n1 + j] : -1;
  if (x < 0) return y;
  return y < 0 ? x : std::min(x, y);
}

int32_t pair_key_seeds(int32_t read_len, int32_t seed_len) {
  constexpr int32_t kShortKey = 16;  // 32 bits: as selective a key as a full seed in practice
  return read_len / seed_len + (read_len % seed_len >= kShortKey ? 1 : 0);
}

int32_t pair_seed_len(int32_t read_len, const drm_lengths_t& l) {
  const int32_t passes = std::min(l.max_mismatch + 1, 5);
  return std::min(l.seed_len, std::max(read_len / passes, 16));
}

namespace {
// The super-sketch of one fragment (already under the case rule), 0 when it is too short.
// The scratch is the caller's, reused for every fragment of a thread: nothing is allocated.
struct sketch_scratch {
  std::string rc;
  std::vector<uint64_t> hashes, spread, more;
};
uint64_t fragment_super_sketch(std::string_view fragment, const orv::sketch_list& sketch_list,
                               const orv::super_sketch& super_sketch, const pell::murmur264& hash,
                               sketch_scratch& s) {
  uint64_t out = 0;
  if (fragment.empty()) return out;
  // Sorting the hashes alone orders them as cmp_sketch orders the sketches.
  const size_t n = sketch_list.hashes(s.hashes, fragment, hash, s.rc);
  orv::sort_small(s.hashes, n, 64, s.spread);
  size_t at = 0;
  super_sketch.of_sorted(out, at, s.hashes.data(), n, hash);
  return out;
}
// The same over the k-mers of the two reads apart (-drm_swapped): the hashes of read 2 go
// after those of read 1, and sorting makes the order of the reads irrelevant.
uint64_t pair_super_sketch(std::string_view r1, std::string_view r2,
                           const orv::sketch_list& sketch_list,
                           const orv::super_sketch& super_sketch, const pell::murmur264& hash,
                           sketch_scratch& s) {
  uint64_t out = 0;
  const size_t n1 = sketch_list.hashes(s.hashes, r1, hash, s.rc);
  const size_t n2 = sketch_list.hashes(s.more, r2, hash, s.rc);
  const size_t n = n1 + n2;
  if (n == 0) return out;
  if (s.hashes.size() < n) s.hashes.resize(n);
  std::copy(s.more.begin(), s.more.begin() + static_cast<long>(n2),
            s.hashes.begin() + static_cast<long>(n1));
  orv::sort_small(s.hashes, n, 64, s.spread);
  size_t at = 0;
  super_sketch.of_sorted(out, at, s.hashes.data(), n, hash);
  return out;
}

// Room for the seed lists of a batch's pairs; returns the index of the first.
size_t add_batch_lists(seed_lists& seeds, const seq_batch& seqs, int32_t seed_len, bool swapped) {
  const size_t half = seqs.size() / 2;
  std::vector<uint32_t> lengths(half);
  for (size_t i = 0; i < half; ++i)
    lengths[i] = swapped ? pair_list_length(seqs[i].size(), seqs[half + i].size(), seed_len)
                         : seed_list_length(seqs[i].size() + seqs[half + i].size(), seed_len);
  const size_t base = seeds.size();
  seeds.add_lists(lengths);
  return base;
}

// Calls f(i, fragment, scratch) for every pair i of the batch on the worker threads, with
// the pair's fragment joined and under the case rule; fragment and scratch are the thread's
// own, reused for all its pairs. Pairs go in runs to whichever thread is free: with equal
// shares, a thread that lost its core for a while on a shared machine held up the whole
// loop (DupRm at 8 threads: a fifth faster). Each pair's results go to its own place.
template <class F>
void for_each_fragment(const seq_batch& seqs, F f) {
  const size_t half = seqs.size() / 2;
#pragma omp parallel
  {
    std::string fragment;
    sketch_scratch scratch;
#pragma omp for schedule(dynamic, 256)
    for (long i = 0; i < static_cast<long>(half); ++i) {
      join_pair(fragment, seqs, half, static_cast<size_t>(i), seq_of);
      orv::apply_case_rule(fragment);
      f(static_cast<size_t>(i), fragment, scratch);
    }
  }
}

// len1: the letters of read 1, with swapped (pair lists) only.
void seed_fragment(seed_lists& seeds, size_t at, std::string_view fragment, int32_t seed_len,
                   int32_t id, bool swapped, size_t len1) {
  const std::span<int64_t> list = seeds.list(at);
  if (swapped) {
    get_pair_seeds(list, fragment.substr(0, len1), fragment.substr(len1), seed_len, id);
    return;
  }
  get_seeds_per_fragment(list.first(list.size() - 1), fragment, seed_len);
  list.back() = id;
}

}  // namespace

// generate_seeds and generate_super_sketches of one batch in a single parallel pass: each
// fragment is joined and put under the case rule once, and is still in the cache for its
// sketch.
void generate_seeds_and_sketches(seed_lists& seeds, const seq_batch& seqs, int32_t seed_len,
                                 int32_t first_id, const sketching_t& sk, bool swapped) {
  const size_t base = add_batch_lists(seeds, seqs, seed_len, swapped);
  const size_t ebase = sk.entries.size();
  sk.entries.resize(ebase + seqs.size() / 2);
  for_each_fragment(seqs, [&](size_t i, const std::string& fragment, sketch_scratch& scratch) {
    const int32_t id = first_id + static_cast<int32_t>(i);
    const size_t len1 = seqs[i].size();
    seed_fragment(seeds, base + i, fragment, seed_len, id, swapped, len1);
    const std::string_view f = fragment;
    sk.entries[ebase + i] = {
        swapped ? pair_super_sketch(f.substr(0, len1), f.substr(len1), sk.sketch_list,
                                    sk.super_sketch, sk.hash, scratch)
                : fragment_super_sketch(f, sk.sketch_list, sk.super_sketch, sk.hash, scratch),
        id};
  });
}
void generate_seeds(seed_lists& seeds, const seq_batch& seqs, int32_t seed_len, int32_t first_id,
                    bool swapped) {
  const size_t base = add_batch_lists(seeds, seqs, seed_len, swapped);
  for_each_fragment(seqs, [&](size_t i, const std::string& fragment, sketch_scratch&) {
    seed_fragment(seeds, base + i, fragment, seed_len, first_id + static_cast<int32_t>(i), swapped,
                  seqs[i].size());
  });
}

void get_seeds(seed_lists& seeds, const std::string& f1, const std::string& f2, int32_t seed_len,
               int32_t batch, bool silent, sketching_t* sketching, bool swapped) {
  seq_batch seqs;
  int64_t total = 0;
  bool reserved = false;
  orv::for_each_pair_batch(f1, f2, batch, seqs, seqs, false, [&](int pairs, bool more) {
    const auto first_id = static_cast<int32_t>(seeds.size());
    if (sketching && pairs > 0) {
      if (!sketching->drawn) {
        sketching->hash.seed = static_cast<uint64_t>(std::rand() % 2147483647);
        sketching->drawn = true;
      }
      generate_seeds_and_sketches(seeds, seqs, seed_len, first_id, *sketching, swapped);
    } else {
      generate_seeds(seeds, seqs, seed_len, first_id, swapped);
    }
    total += pairs;
    if (!reserved && more && pairs > 0) {
      // A record of f1 takes at least 2 x its length + 6 bytes, so this bounds the pairs
      // still to come. Pages reserved but never filled cost no memory. A gzip file is
      // judged by its content (the size its member stores, or four times its own): by its
      // compressed size the arrays doubled twice on the way (20 M pairs: 3.8 GB at the
      // peak instead of 2.6).
      reserved = true;
      size_t letters = 0;
      for (int i = 0; i < pairs; ++i) letters += seqs[static_cast<size_t>(i)].size();
      const uint64_t bytes = orv::content_size_estimate(f1);
      const size_t per_record = 2 * letters / static_cast<size_t>(pairs) + 6;
      if (bytes / per_record > static_cast<uint64_t>(total)) {
        const size_t more = static_cast<size_t>(bytes / per_record) - static_cast<size_t>(total);
        seeds.reserve_lists(more);
        if (sketching) sketching->entries.reserve(sketching->entries.size() + more);
      }
    }
  });
  if (!silent) std::cout << "\t\ttotal frags: " << total << "\n";
}

// ---- validation and union-find ----

// The 2-bit positions where the seeds a and b differ, or kSeedsApart (more than any budget)
// for a -1 seed against a valid one: is_similar sums this over the positions of two lists.
constexpr int32_t kSeedsApart = INT32_MAX;
inline int32_t seed_distance(int64_t a, int64_t b) {
  const int64_t x = a ^ b;
  // Only a -1 seed against a valid one gives a negative XOR.
  if (x < 0) return kSeedsApart;
  const uint64_t u = static_cast<uint64_t>(x);
  return std::popcount((u | (u >> 1)) & 0x5555555555555555ULL);
}

bool is_similar(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  int64_t total = 0;
  for (size_t d = 0; d + 1 < a.size(); ++d) {
    const int32_t dist = seed_distance(a[d], b[d]);
    if (dist == kSeedsApart) return false;
    total += dist;
    if (total > m) return false;
  }
  return true;
}

namespace {
// Adds the differences of the n seeds at a and at b to total; false as soon as they exceed m
// (or a -1 seed meets a valid one).
inline bool within(const int64_t* a, const int64_t* b, size_t n, int32_t m, int64_t& total) {
  for (size_t d = 0; d < n; ++d) {
    const int32_t dist = seed_distance(a[d], b[d]);
    if (dist == kSeedsApart) return false;
    total += dist;
    if (total > m) return false;
  }
  return true;
}
}  // namespace

bool is_similar_pair(std::span<const int64_t> a, std::span<const int64_t> b, int32_t m) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  const size_t seeds = a.size() - 1;
  const size_t na = read1_seeds(a), nb = read1_seeds(b);
  int64_t total = 0;
  if (na == nb && within(a.data(), b.data(), seeds, m, total)) return true;
  // a's read 1 against b's read 2, a's read 2 against b's read 1.
  total = 0;
  return na + nb == seeds && within(a.data(), b.data() + nb, na, m, total) &&
         within(a.data() + na, b.data(), nb, m, total);
}

int32_t uf_find(int32_t x, std::vector<int32_t>& uf) {
  const int32_t root = uf_root(x, uf);
  while (uf[static_cast<size_t>(x)] != root) {
    const int32_t next = uf[static_cast<size_t>(x)];
    uf[static_cast<size_t>(x)] = root;
    x = next;
  }
  return root;
}

// Joining every member to the first gives the same partition as joining each to the one
// before it, with k - 1 unions instead of k^2 / 2 for a large group.
void update_uf(std::vector<int32_t>& uf, std::span<const int32_t> group) {
  if (group.size() < 2) return;
  const int32_t root = uf_find(group[0], uf);
  for (size_t t = 1; t < group.size(); ++t) {
    const int32_t r = uf_find(group[t], uf);
    if (r != root) uf[static_cast<size_t>(r)] = root;
  }
}

void uf_generate_cls(id_groups& clusters, const std::vector<int32_t>& uf) {
  constexpr uint32_t kUnlisted = UINT32_MAX;
  const size_t n = uf.size();
  std::vector<int32_t> roots(n);
  std::vector<uint32_t> slot(n, 0);  // first the set sizes, then each listed set's next slot
  for (size_t x = 0; x < n; ++x) {
    const size_t up = static_cast<size_t>(uf[x]);
    roots[x] =
        up < x ? roots[up] : uf_root(static_cast<int32_t>(x), uf);  // a smaller parent is done
    ++slot[static_cast<size_t>(roots[x])];
  }
  uint32_t next = static_cast<uint32_t>(clusters.ids.size());
  for (size_t r = 0; r < n; ++r) {
    if (slot[r] < 2) {
      slot[r] = kUnlisted;
      continue;
    }
    const uint32_t size = slot[r];
    slot[r] = next;
    next += size;
    clusters.starts.push_back(next);
  }
  clusters.ids.resize(next);
  // Members in ascending order, so every set comes out sorted.
  for (size_t x = 0; x < n; ++x) {
    uint32_t& s = slot[static_cast<size_t>(roots[x])];
    if (s != kUnlisted) clusters.ids[s++] = static_cast<int32_t>(x);
  }
}

// The comparisons of a group grow with the square of its size and count differing bases
// with popcount: where the processor has the instruction, a copy built for it is chosen at
// load time (the portable build calls a library routine for every count).
#if defined(__x86_64__) && !defined(READPREP_SANITIZER)
#define READPREP_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define READPREP_POPCNT_CLONES
#endif
// The greedy star over members [0, n): list(i) is member i's seed list. A member becomes a
// centre only while untaken, and only untaken members are joined to it, so every untaken
// member is still its own centre: taking j is setting centre[j] = i, with no union-find.
// With column (one seed position of every member, or null), a member whose seed there alone
// differs by more than the budget is passed over without reading its list: the members of
// a large group seldom share more than the seed that grouped them. Pair lists (swapped) are
// compared in both orientations, so a member is passed over only when its seed that meets the
// centre's there in the other orientation (column2) differs by more than the budget too.
template <bool kSwapped, class List>
[[gnu::always_inline]] inline void star_clusters(size_t n, int32_t max_mismatch, cluster_scratch& s,
                                                 const int64_t* column, List list) {
  const int64_t* column2 = s.column2.data();
  for (size_t i = 0; i + 1 < n; ++i) {
    if (s.visited[i]) continue;
    const std::span<const int64_t> centre = list(i);
    const int32_t root = s.order[i];
    const int64_t mine = column ? column[i] : 0;
    for (size_t j = i + 1; j < n; ++j) {
      if (s.visited[j] || s.order[j] == root) continue;
      if (column && seed_distance(mine, column[j]) > max_mismatch &&
          (!kSwapped || seed_distance(mine, column2[j]) > max_mismatch))
        continue;
      if (kSwapped ? is_similar_pair(centre, list(j), max_mismatch)
                   : is_similar(centre, list(j), max_mismatch)) {
        s.local[j] = static_cast<int32_t>(i);
        s.visited[j] = 1;
      }
    }
  }
}

READPREP_POPCNT_CLONES
void make_cluster(id_groups& out, const seed_lists& seeds, std::span<const int32_t> candidate,
                  int32_t max_mismatch, const std::vector<int32_t>& uf, cluster_scratch& s,
                  bool swapped) {
  if (seeds.empty()) abording("DuplRm -- make_cluster(): SC failed");
  const size_t n = candidate.size();
  if (n < 2) return;
  s.visited.assign(n, 0);
  s.local.resize(n);
  std::iota(s.local.begin(), s.local.end(), 0);
  s.ids.resize(n);
  s.order.resize(n);  // root in uf of each member's fragment; uf does not change here
  for (size_t i = 0; i < n; ++i) {
    s.ids[i] = list_id(seeds[static_cast<size_t>(candidate[i])]);
    s.order[i] = uf_root(s.ids[i], uf);
  }
  // A group's comparisons grow with the square of its size: a large group's lists are copied
  // back to back first, so that its passes read one small array instead of lists scattered
  // over the whole seed table (a few thousand members took a second).
  constexpr size_t kPackFrom = 16;
  if (n >= kPackFrom) {
    s.packed.clear();
    s.offsets.resize(n + 1);
    const size_t len = seeds[static_cast<size_t>(candidate[0])].size();
    bool one_length = true;
    for (size_t i = 0; i < n; ++i) {
      const std::span<const int64_t> l = seeds[static_cast<size_t>(candidate[i])];
      s.offsets[i] = s.packed.size();
      s.packed.insert(s.packed.end(), l.begin(), l.end());
      one_length = one_length && l.size() == len;
    }
    s.offsets[n] = s.packed.size();
    // Lists of one length (reads of one length): the seed position that tells the first
    // members apart best becomes the column to test first.
    const int64_t* column = nullptr;
    if (one_length && len >= 2) {
      size_t best = 0, best_count = 0;
      for (size_t d = 0; d + 1 < len; ++d) {
        size_t count = 0;
        for (size_t i = 1; i < std::min<size_t>(n, 64); ++i)
          count += s.packed[i * len + d] != s.packed[d];
        if (count > best_count) {
          best = d;
          best_count = count;
        }
      }
      s.column.resize(n);
      for (size_t i = 0; i < n; ++i) s.column[i] = s.packed[i * len + best];
      column = s.column.data();
      if (swapped) {
        // Exchanged halves put member i's seed (best + its read-1 seeds) mod seeds at best.
        const size_t seeds_of = len - 1;
        s.column2.resize(n);
        for (size_t i = 0; i < n; ++i) {
          const int64_t* l = s.packed.data() + i * len;
          const size_t n1 = static_cast<size_t>(static_cast<uint64_t>(l[len - 1]) >> 32);
          s.column2[i] = l[(best + n1) % seeds_of];
        }
      }
    }
    const auto packed = [&s](size_t i) {
      return std::span<const int64_t>(s.packed.data() + s.offsets[i],
                                      s.offsets[i + 1] - s.offsets[i]);
    };
    if (swapped)
      star_clusters<true>(n, max_mismatch, s, column, packed);
    else
      star_clusters<false>(n, max_mismatch, s, column, packed);
  } else {
    const auto scattered = [&](size_t i) { return seeds[static_cast<size_t>(candidate[i])]; };
    if (swapped)
      star_clusters<true>(n, max_mismatch, s, nullptr, scattered);
    else
      star_clusters<false>(n, max_mismatch, s, nullptr, scattered);
  }
  // Bucket the members by local root, roots ascending.
  s.count.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) ++s.count[static_cast<size_t>(s.local[i]) + 1];
  for (size_t r = 0; r < n; ++r) s.count[r + 1] += s.count[r];
  s.order.resize(n);
  for (size_t i = 0; i < n; ++i) s.order[s.count[static_cast<size_t>(s.local[i])]++] = s.ids[i];
  // count[r] is now the end of root r's bucket, and count[r - 1] its start.
  size_t begin = 0;
  for (size_t r = 0; r < n; ++r) {
    const size_t end = s.count[r];
    if (end - begin >= 2) {
      std::sort(s.order.begin() + static_cast<long>(begin),
                s.order.begin() + static_cast<long>(end));
      out.add({s.order.data() + begin, end - begin});
    }
    begin = end;
  }
}

int32_t validate_groups(std::vector<id_groups>& found, const std::vector<int32_t>& uf,
                        const id_groups& candidates, const seed_lists& seeds, int32_t max_mismatch,
                        int32_t limit, bool swapped) {
  const size_t groups = candidates.size();
  std::vector<int32_t> sizes(groups, 0);
  // A group's work grows with the square of its size, and large groups come where they
  // will: runs of groups go to whichever thread is free. Each run keeps its own result list,
  // merged in run order, which is the order of the candidate groups whatever the threads.
  constexpr size_t kRun = 256;
  const long runs = static_cast<long>((groups + kRun - 1) / kRun);
  found.assign(static_cast<size_t>(runs), {});
#pragma omp parallel
  {
    cluster_scratch scratch;
#pragma omp for schedule(dynamic, 1)
    for (long r = 0; r < runs; ++r) {
      id_groups& mine = found[static_cast<size_t>(r)];
      const size_t end = std::min(groups, static_cast<size_t>(r + 1) * kRun);
      for (size_t g = static_cast<size_t>(r) * kRun; g < end; ++g) {
        const std::span<const int32_t> members = candidates[g];
        if (members.size() > static_cast<size_t>(limit)) continue;
        sizes[g] = static_cast<int32_t>(members.size());
        make_cluster(mine, seeds, members, max_mismatch, uf, scratch, swapped);
      }
    }
  }
  return sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
}

void validate_clusters(std::vector<int32_t>& uf, const id_groups& candidates,
                       const seed_lists& seeds, int32_t max_mismatch, int32_t limit, bool swapped) {
  std::vector<id_groups> found;
  const int32_t largest =
      validate_groups(found, uf, candidates, seeds, max_mismatch, limit, swapped);
  std::cout << "\t\t\tmax cls found: " << largest << "\n";
  for (const id_groups& part : found)
    for (size_t g = 0; g < part.size(); ++g) update_uf(uf, part[g]);
}

int32_t seed_passes(int32_t nseeds, int32_t max_mismatch) {
  return std::min({nseeds, max_mismatch + 1, 5});
}

void clustering_via_seeds(std::vector<int32_t>& uf, const seed_lists& seeds, int32_t nseeds,
                          int32_t max_mismatch, bool silent, bool swapped) {
  if (seeds.empty()) return;  // a pair of files without fragments
  if (seeds[0].empty()) abording("DuplRm -- clustering () SC failed");
  const int32_t passes = seed_passes(nseeds, max_mismatch);
  if (passes < 1) return;
  const long n = static_cast<long>(seeds.size());
  std::vector<seed_key> keys(static_cast<size_t>(n));
  id_groups candidates;
  for (int32_t j = 0; j < passes; ++j) {
    if (!silent) std::cout << "\t\tcluster by seed " << j << "\n";
#pragma omp parallel for schedule(static)
    for (long i = 0; i < n; ++i) {
      const std::span<const int64_t> list = seeds[static_cast<size_t>(i)];
      const size_t at = static_cast<size_t>(j);
      keys[static_cast<size_t>(i)] = {swapped ? pair_seed_at(list, at) : seed_at(list, at),
                                      static_cast<int32_t>(i)};
    }
    // Bucketed by the seed with the sign bit flipped, so that -1 (no seed) comes first as it
    // does among signed values; (seed, id) is a total order, so the result is unique.
    orv::sort_by_key(
        keys, [](const seed_key& k) { return seed_order_key(k.seed); },
        [](const seed_key& a, const seed_key& b) { return a < b; });
    group_sorted(
        candidates, keys, [](const seed_key& k) { return k.id; },
        [](const seed_key& k) { return k.seed; });
    if (!silent) std::cout << "\t\t" << candidates.size() << " clusters to validate\n";
    validate_clusters(uf, candidates, seeds, max_mismatch, kSeedClusterLimit, swapped);
  }
}

// ---- super-sketches ----

void generate_super_sketches(std::vector<orv::sketch>& entries, const seq_batch& seqs,
                             int32_t first_id, const orv::sketch_list& sketch_list,
                             const orv::super_sketch& super_sketch, const pell::murmur264& hash) {
  const size_t base = entries.size();
  entries.resize(base + seqs.size() / 2);
  for_each_fragment(seqs, [&](size_t i, const std::string& fragment, sketch_scratch& scratch) {
    entries[base + i] = {fragment_super_sketch(fragment, sketch_list, super_sketch, hash, scratch),
                         first_id + static_cast<int32_t>(i)};
  });
}

void get_super_sketches(std::vector<orv::sketch>& entries, const std::string& f1,
                        const std::string& f2, const orv::sketch_list& sketch_list,
                        const orv::super_sketch& super_sketch, const pell::murmur264& hash,
                        int32_t batch, bool silent) {
  seq_batch seqs;
  const int64_t pairs = orv::for_each_pair_batch(f1, f2, batch, seqs, seqs, false, [&](int, bool) {
    generate_super_sketches(entries, seqs, static_cast<int32_t>(entries.size()), sketch_list,
                            super_sketch, hash);
  });
  if (!silent)
    std::cout << "\t\t\ttotal pairs, super_sketches: " << pairs << ", " << entries.size() << "\n";
}

void cluster_super_sketches(std::vector<int32_t>& uf, const seed_lists& seeds,
                            std::vector<orv::sketch>& entries, int32_t max_mismatch, bool silent,
                            bool swapped) {
  const size_t n = seeds.size();
  id_groups candidates;
  // By super-sketch, equal ones in id order: the candidate order, and with it the clusters,
  // must not depend on the sort.
  orv::sort_by_key(
      entries, [](const orv::sketch& e) { return e.hash; },
      [](const orv::sketch& a, const orv::sketch& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.pos < b.pos;
      });
  if (entries.size() != n) abording("clusetring_via_ss SC failed.");
  group_sorted(
      candidates, entries, [](const orv::sketch& e) { return e.pos; },
      [](const orv::sketch& e) { return e.hash; });
  if (!silent) std::cout << "\t\t\t" << candidates.size() << " clusters to validate\n";
  validate_clusters(uf, candidates, seeds, max_mismatch, kSketchClusterLimit, swapped);
  print_sketch_duplicates(uf, silent);
}

void print_sketch_duplicates(const std::vector<int32_t>& uf, bool silent) {
  // The sum of (size - 1) over the sets of uf_generate_cls: every fragment but one per set.
  int64_t roots = 0;
  for (size_t x = 0; x < uf.size(); ++x) roots += uf[x] == static_cast<int32_t>(x);
  const int64_t dup = static_cast<int64_t>(uf.size()) - roots;
  if (!silent)
    std::cout << "\n\t\t\tduplicates: " << dup << " (" << 100 * (dup - 1) << " % increase)\n";
}

void clustering_via_ss(std::vector<int32_t>& uf, const seed_lists& seeds, const std::string& f1,
                       const std::string& f2, int32_t batch, const orv::sketch_list& sketch_list,
                       const orv::super_sketch& super_sketch, int32_t max_mismatch, bool silent) {
  const size_t n = seeds.size();
  if (n == 0) return;
  if (!silent) std::cout << "\n\t\tsketching iteration: " << 0 << "\n";
  pell::murmur264 hash;
  hash.seed = static_cast<uint64_t>(std::rand() % 2147483647);
  if (!silent) std::cout << "\t\t\tgenerate super sketches ...\n";
  std::vector<orv::sketch> entries;
  entries.reserve(n);
  get_super_sketches(entries, f1, f2, sketch_list, super_sketch, hash, batch, silent);
  cluster_super_sketches(uf, seeds, entries, max_mismatch, silent);
}

// ---- writing ----

void clean_dupl_frag(const std::string& f1, const std::string& f2, orv::output_file& out1,
                     orv::output_file& out2, const std::vector<int32_t>& removed,
                     const orv::low_complexity& lc, int32_t batch, report::drm_stats_t* stats) {
  fq_batch records;
  std::vector<uint8_t> duplicate;  // a byte per pair of the batch: no two threads share one
  orv::block_writer writer({&out1, &out2}, {});
  // A thread's low-complexity counts and fragment, a cache line apart from the next thread's.
  struct alignas(64) thread_state_t {
    int64_t low = 0, low_only = 0;
    std::string fragment;
  };
  std::vector<thread_state_t> threads(static_cast<size_t>(std::max(1, omp_get_max_threads())));
  int32_t running = 0;
  size_t next_removed = 0;
  orv::for_each_pair_batch(f1, f2, batch, records, records, false, [&](int pairs, bool) {
    const size_t P = static_cast<size_t>(pairs);
    duplicate.assign(P, 0);
    // removed ascends, as the ids do: the batch's ids are the next ones in it.
    for (; next_removed < removed.size() && removed[next_removed] < running + pairs; ++next_removed)
      if (removed[next_removed] >= running)
        duplicate[static_cast<size_t>(removed[next_removed] - running)] = 1;
    // Every pair is tested for low complexity (the count covers duplicates too) in the
    // writer's pass, just before it is written or dropped.
    writer.write(P, [&](size_t i, orv::record_block* blocks) {
      thread_state_t& t = threads[static_cast<size_t>(omp_get_thread_num())];
      const bool low = lc(records[i].seq, records[P + i].seq, t.fragment);
      t.low += low;
      if (duplicate[i]) return;
      if (low) {
        ++t.low_only;  // a duplicate of low complexity counts as a duplicate
        return;
      }
      blocks[0].add(records[i]);
      blocks[1].add(records[P + i]);
    });
    running += pairs;
    writer.flush();
  });
  int64_t low = 0, low_only = 0;
  for (const thread_state_t& t : threads) {
    low += t.low;
    low_only += t.low_only;
  }
  std::cout << "\t\tlow complexity fragments: " << low << "\n\n";
  if (stats) {
    stats->low_complexity_pairs_all += low;
    stats->low_complexity_pairs_removed += low_only;
    stats->pairs_written += writer.written(0);
  }
}

}  // namespace dupl_rm::detail

// ---- the task ----

namespace {
// A capped run spills beside the task's first output unless told where.
std::string spill_folder(const drm_t& drm) {
  if (!drm.spill_dir.empty()) return drm.spill_dir;
  const std::filesystem::path dir = std::filesystem::path(drm.op[0]).parent_path();
  return dir.empty() ? "." : dir.string();
}
}  // namespace

void check_output_count(size_t paired_files, const drm_t& drm) {
  if (drm.op.size() != paired_files && drm.op.size() != 2)
    abording("duplicate_removal ofqs.size() != ifqs.size() andofqs.size() != 2");
}

void duplicate_removal(const std::vector<std::string>& ifqs, const drm_t& drm, int w, int w2,
                       orv::low_complexity& lc, int batch, bool silent, report::drm_stats_t* stats,
                       const orv::output_settings& settings) {
  const std::vector<std::string>& op = drm.op;
  check_output_count(ifqs.size(), drm);
  const size_t npairs = ifqs.size() / 2;  // an odd last file is not paired
  const bool shared_outputs = op.size() == 2;
  orv::output_file out1, out2;

  const int32_t fraglen = dupl_rm::detail::first_fraglen(ifqs, 2 * npairs);
  if (fraglen == 0) {  // no read to measure: every output is created empty
    // Empty reads are still records: the files of each pair must hold as many.
    seq_batch seqs;
    for (size_t k = 0; k < npairs; ++k) {
      const int64_t pairs = orv::for_each_pair_batch(ifqs[2 * k], ifqs[2 * k + 1], 2048, seqs, seqs,
                                                     false, [](int, bool) {});
      // Pairs without a first read: the complexity test calls an empty sequence low.
      if (stats) {
        stats->pairs_read += pairs;
        stats->low_complexity_pairs_removed += pairs;
        stats->low_complexity_pairs_all += pairs;
      }
    }
    for (size_t f = 0; f < (shared_outputs ? 2 : 2 * npairs); ++f) {
      out1.open(op[f], settings);
      out1.close();
    }
    return;
  }
  const dupl_rm::detail::drm_lengths_t len = dupl_rm::detail::drm_lengths(fraglen, drm.perc_sim);
  const orv::sketch_list sketch_list{w, false};
  const orv::super_sketch super_sketch{w2};
  const int32_t seed_len =
      drm.swapped ? dupl_rm::detail::pair_seed_len(fraglen / 2, len) : len.seed_len;

  if (shared_outputs) {
    out1.open(op[0], settings);
    out2.open(op[1], settings);
  }
  for (size_t k = 0; k < npairs; ++k) {
    const std::string& f1 = ifqs[2 * k];
    const std::string& f2 = ifqs[2 * k + 1];
    if (!silent)
      std::cout << "\tprocess files: " << f1 << " and " << f2 << "\n\n\tgenerate seeds...\n";
    std::vector<int32_t> removed;
    size_t n = 0;
    {
      dupl_rm::detail::seed_lists seeds;
      // The super-sketches are made in the seeding pass: one reading of the files fewer.
      std::vector<orv::sketch> entries;
      dupl_rm::detail::sketching_t sketching{sketch_list, super_sketch, entries};
      // Pair lists are keyed read by read: a read's key seeds take the place of the
      // fragment's full seeds.
      const int32_t key_seeds =
          drm.swapped ? dupl_rm::detail::pair_key_seeds(fraglen / 2, seed_len) : len.nseeds;
      orv::progress_pass("seeds, sketches", 1, 2, report::known_records({f1, f2}));
      dupl_rm::detail::spilled_runs_t runs;
      bool in_memory = true;
      if (drm.max_memory > 0) {
        const dupl_rm::detail::spill_plan_t plan{
            drm.max_memory, spill_folder(drm),
            std::max(0, dupl_rm::detail::seed_passes(key_seeds, len.max_mismatch)), drm.swapped};
        in_memory = dupl_rm::detail::get_seeds_capped(seeds, entries, runs, f1, f2, seed_len, batch,
                                                      silent, sketching, plan);
      } else {
        dupl_rm::detail::get_seeds(seeds, f1, f2, seed_len, batch, silent, &sketching, drm.swapped);
      }
      n = in_memory ? seeds.size() : runs.pairs();
      std::vector<int32_t> uf(n);
      std::iota(uf.begin(), uf.end(), 0);
      if (!silent) std::cout << "\tclustering via super sketches ...\n";
      if (n > 0 && !silent)
        std::cout << "\n\t\tsketching iteration: 0\n\t\t\tgenerate super sketches ...\n"
                  << "\t\t\ttotal pairs, super_sketches: " << n << ", " << n << "\n";
      if (!in_memory) {
        dupl_rm::detail::cluster_spilled(uf, runs, len.max_mismatch, silent);
        dupl_rm::detail::removed_from_uf(removed, uf, stats);
      } else {
        if (n > 0)
          dupl_rm::detail::cluster_super_sketches(uf, seeds, entries, len.max_mismatch, silent,
                                                  drm.swapped);
        std::vector<orv::sketch>().swap(entries);
        if (!silent) std::cout << "\tclustering via seeds ...\n";
        dupl_rm::detail::clustering_via_seeds(uf, seeds, key_seeds, len.max_mismatch, silent,
                                              drm.swapped);
        seeds.release();
        dupl_rm::detail::id_groups clusters;
        dupl_rm::detail::uf_generate_cls(clusters, uf);
        // Every member but the first (smallest id) of each cluster.
        for (size_t c = 0; c < clusters.size(); ++c) {
          const std::span<const int32_t> members = clusters[c];
          removed.insert(removed.end(), members.begin() + 1, members.end());
          if (stats) stats->group_sizes.add(static_cast<int64_t>(members.size()));
        }
        if (stats) {
          stats->pairs_read += static_cast<int64_t>(n);
          stats->duplicate_groups += static_cast<int64_t>(clusters.size());
          stats->duplicate_pairs_removed += static_cast<int64_t>(removed.size());
        }
        std::sort(removed.begin(), removed.end());
      }
    }
    if (!silent)
      std::cout << "\n\t\tnum duplicate frags: " << removed.size() << "("
                << (n ? removed.size() * 100 / n : 0) << "% total)"
                << "\n\n\toutput non-redundant read-pairs...\n";
    if (!shared_outputs) {
      out1.open(op[2 * k], settings);
      out2.open(op[2 * k + 1], settings);
    }
    orv::progress_pass("writing", 2, 2, 2 * static_cast<int64_t>(n));
    dupl_rm::detail::clean_dupl_frag(f1, f2, out1, out2, removed, lc, batch, stats);
    if (!shared_outputs) {
      out1.close();
      out2.close();
    }
  }
  out1.close();
  out2.close();
}
