// Console messages, the ways a run ends early (a fatal error, running out of memory), the
// wall clock, and the file helpers that print what they do.
#include "orv_utils.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_state.h"
#include "file_stream.h"

namespace orv::detail {
// Every path that ends the run before its end ends here, after its text is out.
[[noreturn]] void end_process([[maybe_unused]] int status,
                              [[maybe_unused]] const std::string& what) {
#ifdef READPREP_FUZZ
  throw orv::fatal_exit(what);
#else
  std::_Exit(status);  // safe from a worker thread; nothing is torn down under the others
#endif
}
}  // namespace orv::detail

namespace {
// Written by set_activity, read by the handler: a fixed buffer, since the handler runs
// exactly when nothing more can be allocated.
char g_activity[256] = "starting";
std::atomic_flag g_out_of_memory = ATOMIC_FLAG_INIT;
char g_fatal_prefix[64];
bool g_fatal_to_stderr = false;

// The fatal message on standard error too, where a front end asked for it. No allocation: the
// out-of-memory handler calls it.
void fatal_to_stderr(const char* a, const char* b = "") {
  if (!g_fatal_to_stderr) return;
  for (const char* piece : {static_cast<const char*>(g_fatal_prefix), a, b, "\n"}) {
    for (size_t left = std::strlen(piece); left > 0;) {
      const ssize_t n = ::write(2, piece, left);
      if (n <= 0) return;
      piece += n;
      left -= static_cast<size_t>(n);
    }
  }
}

void out_of_memory() {
  // Several threads may run out at once: the first reports, the others wait for the end.
  if (g_out_of_memory.test_and_set())
    for (;;) ::pause();
  std::cout << "\n[EXIT]: out of memory while " << g_activity << "\n" << std::flush;
  fatal_to_stderr("out of memory while ", g_activity);
  orv::detail::remove_live_temporaries();
  orv::remove_unfinished_outputs();
  std::_Exit(1);
}
}  // namespace

void warning(const std::string& message) { std::cout << "\t[WARNING]: " << message << "\n"; }

[[noreturn]] void abording(const std::string& message) {
  std::cout << "\n[EXIT]: " << message << "\n" << std::flush;
  fatal_to_stderr(message.c_str());
  orv::detail::remove_live_temporaries();
  orv::remove_unfinished_outputs();  // what the stopped task wrote is incomplete
  orv::detail::end_process(1, message);
}

void orv::stop_when_out_of_memory() { std::set_new_handler(out_of_memory); }

void orv::echo_fatal_to_stderr(const std::string& prefix) {
  const size_t n = std::min(prefix.size(), sizeof g_fatal_prefix - 1);
  std::memcpy(g_fatal_prefix, prefix.data(), n);
  g_fatal_prefix[n] = '\0';
  g_fatal_to_stderr = true;
}

void orv::set_activity(const std::string& what) {
  const size_t n = std::min(what.size(), sizeof g_activity - 1);
  std::memcpy(g_activity, what.data(), n);
  g_activity[n] = '\0';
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

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const auto& name : list) {
    if (!s.empty()) s += ',';
    s += name;
  }
  return s;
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
void openfile(input_stream& stream, const std::string& name, std::ios_base::openmode mode) {
  open_stream(stream, name, mode);
}

namespace {
bool report_removal(const std::string& name, bool removed) {
  std::cout << (removed ? "\tdelete: " : "\tcannot remove file ") << name << "\n";
  return removed;
}
}  // namespace

bool deletefile(const std::string& name) {
  return report_removal(name, std::remove(name.c_str()) == 0);
}

void deletefiles(const std::vector<std::string>& names) {
  // Removing a large file takes up to a second (its cached pages freed and, where the file
  // system discards on removal, its written blocks discarded first): removed side by side,
  // the files go in less time than the sum, the more so when the disk can discard in
  // parallel. A name listed again is removed once; as in turn,
  // its later entries find nothing to remove.
  std::vector<char> removed(names.size(), 0);
  std::vector<size_t> todo;
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i)
    if (seen.insert(names[i]).second) todo.push_back(i);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t k = next++; k < todo.size(); k = next++)
      removed[todo[k]] = std::remove(names[todo[k]].c_str()) == 0;
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min<size_t>(todo.size(), 8);
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to spare (a tight limit): the ones made and this one remove the rest.
  }
  work();
  for (std::thread& t : helpers) t.join();
  for (size_t i = 0; i < names.size(); ++i) report_removal(names[i], removed[i]);
}
}  // namespace orv
