// FASTA reading from arbitrary bytes (the vector file of Trim): the record iterator and its
// batch loader.
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "read_bio_file.h"

// Parses the same bytes twice, first record by record and then through add_fa_reads_only with a
// small limit, and aborts unless both passes give the same sequences in the same order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_util::require;
  std::string_view in = fuzz_util::text(data, size);
  // Takes the first byte off in, so both passes parse only what follows it; a byte of 9 gives 1 +
  // 9 % 7 = 3, and empty input gives 1.
  const int limit = 1 + fuzz_util::take_byte(in) % 7;
  std::vector<std::string> seqs;
  {
    std::istringstream stream{std::string(in)};
    for (fa_iterator it(stream), end; it != end; ++it) {
      require(it->seq.find('\n') == std::string::npos, "newline in a sequence");
      require(it->name.find('\n') == std::string::npos, "newline in a name");
      seqs.push_back(it->seq);
    }
  }
  std::istringstream stream{std::string(in)};
  fa_iterator it(stream);
  seq_batch batch;
  while (it != fa_iterator()) add_fa_reads_only(batch, limit, it, fa_iterator());
  // Must come before the loop, which indexes batch up to the size of seqs.
  require(batch.size() == seqs.size(), "add_fa_reads_only count");
  for (size_t i = 0; i < seqs.size(); ++i) require(batch[i] == seqs[i], "add_fa_reads_only");
  return 0;
}
