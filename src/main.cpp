#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "orv_utils.h"
#include "parameter.h"
#include "tasks.h"

void warning(const std::string& message) { std::cout << "\t[WARNING]: " << message << "\n"; }

[[noreturn]] void abording(const std::string& message) {
  std::cout << "\n[EXIT]: " << message << "\n" << std::flush;
  std::_Exit(1);  // safe from a worker thread; nothing is torn down under the others
}

double get_time() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

void print_time(const std::string& label, double& last) {
  const double now = get_time();
  std::cout << "\n" << label << " *** " << (now - last) / 60.0 << " mins ***\n\n";
  last = now;
}

void split(char delimiter, const std::string& text,
           std::back_insert_iterator<std::vector<std::string>> out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t stop = text.find(delimiter, start);
    if (stop == std::string::npos) stop = text.size();
    if (stop > start) *out++ = text.substr(start, stop - start);
    start = stop + 1;
  }
}

namespace orv {
namespace {
template <class Stream>
void open_stream(Stream& stream, const std::string& name, std::ios_base::openmode mode) {
  if (stream.is_open()) return;
  stream.open(name, mode);
  if (!stream.good()) std::cout << "[WARNING] opening file: " << name << " failed!\n";
}
}  // namespace
void openfile(std::ofstream& stream, const std::string& name, std::ios_base::openmode mode) {
  open_stream(stream, name, mode);
}
void openfile(std::ifstream& stream, const std::string& name, std::ios_base::openmode mode) {
  open_stream(stream, name, mode);
}

bool deletefile(const std::string& name) {
  if (std::remove(name.c_str()) == 0) {
    std::cout << "\tdelete: " << name << "\n";
    return true;
  }
  std::cout << "\tcannot remove file " << name << "\n";
  return false;
}
}  // namespace orv

#ifndef NO_ENTRY_POINT
int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  (void)argc;
  (void)argv;
  return 0;
}
#endif
