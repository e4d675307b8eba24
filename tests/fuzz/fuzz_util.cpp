// Linked into every fuzz target. The tasks print progress and the fatal paths their message:
// at a hundred thousand inputs a second that is noise, so standard output goes nowhere.
#include <cstddef>
#include <iostream>
#include <streambuf>

namespace {
struct null_buffer : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static null_buffer sink;
  std::cout.rdbuf(&sink);
  return 0;
}
