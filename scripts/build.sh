#!/usr/bin/env bash
# Installs what the build needs (scripts/setup.sh), configures a Release build and builds it.
# Usage: build.sh [--configure-only | TARGET ...]  (no target: everything, tests included)
# BUILD (default build) is the build directory, JOBS (default: the number of processors) the
# number of parallel compile jobs. scripts/example.sh, scripts/test.sh and the Makefile call it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
jobs=${JOBS:-$(nproc)}
bash scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
[ "${1-}" = --configure-only ] && exit 0
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "$jobs" ${targets[@]+"${targets[@]}"}
