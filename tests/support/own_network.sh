#!/bin/sh
# Runs a test program in network and process namespaces of its own, with the loopback interface up: its
# sockets (rclone's fixed sign-in port among them) and the processes it can see or end are its own, so
# such tests run side by side. The shell stays the namespace's first process, so that the test is not:
# the first process of a namespace ignores signals it has no handler for. CMake uses this only where
# `unshare` works (root, as in CI); elsewhere these tests take turns on a resource lock.
# The X servers such a test starts get a socket folder of their own: X numbers displays per network
# namespace, so without it a server here and one outside would take the same number and one would
# replace the other's socket file.
# The namespace starts with a copy of every mount outside, and a FUSE mount released outside lazily stays
# alive while this copy holds it: its rclone would live on until this test ends. The copies of FUSE mounts
# are released here, which the private propagation keeps from reaching the mounts outside.
exec unshare --net --pid --fork --mount-proc --propagation private --kill-child \
    sh -c 'ip link set lo up || exit 125
        grep -E " - fuse(\.[^ ]*)? " /proc/self/mountinfo | cut -d" " -f5 | while read -r point; do
            umount -l "$(printf "%b" "$point")" 2>/dev/null || true
        done
        mkdir -p -m 1777 /tmp/.X11-unix && mount -t tmpfs -o mode=1777 own-x11 /tmp/.X11-unix || exit 125
        "$@"' own-network "$@"
