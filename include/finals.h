// The final outputs: the line copy that builds them, the copies made early while the last
// tasks run, and the consolidation that builds the finals from the produced files and moves
// them into place together. Main thread only, but for early_finals' own thread.
#pragma once
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "file_state.h"

namespace driver {
// What went wrong first in a line copy, and with which file.
enum class copy_fault { none, target, source };
struct copy_result {
  copy_fault fault = copy_fault::none;
  std::string file;
  int error = 0;  // errno of the first fault
};
// The line copy behind append2file, from sources of either form (plain or gzip, told by their
// content) into the target in its own form (gzip when its name ends in ".gz", at the level of
// settings). With truncate the target is emptied first (a copy that replaces, as after a
// failed rename); otherwise its content stays and the lines follow it. Empty lines are dropped
// unless keep_empty_lines. Messages name the target as orv::shown_name does (a final's name
// while its temporary is written). Without report_sources the "\tappend: " lines are left out
// (a rename that converts between the forms).
copy_result copy_lines(const std::string& target, const std::vector<std::string>& sources,
                       bool truncate, bool keep_empty_lines, bool report_sources,
                       const orv::output_settings& settings);

// A final file built by appending, into its temporary: a final that cannot be written, or a
// produced file that cannot be read or that changed since the task wrote it, loses data and
// stops the run. The produced files are copied with their empty lines, so records with an
// empty read come out as they were written.
void build_final(const orv::staged_file& final, const std::vector<std::string>& sources,
                 bool report_sources = true);

// A final holds what its sources held (for the report); a source the run did not count
// leaves the final to be counted by reading it.
void tally_final(const std::string& final_name, const std::vector<std::string>& sources);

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
  // Finals are staged, written and synced as settings say.
  explicit early_finals(const orv::output_settings& settings) : settings_(settings) {}
  // The sources of the two paired finals and of the singles final, as the consolidation will
  // find them. Creates the temporaries here, on the calling thread; a final whose temporary
  // cannot be created now is left to the consolidation.
  void start(const std::vector<std::string>& first, const std::vector<std::string>& second,
             const std::vector<std::string>& single, const std::vector<std::string>& opfq,
             const std::string& osfq, bool noclean);
  // Before the first task: the produced files that will be moved into finals of the other
  // form, plain into ".gz" (renamed, they would be written anew after the last task), get
  // gzip copies into the finals' temporaries while the tasks write them (write_gzip_copy).
  // The consolidation takes a copy where it is whole.
  void copy_while_written(const std::vector<std::string>& first,
                          const std::vector<std::string>& second,
                          const std::vector<std::string>& single,
                          const std::vector<std::string>& opfq, const std::string& osfq,
                          bool noclean);
  // Waits until the copies and syncs are done.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the thread. The staged final of target from sources: the one copied beforehand,
  // with complete set when the copy is whole and its sources have not changed since; else a
  // new one.
  std::unique_ptr<orv::staged_file> staged(const std::string& target,
                                           const std::vector<std::string>& sources, bool& complete);

 private:
  struct job_t {
    std::unique_ptr<orv::staged_file> file;
    std::vector<std::string> sources;
    std::vector<orv::file_state_t> seen;  // each source as copied, the same before and after
    bool complete;
    bool written_beside = false;  // a gzip copy made by the source's writer, not the thread
  };
  static bool copy(job_t& job, bool sync, const std::stop_token& stop);

  orv::output_settings settings_;
  std::vector<job_t> jobs_;
  std::jthread thread_;  // joined (and told to stop) by the destructor
};

// The finals built and synced under their temporaries, not in place yet, with the files to
// remove once they are.
struct staged_finals {
  std::unique_ptr<orv::staged_file> first, second, singles;
  std::vector<std::string> linked;  // sources that a hard link stood for: removed silently
  std::vector<std::string> gone;    // removed with their "\tdelete: " lines
  // Renames the three finals over their names and then each of others (the table, the
  // report), one right after the other: a new report always stands beside the finals it
  // describes. Then removes the sources and the intermediates. Once.
  void commit(const std::vector<orv::staged_file*>& others = {});
};

// Builds the finals from the produced files (renaming a lone produced pair or single-end
// file unless noclean) and syncs them as settings say, without putting them in place; the
// intermediate files are to be removed with them unless noclean. Where early is given, takes
// the finals it prepared.
staged_finals stage_finals(const std::vector<std::string>& paired,
                           const std::vector<std::string>& single,
                           const std::set<std::string>& input_files,
                           std::set<std::string>& intermediate_files,
                           const std::vector<std::string>& opfq, const std::string& osfq,
                           bool noclean, const orv::output_settings& settings,
                           early_finals* early = nullptr);
// stage_finals, then their commit.
void consolidate(const std::vector<std::string>& paired, const std::vector<std::string>& single,
                 const std::set<std::string>& input_files,
                 std::set<std::string>& intermediate_files, const std::vector<std::string>& opfq,
                 const std::string& osfq, bool noclean, const orv::output_settings& settings,
                 early_finals* early = nullptr);

}  // namespace driver

// Steps shared with the driver, which plans the early finals from the task list.
namespace driver::detail {
// The produced files the three finals are built from, in list order: the first and second
// files of the last paired list and the single-end files, command-line inputs left out.
struct final_sources {
  std::vector<std::string> first, second, single;
};
final_sources sources_of_finals(const std::vector<std::string>& paired,
                                const std::vector<std::string>& single,
                                const std::set<std::string>& input_files);
// A final whose one source is renamed into place (-noclean keeps the sources: then copied).
bool moved_into_place(const std::vector<std::string>& sources, bool noclean);
}  // namespace driver::detail
