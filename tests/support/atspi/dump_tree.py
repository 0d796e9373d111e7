#!/usr/bin/python3
"""Prints the accessible tree of one running application, one node a line: depth, role, name.

Usage: dump_tree.py APPLICATION-NAME. Exits 1 when no application of that name is on the AT-SPI bus.
"""
import sys

import tree


def main():
    wanted = sys.argv[1]
    app = tree.application(wanted)
    if app is None:
        return 1
    # A node that cannot be read whole fails the listing: the caller reads again.
    lines = [f"{depth}\t{role}\t{name}" for depth, _, role, name in tree.walk(app, whole=True)]
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
