#!/usr/bin/env bash
# The checks CI runs after the tests, each failing on any finding: the code style, then one build with
# the address and undefined-behaviour sanitizers and clang-tidy on every source, whose tests (every
# label but the benchmarks) then run under the sanitizers. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --check

bash scripts/code-style.sh --check

build_dir="${KESTRUN_CHECK_BUILD_DIR:-build-check}"
cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DKESTRUN_SANITIZE=ON -DKESTRUN_CLANG_TIDY=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "${KESTRUN_BUILD_JOBS:-$(nproc)}"

# A sanitizer finding ends the program with an error, so the test that met it fails.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
jobs="${KESTRUN_TEST_JOBS:-$(nproc)}"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" --label-exclude bench
