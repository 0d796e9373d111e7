#!/usr/bin/python3
"""Acts on one running application through AT-SPI, as a user's assistive tool would.

Usage:
  act.py APPLICATION click ROLE NAME   runs the first action ("click") of the first node with that role
                                       and name; exits 1 when there is none
  act.py APPLICATION key KEYSYM        sends one key press and release (Escape, Return or Tab)
                                       to whatever window has the keyboard focus
"""
import sys

import pyatspi

# The X keysyms the tests send.
KEYSYMS = {"Escape": 0xFF1B, "Return": 0xFF0D, "Tab": 0xFF09}


def find(node, role, name, depth=0):
    try:
        if node.getRoleName() == role and (node.name or "") == name:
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
            found = find(child, role, name, depth + 1)
            if found is not None:
                return found
    return None


def application(wanted):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == wanted:
            return app
    return None


def main():
    app_name, command = sys.argv[1], sys.argv[2]
    if command == "key":
        keyval = KEYSYMS[sys.argv[3]]
        pyatspi.Registry.generateKeyboardEvent(keyval, None, pyatspi.KEY_SYM)
        return 0
    app = application(app_name)
    if app is None:
        return 1
    node = find(app, sys.argv[3], sys.argv[4])
    if node is None:
        return 1
    action = node.queryAction()
    if action.nActions < 1:
        return 1
    action.doAction(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
