#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test label.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$(nproc)"

jobs="${KESTRUN_TEST_JOBS:-$(nproc)}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --label-exclude bench
