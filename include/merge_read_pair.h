// Paired-read merging (task PairedReadMerge): a pair whose read 1 overlaps the reverse
// complement of its read 2 becomes one read; the other pairs stay pairs.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "overlap_aln.h"
#include "read_bio_file.h"
#include "run_report.h"

// The task's opt-in modes; all off is the task as it always was.
struct merge_options {
  bool strict = false;            // -prm_mode strict: overlaps scored by their qualities
  bool stagger = false;           // -prm_stagger: a staggered pair merges to its insert alone
  bool keep_orientation = false;  // -prm_keep_orientation: unmerged read 2 written as read
};

// The task. Pair k of files is ipfq[2k], ipfq[2k + 1]; merged reads go to os (named with read
// 2's name line), unmerged pairs to op.first and op.second (read 2 reverse-complemented unless
// opt.keep_orientation), all in input order. A batch holds up to half of batch pairs and may
// take pairs of two pairs of files. Ends the run on a fatal error. Given stats, adds the
// task's figures for the run report to it.
void merge_paired_read(const std::vector<std::string>& ipfq,
                       const std::pair<std::string, std::string>& op, const std::string& os,
                       int batch, report::prm_stats_t* stats = nullptr,
                       const orv::output_settings& settings = {}, const merge_options& opt = {});

// ---------------------------------------------------------------------------------------------
// The steps of the task, exposed for tests only.
namespace merge_read_pair::detail {
// Turns read 2 onto read 1's strand in place: the sequence reversed and complemented (the
// four bases keep their case, every other letter becomes "N"), the quality reversed so that
// each quality stays with its base. Thread-safe on distinct records.
void reverse_complement_read(fq_record& read);

// The merged read of one pair; an empty sequence means the pair was not merged. turned holds
// read 2 reverse-complemented when the record itself must stay as read.
struct merged_read_t {
  std::string seq, qual;
  fq_record turned;
};

// Builds into out the merged read of a (read 1) and b (read 2 after reverse_complement_read)
// over their overlap ov, which must be a found overlap (not all -1). In the overlap the base
// of the higher quality character wins, read 1's at a tie; outside it the read that runs on
// further supplies the flank. out keeps its string storage from call to call. With stagger,
// a pair whose read 2 starts before read 1 and ends before it (both reads ran past a short
// insert into adapter) merges to the whole diagonal overlap alone, both overhangs cut.
void merge_by_overlap(const fq_record& a, const fq_record& b, const orv::overlap_t& ov,
                      merged_read_t& out, bool stagger = false);

// One batch of pairs: element j of first_reads and element j of second_reads are mates
// (the two lists are equally long). Read 2 records are reverse-complemented in place (into the
// slot's turned record with opt.keep_orientation), then merged reads go to the writer's first
// output named with read 2's name line, and unmerged pairs to its second and third (read 2 as
// reverse-complemented, or as read), all in input order; the outputs are flushed. slots is
// the caller's reusable storage, one per worker thread. Runs the pairs over the worker
// threads; returns the number of pairs merged.
int apply_merging(orv::block_writer& writer, fq_batch& first_reads, fq_batch& second_reads,
                  std::vector<merged_read_t>& slots, const merge_options& opt = {});
}  // namespace merge_read_pair::detail
