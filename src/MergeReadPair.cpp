#include "orv_utils.h"
#include "tasks.h"

// Not built yet: the run stops before touching any file.
void merge_paired_read(const std::vector<std::string>&, const std::pair<std::string, std::string>&, const std::string&, int) {
  abording("task PairedReadMerge is not available yet");
}
