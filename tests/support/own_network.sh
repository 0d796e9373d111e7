#!/bin/sh
# Runs a test program in network and process namespaces of its own, with the loopback interface up: its
# sockets (rclone's fixed sign-in port among them) and the processes it can see or end are its own, so
# such tests run side by side. The shell stays the namespace's first process, so that the test is not:
# the first process of a namespace ignores signals it has no handler for. CMake uses this only where
# `unshare` works (root, as in CI); elsewhere these tests take turns on a resource lock.
exec unshare --net --pid --fork --mount-proc --kill-child \
    sh -c 'ip link set lo up || exit 125; "$@"' own-network "$@"
