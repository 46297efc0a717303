#!/usr/bin/python3
"""A GTK 4 window native on Wayland that reads the clipboard as an application's paste reads
it, for bench_clipboard_portal.py. Prints {"ready": true} once its window is active, then
answers each line "read" on standard input with {"text": TEXT or null, "t": SECONDS}, SECONDS
being CLOCK_MONOTONIC when the read ended."""

import json
import sys
import time

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(**members):
    print(json.dumps(members), flush=True)


def main():
    loop = GLib.MainLoop()
    window = Gtk.Window(title="Pluvo clipboard reader")
    window.set_default_size(300, 200)
    window.set_child(Gtk.Label(label="reads the clipboard"))
    clipboard = Gdk.Display.get_default().get_clipboard()

    def active(*_):
        if window.is_active():
            say(ready=True)

    window.connect("notify::is-active", active)

    def done(source, result):
        try:
            text = source.read_text_finish(result)
        except GLib.Error:
            text = None
        say(text=text, t=time.monotonic())

    def command(channel, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        if line.strip() == "read":
            clipboard.read_text_async(None, done)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, command)
    window.present()
    loop.run()


if __name__ == "__main__":
    main()
