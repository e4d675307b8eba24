// The profiles of reads by position.
#include "read_profile.h"

#include <algorithm>

namespace report {
namespace {
// The 2-bit code of base c, or -1 for any other letter.
int code_of(char c) {
  switch (c) {
    case 'A':
    case 'a':
      return 0;
    case 'C':
    case 'c':
      return 1;
    case 'G':
    case 'g':
      return 2;
    case 'T':
    case 't':
      return 3;
    default:
      return -1;
  }
}
}  // namespace

// Packs the first kAdapterSeed letters of each adapter into one integer, two bits a letter with
// the first letter highest, so ACGT would give 0b00011011 = 27. The list ends up sorted because
// sample() looks windows up by binary search.
void read_profile::set_adapters(const std::vector<std::string>& adapters) {
  seeds_.clear();
  for (const std::string& a : adapters) {
    if (a.size() < kAdapterSeed) continue;
    uint32_t code = 0;
    bool good = true;
    for (int i = 0; i < kAdapterSeed; ++i) {
      const int c = code_of(a[static_cast<size_t>(i)]);
      good = good && c >= 0;
      // Another letter is packed as 0, the code of A, so only the good flag keeps such a seed out
      // of the list.
      code = code << 2 | static_cast<uint32_t>(c < 0 ? 0 : c);
    }
    if (good) seeds_.push_back(code);
  }
  std::sort(seeds_.begin(), seeds_.end());
}

void read_profile::sample(std::string_view seq, std::string_view qual) {
  ++sampled_;
  lengths_.add(static_cast<int64_t>(seq.size()));
  // Both arrays grow together and never shrink, so one index is valid in either.
  if (bases_.size() < seq.size()) {
    bases_.resize(seq.size(), {0, 0, 0, 0, 0});
    quality_sums_.resize(seq.size(), 0);
  }
  const bool with_quality = qual.size() == seq.size();
  constexpr uint32_t kMask = (uint32_t{1} << (2 * kAdapterSeed)) - 1;
  uint32_t code = 0;
  int valid = 0;  // bases of the current window that are A, C, G or T
  // Without seeds the search counts as done from the start, and the loop only tallies bases and
  // qualities.
  bool adapter_found = seeds_.empty();
  for (size_t i = 0; i < seq.size(); ++i) {
    const int c = code_of(seq[i]);
    ++bases_[i][static_cast<size_t>(c < 0 ? 4 : c)];
    if (with_quality) quality_sums_[i] += static_cast<unsigned char>(qual[i]) - 33;
    if (adapter_found) continue;
    valid = c < 0 ? 0 : valid + 1;
    code = (code << 2 | static_cast<uint32_t>(c < 0 ? 0 : c)) & kMask;
    // The window ends at i, so with a seed of 12 letters a match at i = 20 starts at 9. Only the
    // first match in a read is counted.
    if (valid >= kAdapterSeed && std::binary_search(seeds_.begin(), seeds_.end(), code)) {
      adapter_starts_.add(static_cast<int64_t>(i + 1 - kAdapterSeed));
      adapter_found = true;
    }
  }
}

// Sums the counts position by position, growing this profile first if the other covers longer
// reads. The adapter seeds are not merged.
void read_profile::add(const read_profile& other) {
  seen_ += other.seen_;
  sampled_ += other.sampled_;
  if (bases_.size() < other.bases_.size()) {
    bases_.resize(other.bases_.size(), {0, 0, 0, 0, 0});
    quality_sums_.resize(other.bases_.size(), 0);
  }
  for (size_t i = 0; i < other.bases_.size(); ++i) {
    for (size_t b = 0; b < 5; ++b) bases_[i][b] += other.bases_[i][b];
    quality_sums_[i] += other.quality_sums_[i];
  }
  lengths_.add(other.lengths_);
  adapter_starts_.add(other.adapter_starts_);
}

// The map is built on the first call and holds plain pointers, so it does not delete the profiles.
std::map<std::string, read_profile*>& profiled_files() {
  static std::map<std::string, read_profile*> files;
  return files;
}
}  // namespace report
