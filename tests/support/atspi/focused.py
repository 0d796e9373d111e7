#!/usr/bin/python3
"""Prints the role and name (tab-separated) of the node of one running application that has the
keyboard focus.

Usage: focused.py APPLICATION-NAME. Exits 1 when the application is not on the bus, 3 when nothing
in it has the focus.
"""
import sys

import pyatspi

import tree


def main():
    app = tree.application(sys.argv[1])
    if app is None:
        return 1
    for _, node, role, name in tree.walk(app):
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                print(f"{role}\t{name}")
                return 0
        except Exception:  # a node that went away while being read
            continue
    return 3


if __name__ == "__main__":
    sys.exit(main())
