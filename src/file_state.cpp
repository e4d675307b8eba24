// The state of the run's files: identities that tell whether an input changed under the run,
// and staged files, which appear whole or not at all, with the live temporaries that a fatal
// error or a signal removes.
#include "file_state.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "file_stream.h"
#include "orv_utils.h"

namespace orv {
namespace {
// Temporaries of staged files not committed yet: a fatal error, running out of memory or a
// signal that ends the run must not leave them behind. Fixed slots and lock-free flags, so
// that the signal and out-of-memory handlers can walk them at any moment without allocating.
constexpr int kMaxLive = 16;
char g_live_names[kMaxLive][PATH_MAX];
std::atomic<bool> g_live_used[kMaxLive];

char g_scratch[PATH_MAX];
std::atomic<bool> g_scratch_set{false};

// Empties and removes the scratch folder with system calls alone: no allocation, no lock.
void remove_scratch_folder() {
  if (!g_scratch_set.exchange(false)) return;
  const int dir = ::open(g_scratch, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) static char entries[8192];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
        unsigned short length;
        std::memcpy(&length, entries + at + 16, sizeof length);
        const char* name = entries + at + 19;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(dir, name, 0);
        at += length;
      }
    }
    ::close(dir);
  }
  ::rmdir(g_scratch);
}
}  // namespace

void remove_scratch_folder_on_failure(const std::string& dir) {
  const size_t n = std::min(dir.size(), sizeof g_scratch - 1);
  std::memcpy(g_scratch, dir.data(), n);
  g_scratch[n] = '\0';
  g_scratch_set = true;
}
void forget_scratch_folder() { g_scratch_set = false; }

void detail::remove_live_temporaries() {
  for (int i = 0; i < kMaxLive; ++i)
    if (g_live_used[i].load()) ::unlink(g_live_names[i]);
  remove_scratch_folder();
}

namespace {
pthread_t g_main_thread;  // where staged files are made, and where a signal is acted on

void remove_and_die(int sig) {
  // On a worker (an idle OpenMP or I/O thread), the main thread would go on staging files
  // under this handler: hand the signal to it, which stops it where it is.
  if (!pthread_equal(pthread_self(), g_main_thread)) {
    pthread_kill(g_main_thread, sig);
    return;
  }
  detail::remove_live_temporaries();
  remove_unfinished_outputs();  // what the stopped task wrote is incomplete
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // the signal now ends the process as it would have
}

}  // namespace

// Ctrl-C, a closed terminal or pipe, or a polite kill during a task or the consolidation: the
// temporaries and the stopped task's outputs go first. Signals the caller chose to ignore or
// handle stay as they were.
void detail::remove_files_on_signals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_main_thread = pthread_self();
  for (const int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = remove_and_die;
    sigemptyset(&act.sa_mask);
    ::sigaction(sig, &act, nullptr);
  }
}

std::string file_identity(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0)
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(name, ec);
  if (ec) path = name;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return "path " + (ec ? path.lexically_normal() : resolved).string();
}

bool state_of(const std::string& name, file_state_t& state) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return false;
  state = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

bool state_of(int fd, file_state_t& state) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  state = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return true;
}

namespace {
bool tracking = false;

std::map<std::string, file_state_t>& identities() {
  static std::map<std::string, file_state_t> known;
  return known;
}

void require_same(const std::string& name, const file_state_t& known) {
  file_state_t now{};
  if (!state_of(name, now) || !(now == known))
    abording("input " + name + " changed while it was being read");
}
}  // namespace

void track_identities(bool on) {
  tracking = on;
  identities().clear();
}

void note_written(const std::string& name) {
  if (!tracking) return;
  file_state_t id{};
  if (state_of(name, id))
    identities()[name] = id;
  else
    identities().erase(name);  // gone at once: the next open reports it
}

void check_read_open(const std::string& name) {
  if (!tracking) return;
  const auto known = identities().find(name);
  if (known != identities().end()) return require_same(name, known->second);
  file_state_t id{};
  if (state_of(name, id)) identities().emplace(name, id);  // else the opener reports it
}

void check_read_end(const std::string& name) {
  if (!tracking) return;
  const auto known = identities().find(name);
  if (known != identities().end()) require_same(name, known->second);
}

std::string directory_of(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

namespace {
// The targets of the staged files by their temporaries, while not committed.
std::map<std::string, std::string>& staged_targets() {
  static std::map<std::string, std::string> targets;
  return targets;
}

size_t name_max(const std::string& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// The slot that now holds name.
int add_live_temporary(const std::string& name) {
  detail::remove_files_on_signals();
  if (name.size() >= PATH_MAX) abording("temporary name longer than PATH_MAX: SC failed");
  for (int i = 0; i < kMaxLive; ++i) {
    if (g_live_used[i].load()) continue;
    std::memcpy(g_live_names[i], name.c_str(), name.size() + 1);
    g_live_used[i].store(true);
    return i;
  }
  abording("more than " + std::to_string(kMaxLive) + " staged files at once: SC failed");
}

// Creates name empty, failing if anything of that name exists.
bool create_exclusively(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace

staged_file::staged_file(const std::string& target, const output_settings& settings)
    : staged_file(target, settings, true) {}

std::unique_ptr<staged_file> staged_file::try_create(const std::string& target,
                                                     const output_settings& settings) {
  std::unique_ptr<staged_file> file(new staged_file(target, settings, false));
  if (file->slot_ < 0) file.reset();
  return file;
}

staged_file::staged_file(const std::string& target, const output_settings& settings, bool fatal)
    : target_(target), settings_(settings) {
  const size_t slash = target.find_last_of('/');
  const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = target.substr(prefix.size());
  const size_t limit = name_max(directory_of(target));
  // ".readprep.<pid>.<n>." then the target's name, cut at the front where the whole would
  // pass the file system's limit, so that the name still ends with the target's suffix.
  for (unsigned n = 0;; ++n) {
    const std::string tag =
        ".readprep." + std::to_string(::getpid()) + "." + std::to_string(n) + ".";
    const size_t keep = std::min(base.size(), limit > tag.size() ? limit - tag.size() : 0);
    temp_ = prefix + tag + base.substr(base.size() - keep);
    // Listed before it exists: a signal right after the create still finds it.
    slot_ = add_live_temporary(temp_);
    if (settings_.sync) write_back_early(temp_);
    if (create_exclusively(temp_)) {
      staged_targets()[temp_] = target_;
      return;
    }
    const int err = errno;
    g_live_used[slot_].store(false);
    slot_ = -1;
    if ((err != EEXIST || n == 1000) && !fatal) return;
    if (err != EEXIST || n == 1000)
      abording("cannot create a temporary file beside output file " + target_ + ": " +
               std::strerror(err));
  }
}

staged_file::~staged_file() {
  if (slot_ < 0) return;
  ::unlink(temp_.c_str());
  g_live_used[slot_].store(false);
  staged_targets().erase(temp_);
}

const std::string& shown_name(const std::string& name) {
  const auto staged = staged_targets().find(name);
  return staged == staged_targets().end() ? name : staged->second;
}

bool staged_file::link_from(const std::string& source) {
  ::unlink(temp_.c_str());
  if (::link(source.c_str(), temp_.c_str()) == 0) return true;
  if (!create_exclusively(temp_))
    abording("cannot create a temporary file beside output file " + target_ + ": " +
             std::strerror(errno));
  return false;
}

void staged_file::sync() const {
  if (!settings_.sync) return;
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);  // EINVAL: nothing to sync
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) abording("cannot write output file " + target_ + ": " + std::strerror(err));
}

void staged_file::commit(const std::vector<staged_file*>& files) {
  std::vector<std::string> dirs;
  for (staged_file* f : files) {
    if (std::rename(f->temp_.c_str(), f->target_.c_str()) != 0)
      abording("cannot move " + f->temp_ + " over output file " + f->target_ + ": " +
               std::strerror(errno));
    g_live_used[f->slot_].store(false);
    f->slot_ = -1;
    staged_targets().erase(f->temp_);
    if (f->settings_.sync) dirs.push_back(directory_of(f->target_));
  }
  // The renames reach the disk with their directories (best effort: some file systems
  // cannot sync a directory, and the data itself is already synced).
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (const auto& dir : dirs) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace orv
