#!/usr/bin/python3
"""Performs the first action (a button's "click") of one node of a running application.

Usage: act.py APPLICATION-NAME ROLE NAME [TIMES [PAUSE-MS]]. The first node with that role and name,
in tree order, gets its action TIMES times (default 1), PAUSE-MS apart (default 0). A button takes
actions that come within its own press animation (about 250 ms) as one, so a double click that must
count twice needs a pause longer than that.
A page tab without an action is selected through its tab list instead.
Exits 0 when done, 1 when no such node is found, 2 when it offers no way to act on it.
"""
import sys
import time

import tree


def act(node, times, pause):
    try:
        action = node.queryAction()
        if action.nActions > 0:
            for index in range(times):
                if index > 0 and pause > 0:
                    time.sleep(pause)
                action.doAction(0)
            return True
    except NotImplementedError:
        pass
    except Exception:  # the node went away (its row was removed) before it was acted on
        return False
    try:
        selection = node.parent.querySelection()
        selection.selectChild(node.getIndexInParent())
        return True
    except Exception:
        return False


def main():
    wanted, role, name = sys.argv[1], sys.argv[2], sys.argv[3]
    times = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    pause = int(sys.argv[5]) / 1000.0 if len(sys.argv) > 5 else 0.0
    app = tree.application(wanted)
    if app is None:
        return 1
    node = tree.find(app, lambda _, node_role, node_name: node_role == role and node_name == name)
    if node is None:
        return 1
    return 0 if act(node, times, pause) else 2


if __name__ == "__main__":
    sys.exit(main())
