#include "orv_utils.h"
#include "tasks.h"

// Not built yet: the run stops before touching any file.
void estSeqFrq(const std::vector<std::string>&, const std::vector<std::string>&, int, int, bool) {
  abording("task SFrqEst is not available yet");
}
