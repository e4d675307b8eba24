// The four task entries called by the driver. Each reads the lists it is given, writes the
// files named in its record, and ends the process itself on a fatal error. Given a stats
// record, a task adds its figures for the run report to it.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "low_complexity.h"
#include "parameter.h"
#include "run_report.h"

void duplicate_removal(const std::vector<std::string>& ifqs, const drm_t& drm, int w, int w2,
                       orv::low_complexity& lc, int batch, bool silent,
                       report::drm_stats_t* stats = nullptr);
void trimming(const std::vector<std::string>& pfqs, const std::vector<std::string>& sfqs,
              const trm_t& trm, orv::low_complexity& lc, int batch, bool silent,
              report::trm_stats_t* stats = nullptr);
void merge_paired_read(const std::vector<std::string>& ipfq,
                       const std::pair<std::string, std::string>& op, const std::string& os,
                       int batch, report::prm_stats_t* stats = nullptr);
// With stats, the estimates are moved into it (for -fe_tsv) once they are printed.
void estSeqFrq(const std::vector<std::string>& pfq, const std::vector<std::string>& sfq, int k,
               int batch, bool silent, report::sfe_stats_t* stats = nullptr);

// The output-count rules of DupRm and Trim, for a paired list of paired_files names: each
// stops the run with the task's message when the outputs named for it do not fit. The tasks
// check on entry; the driver checks before the first task, on the list each task will get.
void check_output_count(size_t paired_files, const drm_t& drm);
void check_output_count(size_t paired_files, const trm_t& trm);
