// Vector and primer trimming on arbitrary vectors and reads: the vector file is read and
// indexed, then trim_vectors drives trim_primer over every seed of the read. Input: min_match
// byte, min_rlen byte, then the FASTA text of the vectors, a NUL, the read.
#include <string>

#include "fuzz_util.h"
#include "trim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_util::require;
  std::string_view in = fuzz_util::text(data, size);
  trm_t trm;
  trm.min_match = 1 + fuzz_util::take_byte(in, 12) % 24;
  trm.min_rlen = fuzz_util::take_byte(in, 70) % 160;
  const size_t nul = in.find('\0');
  const std::string_view fasta = in.substr(0, nul);
  const std::string read(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  try {
    seq_batch vectors;
    trim::detail::vector_index index;
    trim::detail::process_vector_file(vectors, index, fuzz_util::memory_file(fasta),
                                      trim::detail::seed_length(trm.min_match));
    std::string s = read, q(read.size(), 'I');
    trim::detail::trim_vectors(s, q, vectors, index, trm);
    // A cut keeps one stretch of the read, or nothing.
    require(s.size() == q.size(), "sequence and quality lengths differ after trimming");
    require(read.find(s) != std::string::npos, "trimmed read is not a piece of the read");
    require(s.empty() || s.size() >= static_cast<size_t>(trm.min_rlen) || s == read,
            "a cut left fewer than min_rlen letters");
  } catch (const orv::fatal_exit&) {
  }
  return 0;
}
