#include "trim.h"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "orv_utils.h"
#include "progress.h"
#include "run_report.h"
#include "seq_code.h"

namespace trim::detail {
namespace {
// Read and vector letters agree when equal after upper-casing; any byte may agree.
inline bool agree(char a, char b) { return orv::upper(a) == orv::upper(b); }

void empty_read(std::string& s, std::string& q) {
  s.clear();
  q.clear();
}

// Every output must be a file of its own, and none may be an input: outputs are emptied when
// opened, so a shared name would lose reads without any error.
void check_trim_files(const std::vector<std::string>& pfqs, const std::vector<std::string>& sfqs,
                      const trm_t& trm) {
  std::vector<std::pair<std::string, const std::string*>> outputs;
  for (const auto* list : {&trm.op, &trm.os})
    for (const std::string& name : *list) outputs.emplace_back(orv::file_identity(name), &name);
  std::sort(outputs.begin(), outputs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < outputs.size(); ++i)
    if (outputs[i].first == outputs[i - 1].first)
      abording("Trim output " + *outputs[i].second +
               " is named twice in -trm_op/-trm_os: its records would overwrite each other");
  for (const auto* list : {&pfqs, &sfqs})
    for (const std::string& name : *list) {
      const std::string key = orv::file_identity(name);
      const auto at =
          std::lower_bound(outputs.begin(), outputs.end(), key,
                           [](const auto& entry, const std::string& k) { return entry.first < k; });
      if (at != outputs.end() && at->first == key)
        abording("Trim output " + *at->second +
                 " is also an input of Trim: it would be emptied "
                 "before it is read");
    }
}
}  // namespace

void vector_index::clear() { *this = vector_index(); }

void vector_index::build(int32_t k, std::vector<std::pair<uint32_t, vector_hit>> entries) {
  clear();
  k_ = k;
  // A stable sort by code keeps each key's hits in insertion order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  hits_.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i].first != entries[i - 1].first) {
      keys_.push_back(entries[i].first);
      offsets_.push_back(static_cast<uint32_t>(hits_.size()));
    }
    hits_.push_back(entries[i].second);
  }
  offsets_.push_back(static_cast<uint32_t>(hits_.size()));
  if (keys_.empty()) return;

  unsigned slot_bits = 1;
  while ((size_t{1} << slot_bits) < 2 * keys_.size()) ++slot_bits;
  // About 64 filter bits per key: under 2% of the windows that are no key get past the
  // filter, and a few dozen adapters keep it within the first-level cache.
  unsigned filter_bits = 12;
  while (filter_bits < 26 && (size_t{1} << filter_bits) < 64 * keys_.size()) ++filter_bits;
  slot_shift_ = 64 - slot_bits;
  filter_shift_ = 64 - filter_bits;
  slots_.assign(size_t{1} << slot_bits, slot_t{});
  filter_.assign((size_t{1} << filter_bits) / 64, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t key = 0; key < keys_.size(); ++key) {
    const uint64_t h = hash(keys_[key]);
    const uint64_t f = h >> filter_shift_;
    filter_[f >> 6] |= uint64_t{1} << (f & 63);
    size_t i = static_cast<size_t>(h >> slot_shift_);
    while (slots_[i].key_plus1 != 0) i = (i + 1) & mask;
    slots_[i] = slot_t{keys_[key], static_cast<uint32_t>(key + 1)};
  }
}

void process_vector_file(seq_batch& vectors, vector_index& index, const std::string& vecfa,
                         int32_t k) {
  orv::input_stream in;
  orv::openfile(in, vecfa);  // an empty path warns here and gives no vector
  if (!vecfa.empty()) {
    std::error_code ec;
    const bool folder = in.is_open() && std::filesystem::is_directory(vecfa, ec);
    if (!in.is_open() || folder)  // a directory opens, but reading it fails
      abording("cannot read vector file " + vecfa +
               " (-trm_vecfa): " + std::strerror(folder ? EISDIR : in.open_error()));
    orv::check_read_open(vecfa);
  }
  fa_iterator it(in);
  add_fa_reads_only(vectors, 2147483647, it, fa_iterator());
  if (in.read_failed()) abording("cannot read vector file " + vecfa + " (-trm_vecfa)");
  if (!vecfa.empty()) orv::check_read_end(vecfa);
  std::cout << "\t\t" << vectors.size() << " vector sequences read\n";
  in.close();

  std::vector<std::pair<uint32_t, vector_hit>> entries;
  for (size_t n = 0; n < vectors.size(); ++n) {
    std::string& v = vectors[n];
    orv::apply_case_rule(v);
    const int32_t vec = static_cast<int32_t>(n);
    orv::for_each_kmer(v, k, [&](size_t p, uint32_t fwd, uint32_t rc) {
      const int32_t pos = static_cast<int32_t>(p);
      entries.push_back({fwd, vector_hit{vec, pos, true}});
      entries.push_back({rc, vector_hit{vec, pos, false}});
    });
  }
  index.build(k, std::move(entries));
}

bool trim_primer(std::string& s, std::string& q, std::span<const vector_hit> hits,
                 const seq_batch& vectors, int32_t pos, const trm_t& trm, size_t* cut_front) {
  const int32_t k = seed_length(trm.min_match);
  const int32_t n = static_cast<int32_t>(s.size());
  const char* read = s.data();
  for (const vector_hit& hit : hits) {
    const std::string& vector = vectors[static_cast<size_t>(hit.vec)];
    const char* v = vector.data();
    const int32_t vlen = static_cast<int32_t>(vector.size());
    const int32_t K = hit.pos;
    // Every hit starts again from the seed.
    int32_t L = pos, R = pos + k - 1;
    const int32_t read_right = n - 1 - R, read_left = L;
    const int32_t vec_left = K, vec_right = vlen - K - k;
    int32_t e_r = 0, e_l = 0;
    if (hit.forward) {
      const int32_t right = std::min(read_right, vec_right);
      while (e_r < right && agree(read[R + 1 + e_r], v[K + k + e_r])) ++e_r;
      const int32_t left = std::min(read_left, vec_left);
      while (e_l < left && agree(read[L - 1 - e_l], v[K - 1 - e_l])) ++e_l;
    } else {
      // The read holds the vector's reverse complement: walk the vector backwards to the
      // right of the seed and forwards to its left, complementing in place.
      const int32_t right = std::min(read_right, vec_left);
      while (e_r < right && agree(read[R + 1 + e_r], orv::complement(v[K - 1 - e_r]))) ++e_r;
      const int32_t left = std::min(read_left, vec_right);
      while (e_l < left && agree(read[L - 1 - e_l], orv::complement(v[K + k + e_l]))) ++e_l;
    }
    R += e_r;
    L -= e_l;
    if (R - L + 1 < trm.min_match) continue;

    const int32_t Ln = L, Rn = n - 1 - R;
    if (Rn > Ln) {
      if (Rn < trm.min_rlen) {
        empty_read(s, q);
      } else {
        s.erase(0, static_cast<size_t>(R + 1));
        q.erase(0, static_cast<size_t>(R + 1));
        if (cut_front) *cut_front += static_cast<size_t>(R + 1);
      }
    } else if (Ln + 1 < trm.min_rlen) {
      empty_read(s, q);
    } else {
      // The letters before the stretch and the stretch's first letter.
      s.resize(static_cast<size_t>(L + 1));
      q.resize(static_cast<size_t>(L + 1));
    }
    return true;
  }
  return false;
}

bool trim_vectors(std::string& s, std::string& q, const seq_batch& vectors,
                  const vector_index& index, const trm_t& trm, size_t* cut_front) {
  const int32_t k = index.k();
  if (index.empty() || k < 1) return false;
  bool changed = false;
  while (s.size() >= static_cast<size_t>(k)) {
    const size_t before = s.size();
    bool cut = false;
    // The forward code alone: the index holds both strands of every vector word.
    orv::for_each_kmer<false>(s, k, [&](size_t p, uint32_t fwd, uint32_t) {
      const std::span<const vector_hit> hits = index.find(fwd);
      cut = !hits.empty() &&
            trim_primer(s, q, hits, vectors, static_cast<int32_t>(p), trm, cut_front);
      return cut;  // s has changed under the scan: start again on the shortened read
    });
    // With k = 1 a cut can keep the whole read; searching again would repeat it forever.
    if (!cut || s.size() == before) break;
    changed = true;
  }
  return changed;
}

lc_lq_outcome_t trim_lc_lq_outcome(std::string& s, std::string& q, int32_t Q, int32_t m,
                                   const orv::low_complexity& lc) {
  return trim_lc_lq_outcome(s, q, Q, m, lc, s);
}

lc_lq_outcome_t trim_lc_lq_outcome(std::string& s, std::string& q, int32_t Q, int32_t m,
                                   const orv::low_complexity& lc, std::string_view letters) {
  const int32_t n = static_cast<int32_t>(s.size());
  auto good = [&](int32_t i) { return static_cast<int8_t>(q[static_cast<size_t>(i)]) - 33 > Q; };
  lc_lq_outcome_t out;
  auto dropped = [&](trim_drop why) {
    empty_read(s, q);
    out.changed = true;
    out.drop = why;
    return out;
  };
  int32_t c = 0;
  while (c < n && !good(c)) ++c;
  out.cut_quality = c > 0;
  if (n - c < m) return dropped(trim_drop::short_read);
  // The lower bound keeps at least m bases, and never goes before c. Here m <= n - c, so
  // c + m - 1 cannot overflow; for m <= 0 it is not formed at all (c + INT32_MIN - 1 would).
  const int32_t lower = m > 0 ? c + m - 1 : c;
  int32_t e = n - 1;
  while (e >= lower && !good(e)) --e;
  out.cut_quality = out.cut_quality || e < n - 1;
  if (e < lower) return dropped(trim_drop::short_read);
  const size_t keep = static_cast<size_t>(e - c + 1);
  if (lc(letters.substr(static_cast<size_t>(c), keep))) return dropped(trim_drop::low_complexity);
  s.resize(static_cast<size_t>(e + 1));
  s.erase(0, static_cast<size_t>(c));
  q.resize(static_cast<size_t>(e + 1));
  q.erase(0, static_cast<size_t>(c));
  out.changed = static_cast<int32_t>(keep) != n;
  return out;
}

namespace {
// The counts of a batch's reads, summed per thread by the loops and added to the run's
// record afterwards.
struct trim_counts_t {
  int64_t changed = 0, cut_vector = 0, cut_quality = 0, dropped_short = 0, dropped_lc = 0;
  void add(const trim_counts_t& o) {
    changed += o.changed;
    cut_vector += o.cut_vector;
    cut_quality += o.cut_quality;
    dropped_short += o.dropped_short;
    dropped_lc += o.dropped_lc;
  }
  void add_to(report::trm_stats_t& stats) const {
    stats.reads_changed += changed;
    stats.reads_cut_vector += cut_vector;
    stats.reads_cut_quality += cut_quality;
    stats.reads_dropped_short += dropped_short;
    stats.reads_dropped_low_complexity += dropped_lc;
  }
};

// One paired-end read trimmed in place, counted into counts.
void trim_paired_read(fq_record& r, const seq_batch& vectors, const vector_index& index,
                      const orv::low_complexity& lc, const trm_t& trm, trim_counts_t& counts) {
  // The entropy test reads the letters as sequenced: as A, the Ns of an N-rich read would pass
  // both -lc_n and the entropy score. The composition test reads them as A, as it always has.
  thread_local std::string sequenced;
  const bool as_sequenced = lc.by_entropy && orv::changed_by_case_rule(r.seq);
  if (as_sequenced) sequenced.assign(r.seq);
  orv::apply_case_rule(r.seq);  // written out too: N reads as A in an upper-case read
  size_t cut_front = 0;         // letters the vector trimming cut from the front
  const bool vector_cut = trim_vectors(r.seq, r.qual, vectors, index, trm, &cut_front);
  const std::string_view letters =
      as_sequenced ? std::string_view(sequenced).substr(cut_front, r.seq.size()) : r.seq;
  const lc_lq_outcome_t o = trim_lc_lq_outcome(r.seq, r.qual, trm.q, trm.min_rlen, lc, letters);
  counts.changed += vector_cut || o.changed;
  counts.cut_vector += vector_cut;
  counts.cut_quality += o.cut_quality;
  counts.dropped_short += o.drop == trim_drop::short_read;
  counts.dropped_lc += o.drop == trim_drop::low_complexity;
}

// A thread's counts, a cache line each so that the threads do not share one.
struct alignas(64) thread_counts_t {
  trim_counts_t counts;
};
std::vector<thread_counts_t> per_thread_counts() {
  return std::vector<thread_counts_t>(static_cast<size_t>(std::max(1, omp_get_max_threads())));
}
trim_counts_t sum_of(const std::vector<thread_counts_t>& sums) {
  trim_counts_t total;
  for (const thread_counts_t& s : sums) total.add(s.counts);
  return total;
}
}  // namespace

int64_t apply_trimming(fq_batch& batch, const seq_batch& vectors, const vector_index& index,
                       const orv::low_complexity& lc, const trm_t& trm,
                       report::trm_stats_t* stats) {
  const long n = static_cast<long>(batch.size());
  // Per-thread sums: exact with any number of threads.
  std::vector<thread_counts_t> sums = per_thread_counts();
#pragma omp parallel for schedule(dynamic, 256)
  for (long i = 0; i < n; ++i)
    trim_paired_read(batch[static_cast<size_t>(i)], vectors, index, lc, trm,
                     sums[static_cast<size_t>(omp_get_thread_num())].counts);
  const trim_counts_t total = sum_of(sums);
  if (stats) total.add_to(*stats);
  return total.changed;
}

void trim_pfq(const std::string& f1, const std::string& f2, const seq_batch& vectors,
              const vector_index& index, orv::output_file& out1, orv::output_file& out2,
              orv::output_file& singles, const trm_t& trm, const orv::low_complexity& lc, int batch,
              report::trm_stats_t* stats) {
  fq_batch reads;
  report::histogram* lengths = stats ? &stats->lengths : nullptr;
  orv::block_writer writer({&out1, &out2, &singles}, {lengths, lengths, lengths});
  std::vector<thread_counts_t> sums = per_thread_counts();
  auto trim_batch = [&](int n, bool) {
    const size_t P = static_cast<size_t>(n);
    // Read i and read P + i are mates: a pair whose reads both survive goes to the paired
    // outputs, a lone survivor to the singles. Each pair is trimmed in the writer's pass,
    // just before it is written: one pass over the batch, with no barrier between the two.
    writer.write(P, [&](size_t i, orv::record_block* blocks) {
      fq_record& r1 = reads[i];
      fq_record& r2 = reads[P + i];
      trim_counts_t& counts = sums[static_cast<size_t>(omp_get_thread_num())].counts;
      trim_paired_read(r1, vectors, index, lc, trm, counts);
      trim_paired_read(r2, vectors, index, lc, trm, counts);
      if (!r1.seq.empty() && !r2.seq.empty()) {
        blocks[0].add(r1);
        blocks[1].add(r2);
      } else if (!r1.seq.empty() || !r2.seq.empty()) {
        blocks[2].add(r1.seq.empty() ? r2 : r1);
      }
    });
    out1.flush();
    out2.flush();
    singles.flush();
  };
  const int64_t pairs = orv::for_each_pair_batch(f1, f2, batch, reads, reads, false, trim_batch);
  const trim_counts_t total = sum_of(sums);
  const int64_t changed = total.changed;
  if (stats) {
    total.add_to(*stats);
    stats->pairs_read += pairs;
    stats->pairs_kept += writer.written(0);
    stats->lone_mates_kept += writer.written(2);
  }
  std::cout << "\t\ttotal reads: " << 2 * pairs << ", " << changed << " trimmed\n";
}

void trim_sfq(orv::output_file& out, const std::string& file, const trm_t& trm,
              const orv::low_complexity& lc, int batch, report::trm_stats_t* stats) {
  orv::fastq_source src(file);
  const int limit = std::max(1, batch);
  fq_batch reads;
  int64_t total = 0, changed = 0;
  trim_counts_t counts;
  orv::block_writer writer({&out}, {stats ? &stats->lengths : nullptr});
  while (!src.at_end()) {
    reads.clear();
    src.load(reads, limit);
    const long n = static_cast<long>(reads.size());
    int64_t batch_changed = 0, cut_quality = 0, dropped_short = 0, dropped_lc = 0;
    // Single-end reads get neither the case rule nor vector trimming.
#pragma omp parallel for schedule(dynamic, 256) \
    reduction(+ : batch_changed, cut_quality, dropped_short, dropped_lc)
    for (long i = 0; i < n; ++i) {
      fq_record& r = reads[static_cast<size_t>(i)];
      const lc_lq_outcome_t o = trim_lc_lq_outcome(r.seq, r.qual, trm.q, trm.min_rlen, lc);
      batch_changed += o.changed;
      cut_quality += o.cut_quality;
      dropped_short += o.drop == trim_drop::short_read;
      dropped_lc += o.drop == trim_drop::low_complexity;
    }
    writer.write(reads.size(), [&](size_t i, orv::record_block* blocks) {
      if (!reads[i].seq.empty()) blocks[0].add(reads[i]);
    });
    out.flush();
    total += n;
    changed += batch_changed;
    counts.cut_quality += cut_quality;
    counts.dropped_short += dropped_short;
    counts.dropped_lc += dropped_lc;
  }
  src.close();
  if (stats) {
    counts.changed = changed;
    counts.add_to(*stats);
    stats->single_reads_read += total;
    stats->single_reads_kept += writer.written(0);
  }
  std::cout << "\t\ttotal reads: " << total << ", " << changed << " trimmed\n";
}

}  // namespace trim::detail

void check_output_count(size_t paired_files, const trm_t& trm) {
  const size_t P = paired_files, O = trm.op.size(), S = trm.os.size();
  // Without a -trm_os file the single-end reads would have nowhere to go.
  if (!((O == P && O / 2 == S) || (O == 2 && S == 1)) || S == 0)
    abording("In trimming() SC failed");
}

void trimming(const std::vector<std::string>& pfqs, const std::vector<std::string>& sfqs,
              const trm_t& trm, orv::low_complexity& lc, int batch, bool silent,
              report::trm_stats_t* stats, const orv::output_settings& settings) {
  const size_t P = pfqs.size(), O = trm.op.size(), S = trm.os.size();
  check_output_count(P, trm);
  if (trm.min_match < 1) abording("-trm_min_match must be at least 1");
  trim::detail::check_trim_files(pfqs, sfqs, trm);

  std::cout << "\tRead in vectors ...";
  seq_batch vectors;
  trim::detail::vector_index index;
  trim::detail::process_vector_file(vectors, index, trm.vecfa,
                                    trim::detail::seed_length(trm.min_match));
  if (stats) stats->vector_sequences += static_cast<int64_t>(vectors.size());
  if (vectors.empty() || index.empty()) std::cout << "\t\tno vector trimming applied\n\n";

  std::vector<std::string> inputs(pfqs);
  inputs.insert(inputs.end(), sfqs.begin(), sfqs.end());
  orv::progress_pass("", 1, 1, report::known_records(inputs));
  const bool shared = O == 2 && S == 1;
  orv::output_file out1, out2, singles;
  if (shared) {
    out1.open(trm.op[0], settings);
    out2.open(trm.op[1], settings);
    singles.open(trm.os[0], settings);
  }
  for (size_t i = 0; i < P / 2; ++i) {
    const std::string& f1 = pfqs[2 * i];
    const std::string& f2 = pfqs[2 * i + 1];
    if (!silent) std::cout << "\tprocess files: " << f1 << " and " << f2 << "\n\n";
    if (!shared) {
      out1.open(trm.op[2 * i], settings);
      out2.open(trm.op[2 * i + 1], settings);
      singles.open(trm.os[i], settings);
    }
    trim::detail::trim_pfq(f1, f2, vectors, index, out1, out2, singles, trm, lc, batch, stats);
    if (!shared) {
      out1.close();
      out2.close();
      singles.close();
    }
  }
  // Everything written to the singleton file is on disk before single-end reads join it.
  out1.close();
  out2.close();
  singles.close();

  orv::output_file single_end;
  single_end.open(trm.os.back(), settings, true);
  for (const std::string& f : sfqs) {
    if (!silent) std::cout << "\tprocess files: " << f << "\n\n";
    trim::detail::trim_sfq(single_end, f, trm, lc, batch, stats);
  }
  single_end.close();
}
