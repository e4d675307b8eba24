// What the reads of a file look like, position by position: base content, mean quality,
// lengths and where an adapter starts, from every 8th record as it is read or written. Kept for
// the files a front end asks for (the HTML report): the tasks' passes fill them on the way, no
// pass of its own. Main thread only, as the loads and the writes that fill them.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "run_report.h"

namespace report {
class read_profile {
 public:
  static constexpr int kEvery = 8;  // one record in kEvery is looked at
  static constexpr int kAdapterSeed = 12;

  // The adapters whose start is looked for (their first kAdapterSeed bases; shorter ones and
  // ones of other letters are left out).
  void set_adapters(const std::vector<std::string>& adapters);
  // A record of the file, in file order.
  void add(std::string_view seq, std::string_view qual) {
    if (seen_++ % kEvery == 0) sample(seq, qual);
  }
  int64_t records_seen() const { return seen_; }
  int64_t records_sampled() const { return sampled_; }
  // Per position: A, C, G, T and other bases, and the sum of the qualities (phred).
  const std::vector<std::array<int64_t, 5>>& bases() const { return bases_; }
  const std::vector<int64_t>& quality_sums() const { return quality_sums_; }
  const histogram& lengths() const { return lengths_; }
  // Sampled reads by the position where an adapter first starts (reads without: not counted).
  const histogram& adapter_starts() const { return adapter_starts_; }
  void add(const read_profile& other);

 private:
  void sample(std::string_view seq, std::string_view qual);
  int64_t seen_ = 0, sampled_ = 0;
  std::vector<std::array<int64_t, 5>> bases_;
  std::vector<int64_t> quality_sums_;
  histogram lengths_, adapter_starts_;
  std::vector<uint32_t> seeds_;  // 2-bit codes of the adapters' first bases, sorted
};

// The files whose records are profiled, by name as the run knows them, each with the profile
// its records go to (several files may share one). A file is profiled by the first pass that
// reads it whole with its qualities, or as it is written.
std::map<std::string, read_profile*>& profiled_files();
}  // namespace report
