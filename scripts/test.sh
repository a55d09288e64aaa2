#!/bin/bash
# Installs what is missing, configures, builds with all cores and runs every test.
# Extra arguments go to ctest (for example: scripts/test.sh -L unit, or -R core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

build_type="${HARBELL_BUILD_TYPE:-Release}"
jobs="${HARBELL_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$build_type" ${HARBELL_CMAKE_ARGS:-}
cmake --build build --parallel "$jobs"

export AVAHI_COMPAT_NOWARN=1
cd build
ctest --output-on-failure --timeout 900 -j "$jobs" "$@"
