// The size of the inputs' content and the free room of a folder.
#include "space_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

namespace orv {
uint64_t content_size_estimate(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  unsigned char head[2] = {0, 0}, tail[4] = {0, 0, 0, 0};
  const bool known = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t size = known ? static_cast<uint64_t>(st.st_size) : 0;
  const bool gzip = known && ::pread(fd, head, 2, 0) == 2 && head[0] == 0x1f && head[1] == 0x8b;
  const bool has_tail = gzip && size >= 18 && ::pread(fd, tail, 4, st.st_size - 4) == 4;
  ::close(fd);
  if (!gzip) return size;
  const uint64_t stored = has_tail ? (uint64_t{tail[0]} | uint64_t{tail[1]} << 8 |
                                      uint64_t{tail[2]} << 16 | uint64_t{tail[3]} << 24)
                                   : 0;
  // The stored size is the last member's, modulo 2^32. A stored size below the compressed
  // size is of a last member alone (many members: bgzip's last one is empty); a file of 512
  // MiB and more may hold 4 GiB of content (FASTQ compresses up to about 8 x), whose size
  // wraps. Either way it says nothing of the whole.
  if (stored >= size && size < (uint64_t{1} << 29)) return stored;
  return size * 4;
}

int64_t free_bytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return -1;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

int64_t device_of(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_dev);
}
}  // namespace orv
