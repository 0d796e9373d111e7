#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks that every file lands in its freedesktop place
# and that the desktop entry passes desktop-file-validate.
set -euo pipefail
build_dir="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

status=0
for file in bin/kestrun-cloud-sync bin/kestrun-cloud-syncd; do
    [ -x "$prefix/$file" ] || { echo "not installed as a program: $file" >&2; status=1; }
done
for file in share/applications/com.kestrun.CloudSync.desktop \
    share/icons/hicolor/48x48/apps/com.kestrun.CloudSync.png \
    share/icons/hicolor/64x64/apps/com.kestrun.CloudSync.png; do
    [ -s "$prefix/$file" ] || { echo "not installed: $file" >&2; status=1; }
done
entry="$prefix/share/applications/com.kestrun.CloudSync.desktop"
if [ -f "$entry" ]; then
    desktop-file-validate "$entry" || status=1
    grep -qx 'Exec=kestrun-cloud-sync' "$entry" || { echo "entry does not start the program" >&2; status=1; }
fi
"$prefix/bin/kestrun-cloud-sync" --version | grep -qx 'kestrun-cloud-sync 0.2.8' \
    || { echo "installed program does not run" >&2; status=1; }
exit "$status"
