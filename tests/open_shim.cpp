// A test-only LD_PRELOAD library that changes files under a running readprep at a chosen
// moment: on the n-th time one file is opened for reading, just before or just after that
// open. The program carries no hook of its own; the moment is exact, however fast the run.
//
//   READPREP_SHIM_TRIGGER   the file whose opens for reading are counted
//   READPREP_SHIM_AT        act at this open (1-based); 0 or unset: only count
//   READPREP_SHIM_AFTER     "1": act after the open (the pass then reads a changing file)
//   READPREP_SHIM_TRUNCATE  comma list of FASTQ files cut to the first half of their records
//   READPREP_SHIM_REPLACE   "from,to": from is renamed over to
//   READPREP_SHIM_OVERWRITE a file whose bytes overwrite the trigger's in place, keeping its
//                           inode and times (give it the trigger's size to keep that too)
//   READPREP_SHIM_SIGNAL    a signal number sent to the process (as by kill from outside:
//                           any thread may take it); the opener then waits for it to act
//   READPREP_SHIM_LOG       a file that gets one line per counted open
//   READPREP_SHIM_STOP      "1": the process stops itself (SIGSTOP) at the open acted at, for
//                           a test to look at it from outside; SIGCONT goes on
//   READPREP_SHIM_FAIL_OPEN a file whose every open (to read or to write) fails, with errno
//                           READPREP_SHIM_FAIL_ERRNO (a number), as a file without permission
//                           or a process out of descriptors would
//   READPREP_SHIM_THREADS   at most this many threads of pthread_create alive at once; one
//                           more fails with EAGAIN, as under a process limit (ulimit -u), which
//                           does not bind the root user the tests may run as
//   READPREP_SHIM_LOAD_REPLACE "from,to": from is renamed over to when the library is loaded,
//                           before main (a binary replaced while it starts)
//   READPREP_SHIM_SYNC_LOG  a file that gets one line per successful fsync, fdatasync and
//                           sync_file_range ("fsync <dev>:<ino> <path>", the path from
//                           /proc/self/fd; sync_file_range with its flags after the name) and
//                           per successful rename ("rename <dev>:<ino> <from> <to>", the file
//                           moved), in the order they returned
//   READPREP_SHIM_FAIL_SYNC "CALL" or "CALL,FILE": every fsync, fdatasync or sync_file_range
//                           (CALL) fails with errno READPREP_SHIM_FAIL_ERRNO (default EIO), as
//                           on a disk that cannot take the data; with FILE only the calls on
//                           the file of that name (its inode: a temporary linked to it too),
//                           else those on any regular file
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <type_traits>

namespace {
int opens = 0;
std::atomic<int> threads_alive{0};

const char* env(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

bool is_trigger(const char* path) {
  const char* trigger = env("READPREP_SHIM_TRIGGER");
  char want[PATH_MAX], got[PATH_MAX];
  return trigger && path && realpath(trigger, want) && realpath(path, got) &&
         strcmp(want, got) == 0;
}

// Cuts a file of four-line FASTQ records after the first half of its records: what remains
// is well formed, so only the changed size can tell.
void keep_first_half(const std::string& name) {
  FILE* f = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"))(
      name.c_str(), "r");
  if (!f) return;
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  const size_t keep = lines / 2 / 4 * 4;
  size_t at = 0;
  for (size_t seen = 0; seen < keep; ++at) seen += text[at] == '\n';
  truncate(name.c_str(), static_cast<off_t>(at));
}

// "from,to": from renamed over to.
void replace(const char* pair) {
  const std::string s = pair;
  const size_t comma = s.find(',');
  if (comma != std::string::npos) rename(s.substr(0, comma).c_str(), s.substr(comma + 1).c_str());
}

void act() {
  if (const char* list = env("READPREP_SHIM_TRUNCATE")) {
    std::string names = list;
    for (size_t start = 0; start <= names.size();) {
      size_t stop = names.find(',', start);
      if (stop == std::string::npos) stop = names.size();
      const std::string name = names.substr(start, stop - start);
      if (!name.empty()) keep_first_half(name);
      start = stop + 1;
    }
  }
  if (const char* from = env("READPREP_SHIM_OVERWRITE")) {
    const char* trigger = env("READPREP_SHIM_TRIGGER");
    struct stat st;
    FILE* in =
        reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"))(from, "r");
    if (in && stat(trigger, &st) == 0) {
      const int out = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"))(
          trigger, O_WRONLY);
      char buf[65536];
      for (size_t n; out >= 0 && (n = fread(buf, 1, sizeof buf, in)) > 0;)
        if (write(out, buf, n) != static_cast<ssize_t>(n)) break;
      if (out >= 0) close(out);
      const timespec times[2] = {st.st_atim, st.st_mtim};
      utimensat(AT_FDCWD, trigger, times, 0);
    }
    if (in) fclose(in);
  }
  if (const char* pair = env("READPREP_SHIM_REPLACE")) replace(pair);
  if (const char* stop = env("READPREP_SHIM_STOP"); stop && strcmp(stop, "1") == 0) raise(SIGSTOP);
  if (const char* sig = env("READPREP_SHIM_SIGNAL")) {
    kill(getpid(), atoi(sig));
    // A signal taken by another thread reaches this one a moment later: the open waits for it
    // (at most 5 s; a signal that does not end the run lets it go on).
    for (int i = 0; i < 50; ++i) usleep(100000);
  }
}

// The file of READPREP_SHIM_FAIL_OPEN, by its name as given or, where both exist, by what the
// names resolve to.
bool refused(const char* path) {
  const char* name = env("READPREP_SHIM_FAIL_OPEN");
  if (!name || !path) return false;
  if (strcmp(name, path) == 0) return true;
  char want[PATH_MAX], got[PATH_MAX];
  return realpath(name, want) && realpath(path, got) && strcmp(want, got) == 0;
}

int refused_errno() {
  const char* v = env("READPREP_SHIM_FAIL_ERRNO");
  return v ? atoi(v) : EACCES;
}

__attribute__((constructor)) void at_load() {
  if (const char* pair = env("READPREP_SHIM_LOAD_REPLACE")) replace(pair);
}

// Counts a read open of the trigger; true when this is the one to act at.
bool counted(const char* path, bool reading) {
  if (!reading || !is_trigger(path)) return false;
  ++opens;
  if (const char* log = env("READPREP_SHIM_LOG")) {
    if (FILE* f = reinterpret_cast<FILE* (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "fopen"))(
            log, "a")) {
      fputs("open\n", f);
      fclose(f);
    }
  }
  const char* at = env("READPREP_SHIM_AT");
  return at && atoi(at) == opens;
}

bool after() {
  const char* v = env("READPREP_SHIM_AFTER");
  return v && strcmp(v, "1") == 0;
}

template <class R, class Call>
R around(const char* path, bool reading, Call call) {
  if (refused(path)) {
    errno = refused_errno();
    if constexpr (std::is_pointer_v<R>)
      return nullptr;
    else
      return -1;
  }
  const bool now = counted(path, reading);
  if (now && !after()) act();
  R r = call();
  if (now && after()) act();
  return r;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// One line to the sync log, in a single append: the early finals' thread logs too.
void sync_log(const std::string& line) {
  const char* log = env("READPREP_SHIM_SYNC_LOG");
  if (!log) return;
  static auto real = next<int (*)(const char*, int, ...)>("open");
  const int fd = real(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = write(fd, line.data(), line.size());
  (void)written;  // a short line only fails the test that reads it
  close(fd);
}

std::string file_id(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Whether the sync call named call on fd is to fail (READPREP_SHIM_FAIL_SYNC).
bool sync_refused(const char* call, int fd) {
  const char* v = env("READPREP_SHIM_FAIL_SYNC");
  if (!v) return false;
  const std::string setting = v;
  const size_t comma = setting.find(',');
  if (setting.substr(0, comma) != call) return false;
  struct stat st, named;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (comma == std::string::npos) return true;
  return stat(setting.substr(comma + 1).c_str(), &named) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

int sync_failure() {
  const char* v = env("READPREP_SHIM_FAIL_ERRNO");
  errno = v ? atoi(v) : EIO;
  return -1;
}

// Logs a sync call that returned 0 on fd; errno stays as the call left it.
int synced(int result, const std::string& call, int fd) {
  const int err = errno;
  struct stat st;
  if (result == 0 && env("READPREP_SHIM_SYNC_LOG") && fstat(fd, &st) == 0) {
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    sync_log(call + " " + file_id(st) + " " + std::string(path, n > 0 ? n : 0) + "\n");
  }
  errno = err;
  return result;
}

// Logs a rename that returned 0, with the file it moved (looked up before).
template <class Call>
int renamed(int dir, const char* from, const char* to, Call call) {
  struct stat st;
  const bool known =
      env("READPREP_SHIM_SYNC_LOG") && fstatat(dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int result = call();
  const int err = errno;
  if (result == 0 && known) sync_log("rename " + file_id(st) + " " + from + " " + to + "\n");
  errno = err;
  return result;
}

bool reads(const char* mode) { return mode && mode[0] == 'r' && !strchr(mode, '+'); }

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}
}  // namespace

extern "C" {
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return around<int>(path, (flags & O_ACCMODE) == O_RDONLY,
                     [&] { return real(path, flags, mode); });
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  return around<int>(path, (flags & O_ACCMODE) == O_RDONLY,
                     [&] { return real(path, flags, mode); });
}
int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return around<int>(path, (flags & O_ACCMODE) == O_RDONLY,
                     [&] { return real(dir, path, flags, mode); });
}
FILE* fopen(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  return around<FILE*>(path, reads(mode), [&] { return real(path, mode); });
}
FILE* fopen64(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen64");
  return around<FILE*>(path, reads(mode), [&] { return real(path, mode); });
}
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const char* limit = env("READPREP_SHIM_THREADS");
  if (!limit) return real(thread, attr, start, arg);
  if (threads_alive.fetch_add(1) >= atoi(limit)) {
    threads_alive.fetch_sub(1);
    return EAGAIN;
  }
  // The thread counts until its start routine returns.
  struct job_t {
    void* (*start)(void*);
    void* arg;
  };
  auto* job = new job_t{start, arg};
  auto run = [](void* p) -> void* {
    const job_t j = *static_cast<job_t*>(p);
    delete static_cast<job_t*>(p);
    void* result = j.start(j.arg);
    threads_alive.fetch_sub(1);
    return result;
  };
  const int rc = real(thread, attr, run, job);
  if (rc != 0) {
    delete job;
    threads_alive.fetch_sub(1);
  }
  return rc;
}
int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (sync_refused("fsync", fd)) return sync_failure();
  return synced(real(fd), "fsync", fd);
}
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  if (sync_refused("fdatasync", fd)) return sync_failure();
  return synced(real(fd), "fdatasync", fd);
}
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  static auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  if (sync_refused("sync_file_range", fd)) return sync_failure();
  return synced(real(fd, offset, nbytes, flags), "sync_file_range:" + std::to_string(flags), fd);
}
int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return renamed(AT_FDCWD, from, to, [&] { return real(from, to); });
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return renamed(from_dir, from, to, [&] { return real(from_dir, from, to_dir, to); });
}
}
