#include "orv_utils.h"
#include "tasks.h"

// Not built yet: the run stops before touching any file.
void trimming(const std::vector<std::string>&, const std::vector<std::string>&, const trm_t&, orv::low_complexity&, int, bool) {
  abording("task Trim is not available yet");
}
