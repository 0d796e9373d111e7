#!/usr/bin/python3
"""A stand-in for the desktop's tray watcher (org.kde.StatusNotifierWatcher) on a test's session bus.

It accepts item registrations, lists them in RegisteredStatusNotifierItems as "<bus name><object path>",
forgets an item whose bus name goes away, and prints "registered <entry>" for each registration.
With --no-host it reports that no tray host is registered.
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = "org.kde.StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

has_host = "--no-host" not in sys.argv[1:]
items = {}  # entry -> name watch id
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def emit(signal, entry):
    bus.emit_signal(None, "/StatusNotifierWatcher", INTERFACE, signal, GLib.Variant("(s)", (entry,)))


def forget(entry):
    Gio.bus_unwatch_name(items.pop(entry))
    emit("StatusNotifierItemUnregistered", entry)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        entry = name + item_path
        if entry not in items:
            items[entry] = Gio.bus_watch_name_on_connection(
                connection, name, Gio.BusNameWatcherFlags.NONE, None, lambda *_: forget(entry))
        invocation.return_value(None)
        print("registered", entry, flush=True)
        emit("StatusNotifierItemRegistered", entry)
    else:
        invocation.return_value(None)


def on_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", sorted(items))
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", has_host)
    return GLib.Variant("i", 0)


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)
Gio.bus_own_name_on_connection(bus, INTERFACE, Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
