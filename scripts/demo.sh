#!/usr/bin/env bash
# Builds the programs and shows the service at work.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir="${KESTRUN_BUILD_DIR:-build}"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" >/dev/null

"$build_dir/kestrun-daemon/kestrun-cloud-syncd" --version
