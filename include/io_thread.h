// Internals of the byte streams (src/input_stream.cpp, src/output_stream.cpp), of the
// checks of an input before it is read and of DupRm's spill files: not for the tasks.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace orv {
// Reads up to size bytes, fewer only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* data, size_t size);
// read_full at a file offset, leaving the file's own offset alone.
ssize_t pread_full(int fd, char* data, size_t size, off_t at);
// Writes all size bytes at a file offset; false on an error (errno says which) or when
// nothing more can be written.
bool pwrite_full(int fd, const char* data, size_t size, off_t at);

// A thread with a small stack (its buffers are on the heap), so that the threads of many
// open files fit under an address-space limit. Where no thread can be made, start() returns
// false and the owner does the work itself, on the caller's thread.
class io_thread {
 public:
  io_thread() = default;
  io_thread(const io_thread&) = delete;
  io_thread& operator=(const io_thread&) = delete;
  ~io_thread() { join(); }
  bool start(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    const int rc = pthread_create(&thread_, &attr, &io_thread::entry, job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete job;
      return false;
    }
    running_ = true;
    return true;
  }
  void join() {
    if (running_) pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  static constexpr size_t kStack = size_t{1} << 20;
  static void* entry(void* job) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(job));
    (*work)();
    return nullptr;
  }
  pthread_t thread_{};
  bool running_ = false;
};
}  // namespace orv
