#!/usr/bin/python3
"""A fake accessible application: a GTK 3 window whose own accessibility is off (NO_AT_BRIDGE=1),
and beside it, on the accessibility bus, an application of its own making with one frame that
holds one focused entry. The entry's text ranges (GetText) misbehave as the mode says:

  silent    never answered; every other call is answered at once
  blocking  the call holds the whole application for HOLD_SECONDS (default 30): nothing it
            is asked meanwhile is answered

Prints {"ready": true, "pid": P} once registered with the accessibility registry. Ends when
its standard input closes."""

import json
import os
import sys
import time

os.environ["NO_AT_BRIDGE"] = "1"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk  # noqa: E402

ROOT = "/org/a11y/atspi/accessible/root"
FRAME = "/org/a11y/atspi/accessible/1"
ENTRY = "/org/a11y/atspi/accessible/2"
NULL = "/org/a11y/atspi/null"
# AT-SPI's roles and states (atspi-constants.h)
ROLE_APPLICATION, ROLE_FRAME, ROLE_ENTRY = 75, 23, 79
ACTIVE, EDITABLE, ENABLED, FOCUSABLE, FOCUSED = 1, 7, 8, 11, 12
SENSITIVE, SHOWING, SINGLE_LINE, VISIBLE = 24, 25, 26, 30
TEXT = "text of the fake entry"
CARET = 7

XML = """
<node>
 <interface name="org.a11y.atspi.Accessible">
  <property name="Name" type="s" access="read"/>
  <property name="Description" type="s" access="read"/>
  <property name="Parent" type="(so)" access="read"/>
  <property name="ChildCount" type="i" access="read"/>
  <property name="Locale" type="s" access="read"/>
  <property name="AccessibleId" type="s" access="read"/>
  <method name="GetChildAtIndex">
   <arg direction="in" type="i"/><arg direction="out" type="(so)"/>
  </method>
  <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
  <method name="GetIndexInParent"><arg direction="out" type="i"/></method>
  <method name="GetRelationSet"><arg direction="out" type="a(ua(so))"/></method>
  <method name="GetRole"><arg direction="out" type="u"/></method>
  <method name="GetRoleName"><arg direction="out" type="s"/></method>
  <method name="GetLocalizedRoleName"><arg direction="out" type="s"/></method>
  <method name="GetState"><arg direction="out" type="au"/></method>
  <method name="GetAttributes"><arg direction="out" type="a{ss}"/></method>
  <method name="GetApplication"><arg direction="out" type="(so)"/></method>
  <method name="GetInterfaces"><arg direction="out" type="as"/></method>
 </interface>
 <interface name="org.a11y.atspi.Application">
  <property name="ToolkitName" type="s" access="read"/>
  <property name="Version" type="s" access="read"/>
  <property name="AtspiVersion" type="s" access="read"/>
  <property name="Id" type="i" access="readwrite"/>
 </interface>
 <interface name="org.a11y.atspi.Text">
  <property name="CharacterCount" type="i" access="read"/>
  <property name="CaretOffset" type="i" access="read"/>
  <method name="GetText">
   <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="out" type="s"/>
  </method>
  <method name="GetNSelections"><arg direction="out" type="i"/></method>
  <method name="GetSelection">
   <arg direction="in" type="i"/><arg direction="out" type="i"/><arg direction="out" type="i"/>
  </method>
 </interface>
</node>
"""


def bits(*states):
    low = high = 0
    for state in states:
        if state < 32:
            low |= 1 << state
        else:
            high |= 1 << (state - 32)
    return [low, high]


class Fake:
    def __init__(self, mode, hold):
        self.mode = mode
        self.hold = hold
        self.held = []  # invocations never answered
        self.bus = self.accessibility_bus()
        self.name = self.bus.get_unique_name()
        info = Gio.DBusNodeInfo.new_for_xml(XML)
        self.objects = {
            ROOT: {"role": ROLE_APPLICATION, "name": "pluvo-fake", "parent": ("", NULL),
                   "children": [FRAME], "states": bits(),
                   "interfaces": ["Accessible", "Application"]},
            FRAME: {"role": ROLE_FRAME, "name": "Fake frame", "parent": (self.name, ROOT),
                    "children": [ENTRY],
                    "states": bits(ACTIVE, ENABLED, SENSITIVE, SHOWING, VISIBLE),
                    "interfaces": ["Accessible"]},
            ENTRY: {"role": ROLE_ENTRY, "name": "", "parent": (self.name, FRAME), "children": [],
                    "states": bits(EDITABLE, ENABLED, FOCUSABLE, FOCUSED, SENSITIVE, SHOWING,
                                   SINGLE_LINE, VISIBLE),
                    "interfaces": ["Accessible", "Text"]},
        }
        for path, node in self.objects.items():
            for interface in info.interfaces:
                short = interface.name.rsplit(".", 1)[1]
                if short in node["interfaces"]:
                    self.bus.register_object(path, interface, self.call, self.get, None)
        # Joins the registry's list of applications.
        self.bus.call_sync("org.a11y.atspi.Registry", ROOT, "org.a11y.atspi.Socket", "Embed",
                           GLib.Variant("((so))", ((self.name, ROOT),)),
                           GLib.VariantType("((so))"), Gio.DBusCallFlags.NONE, 5000, None)

    @staticmethod
    def accessibility_bus():
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                    None, GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000,
                                    None).unpack()[0]
        return Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def get(self, connection, sender, path, interface, prop):
        node = self.objects[path]
        values = {
            "Name": GLib.Variant("s", node["name"]),
            "Description": GLib.Variant("s", ""),
            "Parent": GLib.Variant("(so)", node["parent"]),
            "ChildCount": GLib.Variant("i", len(node["children"])),
            "Locale": GLib.Variant("s", "C"),
            "AccessibleId": GLib.Variant("s", ""),
            "ToolkitName": GLib.Variant("s", "PluvoFake"),
            "Version": GLib.Variant("s", "1.0"),
            "AtspiVersion": GLib.Variant("s", "2.1"),
            "Id": GLib.Variant("i", 0),
            "CharacterCount": GLib.Variant("i", len(TEXT)),
            "CaretOffset": GLib.Variant("i", CARET),
        }
        return values.get(prop)

    def call(self, connection, sender, path, interface, method, parameters, invocation):
        node = self.objects[path]
        if method == "GetText":
            if self.mode == "blocking":
                time.sleep(self.hold)
                invocation.return_value(GLib.Variant("(s)", ("",)))
            else:
                self.held.append(invocation)
            return
        answers = {
            "GetChildAtIndex": lambda: GLib.Variant("((so))", ((self.name, node["children"][
                parameters.unpack()[0]]),)),
            "GetChildren": lambda: GLib.Variant("(a(so))", ([(self.name, c) for c in
                                                             node["children"]],)),
            "GetIndexInParent": lambda: GLib.Variant("(i)", (0,)),
            "GetRelationSet": lambda: GLib.Variant("(a(ua(so)))", ([],)),
            "GetRole": lambda: GLib.Variant("(u)", (node["role"],)),
            "GetRoleName": lambda: GLib.Variant("(s)", ("",)),
            "GetLocalizedRoleName": lambda: GLib.Variant("(s)", ("",)),
            "GetState": lambda: GLib.Variant("(au)", (node["states"],)),
            "GetAttributes": lambda: GLib.Variant("(a{ss})", ({},)),
            "GetApplication": lambda: GLib.Variant("((so))", ((self.name, ROOT),)),
            "GetInterfaces": lambda: GLib.Variant("(as)", (["org.a11y.atspi." + i for i in
                                                            node["interfaces"]],)),
            "GetNSelections": lambda: GLib.Variant("(i)", (0,)),
            "GetSelection": lambda: GLib.Variant("(ii)", (CARET, CARET)),
        }
        if method in answers:
            invocation.return_value(answers[method]())
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "silent"
    fake = Fake(mode, float(os.environ.get("HOLD_SECONDS", "30")))
    window = Gtk.Window(title="Fake accessible application")
    window.set_default_size(300, 100)
    window.add(Gtk.Entry())
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    window.present()

    def on_input(channel, condition):
        if not channel.readline():
            Gtk.main_quit()
            return False
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_input)
    print(json.dumps({"ready": True, "pid": os.getpid()}), flush=True)
    Gtk.main()
    del fake


if __name__ == "__main__":
    main()
