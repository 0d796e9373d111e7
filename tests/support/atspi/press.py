#!/usr/bin/python3
"""Runs the first action ("click") of a control of one running application, found by what it shows.

Usage: press.py APPLICATION-NAME ROLE TEXT. The first node of that role, in tree order, whose accessible
name is TEXT, or whose subtree holds a label reading TEXT (a button built from an icon and a label may
carry no name of its own). Exits 0 when done, 1 when none is found, 2 when it offers no action.
"""
import sys

import tree

# How far below a control its own label may sit.
LABEL_DEPTH = 6


def label_below(node, text):
    return (
        tree.find(node, lambda _, role, name: role == "label" and name == text, max_depth=LABEL_DEPTH)
        is not None
    )


def main():
    wanted, role, text = sys.argv[1], sys.argv[2], sys.argv[3]
    app = tree.application(wanted)
    if app is None:
        return 1
    node = tree.find(
        app, lambda node, node_role, name: node_role == role and (name == text or label_below(node, text))
    )
    if node is None:
        return 1
    try:
        action = node.queryAction()
    except NotImplementedError:
        return 2
    if action.nActions < 1:
        return 2
    action.doAction(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
