// The progress meter of long runs, on standard error: on a terminal one line redrawn in place a
// few times a second and cleared when the task ends; off a terminal (with -progress) a plain
// line every 10 seconds and one when a task ends. Standard output never sees it.
// The calls below are made on the main thread between batches; each costs a relaxed atomic
// update at most, and nothing at all while the meter is off.
#pragma once
#include <cstdint>
#include <string>

namespace orv {
enum class progress_mode { off, terminal, plain };

// The mode a run gets: nothing under -silent; a terminal on standard error shows the line;
// otherwise only -progress asks for plain lines.
progress_mode choose_progress_mode(bool silent, bool progress_flag, bool stderr_is_terminal);

// Starts the meter (once, by the driver); off starts nothing.
void progress_start(progress_mode mode);
// Ends the meter: clears the line and stops its thread.
void progress_stop();

// A task begins (its name as in -tasks) or, with an empty name, ends.
void progress_task(const std::string& task);
// The running task starts pass number of passes (1-based; passes 1 shows no pass), expecting
// total_reads reads, or -1 when the total is not known.
void progress_pass(const std::string& pass, int number, int passes, int64_t total_reads);
// reads more reads were loaded, about bytes bytes of input.
void progress_reads(int64_t reads, int64_t bytes);

// A line for the user beside the meter (how a task adapts to its limits): on standard error,
// with the meter's line wiped first and drawn again below it; nothing after
// progress_quiet_notes(true) (-silent, or a front end's quiet mode), until it is called with
// false (the driver does at the end of its run).
void progress_note(const std::string& line);
void progress_quiet_notes(bool quiet);
}  // namespace orv
