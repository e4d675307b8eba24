// How much room a run will take, told before it starts.
#pragma once
#include <cstdint>
#include <string>

namespace orv {
// The bytes of a FASTQ file's content: its size when plain; for gzip the size its member
// stores (ISIZE) where that is the whole content (one member, a file under 512 MiB), else four
// times the compressed size. 0 for a
// file that cannot be read (the run's own checks name it).
uint64_t content_size_estimate(const std::string& file);
// The bytes an unprivileged writer can still put in the file system of dir; -1 when unknown.
int64_t free_bytes(const std::string& dir);
// The file system of dir (its device), to tell whether two folders share their room; -1 when
// unknown.
int64_t device_of(const std::string& dir);
}  // namespace orv
