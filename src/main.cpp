// Entry of readprep: everything else is in the core library.
#include <iostream>

#include "driver.h"
#include "restart.h"

int main(int argc, char** argv) {
  orv::restart_with_run_settings(argv);
  std::ios::sync_with_stdio(false);
  return driver::run(argc, argv);
}
