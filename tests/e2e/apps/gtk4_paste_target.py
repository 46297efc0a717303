#!/usr/bin/python3
"""A GTK 4 window that takes pastes, speaking like apps/paste_target.py: a multi-line text view
with the keyboard focus. It prints {"ready": true} once it is active and focused (it asks for
the focus once), {"length": N} each time its text changes, and on the lines "text" and "clear"
of standard input its whole text or {"cleared": true}."""

import json
import sys

import gi

gi.require_version("Gtk", "4.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    loop = GLib.MainLoop()
    window = Gtk.Window(title="gtk4 paste target")
    window.set_default_size(600, 400)
    view = Gtk.TextView()
    scroller = Gtk.ScrolledWindow()
    scroller.set_child(view)
    window.set_child(scroller)
    buffer = view.get_buffer()
    buffer.connect("changed", lambda b: say(length=b.get_char_count()))
    window.connect("close-request", lambda w: loop.quit() or False)
    window.present()

    def check_ready():
        if window.is_active() and view.has_focus():
            say(ready=True)
            return False
        view.grab_focus()
        return True

    GLib.timeout_add(20, check_ready)

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        command = line.strip()
        if command == "text":
            start, end = buffer.get_bounds()
            say(text=buffer.get_text(start, end, True))
        elif command == "clear":
            buffer.set_text("")
            say(cleared=True)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_input)
    loop.run()


if __name__ == "__main__":
    main()
