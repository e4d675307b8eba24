// The command-line parser on argument vectors made from arbitrary bytes (arguments separated
// by NUL). The usage text and every refusal end in an exception here; anything else that
// stops the parser is a finding.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "parameter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzz_util::parts(fuzz_util::text(data, size));
  args.insert(args.begin(), "readprep");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  try {
    const Parameter p(static_cast<int>(args.size()), argv.data());
    fuzz_util::require(p.opfq.size() == 2 && !p.osfq.empty(), "finals accepted unnamed");
    fuzz_util::require(p.ipfq.size() % 2 == 0, "odd paired list accepted");
    fuzz_util::require(p.fe_k >= 1 && p.fe_k <= 16, "-fe_k out of range accepted");
    fuzz_util::require(p.batch >= 10000 && p.pthreads >= 1, "batch or threads out of range");
    for (const uint8_t code : p.tasks) fuzz_util::require(code < 4, "unknown task code");
  } catch (const orv::fatal_exit&) {
  }
  return 0;
}
