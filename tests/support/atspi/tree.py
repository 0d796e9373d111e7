"""Reading the accessible tree of a running application, shared by the AT-SPI helper scripts.

A node may go away while it is being read (a row removed as its record went away): such a node, and
what was below it, is passed over instead of failing the walk. A walk that must show the whole tree fails instead
when it cannot tell how many children a node has, so that it never returns part of the tree as all of it.
"""
import pyatspi

# How far below the application a walk goes: the windows are far shallower, a loop in a broken tree is not.
MAX_DEPTH = 40


def application(name):
    """The application of that name on the AT-SPI bus, or None."""
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == name:
            return app
    return None


def children(node, whole=False):
    """The children of a node that can still be read."""
    try:
        count = node.childCount
    except Exception:
        if whole:
            raise
        return
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        if child is not None:
            yield child


def walk(node, max_depth=MAX_DEPTH, depth=0, whole=False):
    """Yields (depth, node, role, name) for the node and those below it, in tree order.

    Nodes down to one level past max_depth are yielded; the walk goes no deeper. With whole, a node
    whose children cannot be counted raises.
    """
    try:
        role = node.getRoleName()
        name = node.name or ""
    except Exception:  # a node that went away while being read
        return
    yield depth, node, role, name
    if depth > max_depth:
        return
    for child in children(node, whole):
        yield from walk(child, max_depth, depth + 1, whole)


def find(node, matches, max_depth=MAX_DEPTH):
    """The first node in tree order for which matches(node, role, name) holds, or None."""
    for _, found, role, name in walk(node, max_depth):
        if matches(found, role, name):
            return found
    return None
