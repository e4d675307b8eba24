// The run report (-json), the estimate table (-fe_tsv), --help and --version, and the progress
// meter, through runs of the built binary on the bundled example and on generated reads.
#include "run_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace {
using json = nlohmann::json;
using test_util::run_cli;
using test_util::temp_dir;

// An absolute or build-relative prefix taken from the TEST_DATA_DIR macro; the examples lie two
// directories above the test data.
const std::string kExamples = std::string(TEST_DATA_DIR) + "/../../examples";

// The default tasks with every intermediate named, as the example runs them.
std::vector<std::string> default_run(const std::string& ipfq, std::vector<std::string> extra) {
  // The output names are relative, so the files land in the temporary directory the binary runs in
  // and tests can read them back through dir. The caller's flags follow the defaults, and
  // with_finals() completes the list last, with the final outputs that the tests read as f_1.fq,
  // f_2.fq and f_s.fq.
  std::vector<std::string> args = {
      "-ipfq",   ipfq,     "-drm_op", "d_1.fq,d_2.fq", "-trm_op", "t_1.fq,t_2.fq",
      "-trm_os", "t_s.fq", "-prm_op", "m_1.fq,m_2.fq", "-prm_os", "m_s.fq"};
  args.insert(args.end(), extra.begin(), extra.end());
  return test_util::with_finals(args);
}

// Arguments for the bundled example: paired reads, single reads and vectors, on three threads. The
// flags in extra come after these and before the finals, since the whole list passes through
// default_run().
std::vector<std::string> example_run(std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "-isfq", kExamples + "/s.fq", "-trm_vecfa", kExamples + "/vectors.fa", "-pthreads", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return default_run(kExamples + "/r_1.fq," + kExamples + "/r_2.fq", args);
}

// Records and bases of a FASTQ file in the four-line form.
report::file_tally_t fastq_tally(const std::string& path) {
  std::istringstream in(temp_dir::read_file(path));
  report::file_tally_t t;
  std::string line;
  for (int64_t n = 0; std::getline(in, line); ++n) {
    if (n % 4 == 1) t.bases += static_cast<int64_t>(line.size());
    if (n % 4 == 3) ++t.records;
  }
  return t;
}

// Every match of pattern in text, each as the numbers of its groups.
std::vector<std::vector<int64_t>> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::vector<int64_t>> all;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    std::vector<int64_t> groups;
    // Group 0 is the whole match, so the numbers start at group 1. A pattern without groups gives
    // one empty vector per match, which is enough for a caller that only wants the number of
    // matches.
    for (size_t g = 1; g < it->size(); ++g) groups.push_back(std::stoll((*it)[g].str()));
    all.push_back(groups);
  }
  return all;
}

// The one number pattern's group matches in text (the test fails if it does not match once).
int64_t logged(const std::string& text, const std::string& pattern) {
  const auto found = matches(text, pattern);
  EXPECT_EQ(found.size(), 1u) << pattern;
  // EXPECT_EQ does not end the test, so an absent line has to yield some value; -1 cannot equal a
  // count, and the comparison in the caller fails as well.
  return found.empty() ? -1 : found[0][0];
}

// Histogram rows {key, count} as a map, and the sums a test compares with totals.
std::map<int64_t, int64_t> rows_of(const json& rows, const char* key, const char* count) {
  std::map<int64_t, int64_t> m;
  int64_t previous = INT64_MIN;
  for (const auto& row : rows) {
    // The strict comparison also catches a repeated key, which the map would otherwise overwrite
    // silently and so hide from the sums.
    EXPECT_GT(row.at(key).get<int64_t>(), previous) << "rows ascend, once per value";
    previous = row.at(key).get<int64_t>();
    EXPECT_GT(row.at(count).get<int64_t>(), 0) << "only rows that occurred";
    m[previous] = row.at(count).get<int64_t>();
  }
  return m;
}
// The number of items behind a histogram: rows {100: 3, 150: 2} give 5.
int64_t sum_counts(const std::map<int64_t, int64_t>& m) {
  int64_t n = 0;
  for (const auto& [value, times] : m) n += times;
  return n;
}
// The sum of the values themselves, each weighted by how often it occurred: rows {100: 3, 150: 2}
// give 300 + 300 = 600, which for lengths is the number of bases.
int64_t sum_products(const std::map<int64_t, int64_t>& m) {
  int64_t n = 0;
  for (const auto& [value, times] : m) n += value * times;
  return n;
}

// The estimate lines that follow "# reads N" on standard output.
std::vector<int64_t> estimate_lines(const std::string& out) {
  // The search runs from the end because a run may estimate more than once, and the last list is
  // the one wanted. The marker is 9 characters long, so reading starts at N. Without a marker the
  // stream is empty, n stays 0 and the result is an empty vector.
  const size_t at = out.rfind("\n# reads ");
  std::istringstream in(out.substr(at == std::string::npos ? out.size() : at + 9));
  int64_t n = 0;
  in >> n;
  std::vector<int64_t> estimates(static_cast<size_t>(n));
  for (auto& e : estimates) in >> e;
  return estimates;
}

// The figures of a report, without what depends on the machine or the command line.
json figures(json report) {
  // The parameters go too, since runs compared through this function differ in threads and batch
  // on purpose. The report is passed by value, so the caller's copy keeps these fields.
  for (const char* key : {"wall_seconds", "peak_memory_bytes", "command_line", "parameters"})
    report.erase(key);
  for (auto& task : report["tasks"]) task.erase("wall_seconds");
  return report;
}

// Reads in = reads out + every drop, for each task of a report that drops reads.
void expect_balanced(const json& tasks) {
  for (const json& t : tasks) {
    auto n = [&](const char* key) { return t[key].get<int64_t>(); };
    // The low-complexity figure used here is the one of pairs removed for that reason, not
    // low_complexity_pairs_all, which also includes duplicates; adding that one would count such
    // pairs twice.
    if (t["task"] == "DupRm") {
      EXPECT_EQ(n("pairs_read"), n("pairs_written") + n("duplicate_pairs_removed") +
                                     n("low_complexity_pairs_removed"))
          << "DupRm at " << t["position"];
    }
    if (t["task"] == "Trim") {
      // The balance is in reads, not pairs, because the mates of a pair can part ways. A pair that
      // loses one mate as too short gives 2 on the left, and 1 lone mate kept plus 1 read dropped
      // short on the right.
      EXPECT_EQ(2 * n("pairs_read") + n("single_reads_read"),
                2 * n("pairs_kept") + n("lone_mates_kept") + n("single_reads_kept") +
                    n("reads_dropped_short") + n("reads_dropped_low_complexity"))
          << "Trim at " << t["position"];
    }
  }
}

// A pair of files of generated 2 x 100 reads: duplicates (some with a mismatch), reads with
// adapter read-through, low-quality tails and low-complexity pairs.
void write_generated_pair(const temp_dir& dir, int pairs) {
  // The fixed seed makes the same reads at each call, so the counts a test compares between runs
  // come from identical input.
  std::mt19937 rng(12);
  const std::string adapter = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC";
  std::string r1, r2;
  std::vector<std::pair<std::string, std::string>> made;
  for (int i = 0; i < pairs; ++i) {
    std::string a = test_util::random_bases(rng, 100), b = test_util::random_bases(rng, 100);
    std::string qa(100, 'I'), qb(100, 'I');
    switch (rng() % 10) {
      case 0:
        // The first pair has nothing to copy and stays random. Only the bases are copied: the
        // duplicate keeps its own qualities, all 'I'.
        if (!made.empty()) std::tie(a, b) = made[rng() % made.size()];
        // About half of the copies get one changed base. The new letter always differs from the
        // old one: an A becomes C, and anything else becomes A.
        if (rng() % 2) a[50] = a[50] == 'A' ? 'C' : 'A';
        break;
      case 1:
        // 60 bases, the 34 of the adapter and 6 random ones make 100 again, so the read still
        // matches the length of its quality string.
        a = a.substr(0, 60) + adapter + test_util::random_bases(rng, 6);
        break;
      case 2:
        // The low-quality tail starts somewhere from position 40 to 89 and so covers 60 to 11
        // bases of the second mate; the first mate stays good, which lets a pair lose just one of
        // its reads.
        std::fill(qb.begin() + 40 + static_cast<long>(rng() % 50), qb.end(), '#');
        break;
      case 3:
        // Only the first mate becomes a run of one letter; the second remains random.
        a = std::string(100, 'A');
        break;
      default:
        break;
    }
    // The pair is stored after its changes, so a later duplicate can also copy a read with adapter
    // or a low-complexity pair.
    made.emplace_back(a, b);
    r1 += test_util::fastq({{"p" + std::to_string(i) + " 1:N", a, qa}});
    r2 += test_util::fastq({{"p" + std::to_string(i) + " 2:N", b, qb}});
  }
  dir.write("g_1.fq", r1);
  dir.write("g_2.fq", r2);
  dir.write("adapter.fa", ">a\n" + adapter + "\n");
}

TEST(RunReportHelp, HelpAndVersionExitZeroAndUsageStaysAsItWas) {
  temp_dir dir;
  // This output is the reference for the --help check below, which expects the same text first and
  // the extensions after it. Asking with -h counts as a failed run, unlike --help.
  const auto usage = run_cli(dir.path(), {"-h"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out.find("-json"), std::string::npos) << "-h prints the usage text alone";

  // Neither the input files nor the last flag exist: --help has to win before arguments are
  // checked or files opened.
  const auto help = run_cli(dir.path(), {"-ipfq", "a.fq,b.fq", "--help", "-nonsense"});
  EXPECT_EQ(help.status, 0);
  // An assertion rather than an expectation, because the next substr() would throw if the help
  // were shorter than the usage text.
  ASSERT_EQ(help.out.substr(0, usage.out.size()), usage.out);
  const std::string extensions = help.out.substr(usage.out.size());
  // The leading newline ties each flag to the start of a line, so a mention of it inside another
  // flag's description does not count.
  for (const char* flag :
       {"\n--help: ", "\n--version: ", "\n-json: ", "\n-fe_tsv: ", "\n-progress: ", "\n-trm_mode: ",
        "\n-trm_adapter_min: ", "\n-lc_mode: ", "\n-lc_entropy: ", "\n-drm_swapped: ",
        "\n-prm_mode: ", "\n-prm_stagger: ", "\n-prm_keep_orientation: "})
    EXPECT_NE(extensions.find(flag), std::string::npos) << flag;

  const auto version = run_cli(dir.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(
      version.out, std::regex("readprep [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-f]{7}\\))?\n")))
      << version.out;
  // None of the three calls may leave a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RunReportHistogram, RowsAscendOverTheArrayAndTheMap) {
  report::histogram h;
  for (const int64_t v :
       {int64_t{70000}, int64_t{5}, int64_t{-3}, int64_t{0}, int64_t{5}, int64_t{1} << 40})
    h.add(v);
  report::histogram more;
  // Adds a value twice in one call, then merges the two histograms: 70000 ends at 1 + 2 = 3, and
  // the total at 6 + 2 = 8.
  more.add(70000, 2);
  h.add(more);
  std::vector<std::pair<int64_t, int64_t>> rows;
  h.for_each([&](int64_t value, int64_t times) { rows.emplace_back(value, times); });
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, int64_t>>{
                      {-3, 1}, {0, 1}, {5, 2}, {70000, 3}, {int64_t{1} << 40, 1}}));
  EXPECT_EQ(h.total(), 8);
}

// The example's report, field by field, against the log lines and the files of the run.
TEST(RunReportJson, ExampleReportAgreesWithTheLogAndTheFiles) {
  temp_dir dir;
  // With -noclean the intermediates d_, t_ and m_ remain after the run; the tallies below need
  // them to check each task's figures against what it wrote.
  const std::vector<std::string> args = example_run({"-noclean", "-json", "report.json"});
  const auto run = run_cli(dir.path(), args);
  ASSERT_EQ(run.status, 0) << run.out;
  const json r = json::parse(dir.read("report.json"));
  const std::string& log = run.out;
  auto tally = [&](const std::string& name) { return fastq_tally(dir.file(name)); };

  EXPECT_EQ(r["schema_version"], 2);
  EXPECT_EQ(r["program"]["name"], "readprep");
  EXPECT_TRUE(std::regex_match(r["program"]["version"].get<std::string>(),
                               std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  // The report holds the complete argument vector, so the program's own path precedes the
  // arguments passed to run_cli().
  std::vector<std::string> argv = {CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(r["command_line"], argv);
  EXPECT_EQ(r["parameters"]["tasks"],
            (std::vector<std::string>{"DupRm", "Trim", "PairedReadMerge", "SFrqEst"}));
  EXPECT_EQ(r["parameters"]["pthreads"], 3);
  EXPECT_EQ(r["parameters"]["batch"], 500000);
  EXPECT_EQ(r["parameters"]["noclean"], true);
  EXPECT_EQ(r["parameters"]["gz_level"], 1);  // the default, not given
  // The modes, off when not given.
  EXPECT_EQ(r["parameters"]["trm_mode"], "vector");
  EXPECT_EQ(r["parameters"]["trm_adapter_min"], 3);
  EXPECT_EQ(r["parameters"]["lc_mode"], "composition");
  EXPECT_EQ(r["parameters"]["prm_mode"], "design");
  for (const char* off : {"drm_swapped", "prm_stagger", "prm_keep_orientation"})
    EXPECT_EQ(r["parameters"][off], false) << off;
  EXPECT_EQ(r["parameters"]["prm_op"], (std::vector<std::string>{"m_1.fq", "m_2.fq"}));

  const json& in = r["inputs"];
  ASSERT_EQ(in["paired"].size(), 2u);
  for (int m = 0; m < 2; ++m) {
    const std::string file = kExamples + "/r_" + std::to_string(m + 1) + ".fq";
    EXPECT_EQ(in["paired"][m]["file"], file);
    EXPECT_EQ(in["paired"][m]["records"], fastq_tally(file).records);
    EXPECT_EQ(in["paired"][m]["bases"], fastq_tally(file).bases);
  }
  EXPECT_EQ(in["single"][0]["records"], fastq_tally(kExamples + "/s.fq").records);
  EXPECT_EQ(in["single"][0]["bases"], fastq_tally(kExamples + "/s.fq").bases);
  // Comparing whole objects means that an extra or missing field fails too, not only a wrong
  // value.
  EXPECT_EQ(in["vectors"], json({{"file", kExamples + "/vectors.fa"}, {"sequences", 2}}));

  const json& tasks = r["tasks"];
  ASSERT_EQ(tasks.size(), 4u);
  for (size_t t = 0; t < 4; ++t) {
    // Positions in the report count from 1, while t counts from 0.
    EXPECT_EQ(tasks[t]["position"], t + 1);
    EXPECT_GE(tasks[t]["wall_seconds"].get<double>(), 0.0);
  }

  const json& drm = tasks[0];
  EXPECT_EQ(drm["task"], "DupRm");
  EXPECT_EQ(drm["inputs"]["paired"],
            (std::vector<std::string>{kExamples + "/r_1.fq", kExamples + "/r_2.fq"}));
  EXPECT_EQ(drm["outputs"]["paired"], (std::vector<std::string>{"d_1.fq", "d_2.fq"}));
  EXPECT_EQ(drm["pairs_read"], in["paired"][0]["records"]);
  EXPECT_EQ(drm["duplicate_pairs_removed"], logged(log, "num duplicate frags: ([0-9]+)\\("));
  EXPECT_EQ(drm["low_complexity_pairs_all"], logged(log, "low complexity fragments: ([0-9]+)"));
  EXPECT_EQ(drm["pairs_written"], tally("d_1.fq").records);
  expect_balanced(tasks);
  // The second figure includes low-complexity pairs that were already removed as duplicates, so it
  // can be larger than the first but never smaller.
  EXPECT_LE(drm["low_complexity_pairs_removed"], drm["low_complexity_pairs_all"]);
  const auto groups = rows_of(drm["group_size_histogram"], "size", "groups");
  EXPECT_EQ(sum_counts(groups), drm["duplicate_groups"]);
  // One pair of each group survives, so a group of size s accounts for s - 1 removals. Three
  // groups of 2 and one of 4 hold 10 pairs in 4 groups, which makes 10 - 4 = 6 duplicates.
  EXPECT_EQ(sum_products(groups) - sum_counts(groups), drm["duplicate_pairs_removed"]);

  const json& trm = tasks[1];
  EXPECT_EQ(trm["task"], "Trim");
  EXPECT_EQ(trm["inputs"]["paired"], (std::vector<std::string>{"d_1.fq", "d_2.fq"}));
  EXPECT_EQ(trm["outputs"]["single"], (std::vector<std::string>{"t_s.fq"}));
  // The log may carry several of these lines, while the report has one figure for the whole task,
  // so the lines are summed before the comparison.
  int64_t logged_reads = 0, logged_trimmed = 0;
  for (const auto& m : matches(log, "total reads: ([0-9]+), ([0-9]+) trimmed")) {
    logged_reads += m[0];
    logged_trimmed += m[1];
  }
  const int64_t reads_in =
      2 * trm["pairs_read"].get<int64_t>() + trm["single_reads_read"].get<int64_t>();
  EXPECT_EQ(reads_in, logged_reads);
  EXPECT_EQ(trm["reads_changed"], logged_trimmed);
  EXPECT_EQ(trm["pairs_read"], tally("d_1.fq").records);
  EXPECT_EQ(trm["single_reads_read"], in["single"][0]["records"]);
  EXPECT_EQ(trm["pairs_kept"], tally("t_1.fq").records);
  // The single output takes both the mates whose partner was dropped and the surviving single-end
  // reads; only their sum can be checked against the file.
  EXPECT_EQ(trm["lone_mates_kept"].get<int64_t>() + trm["single_reads_kept"].get<int64_t>(),
            tally("t_s.fq").records);
  const int64_t kept = 2 * trm["pairs_kept"].get<int64_t>() +
                       trm["lone_mates_kept"].get<int64_t>() +
                       trm["single_reads_kept"].get<int64_t>();
  // These two make sure that the example exercises both kinds of cut; with zeros the comparisons
  // around them would show little.
  EXPECT_GT(trm["reads_cut_vector"], 0);
  EXPECT_GT(trm["reads_cut_quality"], 0);
  EXPECT_LE(trm["reads_cut_vector"], trm["reads_changed"]);
  const auto lengths = rows_of(trm["length_histogram"], "length", "reads");
  // The histogram covers the reads kept, at their length after trimming: its counts must add up to
  // the reads written, and its lengths to the bases in the three output files.
  EXPECT_EQ(sum_counts(lengths), kept);
  EXPECT_EQ(sum_products(lengths),
            tally("t_1.fq").bases + tally("t_2.fq").bases + tally("t_s.fq").bases);

  const json& prm = tasks[2];
  EXPECT_EQ(prm["task"], "PairedReadMerge");
  EXPECT_EQ(prm["outputs"]["paired"], (std::vector<std::string>{"m_1.fq", "m_2.fq"}));
  EXPECT_EQ(prm["outputs"]["single"], (std::vector<std::string>{"m_s.fq"}));
  const auto merged_log = matches(log, "number of merged pairs vs total: ([0-9]+) vs ([0-9]+)");
  ASSERT_EQ(merged_log.size(), 1u);
  EXPECT_EQ(prm["pairs_merged"], merged_log[0][0]);
  EXPECT_EQ(prm["pairs_read"], merged_log[0][1]);
  const auto merged = rows_of(prm["merged_length_histogram"], "length", "reads");
  EXPECT_EQ(sum_counts(merged), tally("m_s.fq").records);
  EXPECT_EQ(sum_products(merged), tally("m_s.fq").bases);

  const json& sfe = tasks[3];
  EXPECT_EQ(sfe["task"], "SFrqEst");
  // The estimate works on what the earlier tasks left: the single reads from trimming first, then
  // the merged pairs. The table test further down depends on the same order.
  EXPECT_EQ(sfe["inputs"]["single"], (std::vector<std::string>{"t_s.fq", "m_s.fq"}));
  EXPECT_EQ(sfe["k"], 14);
  EXPECT_EQ(sfe["distinct_kmers"], logged(log, "numer of kmers: ([0-9]+)"));
  EXPECT_EQ(sfe["reads"], logged(log, "\n# reads ([0-9]+)\n"));
  // The spectrum is the counts line read as a histogram; the estimates the estimate lines.
  const size_t counts_at = log.find(" kmers observed\n") + 16;
  std::istringstream counts_line(log.substr(counts_at, log.find('\n', counts_at) - counts_at));
  std::map<int64_t, int64_t> spectrum, estimates;
  // Each number on the line is the count of one k-mer, and the spectrum tells how many k-mers
  // share a count: the line "3 1 3" becomes {1: 1, 3: 2}.
  for (int64_t c; counts_line >> c;) ++spectrum[c];
  for (const int64_t e : estimate_lines(log)) ++estimates[e];
  EXPECT_EQ(rows_of(sfe["kmer_spectrum"], "count", "kmers"), spectrum);
  EXPECT_EQ(rows_of(sfe["estimate_histogram"], "estimate", "reads"), estimates);
  // The pattern has no group, so only the number of matches matters: one line of '>' and digits
  // for each read reported.
  EXPECT_EQ(sfe["high_frequency_reads"], matches(log, "\n>[0-9]+\n").size());

  const json& finals = r["finals"];
  for (int m = 0; m < 2; ++m) {
    const std::string name = "f_" + std::to_string(m + 1) + ".fq";
    EXPECT_EQ(finals["paired"][m]["file"], name);
    EXPECT_EQ(finals["paired"][m]["records"], tally(name).records);
    EXPECT_EQ(finals["paired"][m]["bases"], tally(name).bases);
  }
  EXPECT_EQ(finals["single"]["records"], tally("f_s.fq").records);
  EXPECT_EQ(finals["single"]["bases"], tally("f_s.fq").bases);
  // Time and memory differ from run to run, so nothing more than a positive value can be asked of
  // them.
  EXPECT_GT(r["wall_seconds"].get<double>(), 0.0);
  EXPECT_GT(r["peak_memory_bytes"].get<int64_t>(), 0);
}

// Several batches, one thread or four: the same figures.
TEST(RunReportJson, FiguresDependOnNeitherBatchNorThreads) {
  temp_dir dir;
  write_generated_pair(dir, 12000);
  std::vector<json> reports;
  // The two settings change batch and threads together: 10000 on one thread against the default of
  // 500000 on four, for the same 12000 pairs.
  for (const auto& setting : std::vector<std::vector<std::string>>{
           {"-pthreads", "1", "-batch", "10000"}, {"-pthreads", "4"}}) {
    std::vector<std::string> extra = {"-trm_vecfa", "adapter.fa", "-json", "report.json"};
    extra.insert(extra.end(), setting.begin(), setting.end());
    const auto run = run_cli(dir.path(), default_run("g_1.fq,g_2.fq", extra));
    ASSERT_EQ(run.status, 0) << run.out;
    // The report is parsed before the next round, which writes to the same name in the same
    // directory.
    reports.push_back(figures(json::parse(dir.read("report.json"))));
  }
  EXPECT_EQ(reports[0], reports[1]);
  const json& t = reports[0]["tasks"];
  expect_balanced(t);
  // Two equal reports would prove little if the figures were all zero, so the generated reads must
  // have led to each of these outcomes.
  EXPECT_GT(t[0]["duplicate_pairs_removed"], 0);
  EXPECT_GT(t[0]["low_complexity_pairs_removed"], 0);
  EXPECT_GT(t[1]["reads_cut_vector"], 0);
  EXPECT_GT(t[1]["reads_dropped_short"], 0);
  EXPECT_GT(t[1]["lone_mates_kept"], 0);
}

// A duplicate of low complexity counts once, as a duplicate; the log's figure counts it too.
TEST(RunReportJson, LowComplexityDuplicateCountsOnceInTheBalance) {
  temp_dir dir;
  // Pairs 2 and 4 of the 8 are of low complexity, 6 a copy of 2 and 7 of 0; single read 1 is
  // of low complexity.
  const std::string stem = test_util::data_file("low-complexity-duplicate");
  const auto run = run_cli(dir.path(), default_run(stem + "_1.fq," + stem + "_2.fq",
                                                   {"-isfq", stem + "_s.fq", "-json", "r.json"}));
  ASSERT_EQ(run.status, 0) << run.out;
  const json tasks = json::parse(dir.read("r.json"))["tasks"];
  expect_balanced(tasks);
  const json& drm = tasks[0];
  EXPECT_EQ(drm["pairs_read"], 8);
  // Pairs 6 and 7 go as copies of 2 and 0, and pairs 2 and 4 for low complexity, which leaves 8 -
  // 2 - 2 = 4. Pair 6 is of low complexity as well but is counted as a duplicate alone; the figure
  // for all such pairs includes it and is 3.
  EXPECT_EQ(drm["duplicate_pairs_removed"], 2);
  EXPECT_EQ(drm["low_complexity_pairs_removed"], 2);
  EXPECT_EQ(drm["low_complexity_pairs_all"], 3);
  EXPECT_EQ(drm["low_complexity_pairs_all"], logged(run.out, "low complexity fragments: ([0-9]+)"));
  EXPECT_EQ(tasks[1]["reads_dropped_low_complexity"], 1);
}

// A file no task reads to its end is counted for the report all the same.
TEST(RunReportJson, InputsThatNoTaskReadsAreCounted) {
  temp_dir dir;
  dir.write("r_1.fq", test_util::fastq_of({"ACGTACGTTGCA", "TTGACCAGTACG"}));
  dir.write("r_2.fq", test_util::fastq_of({"GGCATTACGATC", "CATGCATGACTA"}));
  // Three records of 6, 3 and 0 bases: the empty one must count as a record while adding nothing
  // to the 9 bases expected below.
  dir.write("s.fq", test_util::fastq_of({"ACGTAC", "ACG", ""}));
  const auto run = run_cli(
      dir.path(), test_util::with_finals({"-ipfq", "r_1.fq,r_2.fq", "-isfq", "s.fq", "-tasks",
                                          "PairedReadMerge", "-prm_op", "m_1.fq,m_2.fq", "-prm_os",
                                          "m_s.fq", "-json", "report.json"}));
  ASSERT_EQ(run.status, 0) << run.out;
  const json r = json::parse(dir.read("report.json"));
  EXPECT_EQ(r["inputs"]["single"], json::parse(R"([{"file": "s.fq", "records": 3, "bases": 9}])"));
  EXPECT_TRUE(r["inputs"]["vectors"].is_null());
  EXPECT_EQ(r["tasks"][0]["inputs"]["single"], json::array()) << "merging reads no single-end file";
  // A pair either merges into one read or stays a pair, so for each mate file the records left and
  // the merged pairs add up to the 2 pairs of the input.
  for (int m = 0; m < 2; ++m)
    EXPECT_EQ(r["finals"]["paired"][m]["records"].get<int64_t>() +
                  r["tasks"][0]["pairs_merged"].get<int64_t>(),
              2);
  // The final single file holds the merged reads alone; the three records of s.fq do not pass
  // through the merging task and are not added here.
  EXPECT_EQ(r["finals"]["single"]["records"], r["tasks"][0]["pairs_merged"]);
}

TEST(RunReportJson, FailedRunLeavesEarlierReportAndTableAndNoTemporaryFile) {
  struct failure_t {
    const char* what;
    const char* prm_os;
    const char* stdout_to;  // shell redirection of standard output
  };
  const failure_t failures[] = {
      {"an output that cannot be created", "no/such/dir/m_s.fq", ">/dev/null"},
      {"standard output lost after the last task", "m_s.fq", ">/dev/full"},
  };
  // A new directory for each case, so that leftovers of one failure cannot be taken for those of
  // the next.
  for (const auto& f : failures) {
    temp_dir dir;
    dir.write("r_1.fq", test_util::fastq_of({"ACGTACGTTGCA", "TTGACCAGTACG"}));
    dir.write("r_2.fq", test_util::fastq_of({"GGCATTACGATC", "CATGCATGACTA"}));
    dir.write("report.json", "earlier");
    dir.write("est.tsv", "earlier");
    // The command goes through the shell because the case redirects standard output. SFrqEst is
    // listed before the merge, so the task behind the table comes ahead of the one given the bad
    // output name, and the earlier table must survive all the same.
    const std::string cmd =
        test_util::cli_command(
            dir.path(),
            test_util::with_finals({"-ipfq", "r_1.fq,r_2.fq", "-tasks", "SFrqEst,PairedReadMerge",
                                    "-prm_op", "m_1.fq,m_2.fq", "-prm_os", f.prm_os, "-json",
                                    "report.json", "-fe_tsv", "est.tsv"})) +
        " " + f.stdout_to + " 2>/dev/null";
    const int status = std::system(cmd.c_str());
    // Exactly 1 is the program's own error exit; a process ended by a signal would make the shell
    // return another value.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << f.what;
    EXPECT_EQ(dir.read("report.json"), "earlier") << f.what;
    EXPECT_EQ(dir.read("est.tsv"), "earlier") << f.what;
    // Names with ".readprep." in them mark files still being written, and a failed run must have
    // removed its own.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".readprep."), std::string::npos)
          << f.what << ": " << entry.path();
  }
}

TEST(RunReportJson, RefusedBeforeAnyFileIsTouched) {
  struct refusal_t {
    std::vector<std::string> flags;
    const char* message;
  };
  // The cases cover the missing task with the flags in either order, a report that would overwrite
  // an input or a final output, and one file spelled in two ways: "./report.json" must be
  // recognised as "report.json" although neither exists yet.
  const refusal_t cases[] = {
      {{"-tasks", "DupRm", "-fe_tsv", "est.tsv"}, "-fe_tsv needs SFrqEst in -tasks"},
      {{"-fe_tsv", "est.tsv", "-tasks", "Trim,DupRm"}, "-fe_tsv needs SFrqEst in -tasks"},
      {{"-json", "r_1.fq"}, "r_1.fq (-json) is the same file as r_1.fq (-ipfq name 1)"},
      {{"-json", "f_s.fq"}, "is the same file as"},
      {{"-fe_tsv", "report.json", "-json", "./report.json"}, "is the same file as"},
      {{"-json", ""}, "-json needs a file name"},
  };
  for (const auto& c : cases) {
    temp_dir dir;
    dir.write("r_1.fq", test_util::fastq_of({"ACGT"}));
    dir.write("r_2.fq", test_util::fastq_of({"ACGT"}));
    const auto run = run_cli(dir.path(), default_run("r_1.fq,r_2.fq", c.flags));
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      files.insert(entry.path().filename().string());
    // Comparing the complete listing shows that the refusal came before any output was created,
    // including temporary files and the intermediates named by default_run().
    EXPECT_EQ(files, (std::set<std::string>{"r_1.fq", "r_2.fq"})) << c.message;
  }
}

// The rows of an estimate table, after its header.
struct tsv_row_t {
  std::string file;
  int64_t index;
  std::string name;
  int64_t estimate;
};
// Reads the table back, checking the header line on the way. Fields are split at tabs only, so
// spaces inside a name or path survive. A row without a number in the second or fourth field makes
// stoll() throw, which fails the test.
std::vector<tsv_row_t> tsv_rows(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "file\tindex\tname\testimate");
  std::vector<tsv_row_t> rows;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    tsv_row_t row;
    std::string index, estimate;
    std::getline(fields, row.file, '\t');
    std::getline(fields, index, '\t');
    std::getline(fields, row.name, '\t');
    std::getline(fields, estimate, '\t');
    row.index = std::stoll(index);
    row.estimate = std::stoll(estimate);
    rows.push_back(row);
  }
  return rows;
}

// Names of a FASTQ file's records up to the first white space.
std::vector<std::string> short_names(const std::string& path) {
  std::istringstream in(temp_dir::read_file(path));
  std::vector<std::string> names;
  std::string line;
  // The header's '@' is skipped, and the length is the position of the white space less one: "@r1
  // x" has it at 3, which gives the two characters "r1". Without white space the length is npos -
  // 1, and substr() takes the rest of the line.
  for (int64_t n = 0; std::getline(in, line); ++n)
    if (n % 4 == 0) names.push_back(line.substr(1, line.find_first_of(" \t") - 1));
  return names;
}

TEST(RunReportTable, NamesEveryReadOnceInOrderWithItsPrintedEstimate) {
  temp_dir dir;
  const auto run = run_cli(dir.path(), example_run({"-noclean", "-fe_tsv", "est.tsv"}));
  ASSERT_EQ(run.status, 0) << run.out;
  const auto rows = tsv_rows(dir.read("est.tsv"));
  const auto printed = estimate_lines(run.out);
  ASSERT_EQ(rows.size(), printed.size());
  size_t at = 0;
  // The order in which the estimate reads its inputs: the two files of unmerged mates, then the
  // single reads from trimming, then the merged reads. The variable at runs on across the files,
  // because the printed estimates form one list, while the index in the table starts again at 1
  // for each file.
  for (const std::string file : {"m_1.fq", "m_2.fq", "t_s.fq", "m_s.fq"}) {
    const auto names = short_names(dir.file(file));
    for (size_t i = 0; i < names.size(); ++i, ++at) {
      // Ends the test before rows[at] could reach past the end when the files hold more reads than
      // the table.
      ASSERT_LT(at, rows.size());
      EXPECT_EQ(rows[at].file, file);
      EXPECT_EQ(rows[at].index, static_cast<int64_t>(i + 1));
      EXPECT_EQ(rows[at].name, names[i]) << file << " " << i;
      EXPECT_EQ(rows[at].estimate, printed[at]) << file << " " << i;
    }
  }
  // The opposite case: rows left over that belong to no read of the four files.
  EXPECT_EQ(at, rows.size());
}

// The last SFrqEst writes it; a name ending in .gz gets the same table gzip-compressed.
TEST(RunReportTable, TheLastSFrqEstWritesItPlainOrGzip) {
  for (const std::string name : {"est.tsv", "est.tsv.gz"}) {
    temp_dir dir;
    dir.write("r_1.fq", test_util::fastq_of({"ACGTACGTTGCA", "TTGACCAGTACG"}, "a"));
    dir.write("r_2.fq", test_util::fastq_of({"GGCATTACGATC", "CATGCATGACTA"}, "b"));
    // The first estimate reads r_1.fq and r_2.fq, the second the output of DupRm, so the names in
    // the table tell which of them wrote it. The k of 5 fits the 12-base reads, which are shorter
    // than the default k of 14.
    const auto run = run_cli(
        dir.path(),
        test_util::with_finals({"-ipfq", "r_1.fq,r_2.fq", "-tasks", "SFrqEst,DupRm,SFrqEst",
                                "-drm_op", "d_1.fq,d_2.fq", "-fe_k", "5", "-fe_tsv", name}));
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string written = dir.read(name);
    const bool gz = name.size() > 3 && name.substr(name.size() - 3) == ".gz";
    // The two bytes are the gzip signature: they must be there for the .gz name and absent for the
    // plain one.
    EXPECT_EQ(written.substr(0, 2) == "\x1f\x8b", gz) << name;
    std::vector<std::string> files;
    for (const auto& row : tsv_rows(gz ? test_util::gunzip(written) : written))
      files.push_back(row.file + ":" + row.name);
    EXPECT_EQ(files, (std::vector<std::string>{"d_1.fq:a0", "d_1.fq:a1", "d_2.fq:b0", "d_2.fq:b1"}))
        << name;
  }
}

TEST(RunReportProgress, ShownOnATerminalAndNeverOnAPipe) {
  temp_dir dir;
  const auto terminal = test_util::run_cli_streams(dir.path(), example_run({}), true);
  ASSERT_EQ(terminal.status, 0) << terminal.out;
  // Each label follows a carriage return because the meter redraws one line in place.
  for (const char* task : {"\rDupRm pass 1/2 (seeds, sketches): ", "\rTrim: ",
                           "\rPairedReadMerge: ", "\rSFrqEst pass 1/2 (k-mer counts): "})
    EXPECT_NE(terminal.err.find(task), std::string::npos) << task << "\n" << terminal.err;
  // These four characters return to the start of the line and erase it, so the terminal is left
  // without a stale meter.
  EXPECT_EQ(terminal.err.substr(terminal.err.size() - 4), "\r\033[K") << "cleared at the end";
  EXPECT_EQ(terminal.out.find_first_of("\r\033"), std::string::npos) << "standard output as ever";
  EXPECT_NE(terminal.out.find("DONE!\n"), std::string::npos);

  // Standard error is a terminal here too, so the empty output is due to -silent alone.
  const auto silent = test_util::run_cli_streams(dir.path(), example_run({"-silent"}), true);
  EXPECT_EQ(silent.status, 0);
  EXPECT_EQ(silent.err, "");

  const auto pipe = test_util::run_cli_streams(dir.path(), example_run({}));
  EXPECT_EQ(pipe.status, 0);
  EXPECT_EQ(pipe.err, "");

  // Standard error closed by its reader: the meter is lost, the run is not (SIGPIPE).
  const std::string status_file = dir.file("status");
  // Only standard error enters the pipe, as standard output goes to /dev/null first, and "true"
  // exits without reading it. The pipeline's own status is that of "true", so the status of the
  // run is saved to a file from inside the parentheses.
  const std::string closed = "(" + test_util::cli_command(dir.path(), example_run({"-progress"})) +
                             " >/dev/null; echo $? >" + test_util::sh_quote(status_file) +
                             ") 2>&1 | true";
  ASSERT_EQ(std::system(closed.c_str()), 0);
  EXPECT_EQ(dir.read("status"), "0\n");

  const auto asked = test_util::run_cli_streams(dir.path(), example_run({"-progress"}));
  EXPECT_EQ(asked.status, 0);
  // Asked for on a pipe, progress comes as one finished line for each of the four default tasks;
  // the match covers the complete text, so no carriage return or partial meter may appear.
  EXPECT_TRUE(
      std::regex_match(asked.err, std::regex("(readprep: [A-Za-z]+ done in [0-9.]+ s\n){4}")))
      << asked.err;
}
}  // namespace
