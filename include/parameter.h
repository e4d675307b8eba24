// The command line of a run: inputs, final outputs, the task list, shared settings and one
// record per task. Built once by the entry function; read-only afterwards.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output_settings.h"

// Task codes as stored in Parameter::tasks.
enum TaskCode : uint8_t { DupRm = 0, Trim = 1, PairedReadMerge = 2, SFrqEst = 3 };

// Duplicate removal (-drm_*).
struct drm_t {
  std::vector<std::string> op;  // output paired FASTQ files
  int32_t perc_sim = 98;        // percent similarity, >= 95 after parsing
  bool swapped = false;         // -drm_swapped: a mate-swapped copy of a pair is a duplicate too
  int64_t max_memory = 0;       // -max_memory in bytes; 0: no cap
  std::string spill_dir;        // set by a front end: where a capped run spills ("": beside op[0])
};

// -trm_mode: the vector trimming of -h's usage text, or 3' adapters cut at their first base.
enum class trim_mode : uint8_t { vector = 0, adapter = 1 };

// Trimming (-trm_*).
struct trm_t {
  std::string vecfa;                   // FASTA of vectors and primers; empty: no vector trimming
  std::vector<std::string> op;         // output paired FASTQ files
  std::vector<std::string> os;         // output singleton FASTQ files
  int32_t min_match = 13;              // minimum vector/read match
  int32_t min_rlen = 70;               // minimum read length after trimming
  int32_t q = 2;                       // minimum phred score (offset 33)
  trim_mode mode = trim_mode::vector;  // -trm_mode
  int32_t adapter_min = 3;             // -trm_adapter_min: shortest 3' adapter piece cut
};

// -prm_mode: the overlap rule of -h's usage text, or a stricter scoring of the overlap.
enum class merge_mode : uint8_t { design = 0, strict = 1 };

// Paired-read merging (-prm_*).
struct prm_t {
  std::pair<std::string, std::string> op;  // unmerged first and second reads
  std::string os;                          // merged reads
  merge_mode mode = merge_mode::design;    // -prm_mode
  bool stagger = false;           // -prm_stagger: an insert shorter than the reads merges to itself
  bool keep_orientation = false;  // -prm_keep_orientation: unmerged read 2 written as read
};

// -lc_mode: the composition tests of -lc_mono and -lc_di, or a test by sequence entropy.
enum class lc_mode_t : uint8_t { composition = 0, entropy = 1 };

class Parameter {
 public:
  // Parses argv and prints the echo; returns only for a valid command line, otherwise the
  // process ends with status 1.
  Parameter(int argc, char** argv);

  std::vector<std::string> ipfq;  // files 2k and 2k+1 are the two reads of pair k
  std::vector<std::string> isfq;
  std::vector<std::string> fa;
  std::vector<uint8_t> tasks{DupRm, Trim, PairedReadMerge, SFrqEst};
  std::vector<std::string> opfq;  // exactly two once validated
  std::string osfq;
  int32_t lc_n = 30;
  int32_t lc_mono = 50;
  int32_t lc_di = 80;
  lc_mode_t lc_mode = lc_mode_t::composition;  // -lc_mode
  int32_t lc_entropy = 50;  // -lc_entropy: percent of the highest entropy score, in entropy mode
  int32_t w = 17;
  int32_t w2 = 5;
  int32_t batch = 500000;
  int32_t pthreads = 8;
  bool silent = false;
  bool noclean = false;
  drm_t drm;
  trm_t trm;
  prm_t prm;
  int32_t fe_k = 14;
  // Extensions beyond the usage text of -h (listed by --help).
  std::string json;             // -json: the run report, written when the run completes
  std::string fe_tsv;           // -fe_tsv: per-read estimates with file, index and read name
  bool progress = false;        // -progress: progress lines on standard error even off a terminal
  int32_t gz_level = 0;         // -gz_level, 1 to 9 as given; 0 when not given
  bool nosync = false;          // -nosync: the finals are not synced to the disk before success
  std::set<std::string> given;  // the extension flags on the command line, for the echo
  // Set by a front end beside the command line, never by a flag.
  std::string merged_final;  // merged reads as a final of their own ("": in the singles final)
  bool log_counts_and_estimates = true;  // SFrqEst's count line and estimate lines printed
  bool no_progress = false;              // no progress lines, even on a terminal
  int argc = 0;
  char** argv = nullptr;

  // The defaults, for a front end that fills the fields itself.
  Parameter() = default;

  // How the run writes its files: the given -gz_level or the default, synced unless -nosync.
  orv::output_settings output() const;

  [[noreturn]] void printUsage(char* program);
  // --help: the usage text, then the extension flags; exit status 0.
  [[noreturn]] void printHelp();
  // --version: "readprep X.Y.Z", plus " (commit abcdef1)" from a git checkout; exit status 0.
  [[noreturn]] void printVersion();
  void printSpec(char* program);
};

// The value rules of the extension flags. Strict where the flags of the usage text are lax (those
// keep reading numbers like atoi and resetting with a warning): a value is what its rule allows
// or the run stops. Each check returns the value, or the text of the fatal message, "FLAG: VALUE
// is not ..." with what is allowed.
namespace cli {
struct checked_t {
  int64_t value = 0;
  std::string error;          // empty when the value is good
  bool out_of_range = false;  // well formed, outside its range (some flags word that their own way)
};
// Decimal digits only (no sign, blank or point), lo <= value <= hi.
checked_t whole_number(std::string_view flag, std::string_view text, int64_t lo, int64_t hi);
// Decimal digits then K, M or G (powers of 1024), lo <= bytes <= hi; the value is in bytes.
checked_t size(std::string_view flag, std::string_view text, int64_t lo, int64_t hi);
// Bytes in the largest of K, M and G that divides them ("64M"); plain bytes where none does.
std::string size_text(int64_t bytes);
// One of the words exactly (case counts); the value is its index in words.
checked_t mode(std::string_view flag, std::string_view text,
               const std::vector<std::string_view>& words);
}  // namespace cli
