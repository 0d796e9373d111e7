#!/usr/bin/env bash
# The checks, each failing on any finding. Installs what is missing first.
#
#   scripts/check.sh            the code style, clang-tidy (as --quick does), then the sanitizer build and
#                               its tests (as --sanitize does).
#   scripts/check.sh --quick    the code style, then clang-tidy on every source through the compile
#                               commands of the normal build (KESTRUN_BUILD_DIR, configured when missing),
#                               without a second build.
#   scripts/check.sh --sanitize one build with the address and undefined-behaviour sanitizers, whose tests
#                               (every label but the benchmarks) then run under them, each once.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
"") ;;
--quick) mode=quick ;;
--sanitize) mode=sanitize ;;
*)
    echo "usage: scripts/check.sh [--quick | --sanitize]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh --check

if [ "$mode" != sanitize ]; then
    bash scripts/code-style.sh --check

    build_dir="${KESTRUN_BUILD_DIR:-build}"
    # The compile commands and the one header our sources include from the build (the version) come from
    # configuring, as scripts/test.sh does, so CI can run this before any build.
    if [ ! -f "$build_dir/compile_commands.json" ]; then
        cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DKESTRUN_UPDATE_LOOPBACK_HTTP=ON \
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    # Every C++ source of ours in the compile commands: the generated ones in the build folder are not ours,
    # and before a build they do not exist.
    mapfile -t sources < <(python3 - "$build_dir/compile_commands.json" "$PWD" "$build_dir" <<'EOF'
import json, os, sys
root = os.path.realpath(sys.argv[2]) + os.sep
build = os.path.realpath(sys.argv[3]) + os.sep
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(build):
        continue
    if path.startswith(root) and path.endswith(".cpp") and path not in seen:
        seen.add(path)
        print(path)
EOF
    )
    echo "clang-tidy-19 on ${#sources[@]} sources"
    printf '%s\0' "${sources[@]}" | xargs -0 -n 1 -P "${KESTRUN_TIDY_JOBS:-$(nproc)}" \
        clang-tidy-19 -p "$build_dir" --quiet --warnings-as-errors='*'
    echo "clang-tidy: no findings"
    if [ "$mode" = quick ]; then
        exit 0
    fi
fi

# clang-tidy has read every source above (or in the --quick step CI runs first): the sanitizer build
# does not run it again.
build_dir="${KESTRUN_CHECK_BUILD_DIR:-build-check}"
cmake -S . -B "$build_dir" -G Ninja -DKESTRUN_WERROR=ON -DKESTRUN_UPDATE_LOOPBACK_HTTP=ON -DKESTRUN_SANITIZE=ON \
    -DKESTRUN_CLANG_TIDY=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "${KESTRUN_BUILD_JOBS:-$(nproc)}"

# A sanitizer finding ends the program with an error, so the test that met it fails.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}"
jobs="${KESTRUN_TEST_JOBS:-$(nproc)}"
# Each test once, as in scripts/test.sh: a race a sanitizer meets once fails the run. A skip is judged as
# scripts/test.sh judges it (with KESTRUN_STRICT_SKIPS=1, as CI runs it, one not on .ci/allowed-skips fails).
status=0
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error --parallel "$jobs" --label-exclude bench \
    2>&1 | tee "$build_dir/ctest.log" || status=$?
skips=0
bash scripts/check-skips.sh ${KESTRUN_STRICT_SKIPS:+--strict} "$build_dir/ctest.log" || skips=$?
if [ "$status" -ne 0 ]; then
    exit "$status"
fi
exit "$skips"
