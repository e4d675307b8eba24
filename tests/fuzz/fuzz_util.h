// What the fuzz targets share: inputs cut into parts, an input file in memory for the readers
// that take a file name, and the invariant check. fuzz_util.cpp, linked into every target,
// sends standard output nowhere.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "orv_utils.h"

namespace fuzz_util {
// The input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte (the last part runs to the end).
inline std::vector<std::string> parts(std::string_view in) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t nul = in.find('\0', start);
    out.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

// Takes the first byte of in as a number, or fallback when in is empty.
inline uint8_t take_byte(std::string_view& in, uint8_t fallback = 0) {
  if (in.empty()) return fallback;
  const auto b = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  return b;
}

// A regular file in memory holding the latest input, for readers that open a file by name.
// Opened once per process; each call replaces the content.
inline const std::string& memory_file(std::string_view content) {
  static const int fd = [] {
    const int f = memfd_create("fuzz_input", 0);
    if (f < 0) std::abort();
    return f;
  }();
  static const std::string name = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
    std::abort();
  return name;
}

// A fault that must not happen: libFuzzer reports the crash with the input.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::cerr << "fuzz invariant broken: " << what << "\n";
  std::abort();
}
}  // namespace fuzz_util
