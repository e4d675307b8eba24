// The adapter sequences that ship with the program: what Illumina's TruSeq and Nextera
// libraries leave at the 3' end of a read whose insert is shorter than the read.
#pragma once
#include <string>

namespace orv {
// The built-in adapters as a FASTA text, one record per adapter.
const std::string& builtin_adapters_fasta();
}  // namespace orv
