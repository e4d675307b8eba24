// The restart at start-up that adds the settings the C library and the OpenMP runtime read only
// from the environment.
#pragma once
#include <string>

namespace orv {
// Starts the program once more (execv of restart_path() with argv, argv[0] as given) with the
// run settings added to the environment. Returns where nothing is to be added or the restart
// cannot be made, with the environment as it was. Call it first in main, before any thread
// exists.
void restart_with_run_settings(char** argv);

// The path the restart starts: the one this process was started by, else the binary's resolved
// path, each only while it names the running binary (same device and inode); else
// /proc/self/exe, which always does but names the new process "exe".
std::string restart_path();
}  // namespace orv
