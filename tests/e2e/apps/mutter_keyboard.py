#!/usr/bin/python3
"""The keyboard of a headless mutter session for tests: a remote-desktop session of mutter's
own (org.gnome.Mutter.RemoteDesktop), driven over standard input like the virtual keyboard
tool: "press CODE", "release CODE" (evdev codes), "quit"; each command is answered with "ok".

mutter 43 gives its seat a keyboard only once a key of such a device went through it, so the
tool taps Shift at start; Wayland windows get the keyboard focus from then on."""

import sys

from gi.repository import Gio, GLib

MUTTER = "org.gnome.Mutter.RemoteDesktop"
SESSION = "org.gnome.Mutter.RemoteDesktop.Session"
KEY_LEFTSHIFT = 42


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    path = bus.call_sync(MUTTER, "/org/gnome/Mutter/RemoteDesktop", MUTTER, "CreateSession",
                         None, GLib.VariantType("(o)"), 0, 5000, None).unpack()[0]
    bus.call_sync(MUTTER, path, SESSION, "Start", None, None, 0, 5000, None)

    def key(code, pressed):
        bus.call_sync(MUTTER, path, SESSION, "NotifyKeyboardKeycode",
                      GLib.Variant("(ub)", (code, pressed)), None, 0, 5000, None)
    key(KEY_LEFTSHIFT, True)
    key(KEY_LEFTSHIFT, False)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] in ("press", "release") and len(words) == 2:
            key(int(words[1]), words[0] == "press")
            print("ok", flush=True)
        else:
            print("unknown", flush=True)
    bus.call_sync(MUTTER, path, SESSION, "Stop", None, None, 0, 5000, None)


if __name__ == "__main__":
    main()
