// The task pipeline: one row per task code says everything the driver does with that task
// (its name, banner and completion label, its echo, the files it reads and writes, how it is
// called and how it changes the file lists), then the consolidation of the final outputs.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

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

// What went wrong first in a line copy, and with which file.
enum class copy_fault { none, target, source };
struct copy_result {
  copy_fault fault = copy_fault::none;
  std::string file;
  int error = 0;  // errno of the first fault
};
// The line copy behind append2file. With truncate the target is emptied first (a copy that
// replaces, as after a failed rename); otherwise its content stays and the lines follow it.
// Empty lines are dropped unless keep_empty_lines.
copy_result copy_lines(const std::string& target, const std::vector<std::string>& sources,
                       bool truncate, bool keep_empty_lines);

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

// Once no later task writes a file, the sources of every final are complete. A final built by
// appending is then copied into its temporary on a thread of its own while those tasks run
// (SFrqEst, which only reads, for seconds at millions of pairs), and the files that will be
// moved into place are synced meanwhile: at 5 M pairs the 860 MB singles final and the sync
// of the moved pair took 1.5 s after the last task, most of it waiting for the disk. The
// consolidation takes such a copy only where each source is still the very file that was
// copied, prints the lines the copy would have printed, and builds every other final itself.
// The thread reads and writes with plain system calls, never through the run's own streams
// (whose identity checks and messages belong to the main thread), and makes what a byte copy
// can: plain sources into a plain final, a source's missing last newline added.
class early_finals {
 public:
  // The sources of the two paired finals and of the singles final, as the consolidation will
  // find them. Creates the temporaries here, on the calling thread; a final whose temporary
  // cannot be created now is left to the consolidation.
  void start(const std::vector<std::string>& first, const std::vector<std::string>& second,
             const std::vector<std::string>& single, const std::vector<std::string>& opfq,
             const std::string& osfq, bool noclean);
  // Waits until the copies and syncs are done.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the thread. The staged final of target from sources: the one copied beforehand,
  // with complete set when the copy is whole and its sources have not changed since; else a
  // new one.
  std::unique_ptr<orv::staged_file> staged(const std::string& target,
                                           const std::vector<std::string>& sources,
                                           bool& complete);

 private:
  struct job_t {
    std::unique_ptr<orv::staged_file> file;
    std::vector<std::string> sources;
    std::vector<orv::file_state_t> seen;  // each source as copied, the same before and after
    bool complete;
  };
  static bool copy(job_t& job, bool sync, const std::stop_token& stop);

  std::vector<job_t> jobs_;
  std::jthread thread_;  // joined (and told to stop) by the destructor
};

// Builds the finals from the produced files (renaming a lone produced pair or single-end
// file unless noclean) and removes the intermediate files unless noclean. Where early is
// given, takes the finals it prepared.
void consolidate(const std::vector<std::string>& paired, const std::vector<std::string>& single,
                 const std::set<std::string>& input_files,
                 std::set<std::string>& intermediate_files, const std::vector<std::string>& opfq,
                 const std::string& osfq, bool noclean, early_finals* early = nullptr);

// The whole run; returns the exit status.
int run(int argc, char** argv);
}  // namespace driver
