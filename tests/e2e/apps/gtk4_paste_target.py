#!/usr/bin/python3
"""A GTK 4 window that takes pastes, speaking like apps/paste_target.py: a multi-line text field
with the keyboard focus (--class NAME sets its program name, which is its app id on Wayland and
its WM_CLASS on X11). It prints {"ready": true} once it is active and focused, one line for
each key press with the modifiers held, and {"length": N} each time its text changes
(--present-once: it asks for the focus only once); the line "text" on standard input makes it
print its whole text, "clear" empties it and says so."""

import json
import sys

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import GLib  # noqa: E402

if "--class" in sys.argv:
    # Before GTK starts, which names the program otherwise.
    GLib.set_prgname(sys.argv[sys.argv.index("--class") + 1])

from gi.repository import Gdk, Gtk  # noqa: E402

MODIFIERS = [("shift", Gdk.ModifierType.SHIFT_MASK), ("control", Gdk.ModifierType.CONTROL_MASK),
             ("alt", Gdk.ModifierType.ALT_MASK), ("super", Gdk.ModifierType.SUPER_MASK)]


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    loop = GLib.MainLoop()
    window = Gtk.Window(title="gtk 4 paste target")
    window.set_default_size(600, 400)
    view = Gtk.TextView()
    scroller = Gtk.ScrolledWindow()
    scroller.set_child(view)
    window.set_child(scroller)
    buffer = view.get_buffer()
    buffer.connect("changed", lambda b: say(length=b.get_char_count()))
    window.connect("close-request", lambda w: (loop.quit(), False)[1])

    keys = Gtk.EventControllerKey()

    def on_key(controller, keyval, keycode, state):
        held = [name for name, mask in MODIFIERS if state & mask]
        say(key=Gdk.keyval_name(keyval), held=held)
        return False

    keys.connect("key-pressed", on_key)
    window.add_controller(keys)
    window.present()

    # With --present-once the window asks for the focus once and then waits, as
    # paste_target.py does.
    once = "--present-once" in sys.argv
    asked = []

    def check_ready():
        if window.is_active() and view.has_focus():
            say(ready=True)
            return False
        view.grab_focus()
        if not (once and asked):
            window.present()
            asked.append(True)
        return True

    GLib.timeout_add(20, check_ready)

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        command = line.strip()
        if command == "text":
            say(text=buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True))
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
