#!/usr/bin/python3
"""A remote-desktop portal for tests. It drives mutter's own remote-desktop D-Bus API
(org.gnome.Mutter.RemoteDesktop), as GNOME's portal backend does, or with --kwin-keyboard PATH
KWin's fake input through that keyboard tool (tests/tools/fake_input_keyboard.c), as KDE's
backend does, but answers the consent dialog as the test tells it.

--backend   serves org.freedesktop.impl.portal.RemoteDesktop as org.pluvo.TestPortal, for the
            real xdg-desktop-portal frontend (a *.portal file in XDG_DESKTOP_PORTAL_DIR names
            it).
--frontend  serves org.freedesktop.portal.RemoteDesktop itself as org.freedesktop.portal.Desktop,
            at interface version 2 like the frontends from 1.17 on: persist_mode, restore tokens
            (kept as long as this process runs), and org.freedesktop.host.portal.Registry.
            With --require-app-id it refuses callers that did not register, like 1.21 and later.

The test steers it through org.pluvo.TestPortal.Control at /org/pluvo/TestPortal:
  SetAnswer(s)      "grant", "refuse", or "hold" (the dialog stays open until Release)
  Release(s)        answers the dialog held open with "grant" or "refuse"
  Stats() -> s      JSON: prompts (dialogs shown), restored (sessions started from a token),
                    registered (app ids), keys ([evdev code, pressed] in order), sessions (open)
  CloseSessions()   the desktop ends every session
It prints "ready" once it owns its names."""

import json
import subprocess
import sys
import uuid

from gi.repository import Gio, GLib

MUTTER = "org.gnome.Mutter.RemoteDesktop"
MUTTER_PATH = "/org/gnome/Mutter/RemoteDesktop"
MUTTER_SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
DESKTOP_PATH = "/org/freedesktop/portal/desktop"

CONTROL_XML = """<node><interface name="org.pluvo.TestPortal.Control">
  <method name="SetAnswer"><arg type="s" direction="in"/></method>
  <method name="Release"><arg type="s" direction="in"/></method>
  <method name="Stats"><arg type="s" direction="out"/></method>
  <method name="CloseSessions"/>
</interface></node>"""

IMPL_XML = """<node>
<interface name="org.freedesktop.impl.portal.RemoteDesktop">
  <method name="CreateSession">
    <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/>
    <arg type="a{sv}" direction="out"/></method>
  <method name="SelectDevices">
    <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="u" direction="out"/>
    <arg type="a{sv}" direction="out"/></method>
  <method name="Start">
    <arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="NotifyKeyboardKeycode">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="NotifyKeyboardKeysym">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/>
  <signal name="Closed"/>
  <property name="version" type="u" access="read"/>
</interface>
</node>"""

FRONTEND_XML = """<node>
<interface name="org.freedesktop.portal.RemoteDesktop">
  <method name="CreateSession">
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SelectDevices">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="Start">
    <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="NotifyKeyboardKeycode">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="NotifyKeyboardKeysym">
    <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.host.portal.Registry">
  <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/></method>
  <property name="version" type="u" access="read"/>
</interface>
<interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
  <signal name="Closed"><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface>
</node>"""


def node(xml):
    return Gio.DBusNodeInfo.new_for_xml(xml)


class Mutter:
    """One remote-desktop session of mutter's, with its keyboard."""

    def __init__(self, bus):
        self.bus = bus
        reply = bus.call_sync(MUTTER, MUTTER_PATH, MUTTER, "CreateSession", None,
                              GLib.VariantType("(o)"), 0, 5000, None)
        self.path = reply.unpack()[0]
        bus.call_sync(MUTTER, self.path, MUTTER_SESSION, "Start", None, None, 0, 5000, None)

    def keycode(self, code, pressed):
        self.bus.call_sync(MUTTER, self.path, MUTTER_SESSION, "NotifyKeyboardKeycode",
                           GLib.Variant("(ub)", (code, pressed)), None, 0, 5000, None)

    def keysym(self, sym, pressed):
        self.bus.call_sync(MUTTER, self.path, MUTTER_SESSION, "NotifyKeyboardKeysym",
                           GLib.Variant("(ub)", (sym, pressed)), None, 0, 5000, None)

    def stop(self):
        try:
            self.bus.call_sync(MUTTER, self.path, MUTTER_SESSION, "Stop", None, None, 0, 5000,
                               None)
        except GLib.Error:
            pass


class KwinKeys:
    """The keys of one session typed through KWin's fake input, by the keyboard tool."""

    def __init__(self, tool):
        self.proc = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"the fake input keyboard did not start: {line}")

    def keycode(self, code, pressed):
        self.proc.stdin.write(f"{'press' if pressed else 'release'} {code}\n")
        self.proc.stdin.flush()
        if self.proc.stdout.readline().strip() != "ok":
            raise RuntimeError("the fake input keyboard did not take the key")

    def keysym(self, sym, pressed):
        raise RuntimeError("KWin's fake input takes key codes only")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)


class Portal:
    def __init__(self, bus, role, require_app_id, kwin_keyboard=None):
        self.bus = bus
        self.role = role
        self.require_app_id = require_app_id
        self.answer = "grant"
        self.held = None  # the Start waiting for Release: a function taking the answer
        self.prompts = 0
        self.restored = 0
        self.registered = []
        self.registered_senders = set()
        self.keys = []
        self.sessions = {}  # session path -> {"mutter": Mutter or None, "options": {...}}
        self.tokens = set()  # restore tokens handed out
        self.registrations = []
        self.kwin_keyboard = kwin_keyboard

    # -- control ------------------------------------------------------------------------

    def control(self, conn, sender, path, iface, method, params, invocation):
        if method == "SetAnswer":
            self.answer = params.unpack()[0]
            invocation.return_value(None)
        elif method == "Release":
            held, self.held = self.held, None
            invocation.return_value(None)
            if held:
                held(params.unpack()[0])
        elif method == "Stats":
            stats = {"prompts": self.prompts, "restored": self.restored,
                     "registered": self.registered, "keys": self.keys,
                     "sessions": len(self.sessions), "held": self.held is not None}
            invocation.return_value(GLib.Variant("(s)", (json.dumps(stats),)))
        elif method == "CloseSessions":
            for path in list(self.sessions):
                self.close(path, signal=True)
            invocation.return_value(None)

    # -- shared ---------------------------------------------------------------------------

    def consent(self, decide):
        """Asks the user: `decide(granted)` gets the answer, now or when released."""
        self.prompts += 1
        if self.answer == "hold":
            self.held = lambda answer: decide(answer == "grant")
        else:
            decide(self.answer == "grant")

    def grant(self, path):
        session = self.sessions.get(path)
        if session is None:
            return False
        session["mutter"] = (KwinKeys(self.kwin_keyboard) if self.kwin_keyboard
                             else Mutter(self.bus))
        return True

    def key(self, path, code, state, keysym=False):
        session = self.sessions.get(path)
        if not session or not session.get("mutter"):
            return False
        self.keys.append([code, bool(state)])
        if keysym:
            session["mutter"].keysym(code, bool(state))
        else:
            session["mutter"].keycode(code, bool(state))
        return True

    def close(self, path, signal=False):
        session = self.sessions.pop(path, None)
        if session is None:
            return
        if session.get("mutter"):
            session["mutter"].stop()
        for registration in session.get("registrations", []):
            self.bus.unregister_object(registration)
        if signal:
            if self.role == "backend":
                self.bus.emit_signal(None, path, "org.freedesktop.impl.portal.Session", "Closed",
                                     None)
            else:
                self.bus.emit_signal(session["sender"], path, "org.freedesktop.portal.Session",
                                     "Closed", GLib.Variant("(a{sv})", ({},)))

    def session_object(self, path, iface_info, sender=None):
        def call(conn, s, p, iface, method, params, invocation):
            if method == "Close":
                invocation.return_value(None)
                self.close(p)

        def prop(conn, s, p, iface, name):
            return GLib.Variant("u", 1)
        registration = self.bus.register_object(path, iface_info, call, prop, None)
        self.sessions[path] = {"mutter": None, "registrations": [registration],
                               "sender": sender}

    # -- the backend for the real frontend -------------------------------------------------

    def backend(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if method == "CreateSession":
            handle, session_path, app_id, options = args
            self.session_object(session_path, self.impl_session)
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif method == "SelectDevices":
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif method == "Start":
            handle, session_path, app_id, parent, options = args

            def decide(granted):
                if granted and self.grant(session_path):
                    invocation.return_value(GLib.Variant(
                        "(ua{sv})", (0, {"devices": GLib.Variant("u", 1)})))
                else:
                    invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
            self.consent(decide)
        elif method in ("NotifyKeyboardKeycode", "NotifyKeyboardKeysym"):
            session_path, options, code, state = args
            self.key(session_path, code, state, keysym=method.endswith("Keysym"))
            invocation.return_value(None)

    def backend_property(self, conn, sender, path, iface, name):
        return GLib.Variant("u", 1)

    # -- the stand-in frontend ----------------------------------------------------------------

    @staticmethod
    def sender_part(sender):
        return sender[1:].replace(".", "_")

    def respond(self, request, sender, response, results):
        def emit():
            self.bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return False
        GLib.idle_add(emit)

    def frontend(self, conn, sender, path, iface, method, params, invocation):
        args = params.unpack()
        if iface == "org.freedesktop.host.portal.Registry":
            self.registered.append(args[0])
            self.registered_senders.add(sender)
            invocation.return_value(None)
            return
        if self.require_app_id and sender not in self.registered_senders:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotAllowed",
                                         "An app id is required")
            return
        options = args[-1] if method in ("CreateSession", "SelectDevices", "Start") else {}
        token = options.get("handle_token", "t")
        request = f"{DESKTOP_PATH}/request/{self.sender_part(sender)}/{token}"
        if method == "CreateSession":
            session_path = (f"{DESKTOP_PATH}/session/{self.sender_part(sender)}/"
                            f"{options.get('session_handle_token', 's')}")
            self.session_object(session_path, self.front_session, sender)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            self.respond(request, sender, 0,
                         {"session_handle": GLib.Variant("s", session_path)})
        elif method == "SelectDevices":
            session_path = args[0]
            if session_path in self.sessions:
                self.sessions[session_path]["options"] = options
            invocation.return_value(GLib.Variant("(o)", (request,)))
            self.respond(request, sender, 0 if session_path in self.sessions else 2, {})
        elif method == "Start":
            session_path = args[0]
            invocation.return_value(GLib.Variant("(o)", (request,)))
            chosen = self.sessions.get(session_path, {}).get("options", {})
            persist = chosen.get("persist_mode", 0)

            def decide(granted, restored=False):
                if not granted or not self.grant(session_path):
                    self.respond(request, sender, 1, {})
                    return
                results = {"devices": GLib.Variant("u", 1)}
                if persist:
                    token = str(uuid.uuid4())
                    self.tokens.add(token)
                    results["restore_token"] = GLib.Variant("s", token)
                if restored:
                    self.restored += 1
                self.respond(request, sender, 0, results)
            if chosen.get("restore_token") in self.tokens:
                self.tokens.discard(chosen["restore_token"])
                decide(True, restored=True)
            else:
                self.consent(decide)
        elif method in ("NotifyKeyboardKeycode", "NotifyKeyboardKeysym"):
            session_path, options, code, state = args
            if not self.key(session_path, code, state, keysym=method.endswith("Keysym")):
                invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied",
                                             "Session not started")
                return
            invocation.return_value(None)

    def frontend_property(self, conn, sender, path, iface, name):
        if iface == "org.freedesktop.portal.RemoteDesktop" and name == "version":
            return GLib.Variant("u", 2)
        return GLib.Variant("u", 1)

    # -- start ----------------------------------------------------------------------------

    def serve(self):
        control = node(CONTROL_XML).interfaces[0]
        self.bus.register_object("/org/pluvo/TestPortal", control, self.control, None, None)
        if self.role == "backend":
            info = node(IMPL_XML)
            self.impl_session = info.lookup_interface("org.freedesktop.impl.portal.Session")
            self.bus.register_object(
                DESKTOP_PATH, info.lookup_interface("org.freedesktop.impl.portal.RemoteDesktop"),
                self.backend, self.backend_property, None)
            names = ["org.pluvo.TestPortal"]
        else:
            info = node(FRONTEND_XML)
            self.front_session = info.lookup_interface("org.freedesktop.portal.Session")
            for name in ("org.freedesktop.portal.RemoteDesktop",
                         "org.freedesktop.host.portal.Registry"):
                self.bus.register_object(DESKTOP_PATH, info.lookup_interface(name),
                                         self.frontend, self.frontend_property, None)
            names = ["org.freedesktop.portal.Desktop", "org.pluvo.TestPortal"]
        for name in names:
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "RequestName",
                                       GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                       0, 5000, None)
            if reply.unpack()[0] != 1:
                raise SystemExit(f"could not own {name}")


def main():
    role = "frontend" if "--frontend" in sys.argv else "backend"
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    kwin_keyboard = None
    if "--kwin-keyboard" in sys.argv:
        kwin_keyboard = sys.argv[sys.argv.index("--kwin-keyboard") + 1]
    portal = Portal(bus, role, "--require-app-id" in sys.argv, kwin_keyboard)
    portal.serve()
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP, lambda *a: loop.quit() or False)
    loop.run()


if __name__ == "__main__":
    main()
