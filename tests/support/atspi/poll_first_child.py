#!/usr/bin/python3
"""Asks one running application for its first child every 100 ms, as tools that follow the focused
application do, until it is ended.

Usage: poll_first_child.py APPLICATION-NAME. Each answer goes to standard output as one line: the
child's role, "none" when the application has no child or is not on the bus (yet, or any more), or
"error" and its kind when the question failed (an application without a window may leave it
unanswered: it times out after 300 ms, so the questions keep coming).
"""
import sys
import time

import pyatspi

import tree

pyatspi.setTimeout(300, 2000)


def main():
    wanted = sys.argv[1]
    while True:
        line = "none"
        try:
            app = tree.application(wanted)
            if app is not None:
                child = app.getChildAtIndex(0)
                if child is not None:
                    line = child.getRoleName()
        except Exception as error:  # the application went away between two questions
            line = "error " + type(error).__name__
        print(line, flush=True)
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
