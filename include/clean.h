// `readprep clean`: the usual job in one short command. GNU-style options, modern defaults
// (the task modes on), its own output layout in one folder, intermediates in a private scratch
// folder, nothing on standard output, a summary on standard error.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "parameter.h"

namespace clean {
// The exit status of a command-line mistake (a failed run or bad data: 1).
constexpr int kUsageStatus = 2;

// The range of --max-memory, as -max_memory's.
constexpr int64_t kLeastMaxMemory = int64_t{64} << 20, kMostMaxMemory = int64_t{1} << 44;

struct options {
  std::string output_dir;
  std::string sample;   // empty: from the first file's name
  int32_t threads = 0;  // 0: the CPUs this process may use, at most 16
  std::vector<uint8_t> tasks{DupRm, Trim, PairedReadMerge, SFrqEst};
  std::string adapters;             // a FASTA file, "none", or empty for the built-in sets
  std::vector<std::string> files;   // positional: one single-end file, or R1 R2 per lane
  std::vector<std::string> single;  // --single, repeatable
  bool plain = false;
  int32_t min_length = 30;
  int32_t quality = 10;
  bool keep_intermediates = false;
  std::string tmp_dir;     // empty: $TMPDIR, else /tmp
  int64_t max_memory = 0;  // duplicate removal's cap in bytes (parse sets the default)
  bool space_check = true;
  bool quiet = false;
  // The task modes, each on unless its --no- switch is given.
  bool adapter_mode = true, entropy = true, swapped = true, stagger = true, strict = true,
       original_orientation = true;
};

// The parse of the arguments after "clean": the options, or the text to print and the
// status to end with (help: on standard output, status 0; a mistake: on standard error,
// kUsageStatus).
struct parsed {
  options o;
  bool stop = false;
  int status = 0;
  std::string out, err;
};
parsed parse(int argc, const char* const* argv);

// The sample name a file gives: its name without the folder, the extensions of FASTQ and
// compression, and a trailing _R1_001, _R1, _1 or .1.
std::string sample_of(const std::string& file);

// The parameters of the other command line for a clean run whose outputs go to dir and whose
// intermediates to scratch (adapters: the FASTA to trim with, or empty).
Parameter parameters_of(const options& o, const std::string& sample, const std::string& scratch,
                        const std::string& adapters);

// The whole `readprep clean` (argv[0] is "clean"); returns the exit status.
int main(int argc, char** argv);
}  // namespace clean
