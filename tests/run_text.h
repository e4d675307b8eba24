// What the tests of the command line and of whole runs compare against: the usage text, the
// echo's pieces, the fatal-error lines, a Parameter parsed in this process and the files of a
// folder.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parameter.h"
#include "test_util.h"

namespace run_text {
using Lines = std::vector<std::string>;
using test_util::captured;
using test_util::temp_dir;

inline const std::string kDashes(56, '-');

// A Parameter built in this process from args (the program name "readprep" is put first),
// with everything it printed.
struct parsed_t {
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::string out;
  std::optional<Parameter> p;
};
inline std::unique_ptr<parsed_t> parse(const std::vector<std::string>& args) {
  auto r = std::make_unique<parsed_t>();
  r->args.push_back("readprep");
  r->args.insert(r->args.end(), args.begin(), args.end());
  for (auto& a : r->args) r->argv.push_back(a.data());
  r->argv.push_back(nullptr);
  r->out = captured([&] { r->p.emplace(static_cast<int>(r->args.size()), r->argv.data()); });
  return r;
}

inline std::string usage_text() {
  return "\n" + kDashes + "\n" +
         "Parameters\n"
         "-ipfq: comma separated input paired fastq files; the ith and (i+1)th files form a "
         "pair (i is an odd number)\n"
         "-isfq: comma separated input single end fastq files\n"
         "-fa: comma separated input single end fasta files\n"
         "-opfq: comma separated final 2 output fastq paired files\n"
         "-osfq: final output singleton fastq file\n"
         "-batch: default 500000; number of sequence (pairs) to be loaded in the memory "
         "(>=10000)\n"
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
         "\n" +
         std::string(58, '-') + "\n";
}

// The echo up to and including the program name.
inline std::string echo_head(const std::string& program) {
  return "\n" + kDashes + "\nRunning command: \n" + program;
}
// The echo of the shared settings at their defaults.
inline const std::string kDefaultSettings =
    "\n\t -batch 500000\n\t -pthreads 8\n\t -w 17\n\t -w2 5\n\t -lc_n 30\n\t -lc_mono 50"
    "\n\t -lc_di 80";
inline std::string exit_text(const std::string& message) { return "\n[EXIT]: " + message + "\n"; }
inline std::string usage_exit(const std::string& message) {
  return exit_text(message + "\n type -h to get options");
}

// Every regular file of a directory (one level deep) with its content.
inline std::map<std::string, std::string> snapshot(const temp_dir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path().filename().string()] = temp_dir::read_file(e.path().string());
  return files;
}
}  // namespace run_text
