#!/usr/bin/python3
"""Prints the accessible tree of one running application, one node a line: depth, role, name.

Usage: dump_tree.py APPLICATION-NAME. Exits 1 when no application of that name is on the AT-SPI bus.
"""
import sys

import pyatspi


def walk(node, depth, out):
    try:
        role = node.getRoleName()
        name = node.name or ""
    except Exception:  # a node that went away while being read
        return
    out.append(f"{depth}\t{role}\t{name}")
    if depth > 40:
        return
    for index in range(node.childCount):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1, out)


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == wanted:
            lines = []
            walk(app, 0, lines)
            print("\n".join(lines))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
