#include "merge_read_pair.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "orv_utils.h"
#include "overlap_score.h"
#include "progress.h"
#include "run_report.h"
#include "seq_code.h"

namespace merge_read_pair::detail {
namespace {
// Complement for read 2: unlike the shared table, letters other than the bases become "N",
// so an unmerged read 2 carries upper-case "N" wherever it held no base.
constexpr std::array<char, 256> kRead2Complement = orv::detail::make_complement_table('N');

// The overlap finder's settings for this task.
constexpr int32_t kMinOverlap = 7, kPercSim = 90, kEndSkip = 1;
}  // namespace

void reverse_complement_read(fq_record& read) {
  std::reverse(read.seq.begin(), read.seq.end());
  for (char& c : read.seq) c = kRead2Complement[static_cast<unsigned char>(c)];
  std::reverse(read.qual.begin(), read.qual.end());
}

void merge_by_overlap(const fq_record& a, const fq_record& b, const orv::overlap_t& ov,
                      merged_read_t& out, bool stagger) {
  auto [s1, e1, s2, e2] = ov;
  const int32_t la = static_cast<int32_t>(a.seq.size());
  const int32_t lb = static_cast<int32_t>(b.seq.size());
  // Read 1 running on past the overlap's end by two or more bases than it starts before it
  // means both reads ran into adapter: the merged read spans read 2's start to read 1's end.
  const bool read1_ends_last = s1 + 1 < la - e1 - 1;
  // Staggered: read 2 also starts before read 1 on the diagonal, so both overhangs are
  // adapter and the insert is the whole diagonal overlap, the ends the finder left out
  // included, and nothing else.
  const bool cut = stagger && read1_ends_last && s2 > s1;
  if (cut) {
    const int32_t left = std::min(s1, s2), right = std::min(la - 1 - e1, lb - 1 - e2);
    s1 -= left;
    s2 -= left;
    e1 += right;
    e2 += right;
  }
  const size_t overlap = static_cast<size_t>(e1 - s1 + 1);
  const fq_record& head = read1_ends_last ? b : a;
  const fq_record& tail = read1_ends_last ? a : b;
  const size_t head_len = cut ? 0 : static_cast<size_t>(read1_ends_last ? s2 : s1);
  const size_t tail_from = static_cast<size_t>(read1_ends_last ? e1 + 1 : e2 + 1);
  const size_t tail_len = cut ? 0 : static_cast<size_t>(read1_ends_last ? la : lb) - tail_from;
  const size_t total = head_len + overlap + tail_len;

  out.seq.resize(total);
  out.qual.resize(total);
  char* seq = out.seq.data();
  char* qual = out.qual.data();
  std::copy_n(head.seq.data(), head_len, seq);
  std::copy_n(head.qual.data(), head_len, qual);
  const char* x = a.seq.data() + s1;
  const char* qx = a.qual.data() + s1;
  const char* y = b.seq.data() + s2;
  const char* qy = b.qual.data() + s2;
  for (size_t k = 0; k < overlap; ++k) {
    const bool take_a = qx[k] >= qy[k];  // compared as character codes
    seq[head_len + k] = take_a ? x[k] : y[k];
    qual[head_len + k] = take_a ? qx[k] : qy[k];
  }
  std::copy_n(tail.seq.data() + tail_from, tail_len, seq + head_len + overlap);
  std::copy_n(tail.qual.data() + tail_from, tail_len, qual + head_len + overlap);
}

int apply_merging(orv::block_writer& writer, fq_batch& first_reads, fq_batch& second_reads,
                  std::vector<merged_read_t>& slots, const merge_options& opt) {
  const long pairs = static_cast<long>(first_reads.size());
  if (static_cast<long>(second_reads.size()) != pairs)
    abording("apply_merging: the two halves of a batch differ in length SC failed");
  const size_t threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
  if (slots.size() < threads) slots.resize(threads);
  const orv::suffix_prefix_gap_free_aln aln(kMinOverlap, kPercSim, kEndSkip);
  // The strict rule's settings are its defaults, chosen on simulated pairs (docs/tasks.md).
  const orv::quality_overlap_scorer strict({.staggered = opt.stagger});

  // Each pair touches only its own records and its thread's slot, so turning read 2, merging
  // and formatting share the writer's one pass over the pairs: no loop and barrier of their
  // own, no merged read kept per pair, and each pair is still in the cache when it is written.
  const int64_t before = writer.written(0);
  writer.write(static_cast<size_t>(pairs), [&](size_t j, orv::record_block* blocks) {
    fq_record& read2 = second_reads[j];
    const fq_record& read1 = first_reads[j];
    merged_read_t& slot = slots[static_cast<size_t>(omp_get_thread_num())];
    const fq_record* turned = &read2;
    if (opt.keep_orientation) {
      slot.turned.seq.assign(read2.seq);
      slot.turned.qual.assign(read2.qual);
      turned = &slot.turned;
      reverse_complement_read(slot.turned);
    } else {
      reverse_complement_read(read2);
    }
    slot.seq.clear();
    const orv::overlap_t ov = opt.strict ? strict(read1.seq, read1.qual, turned->seq, turned->qual)
                                         : aln(read1.seq, turned->seq);
    if (std::get<0>(ov) >= 0) merge_by_overlap(read1, *turned, ov, slot, opt.stagger);
    if (!slot.seq.empty()) {
      blocks[0].add(read2.name, slot.seq, slot.qual);
    } else {
      blocks[1].add(read1);
      blocks[2].add(read2);
    }
  });
  writer.flush();
  return static_cast<int>(writer.written(0) - before);
}
}  // namespace merge_read_pair::detail

void merge_paired_read(const std::vector<std::string>& ipfq,
                       const std::pair<std::string, std::string>& op, const std::string& os,
                       int batch, report::prm_stats_t* stats, const orv::output_settings& settings,
                       const merge_options& opt) {
  if (os.empty()) abording("merge_paired_read: ofa is empty");
  orv::output_file unmerged1, unmerged2, merged;
  unmerged1.open(op.first, settings);
  unmerged2.open(op.second, settings);
  merged.open(os, settings);

  // Read 1s and read 2s go to separate lists so that a batch part-filled by one pair of files
  // is completed from the next without breaking the pairing by position.
  fq_batch first_reads, second_reads;
  std::vector<merge_read_pair::detail::merged_read_t> slots;
  orv::block_writer writer({&merged, &unmerged1, &unmerged2},
                           {stats ? &stats->merged_lengths : nullptr});
  int64_t pairs_read = 0, pairs_merged = 0;
  auto process = [&] {
    pairs_read += static_cast<int64_t>(first_reads.size());
    pairs_merged +=
        merge_read_pair::detail::apply_merging(writer, first_reads, second_reads, slots, opt);
    first_reads.clear();
    second_reads.clear();
  };

  orv::progress_pass("", 1, 1, report::known_records(ipfq));
  for (size_t f = 0; f + 1 < ipfq.size(); f += 2) {
    std::cout << "\tprocess files: " << ipfq[f] << "\t" << ipfq[f + 1] << "\n\n";
    orv::for_each_pair_batch(ipfq[f], ipfq[f + 1], batch, first_reads, second_reads, true,
                             [&](int, bool) { process(); });
  }
  if (!first_reads.empty()) process();

  if (stats) {
    stats->pairs_read += pairs_read;
    stats->pairs_merged += pairs_merged;
  }
  std::ostringstream percent;  // default format: six significant digits, no trailing zeros
  percent << (pairs_read > 0
                  ? static_cast<double>(pairs_merged) * 100.0 / static_cast<double>(pairs_read)
                  : 0.0);
  std::cout << "\tnumber of merged pairs vs total: " << pairs_merged << " vs " << pairs_read << " ("
            << percent.str() << "%) \n";
  unmerged1.close();
  unmerged2.close();
  merged.close();
}
