// The low-complexity test on arbitrary thresholds and sequences. Input: lc_n, lc_mono, lc_di
// bytes, then the sequence. The verdict depends on the letter counts only, so neither the
// order of the letters nor their case may change it.
#include <algorithm>
#include <string>

#include "fuzz_util.h"
#include "low_complexity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz_util::text(data, size);
  orv::low_complexity lc;
  lc.lc_n = 1 + fuzz_util::take_byte(in, 29) % 100;
  lc.lc_mono = 1 + fuzz_util::take_byte(in, 49) % 100;
  lc.lc_di = 1 + fuzz_util::take_byte(in, 79) % 100;
  const bool verdict = lc(in);
  std::string reordered(in);
  std::reverse(reordered.begin(), reordered.end());
  std::rotate(reordered.begin(), reordered.begin() + static_cast<long>(reordered.size() / 3),
              reordered.end());
  fuzz_util::require(lc(reordered) == verdict, "verdict depends on the order of the letters");
  std::string swapped(in);
  for (char& c : swapped)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
  fuzz_util::require(lc(swapped) == verdict, "verdict depends on the case of the letters");
  fuzz_util::require(!in.empty() || verdict, "the empty sequence is of low complexity");
  return 0;
}
