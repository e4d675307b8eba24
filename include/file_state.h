// The state of the run's files: identities that tell whether an input changed under the run,
// and staged files, which appear whole or not at all.
#pragma once
#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "output_settings.h"

namespace orv {
// Who a file is, for telling whether two names are one file: its device and inode where it
// exists, else its absolute path with the symbolic links of the existing part resolved, so
// that ./a.fq, a.fq and a link to it are one file.
std::string file_identity(const std::string& name);

// ---- Inputs that must not change under the run ----
// A file's identity is its device, inode, size and modification time, recorded when the run
// first opens the file for reading, or when it closes a file it wrote. A later open and the
// end of every pass over the file compare the file with it; a difference (the file truncated,
// grown, rewritten, replaced or removed) stops the run with "input F changed while it was
// being read". Main thread only. Off until switched on: the driver does so for its run;
// tests that call the tasks directly rewrite their fixtures between calls.
void track_identities(bool on);
// What tells whether a file changed: its device, inode, size and modification time.
struct file_state_t {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  bool operator==(const file_state_t& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// The state of the file of this name (links followed); false when it cannot be had. Any thread.
bool state_of(const std::string& name, file_state_t& state);
// The same for an open regular file; false for any other kind. Any thread.
bool state_of(int fd, file_state_t& state);
void note_written(const std::string& name);
void check_read_open(const std::string& name);  // records the identity on the first open
void check_read_end(const std::string& name);

// ---- Files that appear whole or not at all ----
// A file built under a temporary name in its target's directory and moved over the target
// only when complete, so that the target is always the old file or the whole new one. The
// temporary ends with the target's own name (its suffix chooses the file's form) and is
// created empty, exclusively; write it by name. A fatal error (abording), running out of
// memory and a signal that ends the run (SIGHUP, SIGINT, SIGPIPE, SIGTERM) remove every
// temporary not committed yet, as does the destructor. Messages about the temporary name the
// target (shown_name). At most 16 at once. With settings.sync
// the temporary is synced to the disk before it is committed, its writer starts the disk
// writes as it goes, and the renames are made durable; without, none of these.
class staged_file {
 public:
  staged_file(const std::string& target, const output_settings& settings);
  // The same, or null where the temporary cannot be created (the constructor stops the run).
  static std::unique_ptr<staged_file> try_create(const std::string& target,
                                                 const output_settings& settings);
  ~staged_file();
  staged_file(const staged_file&) = delete;
  staged_file& operator=(const staged_file&) = delete;

  const std::string& target() const { return target_; }
  const std::string& temp() const { return temp_; }
  // How the temporary is to be written (its gzip level) and synced.
  const output_settings& settings() const { return settings_; }
  // Makes the temporary a second name of source (a hard link: no copy). False when the file
  // system cannot (source on another one, say): the temporary is then left empty.
  bool link_from(const std::string& source);
  // The temporary's data on disk, unless settings say no sync; stops the run when the disk
  // cannot take it.
  void sync() const;
  // Renames the temporaries over their targets one right after the other, then makes the
  // renames durable. Stops the run on a failed rename, removing the temporaries left.
  static void commit(const std::vector<staged_file*>& files);
  void commit() { commit({this}); }

 private:
  staged_file(const std::string& target, const output_settings& settings, bool fatal);
  std::string target_, temp_;
  output_settings settings_;
  int slot_ = -1;  // while the temporary is ours to remove: its place in the list of those
};

// The name a message gives the file: the target of the staged file whose temporary it is
// (the user named the target and knows no temporary), else name itself. Main thread.
const std::string& shown_name(const std::string& name);

// A folder of the run's own (the intermediates of a front end): the fatal paths and the
// signals that remove the temporaries also empty and remove it, until forget_scratch_folder.
// One at a time; its files lie directly in it. Main thread.
void remove_scratch_folder_on_failure(const std::string& dir);
void forget_scratch_folder();

// The directory part of a file name ("." for a bare name).
std::string directory_of(const std::string& name);
}  // namespace orv

namespace orv::detail {
// Removes every temporary of a staged file not committed yet. Safe in a signal handler and
// when no memory is left: it neither allocates nor locks. For the fatal paths (abording,
// the out-of-memory handler).
void remove_live_temporaries();
// From now on SIGHUP, SIGINT, SIGPIPE and SIGTERM, where they still have their default
// action, remove the live temporaries and the unfinished outputs (remove_unfinished_outputs)
// and then end the process as they would have. Called on the main thread, where the signals
// are then acted on, by the first staged file and the first output opened; once is enough.
void remove_files_on_signals();
}  // namespace orv::detail
