#!/bin/sh
# Runs a test program in network and process namespaces of its own, with the loopback interface up: its
# sockets (rclone's fixed sign-in port among them) and the processes it can see or end are its own, so
# such tests run side by side. The shell stays the namespace's first process, so that the test is not:
# the first process of a namespace ignores signals it has no handler for. CMake uses this only where
# `unshare` works (root, as in CI); elsewhere these tests take turns on a resource lock.
# The test gets a /tmp and a compiled-keymap folder of its own (gone with the namespace): an X server picks
# its display number by the lock files in /tmp, judges a lock whose process it cannot see (one of another
# namespace) stale, and names its socket and compiled keymap (/var/lib/xkb, or /tmp where that cannot be
# written) by that number; shared, two servers side by side would take one number and clobber each
# other's files.
# The namespace starts with a copy of every mount outside, and a FUSE mount released outside lazily stays
# alive while this copy holds it: its rclone would live on until this test ends. The copies of FUSE mounts
# are released here, which the private propagation keeps from reaching the mounts outside.
exec unshare --net --pid --fork --mount-proc --propagation private --kill-child \
    sh -c 'ip link set lo up || exit 125
        grep -E " - fuse(\.[^ ]*)? " /proc/self/mountinfo | cut -d" " -f5 | while read -r point; do
            umount -l "$(printf "%b" "$point")" 2>/dev/null || true
        done
        mount -t tmpfs -o mode=1777 own-tmp /tmp && mkdir -m 1777 /tmp/.X11-unix || exit 125
        if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=755 own-xkb /var/lib/xkb || exit 125; fi
        "$@"' own-network "$@"
