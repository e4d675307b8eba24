// The input stream under every reader on arbitrary bytes: plain content passes as it is, gzip
// (every member, CRC and length checked) is inflated, other compressions are refused. What it
// accepts as gzip must inflate to the same bytes with libdeflate, a decoder of its own.
#include <libdeflate.h>

#include <string>
#include <vector>

#include "file_stream.h"
#include "fuzz_util.h"

namespace {
// Inflates the gzip members of in one after the other; false when libdeflate refuses one.
bool reference_inflate(std::string_view in, std::string& out) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  bool ok = true;
  std::vector<char> buf(1 << 16);
  while (ok && !in.empty()) {
    size_t used = 0, made = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(d, in.data(), in.size(), buf.data(),
                                                              buf.size(), &used, &made);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE && buf.size() < (size_t{64} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    ok = r == LIBDEFLATE_SUCCESS;
    if (ok) {
      out.append(buf.data(), made);
      in.remove_prefix(used);
    }
  }
  libdeflate_free_decompressor(d);
  return ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz_util::text(data, size);
  std::string content;
  try {
    orv::input_stream stream(fuzz_util::memory_file(in));
    char block[4096];
    std::streamsize n;
    while ((n = stream.rdbuf()->sgetn(block, sizeof block)) > 0)
      content.append(block, static_cast<size_t>(n));
    fuzz_util::require(!stream.read_failed(), "read failed on a file in memory");
    if (!stream.gzip()) {
      fuzz_util::require(content == in, "plain content changed");
      return 0;
    }
  } catch (const orv::fatal_exit&) {
    return 0;  // damaged gzip, another compression: refused
  }
  std::string reference;
  if (reference_inflate(in, reference))
    fuzz_util::require(content == reference, "gzip content differs from libdeflate's");
  return 0;
}
