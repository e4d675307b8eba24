// The restart at start-up that adds the settings the C library and the OpenMP runtime read only
// from the environment.
#pragma once

namespace orv {
// Starts the program once more (execv of /proc/self/exe with argv) with the run settings added
// to the environment. Returns where nothing is to be added or the restart cannot be made, with
// the environment as it was. Call it first in main, before any thread exists.
void restart_with_run_settings(char** argv);
}  // namespace orv
