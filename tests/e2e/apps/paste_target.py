#!/usr/bin/python3
"""A GTK 3 window that takes pastes: a multi-line text field with the keyboard focus (or, with
--no-field, a window with nothing that pastes; --class NAME sets its WM_CLASS). It prints one
JSON line on standard output when it is ready (mapped, active and focused), one for each key
press with the modifiers held, and one each time its text changes (--present-once: it asks for
the focus only once); the line "text" on standard
input makes it print its whole text, "clear" empties it and says so."""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import GLib  # noqa: E402

if "--class" in sys.argv:
    # Before GTK starts, which names the program otherwise.
    GLib.set_prgname(sys.argv[sys.argv.index("--class") + 1])

from gi.repository import Gdk, Gtk  # noqa: E402

MODIFIERS = [("shift", Gdk.ModifierType.SHIFT_MASK), ("control", Gdk.ModifierType.CONTROL_MASK),
             ("alt", Gdk.ModifierType.MOD1_MASK), ("super", Gdk.ModifierType.MOD4_MASK)]


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    with_field = "--no-field" not in sys.argv
    window = Gtk.Window(title="paste target")
    window.set_default_size(600, 400)
    view = None
    if with_field:
        view = Gtk.TextView()
        scroller = Gtk.ScrolledWindow()
        scroller.add(view)
        window.add(scroller)
        buffer = view.get_buffer()
        buffer.connect("changed", lambda b: say(length=b.get_char_count()))
    else:
        window.add(Gtk.Label(label="nothing to paste into"))
    window.connect("destroy", Gtk.main_quit)

    def on_key(widget, event):
        held = [name for name, mask in MODIFIERS if event.state & mask]
        say(key=Gdk.keyval_name(event.keyval), held=held)
        return False

    window.connect("key-press-event", on_key)
    window.show_all()

    # With --present-once the window asks for the focus once and then waits: on mutter a
    # window that keeps asking sets off a storm of cursor updates that can bring XWayland down.
    once = "--present-once" in sys.argv
    asked = []

    def check_ready():
        if window.is_active() and (view is None or view.has_focus()):
            say(ready=True)
            return False
        if view is not None:
            view.grab_focus()
        if not (once and asked):
            window.present()
            asked.append(True)
        return True

    GLib.timeout_add(20, check_ready)

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        command = line.strip()
        if view is not None and command == "text":
            b = view.get_buffer()
            say(text=b.get_text(b.get_start_iter(), b.get_end_iter(), True))
        elif view is not None and command == "clear":
            view.get_buffer().set_text("")
            say(cleared=True)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_input)
    Gtk.main()


if __name__ == "__main__":
    main()
