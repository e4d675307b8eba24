// Entry of readprep: the command line, the task pipeline that chains file lists from task to
// task, the consolidation of the final outputs, and the console and file utilities.
#include <fcntl.h>
#include <pthread.h>
#include <omp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver.h"
#include "file_stream.h"
#include "low_complexity.h"
#include "orv_utils.h"
#include "parameter.h"
#include "progress.h"
#include "read_bio_file.h"
#include "report_json.h"
#include "restart.h"
#include "run_report.h"
#include "seq_frq_est.h"
#include "tasks.h"
#include "version.h"

namespace orv {
namespace {
// Temporaries of staged files not committed yet: a fatal error, running out of memory or a
// signal that ends the run must not leave them behind. Fixed slots and lock-free flags, so
// that the signal and out-of-memory handlers can walk them at any moment without allocating.
constexpr int kMaxLive = 16;
char g_live_names[kMaxLive][PATH_MAX];
std::atomic<bool> g_live_used[kMaxLive];

void remove_live_temporaries() {
  for (int i = 0; i < kMaxLive; ++i)
    if (g_live_used[i].load()) ::unlink(g_live_names[i]);
}

pthread_t g_main_thread;  // where staged files are made, and where a signal is acted on

void remove_and_die(int sig) {
  // On a worker (an idle OpenMP or I/O thread), the main thread would go on staging files
  // under this handler: hand the signal to it, which stops it where it is.
  if (!pthread_equal(pthread_self(), g_main_thread)) {
    pthread_kill(g_main_thread, sig);
    return;
  }
  remove_live_temporaries();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // the signal now ends the process as it would have
}

// Ctrl-C, a closed terminal or pipe, or a polite kill during consolidation: the temporaries go
// first. Signals the caller chose to ignore or handle stay as they were.
void remove_temporaries_on_signals() {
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
}  // namespace
}  // namespace orv

namespace {
// Every path that ends the run before its end ends here, after its text is out.
[[noreturn]] void end_process([[maybe_unused]] int status,
                              [[maybe_unused]] const std::string& what) {
#ifdef READPREP_FUZZ
  throw orv::fatal_exit(what);
#else
  std::_Exit(status);  // safe from a worker thread; nothing is torn down under the others
#endif
}

// Written by set_activity, read by the handler: a fixed buffer, since the handler runs
// exactly when nothing more can be allocated.
char g_activity[256] = "starting";
std::atomic_flag g_out_of_memory = ATOMIC_FLAG_INIT;

void out_of_memory() {
  // Several threads may run out at once: the first reports, the others wait for the end.
  if (g_out_of_memory.test_and_set())
    for (;;) ::pause();
  std::cout << "\n[EXIT]: out of memory while " << g_activity << "\n" << std::flush;
  orv::remove_live_temporaries();
  orv::remove_unfinished_outputs();
  std::_Exit(1);
}
}  // namespace

void warning(const std::string& message) { std::cout << "\t[WARNING]: " << message << "\n"; }


[[noreturn]] void abording(const std::string& message) {
  std::cout << "\n[EXIT]: " << message << "\n" << std::flush;
  orv::remove_live_temporaries();
  orv::remove_unfinished_outputs();  // what the stopped task wrote is incomplete
  end_process(1, message);
}

void orv::stop_when_out_of_memory() { std::set_new_handler(out_of_memory); }

void orv::set_activity(const std::string& what) {
  const size_t n = std::min(what.size(), sizeof g_activity - 1);
  std::memcpy(g_activity, what.data(), n);
  g_activity[n] = '\0';
}


double get_time() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

void print_time(const std::string& label, double& last) {
  const double now = get_time();
  std::cout << "\n" << label << " *** " << (now - last) / 60.0 << " mins ***\n\n";
  last = now;
}

void split(char delimiter, const std::string& text,
           std::back_insert_iterator<std::vector<std::string>> out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find(delimiter, start);
    if (stop == std::string::npos) stop = text.size();
    if (stop > start) *out++ = text.substr(start, stop - start);
    start = stop + 1;
  }
}

namespace orv {
namespace {
template <class Stream>
void open_stream(Stream& stream, const std::string& name, std::ios_base::openmode mode) {
  if (stream.is_open()) return;
  stream.open(name, mode);
  if (!stream.good()) std::cout << "[WARNING] opening file: " << name << " failed!\n";
}
}  // namespace
void openfile(std::ofstream& stream, const std::string& name, std::ios_base::openmode mode) {
  open_stream(stream, name, mode);
}
void openfile(std::ifstream& stream, const std::string& name, std::ios_base::openmode mode) {
  open_stream(stream, name, mode);
}
void openfile(input_stream& stream, const std::string& name, std::ios_base::openmode mode) {
  open_stream(stream, name, mode);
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

namespace {
bool report_removal(const std::string& name, bool removed) {
  std::cout << (removed ? "\tdelete: " : "\tcannot remove file ") << name << "\n";
  return removed;
}
}  // namespace

bool deletefile(const std::string& name) {
  return report_removal(name, std::remove(name.c_str()) == 0);
}

void deletefiles(const std::vector<std::string>& names) {
  // Removing a large file takes up to a second (its cached pages freed and, where the file
  // system discards on removal, its written blocks discarded first): removed side by side,
  // the files go in less time than the sum, the more so when the disk can discard in
  // parallel. A name listed again is removed once; as in turn,
  // its later entries find nothing to remove.
  std::vector<char> removed(names.size(), 0);
  std::vector<size_t> todo;
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i)
    if (seen.insert(names[i]).second) todo.push_back(i);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t k = next++; k < todo.size(); k = next++)
      removed[todo[k]] = std::remove(names[todo[k]].c_str()) == 0;
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(todo.size(), 8);
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare (a tight limit): the ones made and this one remove the rest.
  }
  work();
  for (std::thread& t : helpers) t.join();
  for (size_t i = 0; i < names.size(); ++i) report_removal(names[i], removed[i]);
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
  if (state_of(name, id)) identities()[name] = id;
  else identities().erase(name);  // gone at once: the next open reports it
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
size_t name_max(const std::string& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : 255;
}

// The slot that now holds name.
int add_live_temporary(const std::string& name) {
  remove_temporaries_on_signals();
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

namespace {
bool g_sync_finals = true;
}  // namespace
void set_sync_finals(bool on) { g_sync_finals = on; }
bool sync_finals() { return g_sync_finals; }

staged_file::staged_file(const std::string& target) : staged_file(target, true) {}

std::unique_ptr<staged_file> staged_file::try_create(const std::string& target) {
  std::unique_ptr<staged_file> file(new staged_file(target, false));
  if (file->slot_ < 0) file.reset();
  return file;
}

staged_file::staged_file(const std::string& target, bool fatal) : target_(target) {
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
    if (g_sync_finals) write_back_early(temp_);
    if (create_exclusively(temp_)) return;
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
  if (!g_sync_finals) return;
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
    dirs.push_back(directory_of(f->target_));
  }
  // The renames reach the disk with their directories (best effort: some file systems
  // cannot sync a directory, and the data itself is already synced).
  if (!g_sync_finals) return;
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

namespace {
constexpr size_t kCopyBlock = size_t{1} << 20;
constexpr size_t kTakeBlock = size_t{4} << 20;
const std::string kDashes(56, '-');
// Far more worker threads than a machine runs: beyond some tens of thousands the runtime
// cannot start them and the process crashes in the first parallel loop.
constexpr int32_t kMaxThreads = 1024;

// Prints text as it is and ends the run: the parser's own failures carry no "[EXIT]: ".
[[noreturn]] void leave(const std::string& text) {
  std::cout << text << std::flush;
  end_process(1, text);
}

// Like atoi (optional blanks, optional sign, decimal digits, else 0), but a value beyond the
// 32-bit range saturates instead of wrapping into a small, valid-looking number.
int32_t read_int(const std::string& text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);  // strtol saturates at long's range
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::vector<std::string> items(const std::string& value) {
  std::vector<std::string> list;
  split(',', value, std::back_inserter(list));
  return list;
}

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& name : list) {
    if (!s.empty()) s += ',';
    s += name;
  }
  return s;
}

void append_items(std::vector<std::string>& list, const std::string& value) {
  split(',', value, std::back_inserter(list));
}

// Values that would break the algorithms stop the run where the flag is parsed.
int32_t at_least_one(const char* flag, const std::string& value) {
  const int32_t v = read_int(value);
  if (v < 1) abording(std::string(flag) + " should be >= 1\n type -h to get options");
  return v;
}

int32_t percentage(const std::string& value, int32_t reset, const char* message) {
  const int32_t v = read_int(value);
  if (v >= 1 && v <= 100) return v;
  warning(message);
  return reset;
}

struct option_t {
  const char* flag;
  void (*apply)(Parameter&, const std::string& value);
};

const option_t kOptions[] = {
    {"-ipfq",
     [](Parameter& p, const std::string& v) {
       append_items(p.ipfq, v);
       if (p.ipfq.size() % 2 != 0)
         abording("pfq should contain even number of files\n type -h to get options");
     }},
    {"-isfq", [](Parameter& p, const std::string& v) { append_items(p.isfq, v); }},
    {"-fa", [](Parameter& p, const std::string& v) { append_items(p.fa, v); }},
    {"-opfq",
     [](Parameter& p, const std::string& v) {
       append_items(p.opfq, v);
       if (p.opfq.size() != 2)
         abording("-opfq should be 2 paired fastq files\n type -h to get options");
     }},
    {"-osfq", [](Parameter& p, const std::string& v) { p.osfq = v; }},
    {"-tasks",
     [](Parameter& p, const std::string& v) {
       std::vector<uint8_t> codes;
       for (const auto& item : items(v)) {
         const int code = driver::task_code(item);
         if (code < 0) leave("task: " + item + "unrecognized\n");
         codes.push_back(static_cast<uint8_t>(code));
       }
       p.tasks = codes;
     }},
    {"-batch",
     [](Parameter& p, const std::string& v) {
       p.batch = read_int(v);
       if (p.batch <= 9999) {
         warning("-batch is too small, batch is reset to 10k");
         p.batch = 10000;
       }
     }},
    {"-pthreads",
     [](Parameter& p, const std::string& v) {
       p.pthreads = at_least_one("-pthreads", v);
       if (p.pthreads > kMaxThreads)
         abording("-pthreads should be <= " + std::to_string(kMaxThreads) +
                  "\n type -h to get options");
     }},
    {"-w", [](Parameter& p, const std::string& v) { p.w = at_least_one("-w", v); }},
    {"-w2", [](Parameter& p, const std::string& v) { p.w2 = at_least_one("-w2", v); }},
    {"-lc_n",
     [](Parameter& p, const std::string& v) {
       p.lc_n = percentage(v, 30, "-lc_n in [1, 100],  reset to 30");
     }},
    {"-lc_mono",
     [](Parameter& p, const std::string& v) {
       p.lc_mono = percentage(v, 50, "-lc_mono in [1, 100] reset to 50");
     }},
    {"-lc_di",
     [](Parameter& p, const std::string& v) {
       p.lc_di = percentage(v, 80, "-lc_di in [1, 100], reset to 80");
     }},
    {"-drm_op", [](Parameter& p, const std::string& v) { append_items(p.drm.op, v); }},
    {"-drm_perc_sim",
     [](Parameter& p, const std::string& v) {
       p.drm.perc_sim = read_int(v);
       if (p.drm.perc_sim <= 94) {
         warning("-drm_perc_sim is too small, it is reset to 95");
         p.drm.perc_sim = 95;
       }
     }},
    {"-prm_op",
     [](Parameter& p, const std::string& v) {
       const std::vector<std::string> names = items(v);
       if (names.size() != 2)
         abording("-prm_op requires 2 output fq files\n type -h to get options");
       p.prm.op = {names[0], names[1]};
     }},
    {"-prm_os", [](Parameter& p, const std::string& v) { p.prm.os = v; }},
    {"-trm_vecfa", [](Parameter& p, const std::string& v) { p.trm.vecfa = v; }},
    {"-trm_op", [](Parameter& p, const std::string& v) { append_items(p.trm.op, v); }},
    {"-trm_os", [](Parameter& p, const std::string& v) { append_items(p.trm.os, v); }},
    {"-trm_min_match",
     [](Parameter& p, const std::string& v) {
       p.trm.min_match = at_least_one("-trm_min_match", v);
     }},
    {"-trm_min_rlen", [](Parameter& p, const std::string& v) { p.trm.min_rlen = read_int(v); }},
    {"-trm_q", [](Parameter& p, const std::string& v) { p.trm.q = read_int(v); }},
    {"-fe_k",
     [](Parameter& p, const std::string& v) {
       p.fe_k = read_int(v);
       if (p.fe_k < 1 || p.fe_k > 16) abording("-fe_k in [1, 16]\n type -h to get options");
     }},
    {"-json",
     [](Parameter& p, const std::string& v) {
       if (v.empty()) abording("-json needs a file name\n type --help to get options");
       p.json = v;
     }},
    {"-fe_tsv",
     [](Parameter& p, const std::string& v) {
       if (v.empty()) abording("-fe_tsv needs a file name\n type --help to get options");
       p.fe_tsv = v;
     }},
    {"-gz_level",
     [](Parameter& p, const std::string& v) {
       p.gz_level = read_int(v);
       if (p.gz_level < 1 || p.gz_level > 9)
         abording("-gz_level in [1, 9]\n type --help to get options");
     }},
};

const char kUsage[] =
    "\n"
    "--------------------------------------------------------\n"
    "Parameters\n"
    "-ipfq: comma separated input paired fastq files; the ith and (i+1)th files form a pair "
    "(i is an odd number)\n"
    "-isfq: comma separated input single end fastq files\n"
    "-fa: comma separated input single end fasta files\n"
    "-opfq: comma separated final 2 output fastq paired files\n"
    "-osfq: final output singleton fastq file\n"
    "-batch: default 500000; number of sequence (pairs) to be loaded in the memory (>=10000)\n"
    "-pthreads: default 8; number of cores to use\n"
    "-w, -w2: default 17, 5; sketching window sizes\n"
    "-lc_n, -lc_mono, -lc_di: default 30, 50, 80; defining low complexity sequence\n"
    "\tmax percentage of ambiguous bases, mono nucleotides, and dinucleotides\n"
    "-tasks: default DupRm,Trim,PairedReadMerge,SFrqEst; \n"
    "\ta list of comma separated tasks {DupRm, Trim, PairedReadMerge, SFrqEst}\n"
    "-silent: default false; no screen print-out\n"
    "-noclean: default false; do not remove intermediate files\n"
    "\n"
    "TASK: DupRm\n"
    "-drm_op: comma separated output paired fq files post dup rm\n"
    "-drm_perc_sim: default 98; percent similarity\n"
    "\n"
    "TASK: PairedReadMerge\n"
    "-prm_op: 2 comma separated output unmerged fq files\n"
    "-prm_os: merged single-end fq file\n"
    "\n"
    "TASK: Trim\n"
    "-trm_vecfa: input fasta file storing vectors/primers\n"
    "-trm_op: comma separated output fq paired files\n"
    "-trm_os: merged single-end fq files\n"
    "-trm_min_match: default 13; min match b/t vector and a read to be trimmed\n"
    "-trm_min_rlen: default 70; min read length post-trimming\n"
    "-trm_q: default 2 (ASCII 35 #); min phred score (ASCII >= 33)\n"
    "\n"
    "TASK: SFrqEst -- sequence frequency estimation\n"
    "-fe_k: default 14 (<= 16); substring length to calibrate\n"
    "\n"
    "----------------------------------------------------------\n";

// What --help adds to the usage text: the flags beyond it.
const char kExtensions[] =
    "\n"
    "Extensions\n"
    "--help: this text\n"
    "--version: the program's version\n"
    "-json: run report file (JSON): parameters, inputs, each task's figures, finals\n"
    "-fe_tsv: per-read estimates as a tab-separated file: file, index, read name, estimate\n"
    "\t(gzip when the name ends in .gz); needs SFrqEst in -tasks\n"
    "-progress: default false; progress lines on standard error even when it is no terminal\n"
    "\t(a terminal shows a progress line unless -silent)\n"
    "-gz_level: default 1; gzip level, 1 (fastest) to 9 (smallest), of the outputs whose\n"
    "\tnames end in .gz (every input is read plain or gzip, whatever its name)\n"
    "-nosync: default false; do not wait for the final outputs to reach the disk before\n"
    "\treporting success (faster on a slow disk; a crash of the machine soon after the run\n"
    "\tmay then lose them, as with most tools)\n"
    "\n"
    "----------------------------------------------------------\n";
}  // namespace

namespace driver {
namespace {
void echo(const Parameter& p, const std::string& piece) {
  if (!p.silent) std::cout << piece;
}
const std::string kSep = "\n\t";

// One row per task code, in code order (DupRm, Trim, PairedReadMerge, SFrqEst).
const task_t kTasks[] = {
    {.name = "DupRm",
     .banner = "Duplicate removal...",
     .done = "duplicate removal complete !\t",
     .echo =
         [](const Parameter& p) {
           if (p.drm.op.empty())
             abording("Task DupRm: -drm_op not specified\n type -h to get options");
           echo(p, kSep + " -drm_op " + joined(p.drm.op) + kSep + " -drm_perc_sim " +
                       std::to_string(p.drm.perc_sim));
         },
     .paired_out = [](const Parameter& p) { return p.drm.op; },
     .paired_flag = "-drm_op",
     .entry =
         [](const Parameter& p, orv::low_complexity& lc, const file_lists& files,
            report::task_stats_t& stats) {
           duplicate_removal(files.paired, p.drm, p.w, p.w2, lc, p.batch, p.silent, &stats.drm);
         },
     .check_outputs =
         [](size_t paired, const Parameter& p) { check_output_count(paired, p.drm); }},
    {.name = "Trim",
     .banner = "Trimming ...",
     .done = "trimming complete !\t",
     .reads_single = true,
     // Trim writes every single-end read it keeps into its last -trm_os file: the single-end
     // files it read are superseded, and keeping them would count or consolidate their reads
     // twice (once raw, once trimmed).
     .single = single_update::replaced,
     .echo =
         [](const Parameter& p) {
           if (p.trm.op.empty() || p.trm.os.empty()) {
             echo(p, "\n");
             abording("Task Trim: -trm_op or -trm_os is not specified\n type -h to get options");
           }
           echo(p, kSep + " -trm_op " + joined(p.trm.op) + kSep + " -trm_os " + joined(p.trm.os));
           if (!p.trm.vecfa.empty()) echo(p, "\n\t -trm_vecfa " + p.trm.vecfa);
           echo(p, kSep + " -trm_min_match " + std::to_string(p.trm.min_match) + kSep +
                       " -trm_min_rlen " + std::to_string(p.trm.min_rlen) + kSep + " -trm_q " +
                       std::to_string(p.trm.q));
         },
     .paired_out = [](const Parameter& p) { return p.trm.op; },
     .single_out = [](const Parameter& p) { return p.trm.os; },
     .paired_flag = "-trm_op",
     .single_flag = "-trm_os",
     .single_numbered = true,
     // The vector file is read by Trim: writing over it would lose it too.
     .reads = [](const Parameter& p) { return p.trm.vecfa; },
     .reads_flag = "-trm_vecfa",
     .entry =
         [](const Parameter& p, orv::low_complexity& lc, const file_lists& files,
            report::task_stats_t& stats) {
           trimming(files.paired, files.single, p.trm, lc, p.batch, p.silent, &stats.trm);
         },
     .check_outputs =
         [](size_t paired, const Parameter& p) { check_output_count(paired, p.trm); }},
    {.name = "PairedReadMerge",
     .banner = "Merge paired-read ...",
     .done = "merge paired-read complete!\t",
     .single = single_update::appended,
     .echo =
         [](const Parameter& p) {
           if (p.prm.op.first.empty() || p.prm.os.empty()) {
             echo(p, "\n");
             abording("Task PairedReadMerge: -prm_op or -prm_os is not specified\n type -h to "
                      "get options");
           }
           echo(p, kSep + " -prm_op " + p.prm.op.first + "," + p.prm.op.second + kSep +
                       " -prm_os " + p.prm.os);
         },
     .paired_out =
         [](const Parameter& p) {
           return std::vector<std::string>{p.prm.op.first, p.prm.op.second};
         },
     .single_out = [](const Parameter& p) { return std::vector<std::string>{p.prm.os}; },
     .paired_flag = "-prm_op",
     .single_flag = "-prm_os",
     .entry =
         [](const Parameter& p, orv::low_complexity&, const file_lists& files,
            report::task_stats_t& stats) {
           merge_paired_read(files.paired, p.prm.op, p.prm.os, p.batch, &stats.prm);
         }},
    {.name = "SFrqEst",
     .banner = "Sequence frequency estimate ...",
     .done = "seq frq estimate complete !\t",
     .reads_single = true,
     .echo = [](const Parameter& p) { echo(p, kSep + " -fe_k " + std::to_string(p.fe_k)); },
     .entry =
         [](const Parameter& p, orv::low_complexity&, const file_lists& files,
            report::task_stats_t& stats) {
           estSeqFrq(files.paired, files.single, p.fe_k, p.batch, p.silent, &stats.sfe);
         }},
};
constexpr size_t kTaskCount = sizeof kTasks / sizeof kTasks[0];
}  // namespace

const task_t& task_row(uint8_t code) {
  if (code >= kTaskCount) abording("unknown task code " + std::to_string(code) + ": SC failed");
  return kTasks[code];
}

int task_code(const std::string& name) {
  for (size_t c = 0; c < kTaskCount; ++c)
    if (name == kTasks[c].name) return static_cast<int>(c);
  return -1;
}
}  // namespace driver

Parameter::Parameter(int count, char** vector) : argc(count), argv(vector) {
  char* program = argc > 0 ? argv[0] : nullptr;
  for (int i = 1; i < argc;) {
    const std::string token = argv[i];
    if (token == "-h" || token == "--h") printUsage(program);
    if (token == "--help") printHelp();
    if (token == "--version") printVersion();
    if (token == "-silent" || token == "-noclean" || token == "-progress" || token == "-nosync") {
      (token == "-silent"    ? silent
       : token == "-noclean" ? noclean
       : token == "-nosync"  ? nosync
                             : progress) = true;
      ++i;
      continue;
    }
    const option_t* option = nullptr;
    for (const auto& o : kOptions)
      if (token == o.flag) option = &o;
    if (!option) leave("flag: " + token + " is unknown\n" + " type -h to get options\n");
    if (i + 1 >= argc) printUsage(program);
    option->apply(*this, argv[i + 1]);
    i += 2;
  }
  // Checked once the whole line is read: -tasks may come after -fe_tsv.
  if (!fe_tsv.empty() && std::find(tasks.begin(), tasks.end(), SFrqEst) == tasks.end())
    abording("-fe_tsv needs SFrqEst in -tasks: only SFrqEst makes the estimates\n type --help "
             "to get options");
  printSpec(program);
}

void Parameter::printUsage(char*) {
  std::cout << kUsage << std::flush;
  end_process(1, "usage");
}

void Parameter::printHelp() {
  std::cout << kUsage << kExtensions << std::flush;
  end_process(std::cout ? 0 : 1, "help");
}

void Parameter::printVersion() {
  std::cout << "readprep " << READPREP_VERSION;
  if (READPREP_COMMIT[0] != '\0') std::cout << " (commit " << READPREP_COMMIT << ")";
  std::cout << "\n" << std::flush;
  end_process(std::cout ? 0 : 1, "version");
}

void Parameter::printSpec(char* program) {
  const std::string sep = "\n\t";
  auto echo = [this](const std::string& piece) {
    if (!silent) std::cout << piece;
  };
  echo("\n" + kDashes + "\n" + "Running command: \n" + (program ? program : ""));
  if (!ipfq.empty()) echo(sep + " -ipfq " + joined(ipfq));
  if (!isfq.empty()) echo(sep + " -isfq " + joined(isfq));
  if (!fa.empty()) echo(sep + " -fa " + joined(fa));
  if (opfq.size() != 2) abording("-opfq not not specified\n type -h to get options");
  echo(sep + " -opfq " + joined(opfq));
  if (osfq.empty()) abording("-osfq not not specified\n type -h to get options");
  echo(sep + " -osfq " + osfq);
  echo(sep + " -batch " + std::to_string(batch) + sep + " -pthreads " + std::to_string(pthreads) +
       sep + " -w " + std::to_string(w) + sep + " -w2 " + std::to_string(w2) + sep + " -lc_n " +
       std::to_string(lc_n) + sep + " -lc_mono " + std::to_string(lc_mono) + sep + " -lc_di " +
       std::to_string(lc_di));
  std::string task_names;
  for (const uint8_t code : tasks) {
    const driver::task_t& task = driver::task_row(code);
    if (!task_names.empty()) task_names += ',';
    task_names += task.name;
    task.echo(*this);
  }
  // The extensions only when given, so that the echo of every other command line stays.
  if (!json.empty()) echo(sep + " -json " + json);
  if (!fe_tsv.empty()) echo(sep + " -fe_tsv " + fe_tsv);
  if (progress) echo(sep + " -progress");
  if (gz_level != 0) echo(sep + " -gz_level " + std::to_string(gz_level));
  if (nosync) echo(sep + " -nosync");
  echo(sep + " -tasks " + task_names + "\n" + kDashes + "\n\n");
}

namespace driver {
// The line copy behind append2file, from sources of either form (plain or gzip, told by their
// content) into the target in its own form (gzip when its name ends in ".gz"). With truncate
// the target is emptied first (a copy that replaces, as after a failed rename); otherwise its
// content stays and the lines follow it. Empty lines are dropped unless keep_empty_lines: a
// FASTQ record with an empty sequence is written with empty lines, and dropping them would
// break it. Messages name the target as shown (a final's name while its temporary is
// written), by default the target itself. Without report_sources the "\tappend: " lines are
// left out (a rename that converts between the forms).
copy_result copy_lines(const std::string& target, const std::vector<std::string>& sources,
                       bool truncate, bool keep_empty_lines, const std::string& shown_as,
                       bool report_sources) {
  const std::string& shown = shown_as.empty() ? target : shown_as;
  copy_result result;
  auto fail = [&result](copy_fault fault, const std::string& file, int error) {
    if (result.fault == copy_fault::none) result = {fault, file, error};
  };
  orv::byte_sink out;
  if (!out.open(target, !truncate)) {
    fail(copy_fault::target, target, errno);
    std::cout << "could not open file " << shown << " to append\n";
  }
  std::string buf;
  buf.reserve(2 * kCopyBlock);
  std::vector<char> block(kCopyBlock);
  // Every byte kept into a plain target: each block is read into a buffer that the writer
  // then takes as it is, instead of being copied twice more on the way (a final of 860 MB
  // built from produced files took over a second).
  const bool whole_blocks = keep_empty_lines && !orv::gz_name(target);
  std::string chunk;
  // After each piece handed to the target: a failed write ends the writing, not the reading.
  auto check_written = [&]() {
    if (out.flush()) return;
    fail(copy_fault::target, target, out.error());
    std::cout << "could not write file " << shown << "\n";
    out.close();
  };
  auto drain = [&]() {
    if (out.is_open()) {
      out.write(buf);
      check_written();
    }
    buf.clear();
  };
  for (const auto& source : sources) {
    if (report_sources) std::cout << "\tappend: " << source << " to " << shown << "\n";
    orv::input_stream in(source);
    if (!in.is_open()) {
      fail(copy_fault::source, source, errno);
      std::cout << "Can't open file " << source << " !\n";
      continue;
    }
    // Appending a file to itself would read its own appended lines without end.
    if (out.is_open() && orv::file_identity(source) == orv::file_identity(target)) {
      std::cout << "Can't append file " << source << " to itself !\n";
      fail(copy_fault::source, source, 0);
      continue;
    }
    bool line_open = false;  // the current line has content: its newline is to be written
    while (whole_blocks) {
      chunk.resize(kTakeBlock);
      const std::streamsize got =
          in.rdbuf()->sgetn(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (got <= 0) break;
      chunk.resize(static_cast<size_t>(got));
      line_open = chunk.back() != '\n';
      drain();  // a newline added after the source before, if any, comes first
      if (!out.is_open()) continue;
      out.take_records(chunk, {});
      check_written();
    }
    while (!whole_blocks) {
      const std::streamsize got =
          in.rdbuf()->sgetn(block.data(), static_cast<std::streamsize>(block.size()));
      if (got <= 0) break;
      const char* p = block.data();
      const char* const end = p + got;
      if (keep_empty_lines) {  // every byte stays: only a missing last newline is added
        buf.append(p, end);
        line_open = end[-1] != '\n';
      } else {
        while (p < end) {
          const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
          const char* stop = nl ? nl : end;
          if (stop > p) {
            buf.append(p, stop);
            line_open = true;
          }
          if (!nl) break;
          if (line_open) buf += '\n';
          line_open = false;
          p = nl + 1;
        }
      }
      if (buf.size() >= kCopyBlock) drain();
    }
    if (in.read_failed()) {
      fail(copy_fault::source, source, 0);
      std::cout << "Can't read file " << source << " !\n";
    }
    if (line_open) buf += '\n';  // a last line without its newline gets one
  }
  drain();
  if (out.is_open() && !out.close()) {
    fail(copy_fault::target, target, out.error());
    std::cout << "could not write file " << shown << "\n";
  }
  return result;
}
}  // namespace driver

bool orv::append2file(const std::string& target, const std::vector<std::string>& sources) {
  return driver::copy_lines(target, sources, false, false, "", true).fault ==
         driver::copy_fault::none;
}

namespace driver {
namespace {
// A final file built by appending, into its temporary: a final that cannot be written, or a
// produced file that cannot be read or that changed since the task wrote it, loses data and
// stops the run. The produced files are copied with their empty lines, so records with an
// empty read come out as they were written.
void build_final(const orv::staged_file& final, const std::vector<std::string>& sources,
                 bool report_sources = true) {
  for (const auto& source : sources) orv::check_read_open(source);
  const copy_result r =
      copy_lines(final.temp(), sources, true, true, final.target(), report_sources);
  if (r.fault == copy_fault::target)
    abording("cannot write final output file " + final.target() + ": " + std::strerror(r.error));
  if (r.fault == copy_fault::source)
    abording("cannot read produced file " + r.file + " to build final output file " +
             final.target());
  for (const auto& source : sources) orv::check_read_end(source);
}

// The console line for the old final, which the rename at the end replaces: "delete" where
// there is one, "cannot remove file" where there is none, as removing it first would print.
void announce_replaced(const std::string& final) {
  struct stat st {};
  std::cout << (::lstat(final.c_str(), &st) == 0 ? "\tdelete: " : "\tcannot remove file ")
            << final << "\n";
}

// The sources of finals staged by a move: removed once the finals are in place, silently
// where a hard link stood for the rename or the move converted the file, with the delete
// line where they were copied.
struct moved_sources {
  std::vector<std::string> linked, copied;
};

// As mv does: a rename, or where that cannot be (another file system, say) a copy, then the
// source's removal. Both happen into the temporary here, the removal after the commit. Where
// one name ends in ".gz" and the other does not, the file is written anew in the final's form
// (a conversion that stands for the rename, with its one line).
void stage_move(orv::staged_file& final, const std::string& from, moved_sources& moved) {
  std::cout << "\trenaming " << from << " to " << final.target() << "\n";
  orv::check_read_open(from);
  if (orv::gz_name(from) != orv::gz_name(final.target())) {
    build_final(final, {from}, false);
    moved.linked.push_back(from);
    return;
  }
  if (final.link_from(from)) {
    orv::check_read_end(from);
    moved.linked.push_back(from);
    return;
  }
  std::cout << "\trename failed, copying " << from << " to " << final.target() << " instead\n";
  build_final(final, {from});
  moved.copied.push_back(from);
}

struct file_role_t {
  std::string name;
  std::string role;  // the flag, with the position in its list and the task where it applies
};

void add_roles(std::vector<file_role_t>& roles, const std::vector<std::string>& names,
               const std::string& flag, const std::string& task) {
  for (size_t i = 0; i < names.size(); ++i)
    roles.push_back({names[i], flag + " name " + std::to_string(i + 1) + task});
}

void print_file_lines(const std::vector<std::string>& names) {
  for (const auto& name : names) std::cout << "\n\t\t" << name;
}

// The files a run reads and writes, each with its role on the command line.
struct run_files_t {
  std::vector<file_role_t> inputs;
  std::vector<file_role_t> outputs;  // the finals first, then the report and the table
  size_t renamed = 0;  // the first outputs, written beside their names and renamed into place
};

run_files_t run_files(const Parameter& p) {
  run_files_t f;
  add_roles(f.inputs, p.ipfq, "-ipfq", "");
  add_roles(f.inputs, p.isfq, "-isfq", "");
  add_roles(f.inputs, p.fa, "-fa", "");
  add_roles(f.outputs, p.opfq, "-opfq", "");
  f.outputs.push_back({p.osfq, "-osfq"});
  if (!p.json.empty()) f.outputs.push_back({p.json, "-json"});
  if (!p.fe_tsv.empty()) f.outputs.push_back({p.fe_tsv, "-fe_tsv"});
  f.renamed = f.outputs.size();
  for (size_t t = 0; t < p.tasks.size(); ++t) {
    const task_t& row = task_row(p.tasks[t]);
    const std::string task = " of task " + std::to_string(t + 1) + " (" + row.name + ")";
    const std::string read = row.reads(p);
    if (!read.empty()) f.inputs.push_back({read, row.reads_flag + task});
    add_roles(f.outputs, row.paired_out(p), row.paired_flag, task);
    const std::vector<std::string> single = row.single_out(p);
    if (row.single_numbered)
      add_roles(f.outputs, single, row.single_flag, task);
    else
      for (const auto& name : single) f.outputs.push_back({name, row.single_flag + task});
  }
  return f;
}
}  // namespace

void check_output_names(const Parameter& p) {
  const run_files_t files = run_files(p);
  // Inputs may repeat one another; a written file must be unique among all of them.
  std::map<std::string, const file_role_t*> seen;
  for (const auto& r : files.inputs) seen.emplace(orv::file_identity(r.name), &r);
  for (const auto& r : files.outputs) {
    const auto [it, fresh] = seen.emplace(orv::file_identity(r.name), &r);
    if (!fresh)
      abording(r.name + " (" + r.role + ") is the same file as " + it->second->name + " (" +
               it->second->role +
               "): a file the run writes must differ from every input and every other output");
  }
}

namespace {
// Why name cannot be written where it is, or "" when it can. A final is built beside its
// name and renamed over it, so only its directory must take a new file; a task output is
// written in place, so an existing one must be writable too.
std::string output_obstacle(const std::string& name, bool renamed_into_place) {
  if (name.empty() || name.back() == '/') return "the name is a directory's";
  const std::string dir = orv::directory_of(name);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return errno == ENOENT ? "directory " + dir + " does not exist"
                           : "directory " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
  if (::stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    // A device or a pipe would be renamed over, or could not be read back by the next task.
    if (!S_ISREG(st.st_mode)) return "it exists and is not a regular file";
    if (!renamed_into_place && ::access(name.c_str(), W_OK) != 0) return std::strerror(errno);
  }
  const size_t base = name.size() - name.find_last_of('/') - 1;
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (limit > 0 && base > static_cast<size_t>(limit))
    return "the name is " + std::to_string(base) + " bytes long, more than the " +
           std::to_string(limit) + " the file system allows";
  // The one sure test that the directory takes a new file: make one, of a name of ours.
  const std::string probe = dir + "/.readprep." + std::to_string(::getpid()) + ".probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno != EEXIST) return std::strerror(errno);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  return "";
}
}  // namespace

void check_output_files(const Parameter& p) {
  const run_files_t files = run_files(p);
  for (size_t i = 0; i < files.outputs.size(); ++i) {
    const file_role_t& r = files.outputs[i];
    const std::string why = output_obstacle(r.name, i < files.renamed);
    if (!why.empty())
      abording("cannot create output file " + r.name + " (" + r.role + "): " + why);
  }
  // The tasks' own output-count checks, on the paired list each task will be handed.
  size_t paired = p.ipfq.size();
  for (const uint8_t code : p.tasks) {
    const task_t& task = task_row(code);
    if (task.check_outputs) task.check_outputs(paired, p);
    const size_t written = task.paired_out(p).size();
    if (written > 0) paired = written;
  }
}

void check_input_files(const Parameter& p) {
  for (const auto& name : p.ipfq) orv::require_readable_file(name);
  for (const auto& name : p.isfq) orv::require_readable_file(name);
  // Opening an input that a task will read finds its first record: a file that is not FASTQ
  // (or damaged at the start) stops the run now, not after the tasks before its reader.
  const bool reads_single = std::any_of(p.tasks.begin(), p.tasks.end(), [](uint8_t code) {
    return task_row(code).reads_single;
  });
  if (!p.tasks.empty())
    for (const auto& name : p.ipfq) orv::fastq_source probe(name);
  if (reads_single)
    for (const auto& name : p.isfq) orv::fastq_source probe(name);
  // A missing vector file would otherwise stop the run only when Trim starts, possibly after
  // a long duplicate removal.
  for (const uint8_t code : p.tasks) {
    const std::string read = task_row(code).reads(p);
    if (!read.empty()) orv::require_readable_file(read);
  }
}

// A whole file written at once into the temporary of its staged output.
void write_whole_file(const orv::staged_file& file, const std::string& text) {
  orv::output_file out;
  out.open(file.temp());
  out.write(text);
  out.close();
  file.sync();
}

int64_t peak_memory_bytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;  // Linux counts kilobytes
}

// The lists once the task has written its outputs.
void update_lists(const task_t& task, const Parameter& p, file_lists& files) {
  const std::vector<std::string> paired = task.paired_out(p), single = task.single_out(p);
  if (!paired.empty()) files.paired = paired;
  if (task.single == single_update::replaced) files.single = single;
  if (task.single == single_update::appended)
    files.single.insert(files.single.end(), single.begin(), single.end());
  files.intermediate_files.insert(paired.begin(), paired.end());
  files.intermediate_files.insert(single.begin(), single.end());
}

// The produced files the three finals are built from, in list order: the first and second
// files of the last paired list and the single-end files, command-line inputs left out.
struct final_sources {
  std::vector<std::string> first, second, single;
};
final_sources sources_of_finals(const std::vector<std::string>& paired,
                                const std::vector<std::string>& single,
                                const std::set<std::string>& input_files) {
  final_sources f;
  for (size_t i = 0; i + 1 < paired.size(); i += 2) {
    if (input_files.count(paired[i])) continue;
    f.first.push_back(paired[i]);
    f.second.push_back(paired[i + 1]);
  }
  for (const auto& name : single)
    if (!input_files.count(name)) f.single.push_back(name);
  return f;
}
// A final whose one source is renamed into place (-noclean keeps the sources: then copied).
bool moved_into_place(const std::vector<std::string>& sources, bool noclean) {
  return sources.size() == 1 && !noclean;
}

// The sources the consolidation will find for the finals, from the lists as they stand
// before task from: known before that task runs, since every task's lists follow from the
// task list.
final_sources finals_from(const Parameter& p, file_lists files, size_t from) {
  for (size_t t = from; t < p.tasks.size(); ++t) update_lists(task_row(p.tasks[t]), p, files);
  return sources_of_finals(files.paired, files.single, files.input_files);
}

// The task outputs that the consolidation will move into place as finals (the others it
// copies into new files): known from the task list before the first task runs.
std::vector<std::string> outputs_moved_to_finals(const Parameter& p, const file_lists& files) {
  const final_sources f = finals_from(p, files, 0);
  std::vector<std::string> moved;
  if (moved_into_place(f.first, p.noclean)) moved = {f.first[0], f.second[0]};
  if (moved_into_place(f.single, p.noclean)) moved.push_back(f.single[0]);
  return moved;
}

void run_task(uint8_t code, const Parameter& p, orv::low_complexity& lc, file_lists& files,
              double& last, report::task_stats_t& stats) {
  const task_t& task = task_row(code);
  const bool quiet = p.silent;
  orv::set_activity(std::string("running ") + task.name + " (a smaller -batch needs less memory)");
  if (!quiet) {
    std::cout << task.banner << "\n\tinput: ";
    print_file_lines(files.paired);
    if (task.reads_single) print_file_lines(files.single);
    std::cout << "\n\n" << std::flush;
  }
  task.entry(p, lc, files, stats);
  update_lists(task, p, files);
  if (quiet) return;
  const std::vector<std::string> paired = task.paired_out(p), single = task.single_out(p);
  if (!paired.empty() || !single.empty()) {
    std::cout << "\n\toutput:";
    print_file_lines(paired);
    print_file_lines(single);
    std::cout << "\n\n";
  }
  print_time(task.done, last);
}

// A final holds what its sources held; a source the run did not count leaves the final to be
// counted by reading it.
void tally_final(const std::string& final_name, const std::vector<std::string>& sources) {
  auto& tallies = report::file_tallies();
  report::file_tally_t sum;
  for (const auto& source : sources) {
    const auto it = tallies.find(source);
    if (it == tallies.end()) {
      tallies.erase(final_name);
      return;
    }
    sum.records += it->second.records;
    sum.bases += it->second.bases;
  }
  tallies[final_name] = sum;
}

// ---- finals prepared while the last tasks run ----
void early_finals::start(const std::vector<std::string>& first,
                         const std::vector<std::string>& second,
                         const std::vector<std::string>& single,
                         const std::vector<std::string>& opfq, const std::string& osfq,
                         bool noclean) {
  const bool sync = orv::sync_finals();
  std::vector<std::string> moved;
  auto plan = [&](const std::string& target, const std::vector<std::string>& sources) {
    if (moved_into_place(sources, noclean)) {
      moved.push_back(sources[0]);
      return;
    }
    if (sources.empty() || orv::gz_name(target)) return;
    if (auto file = orv::staged_file::try_create(target))
      jobs_.push_back({std::move(file), sources, {}, false});
  };
  plan(opfq[0], first);
  plan(opfq[1], second);
  plan(osfq, single);
  if (jobs_.empty() && (!sync || moved.empty())) return;
  try {
    thread_ = std::jthread([this, sync, moved](std::stop_token stop) {
      for (job_t& job : jobs_) job.complete = copy(job, sync, stop);
      if (!sync) return;
      for (const std::string& name : moved) {  // a failure is met again by the final's sync
        if (stop.stop_requested()) return;
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
      }
    });
  } catch (const std::system_error&) {
    // no thread to be had (a tight process limit): the consolidation does all the work
  }
}

std::unique_ptr<orv::staged_file> early_finals::staged(const std::string& target,
                                                       const std::vector<std::string>& sources,
                                                       bool& complete) {
  wait();
  complete = false;
  for (job_t& job : jobs_) {
    if (!job.file || job.file->target() != target || job.sources != sources) continue;
    complete = job.complete;
    for (size_t i = 0; complete && i < sources.size(); ++i) {
      orv::file_state_t now{};
      complete = orv::state_of(sources[i], now) && now == job.seen[i];
    }
    return std::move(job.file);
  }
  return std::make_unique<orv::staged_file>(target);
}

namespace {
// Copies size bytes of in to the end of out, in the kernel where it can.
bool copy_bytes(int in, int out, int64_t size, bool sync, const std::stop_token& stop) {
  constexpr int64_t kStep = int64_t{16} << 20;  // early writeback, as the writers do
  std::vector<char> buf;
  bool in_kernel = true;
  for (off_t at = 0; at < size;) {
    if (stop.stop_requested()) return false;
    const size_t want = static_cast<size_t>(std::min(kStep, size - at));
    ssize_t got;
    if (in_kernel) {
      got = ::copy_file_range(in, &at, out, nullptr, want, 0);  // moves at on
      if (got < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP || errno == EBADF)) {
        in_kernel = false;  // not between these files: through a buffer
        continue;
      }
    } else {
      buf.resize(static_cast<size_t>(kStep));
      got = ::pread(in, buf.data(), want, at);
      if (got > 0 && !orv::write_full(out, buf.data(), static_cast<size_t>(got))) return false;
      if (got > 0) at += got;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file ended early
    if (sync) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return true;
}
}  // namespace

bool early_finals::copy(job_t& job, bool sync, const std::stop_token& stop) {
  const int out = ::open(job.file->temp().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return false;
  bool ok = true;
  for (const std::string& source : job.sources) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    orv::file_state_t before{}, after{};
    ok = in >= 0 && orv::state_of(in, before);
    const int64_t size = ok ? before.size : 0;
    unsigned char head[2] = {0, 0}, last = '\n';
    // gzip content is left to the consolidation, which decompresses it
    ok = ok && (size < 2 || ::pread(in, head, 2, 0) == 2);
    ok = ok && !(head[0] == 0x1f && head[1] == 0x8b);
    ok = ok && copy_bytes(in, out, size, sync, stop);
    ok = ok && (size == 0 || ::pread(in, &last, 1, size - 1) == 1);
    ok = ok && (last == '\n' || orv::write_full(out, "\n", 1));
    ok = ok && orv::state_of(in, after) && after == before;
    if (in >= 0) ::close(in);
    if (!ok) break;
    job.seen.push_back(before);
  }
  ok = ok && (!sync || ::fsync(out) == 0);
  return ::close(out) == 0 && ok;
}

// build_final, or where the early copy made the final, what build_final would have checked
// and printed.
void finish_final(const orv::staged_file& final, const std::vector<std::string>& sources,
                  bool copied) {
  if (!copied) return build_final(final, sources);
  for (const auto& source : sources) orv::check_read_open(source);
  for (const auto& source : sources)
    std::cout << "\tappend: " << source << " to " << final.target() << "\n";
  for (const auto& source : sources) orv::check_read_end(source);
}

void consolidate(const std::vector<std::string>& paired, const std::vector<std::string>& single,
                 const std::set<std::string>& input_files,
                 std::set<std::string>& intermediate_files, const std::vector<std::string>& opfq,
                 const std::string& osfq, bool noclean, early_finals* early) {
  early_finals none;
  if (!early) early = &none;
  if (paired.size() % 2 != 0 || opfq.size() != 2)
    abording("consolidate: paired lists of odd length SC failed");
  final_sources sources = sources_of_finals(paired, single, input_files);
  std::vector<std::string>& a = sources.first;
  std::vector<std::string>& b = sources.second;
  std::vector<std::string>& c = sources.single;
  for (const auto* list : {&a, &b, &c})
    for (const auto& name : *list) intermediate_files.erase(name);
  tally_final(opfq[0], a);
  tally_final(opfq[1], b);
  tally_final(osfq, c);
  // Every final is built under a temporary name and they replace the old ones together at
  // the end: a run that fails before leaves the old finals as they were.
  bool first_copied, second_copied, singles_copied;
  const auto first = early->staged(opfq[0], a, first_copied);
  const auto second = early->staged(opfq[1], b, second_copied);
  const auto singles = early->staged(osfq, c, singles_copied);
  moved_sources moved;
  if (moved_into_place(a, noclean)) {
    stage_move(*first, a[0], moved);
    stage_move(*second, b[0], moved);
    a.clear();
    b.clear();
  } else {
    announce_replaced(opfq[0]);
    announce_replaced(opfq[1]);
    finish_final(*first, a, first_copied);
    finish_final(*second, b, second_copied);
  }
  if (moved_into_place(c, noclean)) {
    stage_move(*singles, c[0], moved);
    c.clear();
  } else {
    announce_replaced(osfq);
    finish_final(*singles, c, singles_copied);
  }
  for (const auto* f : {first.get(), second.get(), singles.get()}) f->sync();
  orv::staged_file::commit({first.get(), second.get(), singles.get()});
  for (const auto& name : moved.linked) ::unlink(name.c_str());
  std::vector<std::string> gone(moved.copied);
  if (!noclean) {
    for (const auto* list : {&a, &b, &c}) gone.insert(gone.end(), list->begin(), list->end());
    gone.insert(gone.end(), intermediate_files.begin(), intermediate_files.end());
  }
  orv::deletefiles(gone);
}

int run(int argc, char** argv) {
  double start = get_time();
  double last = start;  // parsing and the echo count towards the first task's time
#ifndef READPREP_FUZZ
  orv::stop_when_out_of_memory();  // a fuzzer reports running out itself
#endif
  orv::set_activity("reading the command line");
  const Parameter p(argc, argv);
  // Nothing has been touched yet: refuse a run that would destroy its own data or could not
  // read its inputs, before the first task opens anything.
  orv::set_activity("checking the input and output files");
  check_output_names(p);
  // From here on every input is recorded at its first open: the checks below open them.
  orv::track_identities(true);
  check_input_files(p);
  check_output_files(p);
  file_lists files;
  files.paired = p.ipfq;
  files.single = p.isfq;
  for (const auto* list : {&p.ipfq, &p.isfq, &p.fa})
    files.input_files.insert(list->begin(), list->end());
  orv::set_sync_finals(!p.nosync);
  if (!p.nosync)
    for (const auto& name : outputs_moved_to_finals(p, files)) orv::write_back_early(name);
  omp_set_num_threads(p.pthreads);
  orv::set_gz_level(p.gz_level != 0 ? p.gz_level : orv::kDefaultGzLevel);
  orv::low_complexity lc{p.lc_n, p.lc_mono, p.lc_di};
  orv::progress_start(orv::choose_progress_mode(p.silent, p.progress, ::isatty(2)));
  report::run_t record;
  size_t tsv_task = p.tasks.size();  // the last SFrqEst writes -fe_tsv
  for (size_t t = 0; t < p.tasks.size(); ++t)
    if (p.tasks[t] == SFrqEst) tsv_task = t;
  // The table and the report are written beside their names and renamed into place once the
  // run has succeeded: a failed run leaves earlier ones as they were.
  std::vector<std::unique_ptr<orv::staged_file>> staged;
  // After the last task that writes files, the finals' sources are complete: the finals are
  // prepared while the tasks after it run.
  size_t last_writer = p.tasks.size();
  for (size_t t = 0; t < p.tasks.size(); ++t) {
    const task_t& task = task_row(p.tasks[t]);
    if (!task.paired_out(p).empty() || !task.single_out(p).empty()) last_writer = t;
  }
  early_finals early;
  for (size_t t = 0; t < p.tasks.size(); ++t) {
    const uint8_t code = p.tasks[t];
    report::task_run_t& task = record.tasks.emplace_back();
    task.code = code;
    task.inputs_paired = files.paired;
    if (task_row(code).reads_single) task.inputs_single = files.single;
    const double began = get_time();
    orv::progress_task(task_row(code).name);
    run_task(code, p, lc, files, last, task.stats);
    std::vector<int32_t>& estimates = task.stats.sfe.estimate_values;
    if (code == SFrqEst && t == tsv_task && !p.fe_tsv.empty()) {
      orv::set_activity("writing the estimate table " + p.fe_tsv);
      orv::progress_pass("estimate table", 1, 1, static_cast<int64_t>(estimates.size()));
      staged.push_back(std::make_unique<orv::staged_file>(p.fe_tsv));
      write_estimate_table(staged.back()->temp(), task.stats.sfe.files, estimates);
      staged.back()->sync();
    }
    std::vector<int32_t>().swap(estimates);  // 4 bytes a read, needed no longer
    orv::progress_task("");
    orv::forget_outputs();  // finished: a later failure leaves them in place
    task.wall_seconds = get_time() - began;
    task.outputs_paired = task_row(code).paired_out(p);
    task.outputs_single = task_row(code).single_out(p);
    if (t == last_writer && t + 1 < p.tasks.size()) {
      const final_sources f = finals_from(p, files, t + 1);
      early.start(f.first, f.second, f.single, p.opfq, p.osfq, p.noclean);
    }
  }
  orv::progress_stop();
  if (!p.silent) std::cout << "\nconsolidate output files...\n";
  orv::set_activity("building the final outputs");
  consolidate(files.paired, files.single, files.input_files, files.intermediate_files, p.opfq,
              p.osfq, p.noclean, &early);
  if (!p.json.empty()) {
    orv::set_activity("writing the run report " + p.json);
    record.wall_seconds = get_time() - start;
    record.peak_memory_bytes = peak_memory_bytes();
    const std::string text =
        report::to_json(p, record, READPREP_VERSION, READPREP_COMMIT)
            .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    staged.push_back(std::make_unique<orv::staged_file>(p.json));
    write_whole_file(*staged.back(), text);
  }
  if (!p.silent) {
    print_time("Whole program takes \t", start);
    std::cout << "DONE!\n";
  }
  std::cout.flush();
  if (!std::cout) return 1;  // a lost log (standard output full or closed) is no success
  std::vector<orv::staged_file*> ready;
  for (const auto& file : staged) ready.push_back(file.get());
  if (!ready.empty()) orv::staged_file::commit(ready);
  return 0;
}
}  // namespace driver

#ifndef NO_ENTRY_POINT
int main(int argc, char** argv) {
  orv::restart_with_run_settings(argv);
  std::ios::sync_with_stdio(false);
  return driver::run(argc, argv);
}
#endif
