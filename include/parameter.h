// The command line of a run: inputs, final outputs, the task list, shared settings and one
// record per task. Built once by the entry function; read-only afterwards.
#pragma once
#include <cstdint>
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
};

// Trimming (-trm_*).
struct trm_t {
  std::string vecfa;            // FASTA of vectors and primers; empty: no vector trimming
  std::vector<std::string> op;  // output paired FASTQ files
  std::vector<std::string> os;  // output singleton FASTQ files
  int32_t min_match = 13;       // minimum vector/read match
  int32_t min_rlen = 70;        // minimum read length after trimming
  int32_t q = 2;                // minimum phred score (offset 33)
};

// Paired-read merging (-prm_*).
struct prm_t {
  std::pair<std::string, std::string> op;  // unmerged first and second reads
  std::string os;                          // merged reads
};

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
  std::string json;       // -json: the run report, written when the run completes
  std::string fe_tsv;     // -fe_tsv: per-read estimates with file, index and read name
  bool progress = false;  // -progress: progress lines on standard error even off a terminal
  int32_t gz_level = 0;   // -gz_level, 1 to 9 as given; 0 when not given
  bool nosync = false;    // -nosync: the finals are not synced to the disk before success
  int argc = 0;
  char** argv = nullptr;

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
// One of the words exactly (case counts); the value is its index in words.
checked_t mode(std::string_view flag, std::string_view text,
               const std::vector<std::string_view>& words);
}  // namespace cli
