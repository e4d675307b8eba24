// Console and file utilities shared by every subsystem. Everything is written to standard
// output; nothing goes to standard error. Only abording may be called from a worker thread.
#pragma once
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

// The run's files (identities, staged files) are declared in file_state.h; included here for
// the callers that had them from this header.
#include "file_state.h"

// "\t[WARNING]: " + message + "\n"; the caller goes on with the value it chose.
void warning(const std::string& message);

// "\n[EXIT]: " + message + "\n", then exit status 1 at once (safe from a worker thread:
// nothing is torn down under the other threads).
[[noreturn]] void abording(const std::string& message);

#ifdef READPREP_FUZZ
namespace orv {
// Fuzz builds only: every path that ends the process early (a fatal error, the usage text,
// --help) throws this instead, so that a fuzz target goes on after an input the program rightly
// refuses.
struct fatal_exit : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace orv
#endif

namespace orv::detail {
// Where every early end of the process goes once its text is out: exit status at once (safe
// from a worker thread), or in fuzz builds fatal_exit(what) thrown.
[[noreturn]] void end_process(int status, const std::string& what);
}  // namespace orv::detail

namespace orv {
// From then on a failed allocation, on any thread, ends the run with "\n[EXIT]: out of
// memory while " + the activity last set + "\n" and status 1, rather than an abort.
void stop_when_out_of_memory();
// What the run is doing, for that message (kept to its first 255 bytes). Main thread, between
// parallel loops.
void set_activity(const std::string& what);
// From then on a fatal message (abording, out of memory) also goes to standard error, after
// prefix (kept to its first 63 bytes): for a front end whose standard output is a log file,
// which a failed run removes. Main thread, before the workers start.
void echo_fatal_to_stderr(const std::string& prefix);
}  // namespace orv

// Wall clock in seconds (seconds + microseconds * 1e-6).
double get_time();

// Prints "\n" + label + " *** " + minutes since last + " mins ***\n\n" and sets last to now.
void print_time(const std::string& label, double& last);

// Appends the non-empty comma-free runs of text to the list, verbatim.
void split(char delimiter, const std::string& text,
           std::back_insert_iterator<std::vector<std::string>> out);
// The list with a comma between names, as the echo prints it.
std::string joined(const std::vector<std::string>& list);

namespace orv {
class input_stream;  // file_stream.h

// Opens the stream unless it is already open; prints the open warning on failure and
// leaves the failed stream to the caller.
void openfile(std::ofstream& stream, const std::string& name,
              std::ios_base::openmode mode = std::ios_base::out | std::ios_base::trunc);
void openfile(std::ifstream& stream, const std::string& name,
              std::ios_base::openmode mode = std::ios_base::in);
void openfile(input_stream& stream, const std::string& name,
              std::ios_base::openmode mode = std::ios_base::in);

// Removes the file: "\tdelete: name\n" or "\tcannot remove file name\n". Returns success.
bool deletefile(const std::string& name);
// deletefile for every name, the files removed on several threads at once, the lines printed
// in list order as if removed in turn.
void deletefiles(const std::vector<std::string>& names);

// Appends the non-empty lines of each source to target, in list order, each ending "\n".
// Returns false when the target could not be opened or written, or a source not read: the
// caller decides whether that is fatal.
bool append2file(const std::string& target, const std::vector<std::string>& sources);
}  // namespace orv
