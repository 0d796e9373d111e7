#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test label but the benchmarks.
# Each test runs once: a test that fails fails the run, and ctest lists the failed ones at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DKESTRUN_UPDATE_LOOPBACK_HTTP=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "${KESTRUN_BUILD_JOBS:-$(nproc)}"

jobs="${KESTRUN_TEST_JOBS:-$(nproc)}"
started=$SECONDS
status=0
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error --parallel "$jobs" --label-exclude bench \
    || status=$?
echo "tests: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s, status $status"
exit "$status"
