#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (nothing when all is there).
# The one list of packages: .ci/run and the Makefile call this script.
# With arguments, installs those Debian packages instead (make workflow-example: snakemake multiqc).
set -euo pipefail
packages=(cmake g++ make libgtest-dev libbenchmark-dev)
[ $# -eq 0 ] || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
