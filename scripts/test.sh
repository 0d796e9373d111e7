#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors (the benchmarks too, so that none goes stale)
# and runs every test label but the benchmarks. Each test runs once: a test that fails fails the run, and
# ctest lists the failed ones at the end. The skipped ones are listed after it; with
# KESTRUN_STRICT_SKIPS=1 (as CI runs it) one that is not on .ci/allowed-skips fails the run too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DKESTRUN_UPDATE_LOOPBACK_HTTP=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "${KESTRUN_BUILD_JOBS:-$(nproc)}" --target all kestrun_benches

jobs="${KESTRUN_TEST_JOBS:-$(nproc)}"
started=$SECONDS
status=0
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error --parallel "$jobs" --label-exclude bench \
    2>&1 | tee "$build_dir/ctest.log" || status=$?
echo "tests: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s, status $status"
skips=0
bash scripts/check-skips.sh ${KESTRUN_STRICT_SKIPS:+--strict} "$build_dir/ctest.log" || skips=$?
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
exit "$skips"
