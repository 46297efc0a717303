"""Programs whose text fields the helper reads in the end-to-end tests, and the windows the
helper should cut from their text."""

import json
import os
import subprocess
import time

from Xlib import X, display as xdisplay

from pastekit import JsonProcess

APPS = os.path.join(os.path.dirname(__file__), "apps")


def front_process(env):
    """The `_NET_WM_PID` of the window named by `_NET_ACTIVE_WINDOW`, or None."""
    d = xdisplay.Display(env["DISPLAY"])
    try:
        root = d.screen().root
        active = root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
        if not active or not active.value or not active.value[0]:
            return None
        window = d.create_resource_object("window", active.value[0])
        pid = window.get_full_property(d.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
        return pid.value[0] if pid and len(pid.value) else None
    except Exception:
        return None
    finally:
        d.close()


def wait_in_front(env, pid, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if front_process(env) == pid:
            return
        time.sleep(0.05)
    raise TimeoutError(f"process {pid} never came to the front")


class GtkFields:
    """The GTK 3 window of apps/gtk_fields.py, driven over its standard input. Every wait for
    its answer is bounded: a window that stops answering fails the test, never hangs it."""

    SCRIPT = "gtk_fields.py"

    def __init__(self, desktop, *args, env=None, launcher=()):
        """`launcher`: a command that runs the window's own command (its arguments follow)."""
        self._start(desktop, os.path.join(APPS, self.SCRIPT), args, env, launcher=launcher)

    def _start(self, desktop, script, args, env, timeout=60.0, launcher=()):
        self.app = JsonProcess(desktop, [*launcher, "/usr/bin/python3", script, *args], env=env,
                               stderr=subprocess.DEVNULL)
        self.proc = self.app.proc
        self.env = desktop.env
        hello = self.app.expect(lambda m: True, timeout)
        assert hello.get("ready"), hello
        self.pid = hello["pid"]

    def command(self, timeout=30.0, **command):
        self.app.send(json.dumps(command))
        answer = self.app.expect(lambda m: True, timeout)
        assert answer.get("ok") or "pid" in answer, answer
        return answer

    def show(self, widget, text, start, end=None):
        """Puts `text` into `widget`, focuses it and selects [start, end) (code points)."""
        self.command(cmd="show", widget=widget, text=text,
                     select=[start, start if end is None else end])

    def present(self):
        self.command(cmd="present")
        wait_in_front(self.env, self.pid)

    def stop(self):
        self.app.close()


class Gtk4Fields(GtkFields):
    """The GTK 4 window of apps/gtk4_fields.py (an entry, a text view and a button), driven
    like GtkFields."""

    SCRIPT = "gtk4_fields.py"


def _wire(units):
    """UTF-16 code units as the helper writes them: a lone surrogate becomes U+FFFD."""
    text = units.decode("utf-16-le", "surrogatepass")
    return "".join("\ufffd" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)


def expected_field(text, start, end=None, before=500, selected=1000, after=150):
    """The `field` event members for `text` with the selection [start, end) in code points:
    the windows around the selection, counted in UTF-16 code units."""
    end = start if end is None else end
    units = text.encode("utf-16-le")
    u16 = lambda cp: len(text[:cp].encode("utf-16-le")) // 2  # noqa: E731
    s, e, n = u16(start), u16(end), len(units) // 2
    event = {"event": "field", "status": "read",
             "before": _wire(units[2 * max(0, s - before):2 * s])}
    chosen = _wire(units[2 * s:2 * min(e, s + selected)])
    if chosen:
        event["selected"] = chosen
    following = _wire(units[2 * e:2 * min(n, e + after)])
    if following:
        event["after"] = following
    return event
