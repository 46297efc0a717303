#!/usr/bin/python3
"""Two ways to offer a text to the clipboard of a GNOME session, for bench_clipboard_portal.py;
run as the session's user. One JSON command a line on standard input, each answered with one
JSON line:

  {"cmd": "x11", "text": T}     takes XWayland's CLIPBOARD with T (mutter's bridge carries it to
                                Wayland windows): {"t": SECONDS} right after the ownership went
                                out (CLOCK_MONOTONIC)
  {"cmd": "portal-start"}       a remote-desktop portal session with a keyboard and the
                                clipboard (RequestClipboard before Start): {"started": true,
                                "clipboard": BOOL} once the user answered the dialog
  {"cmd": "portal", "text": T}  offers T through the session's clipboard (SetSelection, then
                                each SelectionTransfer written): {"t": SECONDS} right after the
                                offer went out
  {"cmd": "served"}             {"x11": N, "portal": N}: the reads each way served so far

Each owner serves its text until the other one takes the clipboard."""

import json
import os
import sys
import time

from gi.repository import Gio, GLib
from Xlib import X, Xatom, display
from Xlib.protocol import event

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
TEXT_TYPES = ["text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"]


def say(**members):
    print(json.dumps(members), flush=True)


class X11Owner:
    def __init__(self):
        self.display = display.Display()
        self.window = self.display.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.clipboard = self.display.intern_atom("CLIPBOARD")
        self.targets = self.display.intern_atom("TARGETS")
        self.utf8 = self.display.intern_atom("UTF8_STRING")
        self.types = {self.display.intern_atom(name): name for name in TEXT_TYPES}
        self.text = b""
        self.served = 0
        GLib.io_add_watch(GLib.IOChannel.unix_new(self.display.fileno()), GLib.PRIORITY_HIGH,
                          GLib.IOCondition.IN, self.events)

    def own(self, text):
        self.text = text.encode()
        self.window.set_selection_owner(self.clipboard, X.CurrentTime)
        self.display.flush()
        return time.monotonic()

    def events(self, *_):
        while self.display.pending_events():
            e = self.display.next_event()
            if e.type != X.SelectionRequest:
                continue
            prop = e.property or e.target
            if e.target == self.targets:
                e.requestor.change_property(prop, Xatom.ATOM, 32,
                                            [self.targets, *self.types.keys()])
            elif e.target in self.types:
                e.requestor.change_property(prop, e.target, 8, self.text)
                self.served += 1
            else:
                prop = X.NONE
            reply = event.SelectionNotify(time=e.time, requestor=e.requestor,
                                          selection=e.selection, target=e.target,
                                          property=prop)
            e.requestor.send_event(reply)
            self.display.flush()
        return True


class PortalOwner:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        self.session = None
        self.text = b""
        self.served = 0
        self.tokens = 0
        prefix = self.bus.get_unique_name()[1:].replace(".", "_")
        self.request_base = f"/org/freedesktop/portal/desktop/request/{prefix}/"
        self.bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Clipboard",
                                  "SelectionTransfer", PATH, None, Gio.DBusSignalFlags.NONE,
                                  self.transfer)

    def request(self, interface, method, args, done):
        """Calls a portal request and passes its Response's results to `done`."""
        self.tokens += 1
        token = f"bench{self.tokens}"
        subscription = None

        def response(bus, sender, path, iface, signal, params):
            bus.signal_unsubscribe(subscription)
            code, results = params.unpack()
            done(code, results)
        subscription = self.bus.signal_subscribe(
            PORTAL, "org.freedesktop.portal.Request", "Response", self.request_base + token,
            None, Gio.DBusSignalFlags.NONE, response)
        options = {"handle_token": GLib.Variant("s", token)}
        signature, values = args(options)
        self.bus.call_sync(PORTAL, PATH, interface, method, GLib.Variant(signature, values),
                           None, Gio.DBusCallFlags.NONE, 10000, None)

    def start(self):
        rd = "org.freedesktop.portal.RemoteDesktop"

        def started(code, results):
            say(started=code == 0, clipboard=bool(results.get("clipboard_enabled", False)))

        def selected(code, results):
            self.bus.call_sync(PORTAL, PATH, "org.freedesktop.portal.Clipboard",
                               "RequestClipboard", GLib.Variant("(oa{sv})", (self.session, {})),
                               None, Gio.DBusCallFlags.NONE, 10000, None)
            self.request(rd, "Start", lambda o: ("(osa{sv})", (self.session, "", o)), started)

        def created(code, results):
            self.session = results["session_handle"]
            self.request(rd, "SelectDevices", lambda o: ("(oa{sv})", (
                self.session, {**o, "types": GLib.Variant("u", 1)})), selected)

        self.request(rd, "CreateSession", lambda o: ("(a{sv})", ({
            **o, "session_handle_token": GLib.Variant("s", "benchsession")},)), created)

    def own(self, text):
        self.text = text.encode()
        self.bus.call_sync(PORTAL, PATH, "org.freedesktop.portal.Clipboard", "SetSelection",
                           GLib.Variant("(oa{sv})", (self.session, {
                               "mime_types": GLib.Variant("as", TEXT_TYPES)})),
                           None, Gio.DBusCallFlags.NONE, 10000, None)
        return time.monotonic()

    def transfer(self, bus, sender, path, iface, signal, params):
        session, mime, serial = params.unpack()
        if session != self.session:
            return
        reply, fds = bus.call_with_unix_fd_list_sync(
            PORTAL, PATH, "org.freedesktop.portal.Clipboard", "SelectionWrite",
            GLib.Variant("(ou)", (self.session, serial)), GLib.VariantType("(h)"),
            Gio.DBusCallFlags.NONE, 10000, None, None)
        fd = fds.get(reply.unpack()[0])
        ok = True
        try:
            os.write(fd, self.text)
        except OSError:
            ok = False
        finally:
            os.close(fd)
        bus.call_sync(PORTAL, PATH, "org.freedesktop.portal.Clipboard", "SelectionWriteDone",
                      GLib.Variant("(oub)", (self.session, serial, ok)), None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        self.served += 1


def main():
    loop = GLib.MainLoop()
    x11 = X11Owner()
    portal = PortalOwner()

    def command(channel, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        c = json.loads(line)
        if c["cmd"] == "x11":
            say(t=x11.own(c["text"]))
        elif c["cmd"] == "portal-start":
            portal.start()
        elif c["cmd"] == "portal":
            say(t=portal.own(c["text"]))
        elif c["cmd"] == "served":
            say(x11=x11.served, portal=portal.served)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    say(ready=True)
    loop.run()


if __name__ == "__main__":
    main()
