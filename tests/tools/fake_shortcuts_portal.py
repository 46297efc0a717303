#!/usr/bin/python3
"""A GlobalShortcuts backend for tests, behind the real xdg-desktop-portal frontend: it owns
org.freedesktop.impl.portal.desktop.pluvotest on the session bus and implements
org.freedesktop.impl.portal.GlobalShortcuts, binding whatever it is asked to bind.

Commands on standard input, one per line, each answered by one line on standard output:
    bound                 the shortcuts of the last binding, as JSON ([[id, trigger], ...])
    refuse                the next binding is dismissed by the user
    empty                 the next binding succeeds without binding anything (KDE's portal of
                          Plasma 5.27 answers so)
    keyless               the next binding names the shortcuts without keys to trigger them (the
                          user left them unassigned in the portal's dialog)
    unlisted              the next binding succeeds without naming the shortcuts, which only
                          ListShortcuts tells (KDE's portal of Plasma 6.4 and later)
    failing               the next binding is answered with code 2 and its shortcuts, as GNOME
                          48's portal answers every binding that succeeds
    hold                  the next binding is answered only on "answer" (the dialog stays open)
    answer                answers the binding held
    change                the user binds the shortcuts of the last binding in the desktop's
                          settings (ShortcutsChanged)
    binds                 how many bindings were asked for
    activate ID | deactivate ID
                          the shortcut ID of the last session is pressed or let go
    quit
The first line written is "ready", once the name is owned."""

import json
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.impl.portal.desktop.pluvotest"
PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""


class Backend:
    def __init__(self, bus):
        self.bus = bus
        self.session = None
        self.bound = []
        self.sessions = {}
        self.refuse = False
        self.empty = False
        self.keyless = False
        self.unlisted = False
        self.failing = False
        self.hold = False
        self.held = None
        self.asked = []
        self.binds = 0
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        bus.register_object(PATH, info, self.call, self.get, None)

    def get(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 1)

    def call(self, bus, sender, path, interface, method, params, invocation):
        if method == "CreateSession":
            handle, session_handle, app_id, options = params.unpack()
            info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
            self.sessions[session_handle] = bus.register_object(
                session_handle, info, self.session_call, self.get, None)
            self.session = session_handle
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                "session_handle": GLib.Variant("s", session_handle)})))
        elif method == "BindShortcuts":
            handle, session_handle, shortcuts, parent, options = params.unpack()
            self.binds += 1
            if self.refuse:
                self.refuse = False
                invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
                return
            self.asked = shortcuts
            if self.empty:
                self.empty = False
                self.bound = []
                invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                    "shortcuts": GLib.Variant("a(sa{sv})", [])})))
                return
            if self.keyless:
                self.keyless = False
                self.bound = []
                answer = GLib.Variant("(ua{sv})", (0, {"shortcuts": GLib.Variant(
                    "a(sa{sv})", self.described(shortcuts, keys=False))}))
            else:
                self.bound = [[sid, props.get("preferred_trigger", "")]
                              for sid, props in shortcuts]
                results = {} if self.unlisted else {
                    "shortcuts": GLib.Variant("a(sa{sv})", self.described(shortcuts))}
                self.unlisted = False
                answer = GLib.Variant("(ua{sv})", (2 if self.failing else 0, results))
                self.failing = False
            if self.hold:
                self.hold = False
                self.held = (invocation, answer)
            else:
                invocation.return_value(answer)
        elif method == "ListShortcuts":
            listed = [(sid, {"description": GLib.Variant("s", sid),
                             "trigger_description": GLib.Variant("s", trigger)})
                      for sid, trigger in self.bound]
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                "shortcuts": GLib.Variant("a(sa{sv})", listed)})))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    @staticmethod
    def described(shortcuts, keys=True):
        return [(sid, {"description": GLib.Variant("s", props.get("description", "")),
                       "trigger_description": GLib.Variant(
                           "s", props.get("preferred_trigger", "") if keys else "")})
                for sid, props in shortcuts]

    def change(self):
        self.bound = [[sid, props.get("preferred_trigger", "")] for sid, props in self.asked]
        self.bus.emit_signal(None, PATH, "org.freedesktop.impl.portal.GlobalShortcuts",
                             "ShortcutsChanged",
                             GLib.Variant("(oa(sa{sv}))", (self.session,
                                                           self.described(self.asked))))
        self.bus.flush_sync(None)

    def session_call(self, bus, sender, path, interface, method, params, invocation):
        registration = self.sessions.pop(path, None)
        if registration:
            bus.unregister_object(registration)
        invocation.return_value(None)

    def signal(self, name, shortcut_id):
        self.bus.emit_signal(None, PATH, "org.freedesktop.impl.portal.GlobalShortcuts", name,
                             GLib.Variant("(osta{sv})", (self.session, shortcut_id,
                                                         GLib.get_monotonic_time() // 1000, {})))
        self.bus.flush_sync(None)


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    backend = Backend(bus)

    def owned(*args):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, owned, None)

    def command(channel, condition):
        line = sys.stdin.readline()
        words = line.split()
        if not line or words[:1] == ["quit"]:
            loop.quit()
            return False
        if words[0] == "bound":
            print(json.dumps(backend.bound), flush=True)
        elif words[0] == "binds":
            print(backend.binds, flush=True)
        elif words[0] == "refuse":
            backend.refuse = True
            print("ok", flush=True)
        elif words[0] in ("empty", "keyless", "unlisted", "failing", "hold"):
            setattr(backend, words[0], True)
            print("ok", flush=True)
        elif words[0] == "answer" and backend.held:
            invocation, answer = backend.held
            backend.held = None
            invocation.return_value(answer)
            print("ok", flush=True)
        elif words[0] == "change" and backend.session:
            backend.change()
            print("ok", flush=True)
        elif words[0] in ("activate", "deactivate") and backend.session:
            backend.signal("Activated" if words[0] == "activate" else "Deactivated", words[1])
            print("ok", flush=True)
        else:
            print("error", flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    loop.run()


if __name__ == "__main__":
    main()
