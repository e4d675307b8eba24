#include "seq_frq_est.h"  // own header first: proves it compiles alone

#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "file_stream.h"
#include "orv_utils.h"
#include "progress.h"
#include "run_report.h"
#include "seq_code.h"
#include "small_sort.h"

namespace seq_frq_est::detail {
namespace {
constexpr int32_t kReportAbove = 1000;
constexpr size_t kOutChunk = size_t{1} << 20;     // results block: written in pieces this big
constexpr size_t kReportChunk = size_t{1} << 16;  // a worker's reports held before writing
constexpr uint32_t kHistogramCounts = 1u << 16;   // counts below this are sorted by histogram
// Reads whose codes are bucketed before they are entered: about 140 MB of codes for 150-base
// reads. Each slice sweeps the whole table through the caches once, part by part, so the
// larger the slice, the more codes each cache line of a part takes per sweep (at 5 M pairs
// with the dense table, 2^18 reads and look-ups of 2^17 were a tenth faster than half that,
// for 140 MB more).
constexpr long kCountSlice = 1 << 18;
// The same for the look-ups, whose entries carry their read too: half as many reads keep the
// buckets at the counting's size.
constexpr long kLookupSlice = 1 << 17;
constexpr size_t kLookAhead = 32;                     // look-ups between a prefetch and its use
constexpr uint64_t kAlwaysDense = uint64_t{1} << 24;  // a dense table this small always pays

// The distinct codes of one read, in order of first appearance. Counting and the mean need
// each distinct code once but in no order, and a small open-addressing set does that several
// times faster than sorting. Slots are stamped with the read they belong to, so the set is
// never cleared between reads. One per thread.
class distinct_code_set {
 public:
  void collect(std::vector<uint32_t>& codes, const std::string& seq, int k) {
    codes.clear();
    orv::get_bitkmer(seq, std::back_inserter(codes), k);
    const size_t n = codes.size();
    if (n < 2) return;
    int bits = 6;
    while ((size_t{1} << bits) < 2 * n) ++bits;  // at most half full: short probes
    const size_t size = size_t{1} << bits;
    if (slots_.size() < size || ++stamp_ == 0) {  // grown, or the stamps wrapped round
      slots_.assign(std::max(size, slots_.size()), slot_t{0, 0});
      stamp_ = 1;
    }
    const size_t mask = size - 1;
    size_t kept = 0;
    for (size_t j = 0; j < n; ++j) {
      const uint32_t c = codes[j];
      for (size_t i = (c * 0x9E3779B1u) >> (32 - bits);; i = (i + 1) & mask) {
        slot_t& s = slots_[i];
        if (s.stamp != stamp_) {
          s = {c, stamp_};
          codes[kept++] = c;
          break;
        }
        if (s.code == c) break;
      }
    }
    codes.resize(kept);
  }

 private:
  struct slot_t {
    uint32_t code;
    uint32_t stamp;  // the read that filled the slot; any other stamp is an empty slot
  };
  std::vector<slot_t> slots_;
  uint32_t stamp_ = 0;
};

// Reads files in list order as FASTQ sequences, in batches of batch reads filled up across
// file boundaries, and hands every full batch, then what is left, to process. The first
// paired_files names are pairs 2i, 2i+1, which must hold the same number of records.
// Returns the number of reads; records_per_file, when given, receives each file's count.
template <class Process>
uint64_t read_in_batches(const std::vector<std::string>& files, int batch, bool silent,
                         size_t paired_files, Process process,
                         std::vector<int64_t>* records_per_file) {
  if (records_per_file) records_per_file->clear();
  const size_t full = static_cast<size_t>(std::max(batch, 1));
  seq_batch seqs;
  uint64_t total = 0;
  int64_t first_mate_records = 0;
  for (size_t f = 0; f < files.size(); ++f) {
    if (!silent) std::cout << "\t\tprocess file: " << files[f] << "\n";
    orv::fastq_source src(files[f]);
    int64_t records = 0;
    while (!src.at_end()) {
      records += src.load_seqs(seqs, static_cast<int>(full - seqs.size()));
      if (seqs.size() == full) {
        process(seqs);
        total += seqs.size();
        seqs.clear();
      }
    }  // a short batch waits for the next file
    src.close();
    if (records_per_file) records_per_file->push_back(records);
    if (f < paired_files && f % 2 == 0) {
      first_mate_records = records;
    } else if (f < paired_files && records != first_mate_records) {
      const bool first_shorter = first_mate_records < records;
      orv::unequal_pair_files(files[f - 1], files[f], first_shorter ? files[f - 1] : files[f],
                              std::min(first_mate_records, records));
    }
  }
  if (!seqs.empty()) {
    process(seqs);
    total += seqs.size();
  }
  if (!silent) std::cout << "\t\t" << total << " reads analyzed\n";
  return total;
}

// Writes one worker's reports whole; the main thread prints nothing while the loop runs.
void write_reports(std::string& reports) {
  if (reports.empty()) return;
#pragma omp critical(sfrq_report)
  std::cout.write(reports.data(), static_cast<std::streamsize>(reports.size()));
  reports.clear();
}

template <class Int>
void append_number(std::string& out, Int value) {
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, res.ptr);
}

// The results block: entries, every count from largest to smallest, then each estimate.
// With spectrum, also counts how many entries hold each count.
void print_results(const kfrq_t& kfrq, const std::vector<int32_t>& seqfrq,
                   report::histogram* spectrum, bool counts_and_estimates) {
  std::string out;
  out.reserve(kOutChunk + 64);
  const auto spill = [&out] {
    if (out.size() < kOutChunk) return;
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    out.clear();
  };
  append_number(out, kfrq.size());
  out += " kmers observed\n";

  // Almost every count is small: a histogram sorts those without holding one number per
  // entry; the few large counts are sorted as they are. The table's parts are walked in
  // parallel, each thread into its own histogram; sums and a sort do not depend on the order.
  std::vector<uint64_t> times(kHistogramCounts, 0);
  std::vector<uint32_t> large;
#pragma omp parallel
  {
    std::vector<uint64_t> mine(kHistogramCounts, 0);
    std::vector<uint32_t> mine_large;
#pragma omp for schedule(dynamic, 1) nowait
    for (long p = 0; p < static_cast<long>(kfrq_t::kParts); ++p)
      kfrq.for_each_in_part(static_cast<size_t>(p), [&](uint32_t, uint32_t count) {
        if (count < kHistogramCounts)
          ++mine[count];
        else
          mine_large.push_back(count);
      });
#pragma omp critical(spectrum_sum)
    {
      for (uint32_t c = 0; c < kHistogramCounts; ++c) times[c] += mine[c];
      large.insert(large.end(), mine_large.begin(), mine_large.end());
    }
  }
  std::sort(large.begin(), large.end(), std::greater<uint32_t>());
  if (spectrum) {
    for (uint32_t count = 1; count < kHistogramCounts; ++count)
      if (times[count] != 0) spectrum->add(count, static_cast<int64_t>(times[count]));
    for (uint32_t count : large) spectrum->add(count);
  }
  const auto finish = [&out] {
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout.flush();
    if (!std::cout) abording("cannot write the frequency results to standard output");
  };
  if (!counts_and_estimates) {
    out += "\n# reads ";
    append_number(out, seqfrq.size());
    out += '\n';
    return finish();
  }
  for (uint32_t count : large) {
    append_number(out, count);
    out += '\t';
    spill();
  }
  // A count held by millions of k-mers (1, 2, ...) is the same field over and over: it is
  // appended a run of fields at a time.
  std::string field, run;
  for (uint32_t count = kHistogramCounts - 1; count > 0; --count) {
    if (times[count] == 0) continue;
    field.clear();
    append_number(field, count);
    field += '\t';
    uint64_t left = times[count];
    if (left >= 64) {
      run.clear();
      const uint64_t per_run = std::max<uint64_t>(1, (size_t{1} << 16) / field.size());
      for (uint64_t i = 0; i < per_run; ++i) run += field;
      for (; left >= per_run; left -= per_run) {
        out += run;
        spill();
      }
    }
    for (; left > 0; --left) {
      out += field;
      spill();
    }
  }

  out += "\n\n# reads ";
  append_number(out, seqfrq.size());
  out += '\n';
  // The estimates, a line each, formatted in parallel blocks and written in read order.
  constexpr size_t kBlock = size_t{1} << 16;
  const size_t blocks = (seqfrq.size() + kBlock - 1) / kBlock;
  std::vector<std::string> text(blocks);
#pragma omp parallel for schedule(dynamic, 1)
  for (long b = 0; b < static_cast<long>(blocks); ++b) {
    std::string& t = text[static_cast<size_t>(b)];
    const size_t end = std::min(seqfrq.size(), (static_cast<size_t>(b) + 1) * kBlock);
    for (size_t i = static_cast<size_t>(b) * kBlock; i < end; ++i) {
      append_number(t, seqfrq[i]);
      t += '\n';
    }
  }
  for (std::string& t : text) {
    out += t;
    std::string().swap(t);
    spill();
  }
  finish();
}
}  // namespace

void distinct_codes(std::vector<uint32_t>& codes, std::vector<uint32_t>& scratch,
                    const std::string& seq, int k) {
  codes.clear();
  orv::get_bitkmer(seq, std::back_inserter(codes), k);
  orv::sort_small(codes, codes.size(), 2 * k, scratch);  // codes are below 4^k
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
}

bool dense_table_pays(const std::vector<std::string>& files, int k) {
  const uint64_t dense_bytes = uint64_t{1} << (2 * k);
  if (dense_bytes <= kAlwaysDense) return true;
  // Distinct codes grow with the bases read; once the input holds about a byte per possible
  // code, the hashed table would hold more bytes than the dense one. Compressed inputs hold
  // about four times their size. The layout changes no result, only the time and memory.
  uint64_t input = 0;
  for (const std::string& f : files) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(f, ec);
    if (ec) continue;  // a pipe or the like: not known, counted as nothing
    input += orv::gz_name(f) ? 4 * size : size;
  }
  return input >= dense_bytes;
}

void kmer_cnt_in_seqs(kfrq_t& kfrq, const seq_batch& seqs, int k) {
  const long n = static_cast<long>(seqs.size());
  if (n == 0) return;
  constexpr size_t parts = kfrq_t::kParts;
  const size_t threads = static_cast<size_t>(omp_get_max_threads());
  // Partitioned counting: the threads first sort the codes of a slice of reads by the part of
  // the table they fall in, then each thread enters the codes of its own parts, from every
  // thread's buckets. No table per thread and no merge; a part is filled by one thread at a
  // time, in a burst that keeps it in that thread's cache. Counts are sums, so the result is
  // the same for every thread count and slice size. Reads and parts go in small runs to
  // whichever thread is free: on a shared machine a thread that loses its core for a moment
  // no longer holds up the barrier (a tenth of the task at 8 threads); which thread enters a
  // code changes only where it lies in its part, never a count.
  std::vector<std::vector<uint32_t>> buckets(threads * parts);
#pragma omp parallel
  {
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    std::vector<uint32_t> codes;
    distinct_code_set distinct;
    std::vector<uint32_t>* mine = buckets.data() + t * parts;
    for (long from = 0; from < n; from += kCountSlice) {
      const long to = std::min(n, from + kCountSlice);
      for (size_t p = 0; p < parts; ++p) mine[p].clear();
#pragma omp for schedule(dynamic, 256)
      for (long i = from; i < to; ++i) {
        distinct.collect(codes, seqs[static_cast<size_t>(i)], k);
        for (uint32_t c : codes) mine[kfrq.part_of(c)].push_back(c);
      }  // barrier: every code of the slice is in its bucket
#pragma omp for schedule(dynamic, 2)
      for (long p = 0; p < static_cast<long>(parts); ++p)
        for (size_t from_thread = 0; from_thread < threads; ++from_thread) {
          const std::vector<uint32_t>& b = buckets[from_thread * parts + static_cast<size_t>(p)];
          kfrq.add_one_each_in_part(static_cast<size_t>(p), b.data(), b.size());
        }  // barrier: the buckets are free again
    }
  }
}

void obtain_kfrq(kfrq_t& kfrq, int k, int batch, const std::vector<std::string>& files, bool silent,
                 size_t paired_files, std::vector<int64_t>* records_per_file) {
  read_in_batches(
      files, batch, silent, paired_files,
      [&](const seq_batch& seqs) { kmer_cnt_in_seqs(kfrq, seqs, k); }, records_per_file);
}

void seq_freq(std::vector<int32_t>& seqfrq, const kfrq_t& kfrq, int k, const seq_batch& seqs) {
  const long n = static_cast<long>(seqs.size());
  const size_t base = seqfrq.size();
  seqfrq.resize(base + static_cast<size_t>(n), 0);
  if (n == 0) return;
  int32_t* estimates = seqfrq.data() + base;
  constexpr size_t parts = kfrq_t::kParts;
  const size_t threads = static_cast<size_t>(omp_get_max_threads());
  // Partitioned look-ups, as in the counting: the codes of a slice of reads are bucketed by
  // table part with the read they came from, each thread looks up its own parts (which stay
  // in its cache) and adds the counts into its own sums per read, and each read's sum is then
  // gathered from every thread's sums. Integer sums: the same for every thread count, and
  // whichever thread takes a run of reads or parts (handed out as in the counting).
  struct lookup_t {
    uint32_t code;
    uint32_t read;  // within the slice
  };
  std::vector<std::vector<lookup_t>> buckets(threads * parts);
  const size_t slice = static_cast<size_t>(std::min(n, kLookupSlice));  // small batches, small sums
  std::vector<std::vector<uint64_t>> sums(threads, std::vector<uint64_t>(slice, 0));
  std::vector<uint32_t> distinct(slice, 0);
  std::cout.flush();  // the workers' reports come after what the main thread printed
#pragma omp parallel
  {
    const size_t t = static_cast<size_t>(omp_get_thread_num());
    std::vector<uint32_t> codes;
    distinct_code_set set;
    std::string reports;
    std::vector<lookup_t>* mine = buckets.data() + t * parts;
    uint64_t* my_sums = sums[t].data();
    for (long from = 0; from < n; from += kLookupSlice) {
      const long to = std::min(n, from + kLookupSlice);
      for (size_t p = 0; p < parts; ++p) mine[p].clear();
#pragma omp for schedule(dynamic, 256)
      for (long i = from; i < to; ++i) {
        const uint32_t r = static_cast<uint32_t>(i - from);
        set.collect(codes, seqs[static_cast<size_t>(i)], k);
        distinct[r] = static_cast<uint32_t>(codes.size());
        for (uint32_t c : codes) mine[kfrq.part_of(c)].push_back({c, r});
      }  // barrier: every look-up of the slice is in its bucket
#pragma omp for schedule(dynamic, 2)
      for (long p = 0; p < static_cast<long>(parts); ++p)
        for (size_t from_thread = 0; from_thread < threads; ++from_thread) {
          const std::vector<lookup_t>& b = buckets[from_thread * parts + static_cast<size_t>(p)];
          const size_t m = b.size();
          for (size_t j = 0; j < m && j < kLookAhead; ++j) kfrq.prefetch(b[j].code);
          for (size_t j = 0; j < m; ++j) {
            if (j + kLookAhead < m) kfrq.prefetch(b[j + kLookAhead].code);
            my_sums[b[j].read] += kfrq.count(b[j].code);
          }
        }  // barrier: every sum of the slice is complete
#pragma omp for schedule(dynamic, 1024)
      for (long i = from; i < to; ++i) {
        const size_t r = static_cast<size_t>(i - from);
        // 64 bits: thousands of codes, each counted in up to billions of reads
        uint64_t sum = 0;
        for (std::vector<uint64_t>& s : sums) {
          sum += s[r];
          s[r] = 0;
        }
        if (distinct[r] == 0) continue;  // no valid k-mer: the estimate stays 0
        const uint64_t mean = sum / distinct[r];
        const int32_t estimate = mean > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                                     ? std::numeric_limits<int32_t>::max()
                                     : static_cast<int32_t>(mean);
        estimates[i] = estimate;
        if (estimate > kReportAbove) {
          reports += '>';
          append_number(reports, i);
          reports += '\n';
          reports += seqs[static_cast<size_t>(i)];
          reports += '\n';
          if (reports.size() >= kReportChunk) write_reports(reports);
        }
      }  // barrier: the sums are zero again for the next slice
    }
    write_reports(reports);
  }
}

void obtain_seqfrq(std::vector<int32_t>& seqfrq, const kfrq_t& kfrq, int k, int batch,
                   const std::vector<std::string>& files, bool silent,
                   std::vector<int64_t>* records_per_file) {
  read_in_batches(
      files, batch, silent, 0, [&](const seq_batch& seqs) { seq_freq(seqfrq, kfrq, k, seqs); },
      records_per_file);
}

}  // namespace seq_frq_est::detail

void estSeqFrq(const std::vector<std::string>& pfq, const std::vector<std::string>& sfq, int k,
               int batch, bool silent, report::sfe_stats_t* stats,
               bool print_counts_and_estimates) {
  std::vector<std::string> files(pfq);
  files.insert(files.end(), sfq.begin(), sfq.end());
  if (!silent) std::cout << "\tobtain " << k << "-mer frequency\n";
  seq_frq_est::detail::kfrq_t kfrq(k, seq_frq_est::detail::dense_table_pays(files, k));
  std::vector<int64_t> first_pass, second_pass;  // records of each file
  orv::progress_pass("k-mer counts", 1, 2, report::known_records(files));
  seq_frq_est::detail::obtain_kfrq(kfrq, k, batch, files, silent, pfq.size(), &first_pass);
  if (!silent) std::cout << "\tnumer of kmers: " << kfrq.size() << "\n";
  const int64_t counted = std::accumulate(first_pass.begin(), first_pass.end(), int64_t{0});
  std::vector<int32_t> seqfrq;
  seqfrq.reserve(static_cast<size_t>(counted));
  orv::progress_pass("estimates", 2, 2, counted);
  seq_frq_est::detail::obtain_seqfrq(seqfrq, kfrq, k, batch, files, silent, &second_pass);
  // The two passes must see the same reads, or the estimates would not match the table. A
  // changed file is mostly caught when it is opened again; this also catches a change that
  // kept the file's size and time.
  for (size_t f = 0; f < files.size(); ++f)
    if (first_pass[f] != second_pass[f])
      abording("input " + files[f] + " changed while it was being read");
  seq_frq_est::detail::print_results(kfrq, seqfrq, stats ? &stats->kmer_spectrum : nullptr,
                                     print_counts_and_estimates);
  if (!stats) return;
  stats->k = k;
  stats->reads = static_cast<int64_t>(seqfrq.size());
  stats->distinct_kmers = static_cast<int64_t>(kfrq.size());
  for (const int32_t estimate : seqfrq) {
    stats->estimates.add(estimate);
    stats->high_frequency_reads += estimate > seq_frq_est::detail::kReportAbove;
  }
  stats->files = std::move(files);
  stats->estimate_values = std::move(seqfrq);
}

void write_estimate_table(const std::string& name, const std::vector<std::string>& files,
                          const std::vector<int32_t>& estimates,
                          const orv::output_settings& settings) {
  orv::output_file out;
  out.open(name, settings);
  out.write("file\tindex\tname\testimate\n");
  fq_batch records;
  std::string rows;
  size_t next = 0;  // the estimate of the next record
  auto changed = [](const std::string& file) {
    abording("input " + file + " changed while it was being read");
  };
  for (const std::string& file : files) {
    orv::fastq_source src(file);
    int64_t index = 0;
    while (!src.at_end()) {
      records.clear();
      src.load(records, 1 << 16);
      rows.clear();
      for (const fq_record& r : records) {
        if (next == estimates.size()) changed(file);
        const size_t end = r.name.find_first_of(" \t\r\n\v\f");
        rows += file;
        rows += '\t';
        seq_frq_est::detail::append_number(rows, ++index);
        rows += '\t';
        rows.append(r.name, 0, end);
        rows += '\t';
        seq_frq_est::detail::append_number(rows, estimates[next++]);
        rows += '\n';
      }
      out.write(rows);
    }
    src.close();
  }
  if (next != estimates.size()) changed(files.empty() ? name : files.back());
  out.close();
}
