#!/usr/bin/python3
"""A GTK 3 window with the text fields the helper reads: an entry, a multi-line text view, a
password entry and a combo box with an entry. Driven over standard input, one JSON command a
line; each command is answered with one JSON line on standard output once GTK has applied it.

  {"cmd": "show", "widget": "entry", "text": "abc", "select": [1, 2]}
      puts the text into the widget, gives it the keyboard focus and selects the range
      (character offsets; [n, n] places the caret)
  {"cmd": "focus", "widget": "button"}     gives the focus to a widget without text
  {"cmd": "present"}                       raises the window and asks for the focus
  {"cmd": "pid"}                           answers the process id
  {"cmd": "slow", "ms": 60}                from now on answers every request late: the main
                                           loop sleeps that long between its turns

Options: --windows N opens N more windows behind the main one.

Options: --name NAME (program and WM_CLASS name), --app-id ID (GtkApplication id),
--title TITLE, --labels N (N extra labels, for a large accessibility tree; before the
fields with --labels-first), --child (keeps a child process running, as an application with
an embedded web engine does).
"""

import argparse
import json
import os
import sys
import time

import gi
from gi.repository import GLib

Gtk = None  # imported once the program name is set: GTK takes the window class from it


def main():
    global Gtk
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", default="pluvo-fields")
    parser.add_argument("--app-id", default=None)
    parser.add_argument("--title", default="Pluvo fields")
    parser.add_argument("--labels", type=int, default=0)
    parser.add_argument("--labels-first", action="store_true")
    parser.add_argument("--windows", type=int, default=0)
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        import ctypes
        import signal
        import subprocess

        def end_with_parent():
            ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG

        subprocess.Popen(["sleep", "infinity"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=end_with_parent)

    GLib.set_prgname(args.name)
    GLib.set_application_name(args.title)
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gtk as gtk
    Gtk = gtk

    if args.app_id:
        app = Gtk.Application(application_id=args.app_id)
        app.connect("activate", lambda a: build(args, a))
        app.run([])
    else:
        build(args, None)
        Gtk.main()


def build(args, app):
    for i in range(args.windows):
        extra = Gtk.Window(title=f"{args.title} {i}")
        extra.set_default_size(50, 50)
        extra.add(Gtk.Label(label=f"window {i}"))
        extra.show_all()
    window = Gtk.ApplicationWindow(application=app) if app else Gtk.Window()
    window.set_title(args.title)
    window.set_default_size(600, 400)
    window.connect("destroy", lambda w: app.quit() if app else Gtk.main_quit())

    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
    widgets = {}

    widgets["entry"] = Gtk.Entry()
    widgets["password"] = Gtk.Entry()
    widgets["password"].set_visibility(False)
    widgets["view"] = Gtk.TextView()
    scroller = Gtk.ScrolledWindow()
    scroller.set_size_request(-1, 120)
    scroller.add(widgets["view"])
    combo = Gtk.ComboBoxText.new_with_entry()
    for item in ("first", "second"):
        combo.append_text(item)
    widgets["combo"] = combo.get_child()
    widgets["button"] = Gtk.Button(label="Nothing")

    for w in (widgets["entry"], widgets["password"], scroller, combo, widgets["button"]):
        box.pack_start(w, False, False, 0)

    if args.labels:
        grid = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for i in range(args.labels):
            grid.pack_start(Gtk.Label(label=f"label {i}"), False, False, 0)
        more = Gtk.ScrolledWindow()
        more.set_size_request(-1, 100)
        more.add(grid)
        box.pack_start(more, True, True, 0)
        if args.labels_first:
            box.reorder_child(more, 0)

    window.add(box)
    window.show_all()
    window.present()

    def reply(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    def apply(command):
        cmd = command.get("cmd")
        if cmd == "pid":
            return {"pid": os.getpid()}
        if cmd == "slow":
            pause = command["ms"] / 1000

            def sleep():
                time.sleep(pause)
                return True
            # Once a turn, beside the bus's own sources of the same priority: the loop goes on
            # turning, only late. (A source of a higher priority that is due again by the time
            # it returns would be the only one the loop ever ran on a busy machine.)
            GLib.idle_add(sleep, priority=GLib.PRIORITY_DEFAULT)
            return {"ok": True, "now": True}
        if cmd == "present":
            window.present()
            return {"ok": True}
        widget = widgets[command["widget"]]
        if cmd == "focus":
            widget.grab_focus()
            return {"ok": True}
        if cmd == "show":
            text = command.get("text", "")
            start, end = command.get("select", [0, 0])
            widget.grab_focus()
            if isinstance(widget, Gtk.TextView):
                buffer = widget.get_buffer()
                buffer.set_text(text)
                buffer.select_range(buffer.get_iter_at_offset(end),
                                    buffer.get_iter_at_offset(start))
            else:
                widget.set_text(text)
                if start == end:
                    widget.select_region(start, start)
                    widget.set_position(start)
                else:
                    widget.select_region(start, end)
            return {"ok": True}
        return {"error": "unknown command"}

    def on_input(channel, condition):
        line = channel.readline()
        if not line:
            Gtk.main_quit() if not app else app.quit()
            return False
        try:
            answer = apply(json.loads(line))
        except Exception as error:  # the test sees the failure in the answer
            answer = {"error": repr(error)}
        if answer.pop("now", False):
            # A slow loop never gets to its idle turns: this answer cannot wait for them.
            reply(answer)
        else:
            # Answer once GTK has handled what the command caused (focus, redraw).
            GLib.idle_add(lambda: (reply(answer), False)[1], priority=GLib.PRIORITY_LOW)
        return True

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_input)
    reply({"ready": True, "pid": os.getpid()})


if __name__ == "__main__":
    main()
