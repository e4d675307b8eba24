// How the run writes its files. Decided once from the command line (Parameter::output) and
// handed to every writer and staged file; the defaults here are the run's defaults, and the
// run report reads them from the same value.
#pragma once

namespace orv {
constexpr int kDefaultGzLevel = 1;

struct output_settings {
  int gz_level = kDefaultGzLevel;  // of the gzip outputs: 1 (fastest) to 9 (smallest)
  // The finals reach the disk before they are committed, and their writers start the disk
  // writes as they go (-nosync: neither).
  bool sync = true;
};
}  // namespace orv
