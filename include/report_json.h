// The run report of -json: the run's parameters, inputs, each task appearance with its
// figures, and the finals, as one JSON document. Its keys are a published interface (pipelines
// and the MultiQC converter read them): add keys freely, but rename or drop one only with a new
// schema_version.
#pragma once
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "file_stream.h"
#include "parameter.h"
#include "run_report.h"

namespace report {
// 2: the modes of the tasks (trm_mode, trm_adapter_min, lc_mode, lc_entropy, drm_swapped,
// prm_mode, prm_stagger, prm_keep_orientation, and drm_max_memory, 0 without a cap) in
// parameters; every key of 1 kept.
constexpr int kSchemaVersion = 2;

namespace detail {
using json = nlohmann::ordered_json;

// Seconds to the microsecond: the clock gives no more.
inline double seconds(double s) { return std::round(s * 1e6) / 1e6; }

// The array is indexed by the TaskCode value, so its order must follow the enum: 2 gives
// "PairedReadMerge". A new task needs both a name here and a higher bound in the check, since
// codes of 4 and up become "unknown" instead of reading past the array.
inline const char* task_name(uint8_t code) {
  static const char* const names[] = {"DupRm", "Trim", "PairedReadMerge", "SFrqEst"};
  return code < 4 ? names[code] : "unknown";
}

// Rows {key: value, count_key: times}, by ascending value.
inline json rows(const histogram& h, const char* key, const char* count_key) {
  // Starting from an explicit array makes an empty histogram come out as [] and not null, so
  // readers can loop over it without a check.
  json out = json::array();
  // A value 2 counted 5 times, with the labels "size" and "groups", becomes {"size": 2, "groups":
  // 5}.
  h.for_each([&](int64_t value, int64_t times) {
    out.push_back({{key, value}, {count_key, times}});
  });
  return out;
}

// The tally is looked up by file name, so the name passed in must be the one the run used for the
// file.
inline json file_row(const std::string& file) {
  const file_tally_t t = tally_of(file);
  return {{"file", file}, {"records", t.records}, {"bases", t.bases}};
}

// Keeps the order of the list, so for paired files rows 2k and 2k+1 are still the two reads of
// pair k. An empty list gives [].
inline json file_rows(const std::vector<std::string>& files) {
  json out = json::array();
  for (const auto& f : files) out.push_back(file_row(f));
  return out;
}

// Task codes are turned into names first, in run order, and a task listed twice appears twice. The
// other settings are taken from the Parameter as they stand after parsing, defaults included.
inline json parameters(const Parameter& p) {
  json tasks = json::array();
  for (const uint8_t code : p.tasks) tasks.push_back(task_name(code));
  // Most keys copy a field, but gz_level comes from output(), so it reports the level in effect,
  // not the 0 that marks a flag not given. Each mode is a two-way choice: a value added to one of
  // these enums would be reported under the word after the colon until its expression is extended.
  return {{"ipfq", p.ipfq},
          {"isfq", p.isfq},
          {"fa", p.fa},
          {"opfq", p.opfq},
          {"osfq", p.osfq},
          {"tasks", tasks},
          {"batch", p.batch},
          {"pthreads", p.pthreads},
          {"w", p.w},
          {"w2", p.w2},
          {"lc_n", p.lc_n},
          {"lc_mono", p.lc_mono},
          {"lc_di", p.lc_di},
          {"lc_mode", p.lc_mode == lc_mode_t::entropy ? "entropy" : "composition"},
          {"lc_entropy", p.lc_entropy},
          {"silent", p.silent},
          {"noclean", p.noclean},
          {"drm_op", p.drm.op},
          {"drm_perc_sim", p.drm.perc_sim},
          {"drm_swapped", p.drm.swapped},
          {"drm_max_memory", p.drm.max_memory},
          {"trm_vecfa", p.trm.vecfa},
          {"trm_op", p.trm.op},
          {"trm_os", p.trm.os},
          {"trm_min_match", p.trm.min_match},
          {"trm_min_rlen", p.trm.min_rlen},
          {"trm_q", p.trm.q},
          {"trm_mode", p.trm.mode == trim_mode::adapter ? "adapter" : "vector"},
          {"trm_adapter_min", p.trm.adapter_min},
          {"prm_op", std::vector<std::string>{p.prm.op.first, p.prm.op.second}},
          {"prm_os", p.prm.os},
          {"prm_mode", p.prm.mode == merge_mode::strict ? "strict" : "design"},
          {"prm_stagger", p.prm.stagger},
          {"prm_keep_orientation", p.prm.keep_orientation},
          {"fe_k", p.fe_k},
          {"json", p.json},
          {"fe_tsv", p.fe_tsv},
          {"progress", p.progress},
          {"gz_level", p.output().gz_level},
          {"nosync", p.nosync}};
}

// Only the member of the stats that belongs to the task's code is read. A code without a case
// yields an object holding just its "task" key.
inline json task_figures(const task_run_t& t) {
  json out = {{"task", task_name(t.code)}};
  const task_stats_t& s = t.stats;
  switch (t.code) {
    case DupRm:
      out.update({{"pairs_read", s.drm.pairs_read},
                  {"duplicate_pairs_removed", s.drm.duplicate_pairs_removed},
                  {"low_complexity_pairs_removed", s.drm.low_complexity_pairs_removed},
                  {"pairs_written", s.drm.pairs_written},
                  {"duplicate_groups", s.drm.duplicate_groups},
                  {"group_size_histogram", rows(s.drm.group_sizes, "size", "groups")},
                  {"low_complexity_pairs_all", s.drm.low_complexity_pairs_all}});
      break;
    case Trim:
      out.update({{"pairs_read", s.trm.pairs_read},
                  {"single_reads_read", s.trm.single_reads_read},
                  {"reads_changed", s.trm.reads_changed},
                  {"reads_cut_vector", s.trm.reads_cut_vector},
                  {"reads_cut_quality", s.trm.reads_cut_quality},
                  {"reads_dropped_short", s.trm.reads_dropped_short},
                  {"reads_dropped_low_complexity", s.trm.reads_dropped_low_complexity},
                  {"pairs_kept", s.trm.pairs_kept},
                  {"lone_mates_kept", s.trm.lone_mates_kept},
                  {"single_reads_kept", s.trm.single_reads_kept},
                  {"length_histogram", rows(s.trm.lengths, "length", "reads")},
                  {"vector_sequences", s.trm.vector_sequences}});
      break;
    case PairedReadMerge:
      out.update({{"pairs_read", s.prm.pairs_read},
                  {"pairs_merged", s.prm.pairs_merged},
                  {"merged_length_histogram", rows(s.prm.merged_lengths, "length", "reads")}});
      break;
    case SFrqEst:
      // The labels differ between the two histograms: a count of 3 shared by 10 k-mers is
      // {"count": 3, "kmers": 10}, while estimates are tallied in reads.
      out.update({{"k", s.sfe.k},
                  {"reads", s.sfe.reads},
                  {"distinct_kmers", s.sfe.distinct_kmers},
                  {"kmer_spectrum", rows(s.sfe.kmer_spectrum, "count", "kmers")},
                  {"estimate_histogram", rows(s.sfe.estimates, "estimate", "reads")},
                  {"high_frequency_reads", s.sfe.high_frequency_reads}});
      break;
    default:
      break;
  }
  return out;
}
}  // namespace detail

// The report of a completed run. The finals must exist: their figures are taken from the
// files the run wrote into them, or read from them.
inline nlohmann::ordered_json to_json(const Parameter& p, const run_t& run, const char* version,
                                      const char* commit) {
  using detail::json;
  // Starts as null and turns into an object at the first key. The ordered json type keeps
  // insertion order, so the statements below also fix the order of the keys in the document.
  json doc;
  doc["schema_version"] = kSchemaVersion;
  // Without a commit, whether the pointer is null or the text empty, the key stays present with
  // the value null.
  doc["program"] = {{"name", "readprep"},
                    {"version", version},
                    {"commit", commit && *commit ? json(commit) : json(nullptr)}};
  // A front end that fills Parameter itself leaves argc at 0: the loop then never touches the null
  // argv and the report holds [].
  json command_line = json::array();
  for (int i = 0; i < p.argc; ++i) command_line.push_back(p.argv[i] ? p.argv[i] : "");
  doc["command_line"] = command_line;
  doc["parameters"] = detail::parameters(p);

  // Stays null when no Trim ran, which differs from a Trim without a vector file: that gives an
  // object whose "file" is null.
  json vectors = nullptr;
  // The null test lets only the first Trim fill this in; later appearances still report their own
  // count in their task entry.
  for (const auto& t : run.tasks)
    if (t.code == Trim && vectors.is_null())
      vectors = {{"file", p.trm.vecfa.empty() ? json(nullptr) : json(p.trm.vecfa)},
                 {"sequences", t.stats.trm.vector_sequences}};
  doc["inputs"] = {{"paired", detail::file_rows(p.ipfq)},
                   {"single", detail::file_rows(p.isfq)},
                   {"vectors", vectors}};

  json tasks = json::array();
  for (size_t i = 0; i < run.tasks.size(); ++i) {
    // A task may appear more than once, so the 1-based position tells its entries apart.
    const task_run_t& t = run.tasks[i];
    json entry = {{"task", detail::task_name(t.code)},
                  {"position", i + 1},
                  {"inputs", {{"paired", t.inputs_paired}, {"single", t.inputs_single}}},
                  {"outputs", {{"paired", t.outputs_paired}, {"single", t.outputs_single}}},
                  {"wall_seconds", detail::seconds(t.wall_seconds)}};
    // Merging overwrites equal keys. "task" is in both objects with the same value, so it appears
    // once and keeps its place at the front; a new figure must not be called "position", "inputs",
    // "outputs" or "wall_seconds".
    entry.update(detail::task_figures(t));
    tasks.push_back(entry);
  }
  doc["tasks"] = tasks;
  // "paired" is a list of rows, but "single" is one row, as there is a single osfq.
  doc["finals"] = {{"paired", detail::file_rows(p.opfq)}, {"single", detail::file_row(p.osfq)}};
  // The key is left out when merged reads go to the singles final, so readers must treat it as
  // optional. It has to follow the assignment above, which replaces the whole "finals" object.
  if (!p.merged_final.empty()) doc["finals"]["merged"] = detail::file_row(p.merged_final);
  doc["wall_seconds"] = detail::seconds(run.wall_seconds);
  doc["peak_memory_bytes"] = run.peak_memory_bytes;
  return doc;
}
}  // namespace report
