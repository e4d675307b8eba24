#include "orv_utils.h"
#include "tasks.h"

// Not built yet: the run stops before touching any file.
void duplicate_removal(const std::vector<std::string>&, const drm_t&, int, int, orv::low_complexity&, int, bool) {
  abording("task DupRm is not available yet");
}
