#!/usr/bin/python3
"""A GTK 4 window with an entry, a multi-line text view and a button, driven over standard
input like gtk_fields.py: one JSON command a line, each answered with one JSON line once GTK
has applied it.

  {"cmd": "show", "widget": "entry", "text": "abc", "select": [1, 2]}
      puts the text into the widget, gives it the keyboard focus and selects the range
      (character offsets; [n, n] places the caret)
  {"cmd": "focus", "widget": "button"}     gives the focus to a widget without text
  {"cmd": "present"}                       raises the window and asks for the focus

GTK 4 has no Collection interface and marks nothing below its window SHOWING.

Options: --focus WIDGET TEXT START END shows that field before the window is mapped;
--name NAME (program name), --app-id ID (GtkApplication id), --title TITLE.
"""

import argparse
import json
import os
import sys

import gi
from gi.repository import GLib

Gtk = None  # imported once the program name is set


def main():
    global Gtk
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", default="pluvo-fields4")
    parser.add_argument("--app-id", default=None)
    parser.add_argument("--title", default="Pluvo GTK 4 fields")
    parser.add_argument("--focus", nargs=4, default=None)
    args = parser.parse_args()
    GLib.set_prgname(args.name)
    GLib.set_application_name(args.title)
    gi.require_version("Gtk", "4.0")
    from gi.repository import Gtk as gtk
    Gtk = gtk

    if args.app_id:
        app = Gtk.Application(application_id=args.app_id)
        app.connect("activate", lambda a: build(args, a))
        app.run([])
    else:
        loop = GLib.MainLoop()
        build(args, None, loop)
        loop.run()


def build(args, app, loop=None):
    window = Gtk.ApplicationWindow(application=app) if app else Gtk.Window()
    window.set_title(args.title)
    window.set_default_size(600, 400)

    def quit_(*_):
        if app:
            app.quit()
        else:
            loop.quit()
        return False
    window.connect("close-request", quit_)

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    widgets = {"entry": Gtk.Entry(), "view": Gtk.TextView(), "button": Gtk.Button(label="Nothing")}
    scroller = Gtk.ScrolledWindow()
    scroller.set_size_request(-1, 160)
    scroller.set_child(widgets["view"])
    box.append(widgets["entry"])
    box.append(scroller)
    box.append(widgets["button"])
    window.set_child(box)

    def show(name, text, start, end):
        widget = widgets[name]
        widget.grab_focus()
        if isinstance(widget, Gtk.TextView):
            buffer = widget.get_buffer()
            buffer.set_text(text)
            buffer.select_range(buffer.get_iter_at_offset(end), buffer.get_iter_at_offset(start))
        else:
            widget.set_text(text)
            # The entry's own text takes the selection once it has handled the new text.
            def select():
                widget.select_region(start, end)
                if start == end:
                    widget.set_position(start)
                return False
            select()
            GLib.idle_add(select)

    if args.focus:
        name, text, start, end = args.focus
        window.set_focus(widgets[name])
        show(name, text, int(start), int(end))
    window.present()

    def reply(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    def apply(command):
        cmd = command.get("cmd")
        if cmd == "pid":
            return {"pid": os.getpid()}
        if cmd == "present":
            window.present()
            return {"ok": True}
        if cmd == "focus":
            widgets[command["widget"]].grab_focus()
            return {"ok": True}
        if cmd == "show":
            start, end = command.get("select", [0, 0])
            show(command["widget"], command.get("text", ""), start, end)
            return {"ok": True}
        return {"error": "unknown command"}

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            quit_()
            return False
        try:
            answer = apply(json.loads(line))
        except Exception as error:  # the test sees the failure in the answer
            answer = {"error": repr(error)}
        # Answer once GTK has handled what the command caused (focus, redraw).
        GLib.idle_add(lambda: (reply(answer), False)[1], priority=GLib.PRIORITY_LOW)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_input)
    # Ready once the window is on screen and its focus set.
    GLib.timeout_add(200, lambda: (reply({"ready": True, "pid": os.getpid()}), False)[1])


if __name__ == "__main__":
    main()
