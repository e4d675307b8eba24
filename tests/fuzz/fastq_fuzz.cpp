// FASTQ reading from arbitrary bytes: the record iterator, the batch loaders and the checked
// file source. A refused input ("[EXIT]: ...") is an expected outcome; a crash, a sanitizer
// report, a hang or a broken invariant is a finding.
#include <omp.h>

#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "read_bio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_util::require;
  std::string_view in = fuzz_util::text(data, size);
  const int limit = 1 + fuzz_util::take_byte(in) % 7;     // batches of 1 to 7 records
  omp_set_num_threads(1 + fuzz_util::take_byte(in) % 4);  // records split on 1 to 4 threads

  // Every record delivered: a quality as long as the sequence, the allowed bytes only.
  std::vector<fq_record> records;
  bio::fastq_end end_state = bio::fastq_end::none;
  int64_t delivered = 0;
  {
    std::istringstream stream{std::string(in)};
    fq_iterator it(stream), end;
    for (; it != end; ++it) {
      require(it->qual.size() == it->seq.size(), "quality and sequence lengths differ");
      for (const unsigned char c : it->qual) require(c >= 33 && c <= 126, "quality byte");
      for (const unsigned char c : it->seq)
        require((c | 0x20) - 'a' < 26u || c == '.' || c == '-' || c == '*', "sequence byte");
      records.push_back(*it);
    }
    end_state = it.end_state();
    delivered = it.records_delivered();
  }

  // The loaders deliver the same records in batches of any size.
  {
    std::istringstream stream{std::string(in)};
    fq_iterator it(stream);
    fq_batch batch;
    while (it != fq_iterator()) add_fq_reads(batch, limit, it, fq_iterator());
    require(batch.size() == records.size(), "add_fq_reads count");
    require(it.end_state() == end_state && it.records_delivered() == delivered, "add_fq_reads end");
    for (size_t i = 0; i < batch.size(); ++i)
      require(batch[i].name == records[i].name && batch[i].seq == records[i].seq &&
                  batch[i].qual == records[i].qual,
              "add_fq_reads record");
  }
  {
    std::istringstream stream{std::string(in)};
    fq_iterator it(stream);
    seq_batch seqs;
    while (it != fq_iterator()) add_fq_reads_only(seqs, limit, it, fq_iterator());
    require(seqs.size() == records.size(), "add_fq_reads_only count");
    require(it.end_state() == end_state, "add_fq_reads_only end");
    for (size_t i = 0; i < seqs.size(); ++i)
      require(seqs[i] == records[i].seq, "add_fq_reads_only sequence");
  }

  // The checked source over a file: the same records, or a refusal.
  try {
    orv::fastq_source source(fuzz_util::memory_file(in));
    fq_batch batch;
    while (!source.at_end()) source.load(batch, limit);
    require(batch.size() == records.size(), "fastq_source count");
    for (size_t i = 0; i < batch.size(); ++i)
      require(batch[i].name == records[i].name && batch[i].seq == records[i].seq &&
                  batch[i].qual == records[i].qual,
              "fastq_source record");
  } catch (const orv::fatal_exit&) {
  }
  return 0;
}
