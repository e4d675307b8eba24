// A gzip member inflated in chunks on several threads, against the serial reader, on arbitrary
// bytes: what one thread inflates without a fault the chunks give byte for byte, and what it
// refuses they refuse. The chunks are 64 bytes, so that an input takes many.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fuzz_util.h"
#include "gzip_reader.h"
#include "parallel_inflate.h"

namespace {
// The content a reader for a run of threads makes of path, and whether it met no fault.
bool inflate(const std::string& path, unsigned threads, std::string& content) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  std::string head(orv::kHeadBytes, '\0');
  head.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(fd, head.data(), head.size()))));
  orv::gzip_reader reader(fd, path, head, threads);
  char block[4096];
  for (size_t n; (n = reader.fill(block, sizeof block)) > 0;) content.append(block, n);
  ::close(fd);
  return reader.error.empty() && !reader.read_failed;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool small_chunks = [] {
    orv::parallel_inflater::set_chunk_for_tests(64);
    return true;
  }();
  (void)small_chunks;
  if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) return 0;  // gzip only
  const std::string& path = fuzz_util::memory_file(fuzz_util::text(data, size));
  std::string serial, parallel;
  const bool serial_ok = inflate(path, 1, serial);
  const bool parallel_ok = inflate(path, 8, parallel);
  fuzz_util::require(serial_ok == parallel_ok,
                     "the chunks and the serial reader disagree on damage");
  if (serial_ok) fuzz_util::require(parallel == serial, "the chunks' content differs");
  return 0;
}
