// Entry of readprep: everything else is in the core library.
#include <cstring>
#include <iostream>

#include "clean.h"
#include "driver.h"
#include "restart.h"

int main(int argc, char** argv) {
  orv::restart_with_run_settings(argv);
  std::ios::sync_with_stdio(false);
  // "clean" is no flag of the command line of -h, which refuses it: the second interface.
  if (argc > 1 && std::strcmp(argv[1], "clean") == 0) return clean::main(argc - 1, argv + 1);
  return driver::run(argc, argv);
}
