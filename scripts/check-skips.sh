#!/usr/bin/env bash
# Reads a ctest log and lists the tests it skipped. With --strict it fails when one of them is not on
# the allow-list (.ci/allowed-skips: one test name a line, each under a comment that says why it cannot
# run on CI's machine): a test skipped is not a test passed.
#
#   scripts/check-skips.sh [--strict] CTEST-LOG
set -euo pipefail
cd "$(dirname "$0")/.."

strict=0
if [ "${1:-}" = "--strict" ]; then
    strict=1
    shift
fi
log="${1:?usage: scripts/check-skips.sh [--strict] CTEST-LOG}"
allowed_file=.ci/allowed-skips

# ctest's closing list: "The following tests did not run:" then "<tab> 12 - name (Skipped)".
mapfile -t skipped < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \((Skipped|Disabled)\)$/\1/p' "$log" | sort -u)
mapfile -t allowed < <(grep -vE '^[[:space:]]*(#|$)' "$allowed_file" | sed -E 's/[[:space:]]+$//' | sort -u)

if [ "${#skipped[@]}" -eq 0 ]; then
    echo "skipped tests: none"
    exit 0
fi
unexpected=()
for name in "${skipped[@]}"; do
    if printf '%s\n' "${allowed[@]}" | grep -qxF -- "$name"; then
        echo "skipped (allowed): $name"
    else
        echo "skipped: $name" >&2
        unexpected+=("$name")
    fi
done
if [ "${#unexpected[@]}" -gt 0 ] && [ "$strict" -eq 1 ]; then
    echo "${#unexpected[@]} test(s) skipped that are not on $allowed_file: make them run here, or add them" \
        "there with the reason they cannot" >&2
    exit 1
fi
