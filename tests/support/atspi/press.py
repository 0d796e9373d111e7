#!/usr/bin/python3
"""Runs the first action ("click") of a control of one running application, found by what it shows.

Usage: press.py APPLICATION-NAME ROLE TEXT. The first node of that role, in tree order, whose accessible
name is TEXT, or whose subtree holds a label reading TEXT (a button built from an icon and a label may
carry no name of its own). Exits 0 when done, 1 when none is found, 2 when it offers no action.
"""
import sys

import pyatspi


def label_below(node, text, depth=0):
    try:
        if node.getRoleName() == "label" and (node.name or "") == text:
            return True
        count = node.childCount
    except Exception:
        return False
    if depth > 6:
        return False
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None and label_below(child, text, depth + 1):
            return True
    return False


def find(node, role, text, depth=0):
    try:
        if node.getRoleName() == role and ((node.name or "") == text or label_below(node, text)):
            return node
        count = node.childCount
    except Exception:  # a node that went away while being read
        return None
    if depth > 40:
        return None
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            found = find(child, role, text, depth + 1)
            if found is not None:
                return found
    return None


def main():
    wanted, role, text = sys.argv[1], sys.argv[2], sys.argv[3]
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == wanted:
            node = find(app, role, text)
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
    return 1


if __name__ == "__main__":
    sys.exit(main())
