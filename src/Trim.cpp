#include "trim.h"

#include <omp.h>

#include <algorithm>
#include <array>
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

namespace {
// Reads the sequences of vecfa and prints "\t\t<n> <what> sequences read\n".
void read_sequence_file(seq_batch& seqs, const std::string& vecfa, const char* what) {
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
  add_fa_reads_only(seqs, 2147483647, it, fa_iterator());
  if (in.read_failed()) abording("cannot read vector file " + vecfa + " (-trm_vecfa)");
  if (!vecfa.empty()) orv::check_read_end(vecfa);
  std::cout << "\t\t" << seqs.size() << " " << what << " sequences read\n";
  in.close();
}
}  // namespace

void process_vector_file(seq_batch& vectors, vector_index& index, const std::string& vecfa,
                         int32_t k) {
  read_sequence_file(vectors, vecfa, "vector");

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

std::vector<adapter_word> pack_adapters(const seq_batch& adapters) {
  std::vector<adapter_word> packed;
  for (size_t n = 0; n < adapters.size(); ++n) {
    const std::string& a = adapters[n];
    if (a.empty()) continue;
    adapter_word w;
    w.len = static_cast<int32_t>(std::min<size_t>(a.size(), kAdapterWord));
    for (int32_t j = 0; j < w.len; ++j) {
      const int code = orv::nt_code(a[static_cast<size_t>(j)]);
      if (code < 0)
        w.wild |= uint64_t{1} << (2 * j);
      else
        w.bases |= static_cast<uint64_t>(code) << (2 * j);
    }
    w.whole_first = w.len == kAdapterWord
                        ? 0x5555555555555555ull
                        : 0x5555555555555555ull & ((uint64_t{1} << (2 * w.len)) - 1);
    w.whole_bases_mask = w.whole_first & ~w.wild;
    for (uint64_t b = w.whole_bases_mask; b; b &= b - 1) ++w.whole_bases;
    if (2 * w.whole_bases >= w.len) w.whole_allowed = tail_mismatches_allowed(w.whole_bases);
    packed.push_back(w);
  }
  return packed;
}

namespace {
constexpr uint64_t kLowBits = 0x5555555555555555ull;
// A mate's piece of this many bases that agrees with an adapter cuts the pair on its own:
// a chance agreement of 16 bases or more is rarer than one read in a million.
constexpr int32_t kAdapterAlone = 16;
// Least overlap that places the insert end without the help of the adapter pieces.
constexpr int32_t kOverlapAlone = 32;

// The low bit of each of the first t bases' pairs.
inline uint64_t first_bases(int32_t t) {
  return t >= kAdapterWord ? kLowBits : kLowBits & ((uint64_t{1} << (2 * t)) - 1);
}

// Bases L to L + 31 of a read, packed as the adapters are; filled from the right, one base in
// front per step, so a scan from the 3' end costs one shift per base.
struct read_window {
  uint64_t bases = 0, wild = 0;
  void push_front(char letter) {
    const int code = orv::nt_code(letter);
    bases = (bases << 2) | static_cast<uint64_t>(code < 0 ? 0 : code);
    wild = (wild << 2) | (code < 0 ? 1u : 0u);
  }
};

// Set bits of a word whose bits sit at even places only. Spelt out: the build targets no
// particular processor, and without a popcount instruction std::popcount is a library call.
inline int32_t even_bit_count(uint64_t x) {
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int32_t>((x * 0x0101010101010101ull) >> 56);
}

// The comparison of a window's first t letters with an adapter. A wild letter neither agrees
// nor disagrees: only the positions of two bases are evidence, the allowance is taken of those,
// and they must be at least half the letters (a run of N is no adapter).
struct comparison {
  int32_t letters = 0;
  int32_t bases = 0;  // positions where both letters are bases
  int32_t mismatches = 0;
  bool fits() const { return 2 * bases >= letters && mismatches <= tail_mismatches_allowed(bases); }
};
inline comparison compare(const read_window& w, const adapter_word& a, int32_t t) {
  const uint64_t x = w.bases ^ a.bases, first = first_bases(t);
  const uint64_t wild = (w.wild | a.wild) & first;
  return {t, wild ? t - even_bit_count(wild) : t, even_bit_count((x | (x >> 1)) & first & ~wild)};
}

// How a read's piece of piece bases (from the window's start to the read's end) agrees with the
// adapters: the bases of the longest comparison within tail_mismatches_allowed, kNoFit when
// none is; a fit of kAdapterAlone bases or more cuts on its own. (One number rather than a
// struct of flags: the flags went through the stack and cost a stall at every base.)
constexpr int32_t kNoFit = -1;
inline int32_t fit_tail(const read_window& w, int32_t piece,
                        std::span<const adapter_word> adapters) {
  int32_t fit = kNoFit;
  for (const adapter_word& a : adapters) {
    int32_t bases;
    if (piece >= a.len && !(w.wild & a.whole_first)) {
      // The whole adapter against bases only: most of a read's windows.
      const uint64_t x = w.bases ^ a.bases;
      if (even_bit_count((x | (x >> 1)) & a.whole_bases_mask) > a.whole_allowed) continue;
      bases = a.whole_bases;
    } else {
      const comparison c = compare(w, a, std::min(piece, a.len));
      if (!c.fits()) continue;
      bases = c.bases;
    }
    fit = std::max(fit, bases);
  }
  return fit;
}
// Whether at least half the bases compared with some adapter agree: a damaged piece.
inline bool loosely_fits(const read_window& w, int32_t piece,
                         std::span<const adapter_word> adapters) {
  for (const adapter_word& a : adapters) {
    const comparison c = compare(w, a, std::min(piece, a.len));
    if (2 * c.mismatches <= c.bases + 1) return true;
  }
  return false;
}

// Whether read 1's first L bases agree with the reverse complement of read 2's first L bases:
// over the positions both reads cover, at least min_compared pairs of bases (wild letters left
// out as in compare) with at most tail_mismatches_allowed of them differing.
bool overlap_fits(std::string_view r1, std::string_view r2, int32_t L, int32_t min_compared) {
  const int32_t n1 = static_cast<int32_t>(r1.size()), n2 = static_cast<int32_t>(r2.size());
  const int32_t lo = std::max(0, L - n2), hi = std::min(L, n1);
  if (hi - lo < min_compared) return false;
  // Counted against the allowance of all positions first, which no wild letter can raise, so
  // that a wrong length stops after a few letters; checked against the bases at the end.
  const int32_t most = tail_mismatches_allowed(hi - lo);
  int32_t m = 0, bases = 0;
  for (int32_t i = lo; i < hi; ++i) {
    const int a = orv::nt_code(r1[static_cast<size_t>(i)]);
    const int b = orv::nt_code(r2[static_cast<size_t>(L - 1 - i)]);
    if (a < 0 || b < 0) continue;
    ++bases;
    if (a + b != 3 && ++m > most) return false;
  }
  return bases >= min_compared && 2 * bases >= hi - lo && m <= tail_mismatches_allowed(bases);
}

// In a repeat of a unit of one to three letters the overlap fits at neighbouring lengths too,
// and does not tell where the insert ends.
bool overlap_unique(std::string_view r1, std::string_view r2, int32_t L) {
  for (int32_t d = 1; d <= 3; ++d)
    if ((L - d >= 0 && overlap_fits(r1, r2, L - d, kAdapterAlone)) ||
        overlap_fits(r1, r2, L + d, kAdapterAlone))
      return false;
  return true;
}
}  // namespace

int32_t adapter_start(std::string_view s, std::span<const adapter_word> adapters,
                      int32_t adapter_min) {
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t found = n;
  read_window w;
  for (int32_t L = n - 1; L >= 0; --L) {
    w.push_front(s[static_cast<size_t>(L)]);
    if (n - L >= adapter_min && fit_tail(w, n - L, adapters) != kNoFit) found = L;
  }
  return found;
}

std::pair<int32_t, int32_t> pair_adapter_starts(std::string_view r1, std::string_view r2,
                                                std::span<const adapter_word> adapters,
                                                int32_t adapter_min) {
  const int32_t n1 = static_cast<int32_t>(r1.size()), n2 = static_cast<int32_t>(r2.size());
  const int32_t longer = std::max(n1, n2);
  if (adapters.empty()) return {n1, n2};
  // Every cut mate keeps a piece of at least adapter_min bases to cut.
  auto cuttable = [&](int32_t L) {
    return (L >= n1 || n1 - L >= adapter_min) && (L >= n2 || n2 - L >= adapter_min);
  };
  auto fit = [&](const read_window& w, int32_t n, int32_t L) {
    return L < n ? fit_tail(w, n - L, adapters) : 0;  // an uncut mate fits over no base
  };
  auto loose = [&](const read_window& w, int32_t n, int32_t L) {
    return L >= n || loosely_fits(w, n - L, adapters);
  };
  // The windows of the last kAdapterAlone lengths, for the overlap-only pass.
  std::array<read_window, kAdapterAlone> end1, end2;
  read_window w1, w2;
  int32_t found = -1;
  for (int32_t L = longer - 1; L >= 0; --L) {
    if (L < n1) w1.push_front(r1[static_cast<size_t>(L)]);
    if (L < n2) w2.push_front(r2[static_cast<size_t>(L)]);
    const int32_t j = longer - 1 - L;
    if (j < kAdapterAlone) {
      end1[static_cast<size_t>(j)] = w1;
      end2[static_cast<size_t>(j)] = w2;
    }
    if (!cuttable(L)) continue;
    const int32_t f1 = fit(w1, n1, L), f2 = fit(w2, n2, L);
    if (f1 >= kAdapterAlone || f2 >= kAdapterAlone) {
      found = L;
      continue;
    }
    // A mate shorter than L leaves the overlap short or empty: it must still hold 16 bases
    // where the insert is that long.
    if (f1 == kNoFit || f2 == kNoFit || !overlap_fits(r1, r2, L, std::min(L, kAdapterAlone)))
      continue;
    if (f1 + f2 < kAdapterAlone && !overlap_unique(r1, r2, L)) continue;
    found = L;
  }
  // A damaged short piece: the overlap alone, shortest insert first.
  for (int32_t j = std::min(kAdapterAlone, longer) - 1; found < 0 && j >= 0; --j) {
    const int32_t L = longer - 1 - j;
    if (!cuttable(L) || !loose(end1[static_cast<size_t>(j)], n1, L) ||
        !loose(end2[static_cast<size_t>(j)], n2, L))
      continue;
    if (overlap_fits(r1, r2, L, kOverlapAlone) && overlap_unique(r1, r2, L)) found = L;
  }
  if (found < 0) return {n1, n2};
  return {std::min(n1, found), std::min(n2, found)};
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

// Quality and complexity trimming of a read whose vector or adapter step is done (cut tells
// whether it cut), counted into counts.
// The complexity test reads letters (as long as the read), the read's letters before the case
// rule where the entropy test needs them.
void finish_read(fq_record& r, bool cut, std::string_view letters, const orv::low_complexity& lc,
                 const trm_t& trm, trim_counts_t& counts) {
  const lc_lq_outcome_t o = trim_lc_lq_outcome(r.seq, r.qual, trm.q, trm.min_rlen, lc, letters);
  counts.changed += cut || o.changed;
  counts.cut_vector += cut;
  counts.cut_quality += o.cut_quality;
  counts.dropped_short += o.drop == trim_drop::short_read;
  counts.dropped_lc += o.drop == trim_drop::low_complexity;
}

// Applies the case rule to a paired read (written out too: N reads as A in an upper-case
// read); true where the letters before it are kept in sequenced for the entropy test, which
// reads them as sequenced: as A, the Ns of an N-rich read would pass both -lc_n and the
// entropy score. The composition test reads them as A, as it always has.
bool case_rule_keeping_letters(std::string& seq, const orv::low_complexity& lc,
                               std::string& sequenced) {
  const bool keep = lc.by_entropy && orv::changed_by_case_rule(seq);
  if (keep) sequenced.assign(seq);
  orv::apply_case_rule(seq);
  return keep;
}

// One paired-end read trimmed in place, counted into counts.
void trim_paired_read(fq_record& r, const seq_batch& vectors, const vector_index& index,
                      const orv::low_complexity& lc, const trm_t& trm, trim_counts_t& counts) {
  thread_local std::string sequenced;
  const bool as_sequenced = case_rule_keeping_letters(r.seq, lc, sequenced);
  size_t cut_front = 0;  // letters the vector trimming cut from the front
  const bool vector_cut = trim_vectors(r.seq, r.qual, vectors, index, trm, &cut_front);
  finish_read(r, vector_cut,
              as_sequenced ? std::string_view(sequenced).substr(cut_front, r.seq.size())
                           : std::string_view(r.seq),
              lc, trm, counts);
}

// Cuts a read to its first keep letters; true when that shortened it.
bool cut_to(fq_record& r, int32_t keep) {
  if (static_cast<size_t>(keep) >= r.seq.size()) return false;
  r.seq.resize(static_cast<size_t>(keep));
  r.qual.resize(static_cast<size_t>(keep));
  return true;
}

// A pair trimmed in place in adapter mode. The cut is placed on the letters as read, where an
// N still matches any adapter letter; the case rule and the quality steps follow as in vector
// mode (the entropy test on the letters as sequenced, as there).
void trim_adapter_pair(fq_record& r1, fq_record& r2, std::span<const adapter_word> adapters,
                       const orv::low_complexity& lc, const trm_t& trm, trim_counts_t& counts) {
  // In a pair the insert overlap confirms an adapter piece of any length (an insert of 149 in
  // reads of 150 leaves one adapter letter): -trm_adapter_min bounds the pieces that nothing
  // but the adapter supports, those of single-end reads.
  const auto [keep1, keep2] = pair_adapter_starts(r1.seq, r2.seq, adapters, 1);
  thread_local std::string sequenced;
  for (auto [r, keep] : {std::pair{&r1, keep1}, std::pair{&r2, keep2}}) {
    const bool as_sequenced = case_rule_keeping_letters(r->seq, lc, sequenced);
    const bool cut = cut_to(*r, keep);
    finish_read(*r, cut,
                as_sequenced ? std::string_view(sequenced).substr(0, r->seq.size())
                             : std::string_view(r->seq),
                lc, trm, counts);
  }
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
              report::trm_stats_t* stats, std::span<const adapter_word> adapters) {
  const bool adapter_mode = trm.mode == trim_mode::adapter;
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
      if (adapter_mode) {
        trim_adapter_pair(r1, r2, adapters, lc, trm, counts);
      } else {
        trim_paired_read(r1, vectors, index, lc, trm, counts);
        trim_paired_read(r2, vectors, index, lc, trm, counts);
      }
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
              const orv::low_complexity& lc, int batch, report::trm_stats_t* stats,
              std::span<const adapter_word> adapters) {
  const bool adapter_mode = trm.mode == trim_mode::adapter;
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
    int64_t batch_changed = 0, cut_adapter = 0, cut_quality = 0, dropped_short = 0, dropped_lc = 0;
    // Single-end reads get neither the case rule nor vector trimming; in adapter mode, the
    // adapter search of a read without its mate.
#pragma omp parallel for schedule(dynamic, 256) \
    reduction(+ : batch_changed, cut_adapter, cut_quality, dropped_short, dropped_lc)
    for (long i = 0; i < n; ++i) {
      fq_record& r = reads[static_cast<size_t>(i)];
      const bool cut = adapter_mode && cut_to(r, adapter_start(r.seq, adapters, trm.adapter_min));
      const lc_lq_outcome_t o = trim_lc_lq_outcome(r.seq, r.qual, trm.q, trm.min_rlen, lc);
      batch_changed += cut || o.changed;
      cut_adapter += cut;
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
    counts.cut_vector += cut_adapter;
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

  seq_batch vectors;
  trim::detail::vector_index index;
  std::vector<trim::detail::adapter_word> adapters;
  if (trm.mode == trim_mode::adapter) {
    std::cout << "\tRead in adapters ...";
    trim::detail::read_sequence_file(vectors, trm.vecfa, "adapter");
    adapters = trim::detail::pack_adapters(vectors);
    if (adapters.empty()) std::cout << "\t\tno adapter trimming applied\n\n";
  } else {
    std::cout << "\tRead in vectors ...";
    trim::detail::process_vector_file(vectors, index, trm.vecfa,
                                      trim::detail::seed_length(trm.min_match));
    if (vectors.empty() || index.empty()) std::cout << "\t\tno vector trimming applied\n\n";
  }
  if (stats) stats->vector_sequences += static_cast<int64_t>(vectors.size());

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
    trim::detail::trim_pfq(f1, f2, vectors, index, out1, out2, singles, trm, lc, batch, stats,
                           adapters);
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
    trim::detail::trim_sfq(single_end, f, trm, lc, batch, stats, adapters);
  }
  single_end.close();
}
