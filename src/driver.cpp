// The driver: the task table, the checks of a run's input and output files before any task
// starts, and the run itself, which hands the file lists on from task to task.
#include "driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_stream.h"
#include "low_complexity.h"
#include "orv_utils.h"
#include "parameter.h"
#include "progress.h"
#include "read_bio_file.h"
#include "report_json.h"
#include "run_report.h"
#include "seq_frq_est.h"
#include "tasks.h"
#include "version.h"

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
           duplicate_removal(files.paired, p.drm, p.w, p.w2, lc, p.batch, p.silent, &stats.drm,
                             p.output());
         },
     .check_outputs = [](size_t paired, const Parameter& p) { check_output_count(paired, p.drm); }},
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
           trimming(files.paired, files.single, p.trm, lc, p.batch, p.silent, &stats.trm,
                    p.output());
         },
     .check_outputs = [](size_t paired, const Parameter& p) { check_output_count(paired, p.trm); }},
    {.name = "PairedReadMerge",
     .banner = "Merge paired-read ...",
     .done = "merge paired-read complete!\t",
     .single = single_update::appended,
     .echo =
         [](const Parameter& p) {
           if (p.prm.op.first.empty() || p.prm.os.empty()) {
             echo(p, "\n");
             abording(
                 "Task PairedReadMerge: -prm_op or -prm_os is not specified\n type -h to "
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
           merge_paired_read(files.paired, p.prm.op, p.prm.os, p.batch, &stats.prm, p.output(),
                             {.strict = p.prm.mode == merge_mode::strict,
                              .stagger = p.prm.stagger,
                              .keep_orientation = p.prm.keep_orientation});
         }},
    {.name = "SFrqEst",
     .banner = "Sequence frequency estimate ...",
     .done = "seq frq estimate complete !\t",
     .reads_single = true,
     .echo = [](const Parameter& p) { echo(p, kSep + " -fe_k " + std::to_string(p.fe_k)); },
     .entry =
         [](const Parameter& p, orv::low_complexity&, const file_lists& files,
            report::task_stats_t& stats) {
           estSeqFrq(files.paired, files.single, p.fe_k, p.batch, p.silent, &stats.sfe,
                     p.log_counts_and_estimates);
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

namespace driver {
using detail::final_sources;
using detail::moved_into_place;
using detail::sources_of_finals;

namespace {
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
    if (!why.empty()) abording("cannot create output file " + r.name + " (" + r.role + "): " + why);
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
  const bool reads_single = std::any_of(p.tasks.begin(), p.tasks.end(),
                                        [](uint8_t code) { return task_row(code).reads_single; });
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
  out.open(file.temp(), file.settings());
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
  if (!p.merged_final.empty() && &task == &task_row(PairedReadMerge))
    files.merged.insert(single.begin(), single.end());
}

// The single-end files of the singles final, and with merged those kept apart from it.
std::vector<std::string> singles_of(const file_lists& files, bool merged = false) {
  std::vector<std::string> out;
  for (const auto& name : files.single)
    if (files.merged.count(name) == (merged ? 1u : 0u)) out.push_back(name);
  return out;
}

// The sources the consolidation will find for the finals, from the lists as they stand
// before task from: known before that task runs, since every task's lists follow from the
// task list.
final_sources finals_from(const Parameter& p, file_lists files, size_t from) {
  for (size_t t = from; t < p.tasks.size(); ++t) update_lists(task_row(p.tasks[t]), p, files);
  return sources_of_finals(files.paired, singles_of(files), files.input_files);
}

// The task outputs that the consolidation will move into place as finals (the others it
// copies into new files): known from the task list before the first task runs. An output
// moved into a final of the other form (plain into ".gz", say) is written anew, so it is no
// final's data: the disk need not take it, and the final's sync would wait behind it.
std::vector<std::string> outputs_moved_to_finals(const Parameter& p, const file_lists& files) {
  const final_sources f = finals_from(p, files, 0);
  std::vector<std::string> moved;
  auto keep = [&moved](const std::string& output, const std::string& final) {
    if (orv::gz_name(output) == orv::gz_name(final)) moved.push_back(output);
  };
  if (moved_into_place(f.first, p.noclean)) {
    keep(f.first[0], p.opfq[0]);
    keep(f.second[0], p.opfq[1]);
  }
  if (moved_into_place(f.single, p.noclean)) keep(f.single[0], p.osfq);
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

namespace {
// The stack size the OpenMP runtime gives its threads: OMP_STACKSIZE or GOMP_STACKSIZE ("512K",
// "8M"; a bare number counts KiB). 0 where neither is set: the runtime then takes the system's
// default, as pthread_create does.
size_t worker_stack_size() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    while (*end == ' ') ++end;
    const char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(*end)));
    const int shift = unit == 'B' ? 0 : unit == 'M' ? 20 : unit == 'G' ? 30 : 10;
    if (end != text && n > 0) return static_cast<size_t>(n << shift);
  }
  return 0;
}

// The threads of this process as the kernel lists them; -1 where /proc cannot tell.
int live_threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// Starts the team of worker threads once, or ends the run with the reason. libgomp ends the
// process itself where it cannot make a thread of a team (a tight process limit, no memory
// for a stack), with a text of its own and no "[EXIT]" line, at whatever loop first needs
// one. So the team is tried beforehand with threads of our own, all alive at once as the
// team's would be and with its stack size, and then started right away: the runtime keeps
// its threads for the later loops, so none is made in the middle of the run.
void start_workers(int threads) {
  omp_set_num_threads(threads);
  if (threads <= 1) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (const size_t stack = worker_stack_size(); stack > 0) pthread_attr_setstacksize(&attr, stack);
  std::mutex hold;  // each probe waits for it, so that all of them are alive at the same time
  auto probe = [](void* held) -> void* {
    const std::lock_guard<std::mutex> released(*static_cast<std::mutex*>(held));
    return nullptr;
  };
  const int before = live_threads();
  std::vector<pthread_t> probes;
  int error = 0;
  {
    const std::lock_guard<std::mutex> held(hold);
    for (int i = 1; i < threads && error == 0; ++i) {
      pthread_t t;
      error = pthread_create(&t, &attr, probe, &hold);
      if (error == 0) probes.push_back(t);
    }
  }
  for (const pthread_t t : probes) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (error != 0)
    abording("cannot start " + std::to_string(threads) + " threads (" + std::strerror(error) + ")");
  // A joined thread still counts towards the process limit until the kernel has released it, a
  // moment after the join (not seen in 2000 tries, but nothing orders the two): the runtime's
  // threads made before that would fail. At most a second.
  for (int waits = 0; before >= 0 && live_threads() > before && waits < 10000; ++waits)
    ::usleep(100);
  int team = 0;  // an empty region would be compiled away, starting nothing
#pragma omp parallel
  {
#pragma omp single
    team = omp_get_num_threads();
  }
  (void)team;
}
}  // namespace

int run(int argc, char** argv) {
  const double start = get_time();
#ifndef READPREP_FUZZ
  orv::stop_when_out_of_memory();  // a fuzzer reports running out itself
#endif
  orv::set_activity("reading the command line");
  const Parameter p(argc, argv);
  return run(p, {}, start);
}

int run(const Parameter& p, const run_hooks& hooks, double start) {
  double last = start;  // parsing and the echo count towards the first task's time
  // Before the checks of the inputs, whose first records are split by the workers.
  orv::set_activity("starting the worker threads");
  start_workers(p.pthreads);
  // Nothing has been touched yet: refuse a run that would destroy its own data or could not
  // read its inputs, before the first task opens anything.
  orv::set_activity("checking the input and output files");
  check_output_names(p);
  // From here on every input is recorded at its first open: the checks below open them.
  orv::track_identities(true);
  // A gzip input inflated once serves every reading of it by the tasks (DupRm and SFrqEst
  // read theirs twice), from a plain copy beside the finals.
  orv::keep_inflated_copies(orv::directory_of(p.opfq[0]));
  check_input_files(p);
  check_output_files(p);
  file_lists files;
  files.paired = p.ipfq;
  files.single = p.isfq;
  for (const auto* list : {&p.ipfq, &p.isfq, &p.fa})
    files.input_files.insert(list->begin(), list->end());
  const orv::output_settings output = p.output();
  if (output.sync)
    for (const auto& name : outputs_moved_to_finals(p, files)) orv::write_back_early(name);
  // Outputs that the consolidation would write anew into gzip finals are compressed as
  // they are written instead.
  early_finals early(output);
  {
    const final_sources f = finals_from(p, files, 0);
    early.copy_while_written(f.first, f.second, f.single, p.opfq, p.osfq, p.noclean);
  }
  orv::low_complexity lc = p.lc_mode == lc_mode_t::entropy
                               ? orv::low_complexity::entropy(p.lc_n, p.lc_entropy)
                               : orv::low_complexity{p.lc_n, p.lc_mono, p.lc_di};
  orv::progress_start(
      orv::choose_progress_mode(p.silent || p.no_progress, p.progress, ::isatty(2)));
  orv::progress_quiet_notes(p.silent || p.no_progress);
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
      staged.push_back(std::make_unique<orv::staged_file>(p.fe_tsv, output));
      write_estimate_table(staged.back()->temp(), task.stats.sfe.files, estimates, output);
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
  orv::progress_quiet_notes(false);
  orv::keep_inflated_copies("");  // their disk space back; the consolidation reads each once
  if (!p.silent) std::cout << "\nconsolidate output files...\n";
  orv::set_activity("building the final outputs");
  staged_finals finals =
      stage_finals(files.paired, singles_of(files), files.input_files, files.intermediate_files,
                   p.opfq, p.osfq, p.noclean, output, &early);
  if (!p.merged_final.empty()) {
    staged.push_back(std::make_unique<orv::staged_file>(p.merged_final, output));
    build_final(*staged.back(), singles_of(files, true));
    staged.back()->sync();
    tally_final(p.merged_final, singles_of(files, true));
  }
  // The report counts the finals and the run up to here; it goes into place with them.
  record.wall_seconds = get_time() - start;
  record.peak_memory_bytes = peak_memory_bytes();
  if (!p.json.empty()) {
    orv::set_activity("writing the run report " + p.json);
    const std::string text =
        report::to_json(p, record, READPREP_VERSION, READPREP_COMMIT)
            .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n";
    staged.push_back(std::make_unique<orv::staged_file>(p.json, output));
    write_whole_file(*staged.back(), text);
  }
  // A lost log (standard output full or closed) is no success: where it is lost before the
  // commit, the old finals, table and report stay.
  std::cout.flush();
  if (!std::cout) return 1;
  std::vector<orv::staged_file*> ready;
  for (const auto& file : staged) ready.push_back(file.get());
  if (hooks.before_commit) hooks.before_commit(record, ready);
  finals.commit(ready);
  if (!p.silent) {
    print_time("Whole program takes \t", start);
    std::cout << "DONE!\n";
  }
  std::cout.flush();
  if (hooks.after_commit) hooks.after_commit(record);
  return std::cout ? 0 : 1;
}
}  // namespace driver
