// The task pipeline: one row per task code says everything the driver does with that task
// (its name, banner and completion label, its echo, the files it reads and writes, how it is
// called and how it changes the file lists). The consolidation of the final outputs, which
// the driver runs last, is declared in finals.h. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "finals.h"  // included for the callers that had it from this header
#include "low_complexity.h"
#include "orv_utils.h"
#include "parameter.h"
#include "run_report.h"

namespace driver {
// The files of a run as the task loop hands them on from task to task.
struct file_lists {
  std::vector<std::string> paired;  // files 2k and 2k+1 form pair k
  std::vector<std::string> single;
  std::set<std::string> input_files;         // never consolidated
  std::set<std::string> intermediate_files;  // written by a task; removed unless -noclean
  // Merged reads kept apart from the singles final (Parameter::merged_final); they stay in
  // the single-end list, so the tasks after the merge read them as before.
  std::set<std::string> merged;
};

// What a task does to the single-end list with the single-end files it writes.
enum class single_update : uint8_t {
  kept,      // writes none; the list stays
  replaced,  // its files supersede the list (Trim rewrites every single-end read it keeps)
  appended,  // its files join the list
};

// A task writing no file, or reading none besides the lists.
inline std::vector<std::string> no_files(const Parameter&) { return {}; }
inline std::string no_file(const Parameter&) { return {}; }

// A task as the driver sees it; the row of task code c is task_row(c).
struct task_t {
  const char* name;    // as in -tasks
  const char* banner;  // first progress line
  const char* done;    // completion label of the time line
  // Reads the single-end list: the banner lists it, and its files are probed before the
  // first task.
  bool reads_single = false;
  single_update single = single_update::kept;
  // Checks the task's flags (a missing one ends the run) and echoes them unless -silent.
  void (*echo)(const Parameter& p);
  // The files it writes: the paired list afterwards (empty: unchanged) and its single-end files.
  std::vector<std::string> (*paired_out)(const Parameter& p) = no_files;
  std::vector<std::string> (*single_out)(const Parameter& p) = no_files;
  // The flags naming them in the written-name check; single_numbered: each name of the
  // single-end flag is numbered as in a list.
  const char* paired_flag = "";
  const char* single_flag = "";
  bool single_numbered = false;
  // A file it reads besides the lists ("" for none), with its flag.
  std::string (*reads)(const Parameter& p) = no_file;
  const char* reads_flag = "";
  // Runs the task on the current lists, adding its figures for the run report to stats.
  void (*entry)(const Parameter& p, orv::low_complexity& lc, const file_lists& files,
                report::task_stats_t& stats);
  // The task's own output-count check for a paired list of paired_files names (it ends the
  // run with the task's message), run before the first task; nullptr when it has none.
  void (*check_outputs)(size_t paired_files, const Parameter& p) = nullptr;
};

// The row of a task code; codes beyond the table end the run (an internal fault).
const task_t& task_row(uint8_t code);
// The code of a task name, -1 when no task has that name.
int task_code(const std::string& name);

// Ends the run when a file the run writes is one of its inputs or another of its outputs.
void check_output_names(const Parameter& p);
// Ends the run when an output cannot be created or the outputs named for a task do not fit
// the paired list it will be handed, before any task starts.
void check_output_files(const Parameter& p);
// Ends the run when an input cannot be read, before any task starts.
void check_input_files(const Parameter& p);

// Runs one task: banner, entry, the new lists, the output lines and the time line.
void run_task(uint8_t code, const Parameter& p, orv::low_complexity& lc, file_lists& files,
              double& last, report::task_stats_t& stats);

// What a front end beside the command line adds to a run.
struct run_hooks {
  // Just before the commit, with the run's figures: may add staged files of its own, which
  // are put in place together with the finals.
  std::function<void(const report::run_t&, std::vector<orv::staged_file*>&)> before_commit;
  // Once everything is in place.
  std::function<void(const report::run_t&)> after_commit;
};

// The whole run of a command line; returns the exit status.
int run(int argc, char** argv);
// The run of parsed parameters, its clock started at start.
int run(const Parameter& p, const run_hooks& hooks, double start);
}  // namespace driver
