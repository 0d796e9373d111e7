#!/usr/bin/python3
"""Prints every control of one running application that takes the keyboard focus, is shown, and has no
name a screen reader could read: one line each, its role and the names of the nodes above it.

Usage: unnamed_focusable.py APPLICATION-NAME. Exits 1 when no application of that name is on the AT-SPI
bus.
"""
import sys

import pyatspi

import tree


def unnamed(node, path, out, depth=0):
    try:
        role = node.getRoleName()
        name = node.name or ""
        states = node.getState()
    except Exception:  # a node that went away while being read
        return
    # The application itself is never "showing"; below it, a hidden part of the tree is left out.
    if depth > 0 and not states.contains(pyatspi.STATE_SHOWING):
        return
    if states.contains(pyatspi.STATE_FOCUSABLE) and not name.strip():
        out.append(f"{role}\t{' > '.join(path)}")
    if depth > tree.MAX_DEPTH:
        return
    for child in tree.children(node):
        unnamed(child, path + [f"{role}:{name}"], out, depth + 1)


def main():
    app = tree.application(sys.argv[1])
    if app is None:
        return 1
    out = []
    unnamed(app, [], out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
