#include "restart.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace orv {
namespace {
bool same_file(const char* path, const struct stat& self) {
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}
}  // namespace

// /proc/self/exe always names the running binary, but a process started through it is called
// "exe" (the kernel names a process after the last part of the path it was started by), which
// pgrep -x, ps -C and killall then miss. So the restart goes through the path this process was
// started by, which keeps the name it has, or else the binary's resolved path. Either is taken
// only while it still is the running binary: one deleted, replaced or upgraded since the start
// (a path then names another file, or none) must not start a different program silently.
std::string restart_path() {
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return "/proc/self/exe";
  const char* started_by = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started_by != nullptr && same_file(started_by, self)) return started_by;
  char resolved[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
  if (n > 0) {
    resolved[n] = '\0';
    if (same_file(resolved, self)) return resolved;
  }
  return "/proc/self/exe";
}

// Settings that the libraries read only from the environment at start-up, so the program
// starts itself once more with them added:
// - A batch is hundreds of thousands of small strings, first made by the worker threads at
//   once: on huge pages, where the system grants them on request, they fault in far faster
//   (about a tenth off a whole task at 8 threads). glibc's allocator takes that choice from
//   GLIBC_TUNABLES (glibc.malloc.hugetlb).
// - Each worker's heap grows, by default, 128 KiB at a time, and every step changes the
//   address space under a lock that the page faults of all the other workers wait for: half
//   the system time of a task at 8 threads. Steps of 32 MiB (glibc.malloc.top_pad) take Trim
//   and PairedReadMerge a tenth or more faster, for a few tens of MB more memory.
// - The worker threads share the cores with the threads that read, write and compress the
//   files. Left to spin for as long as libgomp does by default, waiting workers take the
//   cores those need between two parallel loops; a short spin (GOMP_SPINCOUNT) and then
//   sleeping gives them back.
// A setting of the user's own (either OpenMP variable for the last) is left as it is, and
// where the restart cannot be made the run goes on as it is. A privileged start (setuid),
// whose loader may drop the tunables, is never restarted.
void restart_with_run_settings(char** argv) {
  if (::getauxval(AT_SECURE) != 0) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  const std::string saved = tunables != nullptr ? tunables : "";
  std::string wanted = saved;
  for (const char* setting : {"glibc.malloc.hugetlb=1", "glibc.malloc.top_pad=33554432"}) {
    const std::string_view name(setting, std::strchr(setting, '=') - setting);
    if (saved.find(name) != std::string::npos) continue;
    wanted += wanted.empty() ? "" : ":";
    wanted += setting;
  }
  const bool spin =
      std::getenv("GOMP_SPINCOUNT") != nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr;
  if (wanted == saved && spin) return;
  const bool set = ::setenv("GLIBC_TUNABLES", wanted.c_str(), 1) == 0 &&
                   (spin || ::setenv("GOMP_SPINCOUNT", "20000", 1) == 0);
  if (set) ::execv(restart_path().c_str(), argv);
  if (tunables != nullptr)
    ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
  else
    ::unsetenv("GLIBC_TUNABLES");
  if (!spin) ::unsetenv("GOMP_SPINCOUNT");
}
}  // namespace orv
