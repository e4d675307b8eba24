// The options of `readprep clean`, read with CLI11; the values follow the strict rules of the
// extension flags (cli:: in parameter.h).
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "clean.h"
#include "parameter.h"

namespace clean {
namespace {
constexpr int32_t kMaxThreads = 1024;  // as -pthreads
// Bounds only the default; --threads itself may go up to kMaxThreads.
constexpr int32_t kDefaultThreadCap = 16;

// The CPUs this process may run on (its affinity mask), at least one.
int32_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails, for one, where the kernel's CPU mask is larger than cpu_set_t; the run then
  // counts on one CPU.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The memory this process may use: the machine's, or its control group's limit where that
// is smaller (a batch job's allocation).
int64_t usable_memory() {
  int64_t bytes = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  // The cgroup v2 file, then the v1 file. One that is missing fails the read below and leaves
  // bytes as it was, and so does the huge number v1 shows for no limit.
  for (const char* limit :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(limit);
    int64_t v = 0;
    if (in >> v && v > 0 && v < bytes) bytes = v;  // "max" reads as no number
  }
  return bytes;
}

// Ties a word of --tasks to the code the run knows the task by.
struct task_word {
  const char* word;
  uint8_t code;
};
constexpr std::array<task_word, 4> kTaskWords{
    {{"dedup", DupRm}, {"trim", Trim}, {"merge", PairedReadMerge}, {"kmer", SFrqEst}}};

// "--tasks": the words in the order given, each once; "" when good, else the message.
std::string read_tasks(const std::string& text, std::vector<uint8_t>& codes) {
  // The list replaces the default tasks and does not add to them. After an error codes may hold
  // the words before the bad one, so the caller must not use it.
  codes.clear();
  std::stringstream in(text);
  std::string word;
  std::vector<std::string> seen;
  // An empty word, as in "trim,,merge", is refused as unknown, but getline yields no word after a
  // final comma: "trim," gives just "trim". The check after the loop catches that, and the empty
  // text too, where codes.empty() must be tested before text.back().
  while (std::getline(in, word, ',')) {
    const auto it = std::find_if(kTaskWords.begin(), kTaskWords.end(),
                                 [&](const task_word& t) { return word == t.word; });
    if (it == kTaskWords.end())
      return "--tasks: " + word + " is not one of dedup, trim, merge or kmer";
    if (std::find(seen.begin(), seen.end(), word) != seen.end())
      return "--tasks: " + word + " is given twice";
    seen.push_back(word);
    codes.push_back(it->code);
  }
  if (codes.empty() || text.back() == ',') return "--tasks: " + text + " is not a list of tasks";
  return "";
}

// A name that becomes part of file names in the output folder: no folder, no control bytes.
std::string sample_obstacle(const std::string& name) {
  // Each reason is worded to follow "sample name '...'" in the message parse builds; "" means the
  // name can be used.
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "names a folder";
  for (const char c : name) {
    if (c == '/') return "holds a /";
    // Without the cast, bytes of 0x80 and up would be negative where char is signed, and names
    // with UTF-8 letters would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "holds a control character";
  }
  return "";
}

const char kFooter[] =
    "Files: one FASTQ file is single-end reads; 2k files are k lanes of one sample, given\n"
    "R1 R2, R1 R2, ... (plain or gzip). Outputs in DIR: SAMPLE_R1.fq.gz and SAMPLE_R2.fq.gz\n"
    "(pairs kept as pairs), SAMPLE_merged.fq.gz, SAMPLE_singles.fq.gz (lone mates and\n"
    "single-end reads), SAMPLE.json (the run report), SAMPLE_estimates.tsv.gz and SAMPLE.log.\n"
    "Exit status: 0 done, 1 bad data or a failed run, 2 a mistake on the command line.\n";
}  // namespace

// Takes off the folder, then at most one suffix of each group in turn:
// "/data/S1_L001_R1_001.fastq.gz" becomes "S1_L001_R1_001.fastq", "S1_L001_R1_001" and at last
// "S1_L001". A path that ends in "/" gives "", which sample_obstacle refuses.
std::string sample_of(const std::string& file) {
  std::string name = file.substr(file.find_last_of('/') + 1);
  auto strip = [&name](std::string_view suffix) {
    // The name must be longer than the suffix, so stripping never leaves it empty: a file called
    // ".gz" keeps its name.
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      name.resize(name.size() - suffix.size());
      return true;
    }
    return false;
  };
  for (const char* ext : {".gz", ".bgz", ".bz2", ".xz", ".zst"})
    if (strip(ext)) break;
  for (const char* ext : {".fastq", ".fq", ".txt"})
    if (strip(ext)) break;
  for (const char* mate : {"_R1_001", "_R1", "_1", ".1"})
    if (strip(mate)) break;
  return name;
}

// Declares the options, lets CLI11 split the command line, then checks the values one by one and
// stops at the first bad one. With stop set, the caller prints out and err and exits with status;
// otherwise o is complete, defaults included.
parsed parse(int argc, const char* const* argv) {
  parsed r;
  options& o = r.o;
  CLI::App app{
      "readprep clean: duplicates removed, adapters and low-quality ends cut, "
      "overlapping pairs merged, every read's frequency estimated, in one command.",
      "readprep clean"};
  app.footer(kFooter);
  app.get_formatter()->column_width(30);
  // Taken as text, so that the cli:: rules and read_tasks judge the values and word the errors,
  // not CLI11's own conversions.
  std::string threads, min_length, quality, tasks, sample, max_memory;
  // The flags switch off what is on by default; they are turned round into the positive fields of
  // o at the end.
  bool no_adapter_mode = false, no_entropy = false, no_swapped = false, no_stagger = false,
       no_strict = false, no_orientation = false, no_space_check = false;
  app.add_option("-o,--output", o.output_dir, "output folder (required; made if missing)")
      ->required()
      ->option_text("DIR");
  app.add_option("--sample", sample,
                 "the sample's name in the output names (default: the first file's name "
                 "without its extensions and a trailing _R1, _R1_001, _1 or .1)")
      ->option_text("NAME");
  app.add_option("-t,--threads", threads,
                 "threads (default: the CPUs this process may use, at most 16)")
      ->option_text("N");
  app.add_option("--tasks", tasks, "the tasks, in the order given (default dedup,trim,merge,kmer)")
      ->option_text("LIST");
  app.add_option("--adapters", o.adapters,
                 "FASTA of the 3' adapters to cut, or none (default: the built-in Illumina "
                 "TruSeq and Nextera adapters)")
      ->option_text("FILE|none");
  // One file for each --single. With extra arguments allowed, a list option would also swallow the
  // R1 R2 names that follow it.
  app.add_option("--single", o.single, "a single-end FASTQ file of the sample (repeatable)")
      ->allow_extra_args(false)
      ->option_text("FILE");
  app.add_flag("--plain", o.plain, "plain outputs instead of gzip");
  app.add_option("--min-length", min_length,
                 "reads shorter than N bases after trimming are dropped (default 30)")
      ->option_text("N");
  app.add_option("--quality", quality, "end bases of quality Q or lower are cut (default 10)")
      ->option_text("Q");
  app.add_flag("--keep-intermediates", o.keep_intermediates,
               "keep the files between the tasks (their folder is named at the end)");
  app.add_option("--max-memory", max_memory,
                 "duplicate removal's memory cap, as 8G or 1536M; past it the seeds go to "
                 "sorted files in --tmp-dir, the result unchanged (default: half the memory "
                 "this process may use)")
      ->option_text("SIZE");
  app.add_option("--tmp-dir", o.tmp_dir, "where the intermediates go (default: $TMPDIR, else /tmp)")
      ->option_text("DIR");
  app.add_flag("--no-space-check", no_space_check,
               "start without checking the free space the run needs");
  app.add_flag("--quiet", o.quiet, "no progress and no summary on standard error");
  app.add_flag("--no-adapter-mode", no_adapter_mode,
               "cut vector matches as -trm_mode vector does, not 3' adapters");
  app.add_flag("--no-entropy", no_entropy, "low complexity by base composition, not by entropy");
  app.add_flag("--no-swapped", no_swapped,
               "a pair and its copy with the mates exchanged are not duplicates");
  app.add_flag("--no-stagger", no_stagger,
               "an insert shorter than the reads keeps both overhangs when merged");
  app.add_flag("--no-strict-merge", no_strict, "merge by the plain overlap rule");
  app.add_flag("--no-original-orientation", no_orientation,
               "unmerged read 2 written reverse-complemented");
  app.add_option("files", o.files, "FASTQ files: one single-end file, or R1 R2 per lane")
      ->option_text("FILE ...");
  try {
    // CallForHelp is itself a ParseError, so its handler must come first, or --help would end as a
    // usage mistake.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    r.stop = true;
    r.out = app.help();
    return r;
  } catch (const CLI::ParseError& e) {
    r.stop = true;
    r.status = kUsageStatus;
    r.err = std::string("readprep clean: ") + e.what() +
            "\nRun 'readprep clean --help' for the options.\n";
    return r;
  }
  // Fills in r and returns a copy of it, so that a check can refuse and leave parse in one
  // statement.
  auto refuse = [&r](const std::string& why) {
    r.stop = true;
    r.status = kUsageStatus;
    r.err = "readprep clean: " + why + "\nRun 'readprep clean --help' for the options.\n";
    return r;
  };
  // A flag that was not given leaves value at its default and yields no error. The cast needs lo
  // and hi to fit in int32_t, as the bounds in the table below do.
  auto number = [&](const CLI::Option* opt, const std::string& text, const char* flag, int64_t lo,
                    int64_t hi, int32_t& value) {
    if (opt->count() == 0) return std::string();
    const cli::checked_t c = cli::whole_number(flag, text, lo, hi);
    if (c.error.empty()) value = static_cast<int32_t>(c.value);
    return c.error;
  };
  // The last member of each tuple is a reference, so number writes straight into o. app.get_option
  // throws on an unknown name, so the flags here must match those declared above.
  for (const auto& [flag, text, lo, hi, value] :
       {std::tuple<const char*, const std::string&, int64_t, int64_t, int32_t&>{
            "--threads", threads, 1, kMaxThreads, o.threads},
        {"--min-length", min_length, 1, 100000, o.min_length},
        {"--quality", quality, 0, 93, o.quality}}) {
    const std::string why = number(app.get_option(flag), text, flag, lo, hi, value);
    if (!why.empty()) return refuse(why);
  }
  // 0 cannot come from --threads, whose least value is 1, so it stands for a flag not given.
  if (o.threads == 0) o.threads = std::min(usable_cpus(), kDefaultThreadCap);
  // Without the flag the cap is half the usable memory, rounded down: 3,000,000,000 bytes give
  // 1,500,000,000, which is 1430 whole units of 2^20 bytes, and that is then clamped to the flag's
  // own limits.
  if (app.get_option("--max-memory")->count() != 0) {
    const cli::checked_t c = cli::size("--max-memory", max_memory, kLeastMaxMemory, kMostMaxMemory);
    if (!c.error.empty()) return refuse(c.error);
    o.max_memory = c.value;
  } else {
    // In whole megabytes, so that the log's echo is a value the flag takes.
    o.max_memory = std::clamp(usable_memory() / 2 >> 20 << 20, kLeastMaxMemory, kMostMaxMemory);
  }
  if (app.get_option("--tasks")->count() != 0) {
    const std::string why = read_tasks(tasks, o.tasks);
    if (!why.empty()) return refuse(why);
  }
  // An empty adapters field means the built-in set to the run, so an empty value given by the user
  // is refused here and not silently taken for the default. An empty --tmp-dir below would
  // likewise fall back to $TMPDIR or /tmp.
  if (app.get_option("--adapters")->count() != 0 && o.adapters.empty())
    return refuse("--adapters needs a FASTA file or none");
  if (app.get_option("--tmp-dir")->count() != 0 && o.tmp_dir.empty())
    return refuse("--tmp-dir needs a folder");
  // required() only makes sure that the flag is there. An empty folder would put the outputs in
  // the root folder, as their paths are joined with "/".
  if (o.output_dir.empty()) return refuse("--output needs a folder");
  // Must come before the sample name is derived, which reads o.files[0]. Files given by --single
  // alone do not count here.
  if (o.files.empty())
    return refuse("no input files: give R1 R2 (per lane) or one single-end file");
  // One file is single-end; from two on they are taken as R1 R2 pairs, so 2 or 4 pass and 3 is
  // refused.
  if (o.files.size() > 1 && o.files.size() % 2 != 0)
    return refuse(std::to_string(o.files.size()) +
                  " input files: give R1 R2 for each lane, or one single-end file");
  for (const auto& f : o.single)
    if (f.empty()) return refuse("--single needs a file name");
  // A given name is used as it stands, with no suffix cut. Both kinds pass the check below, since
  // a file name can also yield an unusable sample; only then does the message suggest --sample.
  o.sample = app.get_option("--sample")->count() != 0 ? sample : sample_of(o.files[0]);
  if (const std::string why = sample_obstacle(o.sample); !why.empty())
    return refuse("sample name '" + o.sample + "' " + why +
                  (app.get_option("--sample")->count() != 0 ? "" : " (give --sample NAME)"));
  // Reached only when all checks have passed; a refused r still has the defaults in these fields.
  o.space_check = !no_space_check;
  o.adapter_mode = !no_adapter_mode;
  o.entropy = !no_entropy;
  o.swapped = !no_swapped;
  o.stagger = !no_stagger;
  o.strict = !no_strict;
  o.original_orientation = !no_orientation;
  return r;
}
}  // namespace clean
