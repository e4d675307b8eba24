// The four task entries called by the driver. Each reads the lists it is given, writes the
// files named in its record, and ends the process itself on a fatal error.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "low_complexity.h"
#include "parameter.h"

void duplicate_removal(const std::vector<std::string>& ifqs, const drm_t& drm, int w, int w2,
                       orv::low_complexity& lc, int batch, bool silent);
void trimming(const std::vector<std::string>& pfqs, const std::vector<std::string>& sfqs,
              const trm_t& trm, orv::low_complexity& lc, int batch, bool silent);
void merge_paired_read(const std::vector<std::string>& ipfq,
                       const std::pair<std::string, std::string>& op, const std::string& os,
                       int batch);
void estSeqFrq(const std::vector<std::string>& pfq, const std::vector<std::string>& sfq, int k,
               int batch, bool silent);

// The output-count rules of DupRm and Trim, for a paired list of paired_files names: each
// stops the run with the task's message when the outputs named for it do not fit. The tasks
// check on entry; the driver checks before the first task, on the list each task will get.
void check_output_count(size_t paired_files, const drm_t& drm);
void check_output_count(size_t paired_files, const trm_t& trm);
