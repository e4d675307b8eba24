// Deflate data read from a point that is not its start: a block start found by trying bit
// offsets, its block's codes read through to its end to tell a block from chance. This is
// what lets one gzip member be inflated on several threads (parallel_inflate.h). Internal to
// the gzip reader.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orv::deflate {
constexpr size_t kWindow = 32768;  // the farthest a deflate reference reaches back

// The first bit offset in [from, to) of data (n bytes) where a non-final block with its own
// Huffman codes starts whose header is valid (complete codes, an end-of-block code) and whose
// whole block decodes without an error; to when there is none. Stored and fixed-code blocks
// are not looked for: their headers say too little to be told from chance.
size_t find_block(const uint8_t* data, size_t n, size_t from, size_t to);

}  // namespace orv::deflate
