// The built-in adapters. Each is the start of the adapter as it is read through, 5' to 3'
// on the read it follows: the 3' trimming finds a read's cut from that start.
#include "adapter_sets.h"

namespace orv {
const std::string& builtin_adapters_fasta() {
  static const std::string text =
      ">TruSeq_read1 (TruSeq and most Illumina kits, read 1)\n"
      "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC\n"
      ">TruSeq_read2 (TruSeq and most Illumina kits, read 2)\n"
      "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTA\n"
      ">Nextera_read1 (Nextera, Nextera XT and Illumina DNA Prep, read 1)\n"
      "CTGTCTCTTATACACATCTCCGAGCCCACGAGAC\n"
      ">Nextera_read2 (Nextera, Nextera XT and Illumina DNA Prep, read 2)\n"
      "CTGTCTCTTATACACATCTGACGCTGCCGACGA\n";
  return text;
}
}  // namespace orv
