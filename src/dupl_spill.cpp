#include "dupl_spill.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <queue>
#include <span>
#include <utility>

#include "io_thread.h"
#include "key_sort.h"
#include "orv_utils.h"
#include "parameter.h"
#include "progress.h"
#include "read_bio_file.h"

namespace dupl_rm::detail {
namespace {
// What the cap leaves aside for what is not counted below: thread scratch, buffers, tables.
int64_t reserve_of(int64_t cap) { return std::min<int64_t>(int64_t{48} << 20, cap / 8); }

// The process's resident bytes now: the cap covers them too (the program, its buffers, what
// the tasks before left), so the task's own share is what remains.
int64_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// The bytes the task's structures may take: the cap without what is resident already and
// the reserve, and never below a quarter of the cap.
int64_t task_budget(int64_t cap, int64_t resident) {
  return std::max(cap / 4, cap - resident - reserve_of(cap));
}

// Bytes a pair of the in-memory clustering beyond its seed list: its super-sketch entry (16),
// union-find (4), a seed pass's sort key and the sort's copy of it (32), its place in the
// candidate groups (8) and in the groups found (8).
constexpr int64_t kInMemoryPairBytes = 68;
// Bytes a pair of a chunk of the seeding pass beyond its seed list: its entry (16), its sort
// key and the sort's copy (32), and an offset where lists differ in length (8).
constexpr int64_t kChunkPairBytes = 56;

[[noreturn]] void spill_failed(const std::string& what, const std::string& dir, int err) {
  abording("DupRm: " + what + " the spill file in " + dir + " failed: " + std::strerror(err));
}

// Record layout of the run files, in 64-bit words: the list's length, the super-sketch (the
// super-sketch pass's file only), the seed list (its id last).
size_t header_words(size_t pass) { return pass == 0 ? 2 : 1; }

// Pass p's key of a list: its super-sketch, or seed p - 1 (pair lists: pair_seed_at), the
// sign bit flipped so that unsigned order is the signed order of the in-memory sort.
uint64_t key_of(size_t pass, uint64_t super_sketch, std::span<const int64_t> list, bool swapped) {
  if (pass == 0) return super_sketch;
  const size_t j = pass - 1;
  const int64_t seed = swapped ? pair_seed_at(list, j) : seed_at(list, j);
  return seed_order_key(seed);
}

struct key_pos_t {
  uint64_t key;
  uint32_t pos;  // in the chunk, which holds ids in ascending order: pos orders as the id
};

// Sorts a chunk by each pass's key and appends one run to each pass's file, with a sample of
// every kSampleEvery-th record's key and place, where the merges of key ranges start.
void flush_chunk(spilled_runs_t& runs, const seed_lists& seeds,
                 const std::vector<orv::sketch>& entries, std::vector<key_pos_t>& keys,
                 std::vector<int64_t>& out) {
  const size_t m = seeds.size();
  if (m == 0) return;
  const size_t files = runs.files.size();
  if (runs.bounds.empty()) {
    runs.bounds.assign(files, std::vector<uint64_t>{0});
    runs.samples.assign(files, {});
  }
  keys.resize(m);
  const size_t stride = seeds.stride();  // 0 where lists differ in length
  for (size_t p = 0; p < files; ++p) {
#pragma omp parallel for schedule(static)
    for (long i = 0; i < static_cast<long>(m); ++i) {
      const size_t u = static_cast<size_t>(i);
      keys[u] = {key_of(p, entries[u].hash, seeds[u], runs.plan.swapped), static_cast<uint32_t>(u)};
    }
    orv::sort_by_key(
        keys, [](const key_pos_t& k) { return k.key; },
        [](const key_pos_t& a, const key_pos_t& b) {
          return a.key != b.key ? a.key < b.key : a.pos < b.pos;
        });
    spill_file& file = *runs.files[p];
    const size_t head = header_words(p);
    std::vector<sample_t>& samples = runs.samples[p].emplace_back();
    const auto put = [&](int64_t* at, const key_pos_t& k) {
      const std::span<const int64_t> list = seeds[k.pos];
      at[0] = static_cast<int64_t>(list.size());
      if (p == 0) at[1] = static_cast<int64_t>(entries[k.pos].hash);
      std::copy(list.begin(), list.end(), at + head);
    };
    if (stride > 0) {
      // Records of one length: each piece of the buffer is filled in parallel.
      const size_t words = head + stride;
      const size_t per_piece = std::max<size_t>(1, out.capacity() / words);
      out.resize(per_piece * words);
      for (size_t at = 0; at < m; at += per_piece) {
        const size_t count = std::min(per_piece, m - at);
        const uint64_t base = file.size() / sizeof(int64_t);
        for (size_t i = (at + kSampleEvery - 1) / kSampleEvery * kSampleEvery; i < at + count;
             i += kSampleEvery)
          samples.push_back({keys[i].key, base + (i - at) * words});
#pragma omp parallel for schedule(static)
        for (long i = 0; i < static_cast<long>(count); ++i)
          put(out.data() + static_cast<size_t>(i) * words, keys[at + static_cast<size_t>(i)]);
        file.append(out.data(), count * words * sizeof(int64_t));
      }
    } else {
      out.clear();
      for (size_t i = 0; i < m; ++i) {
        const size_t words = head + seeds[keys[i].pos].size();
        if (out.size() + words > out.capacity()) {
          file.append(out.data(), out.size() * sizeof(int64_t));
          out.clear();
        }
        if (i % kSampleEvery == 0)
          samples.push_back({keys[i].key, file.size() / sizeof(int64_t) + out.size()});
        out.resize(out.size() + words);
        put(out.data() + out.size() - words, keys[i]);
      }
      file.append(out.data(), out.size() * sizeof(int64_t));
    }
    runs.bounds[p].push_back(file.size() / sizeof(int64_t));
  }
  runs.run_ends.push_back(runs.pairs() + m);
  runs.bytes = 0;
  for (const auto& f : runs.files) runs.bytes += f->size();
}

// One run of a pass from a given place, read through a buffer of its own.
class run_cursor {
 public:
  void start(const spill_file& file, uint64_t begin, uint64_t end, size_t buffer_words,
             size_t head) {
    file_ = &file;
    next_ = begin;
    end_ = end;
    head_ = head;
    buf_.resize(buffer_words);
    at_ = filled_ = record_words_ = 0;
  }
  // Moves to the next record; false at the run's end.
  bool advance() {
    at_ += record_words_;
    record_words_ = 0;
    if (!ensure(head_)) return false;
    const size_t len = static_cast<size_t>(buf_[at_]);
    if (!ensure(head_ + len)) abording("DupRm: a spill file ends inside a record");
    record_words_ = head_ + len;
    return true;
  }
  uint64_t super_sketch() const { return static_cast<uint64_t>(buf_[at_ + 1]); }
  std::span<const int64_t> list() const {
    return {buf_.data() + at_ + head_, record_words_ - head_};
  }

 private:
  // At least words words from at_ in the buffer; false when the run has none left.
  bool ensure(size_t words) {
    if (filled_ - at_ >= words) return true;
    const size_t keep = filled_ - at_;
    std::memmove(buf_.data(), buf_.data() + at_, keep * sizeof(int64_t));
    at_ = 0;
    filled_ = keep;
    if (buf_.size() < words) buf_.resize(words);
    const size_t more = static_cast<size_t>(std::min<uint64_t>(buf_.size() - keep, end_ - next_));
    if (more > 0) {
      file_->read(next_ * sizeof(int64_t), buf_.data() + keep, more * sizeof(int64_t));
      next_ += more;
      filled_ += more;
    }
    return filled_ >= words;
  }

  const spill_file* file_ = nullptr;
  uint64_t next_ = 0, end_ = 0;  // words of the run not yet read
  size_t head_ = 0;
  std::vector<int64_t> buf_;
  size_t at_ = 0, filled_ = 0, record_words_ = 0;
};

using edge_t = std::pair<int32_t, int32_t>;  // a validated group as unions with its first

void join(std::vector<int32_t>& uf, const edge_t& e) {
  const int32_t a = uf_find(e.first, uf), b = uf_find(e.second, uf);
  if (a != b) uf[static_cast<size_t>(b)] = a;
}

// What one thread keeps across the key ranges it merges in a pass: the candidate group
// being read, the unions found (beyond edge_pairs, in a file of its own) and the counts.
struct range_worker {
  const std::vector<int32_t>* uf = nullptr;
  int32_t max_mismatch = 0;
  size_t limit = 0;
  bool swapped = false;
  size_t edge_pairs = 0;
  std::string dir;

  std::vector<run_cursor> cursors;
  uint64_t key = 0;
  size_t size = 0;  // members of the open group, its lists in lists while within the limit
  seed_lists lists;
  std::vector<int32_t> members;
  cluster_scratch scratch;
  id_groups found;
  std::vector<edge_t> edges;
  std::unique_ptr<spill_file> edge_file;
  size_t groups = 0;
  int32_t largest = 0;

  void add(uint64_t k, std::span<const int64_t> list) {
    if (size > 0 && k != key) end_group();
    key = k;
    if (++size <= limit) {
      lists.append(list);
    } else if (!lists.empty()) {  // too large to validate: only its size counts
      lists.clear();
    }
  }

  void end_group() {
    ++groups;
    if (size <= limit) {
      largest = std::max(largest, static_cast<int32_t>(size));
      if (size >= 2) {
        members.resize(size);
        for (size_t i = 0; i < size; ++i) members[i] = static_cast<int32_t>(i);
        make_cluster(found, lists, members, max_mismatch, *uf, scratch, swapped);
        for (size_t g = 0; g < found.size(); ++g) {
          const std::span<const int32_t> group = found[g];
          for (size_t t = 1; t < group.size(); ++t) {
            if (edges.size() == edge_pairs) spill_edges();
            edges.emplace_back(group[0], group[t]);
          }
        }
        found.clear();
      }
    }
    size = 0;
    lists.clear();
  }

  void spill_edges() {
    if (!edge_file) edge_file = std::make_unique<spill_file>(dir);
    edge_file->append(edges.data(), edges.size() * sizeof(edge_t));
    edges.clear();
  }

  // The unions found, into uf; the worker is left empty for the next pass.
  void apply(std::vector<int32_t>& into) {
    for (const edge_t& e : edges) join(into, e);
    edges.clear();
    if (!edge_file) return;
    std::vector<edge_t> piece(std::max<size_t>(1024, edge_pairs));
    const uint64_t total = edge_file->size() / sizeof(edge_t);
    for (uint64_t at = 0; at < total; at += piece.size()) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
      edge_file->read(at * sizeof(edge_t), piece.data(), count * sizeof(edge_t));
      for (size_t e = 0; e < count; ++e) join(into, piece[e]);
    }
    edge_file.reset();
  }
};

// The key ranges of a pass: lower bounds, ascending and distinct, the first 0; a group's key
// lies in one range, so the ranges are merged and validated apart, in parallel.
std::vector<uint64_t> key_ranges(const std::vector<std::vector<sample_t>>& samples, size_t wanted) {
  std::vector<uint64_t> keys;
  for (const auto& run : samples)
    for (const sample_t& s : run) keys.push_back(s.key);
  std::sort(keys.begin(), keys.end());
  std::vector<uint64_t> lows{0};
  for (size_t t = 1; t < wanted; ++t) {
    const uint64_t k = keys.empty() ? 0 : keys[keys.size() * t / wanted];
    if (k > lows.back()) lows.push_back(k);
  }
  return lows;
}

// Merges pass p's runs by (key, id) into candidate groups and validates them against uf as
// it was before the pass, then applies the unions found. Returns (groups, largest validated
// size).
std::pair<size_t, int32_t> merge_pass(std::vector<int32_t>& uf, spilled_runs_t& runs, size_t p,
                                      int32_t max_mismatch) {
  const spill_plan_t& plan = runs.plan;
  const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  const size_t nruns = runs.runs();
  const size_t free_bytes = static_cast<size_t>(std::max<int64_t>(
      int64_t{16} << 20,
      task_budget(plan.cap, runs.resident) - static_cast<int64_t>(uf.size() * sizeof(int32_t))));
  // Half for the read buffers, a quarter for the unions held before a file takes them.
  const size_t buffer_bytes =
      std::clamp<size_t>(free_bytes / (2 * threads * nruns), size_t{64} << 10, size_t{4} << 20);
  std::vector<range_worker> workers(threads);
  for (range_worker& w : workers) {
    w.uf = &uf;
    w.max_mismatch = max_mismatch;
    w.limit = static_cast<size_t>(p == 0 ? kSketchClusterLimit : kSeedClusterLimit);
    w.swapped = plan.swapped;
    w.edge_pairs = std::max<size_t>(1024, free_bytes / 4 / threads / sizeof(edge_t));
    w.dir = plan.dir;
    w.cursors.resize(nruns);
  }
  const std::vector<uint64_t> lows = key_ranges(runs.samples[p], 8 * threads);
  const size_t head = header_words(p);
  const spill_file& file = *runs.files[p];
  using head_t = std::tuple<uint64_t, int32_t, uint32_t>;  // (key, id, run): smallest first
#pragma omp parallel for schedule(dynamic, 1)
  for (long t = 0; t < static_cast<long>(lows.size()); ++t) {
    range_worker& w = workers[static_cast<size_t>(omp_get_thread_num())];
    const uint64_t lo = lows[static_cast<size_t>(t)];
    const bool last = static_cast<size_t>(t) + 1 == lows.size();
    const uint64_t hi = last ? 0 : lows[static_cast<size_t>(t) + 1];
    std::priority_queue<head_t, std::vector<head_t>, std::greater<>> heads;
    const auto next = [&](uint32_t r) {
      run_cursor& c = w.cursors[r];
      while (c.advance()) {
        const uint64_t k = key_of(p, p == 0 ? c.super_sketch() : 0, c.list(), plan.swapped);
        if (k < lo) continue;          // before the range: from the sample before it
        if (!last && k >= hi) return;  // the next range's
        heads.emplace(k, list_id(c.list()), r);
        return;
      }
    };
    for (uint32_t r = 0; r < nruns; ++r) {
      // From the last sample below lo to the first at hi or above: every record of the range
      // lies between them, so a range reads its own part of each run and little more.
      const std::vector<sample_t>& sample = runs.samples[p][r];
      const auto below = [](const sample_t& s, uint64_t k) { return s.key < k; };
      const auto after = std::lower_bound(sample.begin(), sample.end(), lo, below);
      const uint64_t from = after == sample.begin() ? runs.bounds[p][r] : std::prev(after)->offset;
      const auto past = last ? sample.end() : std::lower_bound(after, sample.end(), hi, below);
      const uint64_t to = past == sample.end() ? runs.bounds[p][r + 1] : past->offset;
      w.cursors[r].start(file, from, to, buffer_bytes / sizeof(int64_t), head);
      next(r);
    }
    while (!heads.empty()) {
      const uint32_t r = std::get<2>(heads.top());
      const uint64_t k = std::get<0>(heads.top());
      heads.pop();
      w.add(k, w.cursors[r].list());
      next(r);
    }
    if (w.size > 0) w.end_group();
  }
  size_t groups = 0;
  int32_t largest = 0;
  for (range_worker& w : workers) {
    groups += w.groups;
    largest = std::max(largest, w.largest);
    w.apply(uf);
  }
  runs.files[p]->clear();  // the pass is done: its disk space goes back
  return {groups, largest};
}

std::string megabytes(uint64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MB"; }
}  // namespace

// ---- spill files ----

spill_file::spill_file(const std::string& dir) : dir_(dir) {
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {  // a file system without unnamed files: named, and the name removed at once
    std::string name = (std::filesystem::path(dir) / "readprep-spill-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) spill_failed("making", dir, errno);
    ::unlink(name.c_str());
  }
}

spill_file::~spill_file() {
  if (fd_ >= 0) ::close(fd_);
}

void spill_file::append(const void* data, size_t bytes) {
  errno = 0;
  if (!orv::pwrite_full(fd_, static_cast<const char*>(data), bytes, static_cast<off_t>(size_)))
    spill_failed("writing", dir_, errno != 0 ? errno : ENOSPC);
  size_ += bytes;
}

void spill_file::read(uint64_t offset, void* data, size_t bytes) const {
  const ssize_t got =
      orv::pread_full(fd_, static_cast<char*>(data), bytes, static_cast<off_t>(offset));
  if (got != static_cast<ssize_t>(bytes)) spill_failed("reading", dir_, got < 0 ? errno : EIO);
}

void spill_file::clear() {
  if (::ftruncate(fd_, 0) != 0) spill_failed("emptying", dir_, errno);
  size_ = 0;
}

// ---- the seeding pass ----

bool get_seeds_capped(seed_lists& seeds, std::vector<orv::sketch>& entries, spilled_runs_t& runs,
                      const std::string& f1, const std::string& f2, int32_t seed_len, int32_t batch,
                      bool silent, sketching_t& sketching, const spill_plan_t& plan) {
  runs = {};
  runs.plan = plan;
  const int64_t most_pairs = plan.cap / kPairBytesWhateverTheCap;
  runs.resident = resident_bytes();
  const int64_t budget = task_budget(plan.cap, runs.resident);
  seq_batch seqs;
  int64_t total = 0;
  bool spilling = false, over = false, reserved = false;
  std::vector<key_pos_t> keys;
  std::vector<int64_t> out;
  out.reserve(size_t{4} << 20 >> 3);
  orv::for_each_pair_batch(f1, f2, batch, seqs, seqs, false, [&](int pairs, bool) {
    if (over || total + pairs > most_pairs) {  // only counted on, for the message
      if (!over) {
        over = true;
        seeds.release();
        std::vector<orv::sketch>().swap(entries);
        runs.files.clear();
      }
      total += pairs;
      return;
    }
    if (pairs == 0) return;
    if (!sketching.drawn) {
      sketching.hash.seed = static_cast<uint64_t>(std::rand() % 2147483647);
      sketching.drawn = true;
    }
    // A chunk that this batch would take past the budget is written out first: growing past
    // its reserved size would double its arrays (and hold both copies for a moment).
    if (spilling && !seeds.empty()) {
      const int64_t per_pair =
          static_cast<int64_t>(seeds.values_size() * sizeof(int64_t) / seeds.size()) +
          kChunkPairBytes;
      if ((static_cast<int64_t>(seeds.size()) + pairs) * per_pair > budget) {
        flush_chunk(runs, seeds, entries, keys, out);
        seeds.clear();
        entries.clear();
      }
    }
    generate_seeds_and_sketches(seeds, seqs, seed_len, static_cast<int32_t>(total), sketching,
                                plan.swapped);
    total += pairs;
    const int64_t list_bytes = static_cast<int64_t>(seeds.values_size() * sizeof(int64_t));
    const int64_t m = static_cast<int64_t>(seeds.size());
    if (!reserved) {
      // The chunk grows to its end without doubling its arrays past the cap.
      reserved = true;
      const int64_t per_pair = list_bytes / m + kChunkPairBytes;
      const size_t chunk = static_cast<size_t>(std::max<int64_t>(1, budget / per_pair));
      if (chunk > seeds.size()) {
        seeds.reserve_lists(chunk - seeds.size());
        entries.reserve(chunk);
      }
    }
    // Past the budget with this batch: a batch larger than the budget alone, or the end of
    // the clustering's room in memory.
    const bool full = spilling ? list_bytes + m * kChunkPairBytes > budget
                               : list_bytes + total * kInMemoryPairBytes > budget;
    if (!full) return;
    if (!spilling) {
      spilling = true;
      for (int32_t p = 0; p <= plan.passes; ++p)
        runs.files.push_back(std::make_unique<spill_file>(plan.dir));
      if (!silent)
        orv::progress_note("DupRm: the seeds of " + f1 + " and " + f2 + " outgrow -max_memory " +
                           cli::size_text(plan.cap) + "; spilling to " + plan.dir + ", about " +
                           std::to_string((list_bytes / m + 8) * (plan.passes + 1) + 8) +
                           " bytes a pair on disk");
    }
    flush_chunk(runs, seeds, entries, keys, out);
    seeds.clear();
    entries.clear();
  });
  if (over) {
    const int64_t need = (total * kPairBytesWhateverTheCap + (int64_t{1} << 20) - 1) >> 20;
    abording("DupRm: -max_memory " + cli::size_text(plan.cap) + " serves at most " +
             std::to_string(most_pairs) + " pairs (" + std::to_string(kPairBytesWhateverTheCap) +
             " bytes a pair whatever the cap), and " + f1 + " holds " + std::to_string(total) +
             ": give -max_memory " + std::to_string(std::max<int64_t>(need, 64)) + "M or more");
  }
  if (!silent) std::cout << "\t\ttotal frags: " << total << "\n";
  if (!spilling) return true;
  flush_chunk(runs, seeds, entries, keys, out);
  seeds.release();
  std::vector<orv::sketch>().swap(entries);
  if (!silent)
    orv::progress_note("DupRm: spilled " + megabytes(runs.bytes) + " in " +
                       std::to_string(runs.runs()) + " runs");
  return false;
}

// ---- the clusterings over the runs ----

void cluster_spilled(std::vector<int32_t>& uf, spilled_runs_t& runs, int32_t max_mismatch,
                     bool silent) {
  const auto [sketch_groups, sketch_largest] = merge_pass(uf, runs, 0, max_mismatch);
  if (!silent) std::cout << "\t\t\t" << sketch_groups << " clusters to validate\n";
  std::cout << "\t\t\tmax cls found: " << sketch_largest << "\n";
  print_sketch_duplicates(uf, silent);
  if (!silent) std::cout << "\tclustering via seeds ...\n";
  for (int32_t j = 0; j < runs.plan.passes; ++j) {
    if (!silent) std::cout << "\t\tcluster by seed " << j << "\n";
    const auto [groups, largest] = merge_pass(uf, runs, static_cast<size_t>(j) + 1, max_mismatch);
    if (!silent) std::cout << "\t\t" << groups << " clusters to validate\n";
    std::cout << "\t\t\tmax cls found: " << largest << "\n";
  }
  runs.files.clear();
}

void removed_from_uf(std::vector<int32_t>& removed, std::vector<int32_t>& uf,
                     report::drm_stats_t* stats) {
  const size_t n = uf.size();
  // Every entry pointed at its root, then, in id order, every root moved to its set's
  // smallest member: the first member met of each set.
  for (size_t i = 0; i < n; ++i) uf[i] = uf_root(static_cast<int32_t>(i), uf);
  for (size_t i = 0; i < n; ++i) {
    const int32_t self = static_cast<int32_t>(i);
    const int32_t p = uf[i];
    if (p == self) continue;
    const int32_t q = uf[static_cast<size_t>(p)];
    if (q != p) {
      uf[i] = q;  // the set's smallest member, met before
    } else if (p > self) {
      uf[static_cast<size_t>(p)] = self;
      uf[i] = self;
    }
  }
  removed.clear();
  for (size_t i = 0; i < n; ++i)
    if (uf[i] != static_cast<int32_t>(i)) removed.push_back(static_cast<int32_t>(i));
  if (!stats) return;
  // Set sizes counted down in each root's own entry, which no later member reads.
  int64_t groups = 0;
  for (size_t i = 0; i < n; ++i) {
    if (uf[i] == static_cast<int32_t>(i)) {
      uf[i] = -1;
    } else if (uf[i] >= 0) {
      --uf[static_cast<size_t>(uf[i])];
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (uf[i] < -1) {
      ++groups;
      stats->group_sizes.add(-static_cast<int64_t>(uf[i]));
    }
  stats->pairs_read += static_cast<int64_t>(n);
  stats->duplicate_groups += groups;
  stats->duplicate_pairs_removed += static_cast<int64_t>(removed.size());
  std::vector<int32_t>().swap(uf);
}
}  // namespace dupl_rm::detail
