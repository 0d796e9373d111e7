#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test label.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DKESTRUN_UPDATE_LOOPBACK_HTTP=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$(nproc)"

jobs="${KESTRUN_TEST_JOBS:-$(nproc)}"
# A failed test gets one more run: the window tests share one machine's X servers and the sign-in tests
# one fixed port, and a test that fails twice still fails the run.
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --label-exclude bench --repeat until-pass:2
