#!/usr/bin/env bash
# Builds the benchmarks, runs every one (CTest label "bench") and prints their figures as one table.
# Each benchmark measures its reference side by side in the same run; the ratio is ours / reference.
set -euo pipefail
cd "$(dirname "$0")/.."

# unison is the reference of the adoption and changed-files figures: a benchmark-only tool, never used by
# the product, so it is installed here rather than by install-deps.sh.
if ! command -v unison >/dev/null 2>&1; then
    echo "installing unison (reference for the benchmarks only)"
    if [[ "$(id -u)" == 0 ]]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y unison >/dev/null
    else
        sudo DEBIAN_FRONTEND=noninteractive apt-get install -y unison >/dev/null
    fi
fi

build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The benchmarks are not part of the default build.
cmake --build "$build_dir" --parallel "${KESTRUN_BUILD_JOBS:-4}" --target all kestrun_benches

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# One at a time: benchmarks running side by side would disturb each other's timings.
ctest --test-dir "$build_dir" --label-regex '^bench$' --output-on-failure --verbose --parallel 1 | tee "$log" \
    | grep -E 'BENCH|Passed|Failed' || true

echo
printf '%-22s %12s %-10s %14s %8s %6s %-4s %s\n' benchmark "ours (ms)" reference "reference (ms)" ratio goal met \
    load
grep -oE 'BENCH [^ ]+ .*' "$log" | while read -r _ name fields; do
    declare -A value=()
    for field in $fields; do value["${field%%=*}"]="${field#*=}"; done
    met=-
    if [[ "${value[goal]:--}" != "-" ]]; then
        met=$(awk -v r="${value[ratio]:-0}" -v g="${value[goal]}" 'BEGIN { print (r <= g) ? "yes" : "NO" }')
    fi
    printf '%-22s %12s %-10s %14s %8s %6s %-4s %s\n' "$name" "${value[ours_ms]:-?}" "${value[reference]:-?}" \
        "${value[reference_ms]:-?}" "${value[ratio]:-?}" "${value[goal]:-?}" "$met" "${value[load]:-?}"
done
grep -oE 'BENCH-INFO .*' "$log" | sed 's/^BENCH-INFO /note: /' || true
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
