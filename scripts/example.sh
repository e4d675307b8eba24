#!/usr/bin/env bash
# Quick start: installs what the build needs, builds the program alone (not the tests or the
# benchmarks) and runs the default tasks on the bundled example (examples/), whose outputs land
# in out/example/. BUILD (default build) and JOBS as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh readprep
bash examples/run_example.sh "${BUILD:-build}/readprep"
