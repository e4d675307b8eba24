#!/usr/bin/env bash
# Makes sure the project configures. When a configure already succeeds (tools from Debian,
# conda or environment modules alike), it installs nothing. Otherwise it installs the missing
# Debian packages below with apt-get, as root or through sudo; a user with neither is told
# which packages to install. `make` is checked apart: a configure can succeed without it (another
# CMake generator), and the Makefile's targets need it. The one list of packages:
# scripts/build.sh (so scripts/example.sh and scripts/test.sh), the Makefile and .ci/run call this.
# With arguments, installs those Debian packages instead, when missing (make workflow-example:
# snakemake multiqc).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev nlohmann-json3-dev libisal-dev
          libdeflate-dev zlib1g-dev libcli11-dev)
needs="CMake >= 3.16, pkg-config, a C++20 compiler with OpenMP, GoogleTest, nlohmann-json 3, ISA-L, libdeflate and CLI11"

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if [ $# -gt 0 ]; then
  packages=("$@")
  needs="${packages[*]}"
elif command -v cmake >/dev/null 2>&1 &&
     cmake -S . -B "$probe/build" -DCMAKE_BUILD_TYPE=Release >"$probe/log" 2>&1; then
  command -v make >/dev/null 2>&1 && exit 0
  packages=(make)
  needs="make"
  only_make=1
fi

missing=()
if command -v dpkg >/dev/null 2>&1; then
  for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
fi
if [ ${#missing[@]} -eq 0 ]; then
  [ $# -gt 0 ] && exit 0
  if [ -n "${only_make-}" ]; then
    echo "setup: the project configures, but there is no make (Debian package make)" >&2
    exit 1
  fi
  echo "setup: configuring the project fails, and no Debian package of the list is missing:" >&2
  [ -f "$probe/log" ] && tail -n 20 "$probe/log" >&2
  echo "setup: the build needs $needs (Debian: ${packages[*]})" >&2
  exit 1
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: these Debian packages are missing, and only root can install them:" >&2
    echo "    apt-get install ${missing[*]}" >&2
    echo "setup: or provide $needs otherwise (conda, environment modules) and run the command again" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
