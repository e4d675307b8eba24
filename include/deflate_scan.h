// Deflate data read from a point that is not its start: a block start found by trying bit
// offsets, and the blocks from there inflated without the 32 KiB of content before them, a
// reference into that unknown window kept as a marker to resolve once the window is known.
// This is what lets one gzip member be inflated on several threads; the inflater proper
// (ISA-L) takes over as soon as the content it needs is known. Internal to the gzip reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::deflate {
constexpr size_t kWindow = 32768;  // the farthest a deflate reference reaches back
// A decoded symbol: a byte below 256, else a marker for window byte (value - 256) of the
// kWindow bytes before the decoding began.
using symbol_t = uint16_t;
constexpr symbol_t kMarker = 256;

// The first bit offset in [from, to) of data (n bytes) where a non-final block with its own
// Huffman codes starts whose header is valid (complete codes, an end-of-block code) and whose
// whole block decodes without an error; to when there is none. Stored and fixed-code blocks
// are not looked for: their headers say too little to be told from chance.
size_t find_block(const uint8_t* data, size_t n, size_t from, size_t to);

enum class scan_end {
  clean,    // at a block boundary with the last kWindow symbols all bytes
  final,    // the final block ended: the member's deflate data ends at end_bit
  limit,    // passed limit before either
  damaged,  // the data is not valid deflate from start
};
struct scan_t {
  scan_end how = scan_end::damaged;
  size_t end_bit = 0;         // where the decoding stopped (a block boundary unless damaged)
  std::vector<symbol_t> out;  // what it decoded
};
// Decodes the blocks from bit start (a block start) until a block boundary where the last
// kWindow symbols hold no marker, or the final block ends, or a boundary at or past limit.
void scan_blocks(const uint8_t* data, size_t n, size_t start, size_t limit, scan_t& scan);
}  // namespace orv::deflate
