#!/usr/bin/python3
"""Sends one key press and release through AT-SPI to whatever window has the keyboard focus.

Usage: send_key.py KEY, KEY one of Escape, Return, Tab.
"""
import sys

import pyatspi

# The X keysyms the tests send.
KEYSYMS = {"Escape": 0xFF1B, "Return": 0xFF0D, "Tab": 0xFF09}


def main():
    pyatspi.Registry.generateKeyboardEvent(KEYSYMS[sys.argv[1]], None, pyatspi.KEY_SYM)
    return 0


if __name__ == "__main__":
    sys.exit(main())
