#!/usr/bin/python3
"""Acts on one running application through AT-SPI, as a user's assistive tool would.

Usage:
  act.py APPLICATION click ROLE NAME   runs the first action ("click") of the first node with that role
                                       and name (or that name twice), one on screen first; exits 1
                                       when there is none
  act.py APPLICATION key KEYSYM        sends one key press and release (Escape, Return or Tab)
                                       to whatever window has the keyboard focus
"""
import sys

import pyatspi

# The X keysyms the tests send.
KEYSYMS = {"Escape": 0xFF1B, "Return": 0xFF0D, "Tab": 0xFF09}


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def matches(node, role, name, found, depth=0):
    """Every node with that role and name, in tree order."""
    try:
        # libadwaita's dialog buttons repeat their label in their accessible name.
        if node.getRoleName() == role and (node.name or "") in (name, name + " " + name):
            found.append(node)
        count = node.childCount
    except Exception:  # a node that went away while being read
        return
    if depth > 40:
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            matches(child, role, name, found, depth + 1)


def find(app, role, name):
    """The first match that is on screen, else the first match."""
    found = []
    matches(app, role, name, found)
    for node in found:
        if showing(node):
            return node
    return found[0] if found else None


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
