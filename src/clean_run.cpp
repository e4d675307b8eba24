// A `readprep clean` run: the layout of its outputs, its scratch folder, the checks before it
// starts, the log in place of standard output, and the summary on standard error.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_sets.h"
#include "clean.h"
#include "driver.h"
#include "file_state.h"
#include "html_report.h"
#include "orv_utils.h"
#include "read_bio_file.h"
#include "run_report.h"
#include "space_check.h"

namespace clean {
namespace {
using report::with_commas;
const char kPrefix[] = "readprep clean: ";

// The files of a run in its output folder.
struct layout {
  std::string r1, r2, merged, singles, json, tsv, log, html;
};

layout layout_of(const options& o) {
  const std::string base = o.output_dir + "/" + o.sample, gz = o.plain ? "" : ".gz";
  return {base + "_R1.fq" + gz,
          base + "_R2.fq" + gz,
          base + "_merged.fq" + gz,
          base + "_singles.fq" + gz,
          base + ".json",
          base + "_estimates.tsv" + gz,
          base + ".log",
          base + ".html"};
}

bool has_task(const options& o, uint8_t code) {
  return std::find(o.tasks.begin(), o.tasks.end(), code) != o.tasks.end();
}

// Ends the run before any task: the log's temporary and the scratch folder go first.
[[noreturn]] void refuse(const std::string& message, int status) {
  orv::detail::remove_live_temporaries();
  std::cerr << kPrefix << message << "\n";
  std::_Exit(status);
}

std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  return text;
}

// The room the run takes: every task that writes files writes about its input again, and the
// intermediates stay until the finals are built; the finals hold about the inputs' content
// (gzip: about a third), the estimate table a line of about 60 bytes a read, and the gzip
// inputs' inflated copies lie beside the finals while the tasks run.
void check_space(const options& o, const Parameter& p, const std::string& scratch) {
  uint64_t content = 0, inflated = 0;
  for (const auto* list : {&p.ipfq, &p.isfq})
    for (const auto& f : *list) {
      const uint64_t c = orv::content_size_estimate(f);
      content += c;
      std::error_code ec;
      // A gzip input is inflated once, into a copy beside the finals, for the later passes.
      if (c != std::filesystem::file_size(f, ec) && !ec) inflated += c;
    }
  const int writers =
      static_cast<int>(has_task(o, DupRm) + has_task(o, Trim) + has_task(o, PairedReadMerge));
  const double reads = static_cast<double>(content) / 330.0;  // 2 x 150 bases: 330 bytes a read
  const double finals =
      (static_cast<double>(content) + (p.fe_tsv.empty() ? 0 : reads * 60)) * (o.plain ? 1.0 : 0.3) +
      static_cast<double>(inflated);
  double intermediates = static_cast<double>(content) * writers;
  // Duplicate removal past its cap, lane by lane: a lane's sorted runs take about 0.9 times
  // its content (2 x 150: 584 bytes a pair on disk) until the lane is done; in memory it
  // needs about a quarter of that content.
  if (has_task(o, DupRm) && o.max_memory > 0) {
    double spill = 0;
    for (size_t k = 0; k + 1 < p.ipfq.size(); k += 2) {
      const double lane = static_cast<double>(orv::content_size_estimate(p.ipfq[k]) +
                                              orv::content_size_estimate(p.ipfq[k + 1]));
      if (lane * 0.25 > static_cast<double>(o.max_memory)) spill = std::max(spill, lane * 0.9);
    }
    intermediates += spill;
  }
  const bool shared = orv::device_of(scratch) == orv::device_of(o.output_dir);
  const int64_t scratch_free = orv::free_bytes(scratch), out_free = orv::free_bytes(o.output_dir);
  auto short_of = [](double need, int64_t free) {
    return free >= 0 && need * 1.1 > static_cast<double>(free);
  };
  const std::string hint = "; free some room, choose --tmp-dir, or give --no-space-check";
  if (shared && short_of(intermediates + finals, scratch_free))
    refuse("not enough free space: the run needs about " + gigabytes(intermediates + finals) +
               " in " + o.output_dir + " and " + scratch + " (one file system), " +
               gigabytes(static_cast<double>(scratch_free)) + " are free" + hint,
           1);
  if (!shared && short_of(intermediates, scratch_free))
    refuse("not enough free space for the intermediates: about " + gigabytes(intermediates) +
               " in " + scratch + ", " + gigabytes(static_cast<double>(scratch_free)) +
               " are free" + hint,
           1);
  if (!shared && short_of(finals, out_free))
    refuse("not enough free space for the outputs: about " + gigabytes(finals) + " in " +
               o.output_dir + ", " + gigabytes(static_cast<double>(out_free)) + " are free" + hint,
           1);
}

// A minimum length no read reaches would drop every read: refused, judged on the first reads.
void check_min_length(const options& o, const Parameter& p) {
  if (!has_task(o, Trim)) return;
  constexpr int kLooked = 10000;
  size_t longest = 0;
  std::string longest_file;
  for (const auto* list : {&p.ipfq, &p.isfq})
    for (const auto& f : *list) {
      orv::fastq_source src(f);
      seq_batch seqs;
      src.load_seqs(seqs, kLooked);
      src.close();
      for (const std::string& s : seqs)
        if (s.size() > longest) {
          longest = s.size();
          longest_file = f;
        }
    }
  if (longest > 0 && static_cast<size_t>(o.min_length) >= longest)
    refuse("--min-length " + std::to_string(o.min_length) + " is at or above the longest read (" +
               std::to_string(longest) + " bases, among the first reads of " + longest_file +
               "): every read would be dropped; give a smaller --min-length",
           kUsageStatus);
}

std::string percent(int64_t part, int64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %%",
                whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
  return text;
}

// The end-of-run summary: what happened to the reads, with the figures of the report.
// The reads in and out, as the run counted them: what the page and the summary show.
void count_reads(const Parameter& p, const layout& l, report::html_input& counts) {
  for (size_t i = 0; i < p.ipfq.size(); i += 2)
    counts.pairs_in += report::tally_of(p.ipfq[i]).records;
  for (const auto& f : p.isfq) counts.singles_in += report::tally_of(f).records;
  counts.pairs_out = report::tally_of(l.r1).records;
  counts.merged_out = report::tally_of(l.merged).records;
  counts.singles_out = report::tally_of(l.singles).records;
}

std::string summary(const options& o, const Parameter& p, const layout& l, const report::run_t& run,
                    const report::html_input& counts, const std::string& scratch) {
  const int64_t pairs_in = counts.pairs_in, singles_in = counts.singles_in;
  std::ostringstream s;
  char head[160];
  std::snprintf(head, sizeof head, "%s%s done in %.1f s, peak memory %.0f MB\n", kPrefix,
                o.sample.c_str(), run.wall_seconds,
                static_cast<double>(run.peak_memory_bytes) / 1e6);
  s << head;
  s << "  in: " << with_commas(pairs_in) << " pairs";
  if (singles_in > 0) s << ", " << with_commas(singles_in) << " single-end reads";
  s << "\n";
  for (const report::task_run_t& t : run.tasks) {
    const report::task_stats_t& st = t.stats;
    switch (t.code) {
      case DupRm:
        s << "  dedup: " << with_commas(st.drm.duplicate_pairs_removed) << " duplicate pairs ("
          << percent(st.drm.duplicate_pairs_removed, st.drm.pairs_read) << "), "
          << with_commas(st.drm.low_complexity_pairs_removed) << " low-complexity pairs removed\n";
        break;
      case Trim:
        s << "  trim: " << with_commas(st.trm.reads_changed) << " reads cut ("
          << with_commas(st.trm.reads_cut_vector)
          << (p.trm.mode == trim_mode::adapter ? " adapter, " : " vector, ")
          << with_commas(st.trm.reads_cut_quality) << " quality); dropped "
          << with_commas(st.trm.reads_dropped_short) << " short (under " << p.trm.min_rlen
          << " bases), " << with_commas(st.trm.reads_dropped_low_complexity) << " low complexity\n";
        break;
      case PairedReadMerge:
        s << "  merge: " << with_commas(st.prm.pairs_merged) << " of "
          << with_commas(st.prm.pairs_read) << " pairs merged ("
          << percent(st.prm.pairs_merged, st.prm.pairs_read) << ")\n";
        break;
      case SFrqEst:
        s << "  kmer: " << with_commas(st.sfe.reads) << " reads, "
          << with_commas(st.sfe.distinct_kmers) << " distinct " << st.sfe.k << "-mers, "
          << with_commas(st.sfe.high_frequency_reads) << " reads above 1000\n";
        break;
    }
  }
  s << "  out: " << with_commas(counts.pairs_out) << " pairs, " << with_commas(counts.merged_out)
    << " merged reads, " << with_commas(counts.singles_out) << " single reads\n";
  s << "  files in " << o.output_dir << ":";
  for (const std::string* f :
       {&l.r1, &l.r2, &l.merged, &l.singles, &l.json, &l.html, &l.tsv, &l.log})
    if (f != &l.tsv || !p.fe_tsv.empty()) s << " " << f->substr(o.output_dir.size() + 1);
  s << "\n";
  if (o.keep_intermediates) s << "  intermediates kept in " << scratch << "\n";
  return s.str();
}

// The sequences of a FASTA text.
std::vector<std::string> fasta_sequences(std::istream& in) {
  std::vector<std::string> seqs;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == '>')
      seqs.emplace_back();
    else if (!seqs.empty())
      seqs.back() += line;
  }
  return seqs;
}

// Which files the HTML report profiles: the inputs as "before"; as "after" the reads that go
// to the finals as the tasks write them (the last paired outputs and Trim's single-end ones;
// the merged reads, each two reads in one, have their lengths charted apart).
void profile_files(const Parameter& p, report::read_profile& before, report::read_profile& after) {
  auto& files = report::profiled_files();
  for (const auto* list : {&p.ipfq, &p.isfq})
    for (const auto& f : *list) files[f] = &before;
  std::vector<std::string> last_paired;
  for (const uint8_t code : p.tasks) {
    if (code == DupRm) last_paired = p.drm.op;
    if (code == Trim) {
      last_paired = p.trm.op;
      for (const auto& f : p.trm.os) files[f] = &after;
    }
    if (code == PairedReadMerge) {
      last_paired = {p.prm.op.first, p.prm.op.second};
    }
  }
  for (const auto& f : last_paired) files[f] = &after;
}

// The folder the intermediates go to: $TMPDIR, else /tmp, unless --tmp-dir.
std::string temp_root(const options& o) {
  if (!o.tmp_dir.empty()) return o.tmp_dir;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}
}  // namespace

Parameter parameters_of(const options& o, const std::string& sample, const std::string& scratch,
                        const std::string& adapters) {
  options named = o;
  named.sample = sample;
  const layout l = layout_of(named);
  Parameter p;
  if (o.files.size() == 1)
    p.isfq = o.files;
  else
    p.ipfq = o.files;
  p.isfq.insert(p.isfq.end(), o.single.begin(), o.single.end());
  // Without pairs, duplicate removal and merging have nothing to do.
  p.tasks.clear();
  for (const uint8_t code : o.tasks)
    if (!p.ipfq.empty() || (code != DupRm && code != PairedReadMerge)) p.tasks.push_back(code);
  p.opfq = {l.r1, l.r2};
  p.osfq = l.singles;
  p.pthreads = o.threads;
  p.noclean = o.keep_intermediates;
  auto in = [&scratch](const char* name) { return scratch + "/" + name; };
  p.lc_mode = o.entropy ? lc_mode_t::entropy : lc_mode_t::composition;
  p.drm.op = {in("dedup_1.fq"), in("dedup_2.fq")};
  p.drm.swapped = o.swapped;
  p.drm.max_memory = o.max_memory;
  p.drm.spill_dir = scratch;
  p.trm.vecfa = adapters;
  p.trm.op = {in("trim_1.fq"), in("trim_2.fq")};
  p.trm.os = {in("trim_singles.fq")};
  p.trm.min_rlen = o.min_length;
  p.trm.q = o.quality;
  p.trm.mode = o.adapter_mode ? trim_mode::adapter : trim_mode::vector;
  p.prm.op = {in("merge_1.fq"), in("merge_2.fq")};
  p.prm.os = in("merged.fq");
  p.prm.mode = o.strict ? merge_mode::strict : merge_mode::design;
  p.prm.stagger = o.stagger;
  p.prm.keep_orientation = o.original_orientation;
  p.json = l.json;
  if (has_task(o, SFrqEst)) p.fe_tsv = l.tsv;
  p.merged_final = l.merged;
  p.log_counts_and_estimates = false;
  p.progress = !o.quiet;
  p.no_progress = o.quiet;
  // The log's echo shows the modes as the command line of -h would take them.
  p.given = {"-trm_mode", "-lc_mode", "-prm_mode"};
  if (o.swapped) p.given.insert("-drm_swapped");
  if (o.max_memory > 0) p.given.insert("-max_memory");
  if (o.stagger) p.given.insert("-prm_stagger");
  if (o.original_orientation) p.given.insert("-prm_keep_orientation");
  return p;
}

int main(int argc, char** argv) {
  const double start = get_time();
  parsed r = parse(argc, argv);
  if (r.stop) {
    std::cout << r.out << std::flush;
    std::cerr << r.err << std::flush;
    return r.status;
  }
  options& o = r.o;
  std::error_code ec;
  std::filesystem::create_directories(o.output_dir, ec);
  if (ec) refuse("cannot create the output folder " + o.output_dir + ": " + ec.message(), 1);
  if (!std::filesystem::is_directory(o.output_dir, ec))
    refuse(o.output_dir + " is not a folder", kUsageStatus);
  orv::stop_when_out_of_memory();
  orv::echo_fatal_to_stderr(kPrefix);
  const layout l = layout_of(o);

  // The log takes the place of standard output: the run's lines, without the count line
  // and the estimate lines (in the report and the estimate table instead).
  const orv::output_settings settings;
  const std::unique_ptr<orv::staged_file> log = orv::staged_file::try_create(l.log, settings);
  if (!log) refuse("cannot create " + l.log + ": " + std::strerror(errno), 1);
  std::filebuf log_buffer;
  if (!log_buffer.open(log->temp(), std::ios::out | std::ios::trunc))
    refuse("cannot write " + l.log + ": " + std::strerror(errno), 1);
  std::streambuf* const standard_output = std::cout.rdbuf(&log_buffer);

  const std::string root = temp_root(o);
  std::string pattern = root + "/readprep-" + o.sample + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    refuse("cannot create a scratch folder in " + root + ": " + std::strerror(errno) +
               " (choose another with --tmp-dir)",
           1);
  const std::string scratch = pattern;
  if (!o.keep_intermediates) orv::remove_scratch_folder_on_failure(scratch);

  std::string adapters = o.adapters == "none" ? "" : o.adapters;
  if (o.adapters.empty()) {
    adapters = scratch + "/adapters.fa";
    std::ofstream out(adapters);
    out << orv::builtin_adapters_fasta();
    if (!out.flush()) refuse("cannot write " + adapters + ": " + std::strerror(errno), 1);
  }
  report::read_profile before, after;
  if (!adapters.empty()) {
    std::ifstream in(adapters);  // unreadable: the run's own check names it
    const std::vector<std::string> seqs = fasta_sequences(in);
    before.set_adapters(seqs);
    after.set_adapters(seqs);
  }
  Parameter p = parameters_of(o, o.sample, scratch, adapters);
  p.argc = argc + 1;
  p.argv = argv - 1;  // the report's command line starts with the program
  check_min_length(o, p);
  if (o.space_check) check_space(o, p, scratch);
  char program[] = "readprep";
  p.printSpec(program);
  profile_files(p, before, after);

  driver::run_hooks hooks;
  std::unique_ptr<orv::staged_file> html;
  report::html_input page;  // the page's figures, which the summary shows too
  hooks.before_commit = [&](const report::run_t& run, std::vector<orv::staged_file*>& ready) {
    page = {o.sample, &p, &run, &before, &after};
    count_reads(p, l, page);
    html = std::make_unique<orv::staged_file>(l.html, settings);
    {
      orv::output_file out;
      out.open(html->temp(), settings);
      out.write(report::html_report(page));
      out.close();
    }
    html->sync();
    ready.push_back(html.get());
    std::cout.flush();
    if (!std::cout || log_buffer.pubsync() != 0)
      abording("cannot write " + l.log + " (is the disk full?)");
    log->sync();
    ready.push_back(log.get());
  };
  hooks.after_commit = [&](const report::run_t& run) {
    if (!o.keep_intermediates) {
      orv::forget_scratch_folder();
      std::filesystem::remove_all(scratch, ec);
    }
    if (!o.quiet) std::cerr << summary(o, p, l, run, page, scratch) << std::flush;
  };
  const int status = driver::run(p, hooks, start);
  std::cout.flush();
  std::cout.rdbuf(standard_output);
  log_buffer.close();
  return status;
}
}  // namespace clean
