#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs the whole test suite (what CI
# runs). BUILD (default build) and JOBS as for scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd "${BUILD:-build}"
ctest --output-on-failure -j "${JOBS:-$(nproc)}"
