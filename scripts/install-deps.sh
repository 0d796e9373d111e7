#!/usr/bin/env bash
# Installs the Debian packages needed to build, run and test Quillmere; with --check also those that
# scripts/check.sh needs (code style and clang-tidy).
# This is the one list: add a package here and nowhere else.
set -euo pipefail

packages=(
    # build and tests
    cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev
    # libraries
    libfmt-dev libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev libsqlitecpp-dev
    libglib2.0-dev libcurl4-openssl-dev
    # desktop program
    libgtk-4-dev libadwaita-1-dev
    # run time and tests
    rclone fuse3 dbus systemd sqlite3 xvfb python3 python3-dbusmock procps psmisc util-linux iproute2
    # window tests: accessibility bus and its Python driver, X window lookup, screenshots, desktop entry check
    at-spi2-core python3-pyatspi x11-utils imagemagick desktop-file-utils
)
if [ "${1:-}" = "--check" ]; then
    # Debian's default clang-tidy (14) cannot parse C++23 std::expected; the style is clang-format 14's.
    packages+=(clang-format clang-tidy-19)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "    sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
