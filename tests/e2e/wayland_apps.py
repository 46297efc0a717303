"""Programs on the private Wayland session (wayland_desktop.py): the GTK 3 window of
apps/gtk_fields.py, natively on Wayland or as an X11 client of XWayland, the foot terminal, and
an AT-SPI client of the tests' own that tells when a focus change has reached the
accessibility bus (GTK on sway shows it some tens to hundreds of milliseconds after sway moved
the focus: tests wait for it, with a deadline)."""

import json
import os
import queue
import select
import socket
import struct
import subprocess
import threading
import time

from fieldapps import APPS, GtkFields
from wayland_desktop import wait_until


class AtspiProbe:
    """apps/atspi_probe.py on the session, as the session's user. A query that does not come
    back in time restarts it (libatspi has been seen to hang for good)."""

    def __init__(self, desktop):
        self.desktop = desktop
        self.proc = None
        self._start()

    def _start(self):
        self.proc = self.desktop.spawn(
            ["/usr/bin/python3", self.desktop.runnable(os.path.join(APPS, "atspi_probe.py"))],
            name="atspi_probe", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        self._buffer = b""
        line = self._line(15)
        if not line or not json.loads(line).get("ready"):
            raise RuntimeError(f"the AT-SPI probe did not start: {line!r}")

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line

    def front(self, timeout=5.0):
        """{"active": [...], "focused": {...} or None}, as apps/atspi_probe.py describes."""
        try:
            self.proc.stdin.write(b'{"cmd": "front"}\n')
            self.proc.stdin.flush()
            line = self._line(timeout)
        except BrokenPipeError:
            line = None
        if line is None:
            self.close()
            self._start()
            return {"active": [], "focused": None, "error": "no answer"}
        return json.loads(line)

    def wait_focus(self, pid, role=None, text=None, timeout=10.0):
        """Waits until the focused element below the active frame belongs to `pid` (and has
        `role`, or one of the roles of a tuple, and `text`, when given); gives its
        description."""
        roles = role if isinstance(role, tuple) else (role,)
        last = {}

        def shown():
            nonlocal last
            last = self.front()
            focused = last.get("focused")
            return (focused and focused["pid"] == pid
                    and (role is None or focused["role"] in roles)
                    and (text is None or focused.get("text") == text)
                    and focused)
        try:
            return wait_until(shown, timeout, "the focus on the accessibility bus",
                              interval=0.02)
        except TimeoutError:
            raise TimeoutError(f"AT-SPI never showed the focus in {pid} ({role}, {text!r}); "
                               f"last seen: {last}") from None

    def wait_active(self, pid, timeout=10.0):
        """Waits until the only application with an ACTIVE frame is `pid` (None: no
        application has one)."""
        def shown():
            pids = [a["pid"] for a in self.front()["active"]]
            return pids == ([] if pid is None else [pid])
        wait_until(shown, timeout, f"an active frame of {pid} alone", interval=0.02)

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class WaylandGtkFields(GtkFields):
    """The window of apps/gtk_fields.py on the session: natively on Wayland, or with `x11` as
    a client of XWayland. `present` and `show` return once sway and the accessibility bus
    both show the change."""

    # AT-SPI 2.50 and later name the push button's role "button".
    ROLES = {"entry": "text", "view": "text", "combo": "text", "password": "password text",
             "button": ("push button", "button")}

    def __init__(self, desktop, probe, *args, x11=False, env=None):
        extra = dict(env or {})
        if x11:
            extra.update({"GDK_BACKEND": "x11", "DISPLAY": desktop.x_display})
        self._start(desktop, desktop.runnable(os.path.join(APPS, self.SCRIPT)), args, extra)
        self.desktop = desktop
        self.probe = probe
        desktop.wait_window(self.pid)

    def present(self):
        self.desktop.focus(self.pid)
        self.probe.wait_active(self.pid)

    def show(self, widget, text, start, end=None):
        super().show(widget, text, start, end)
        self.probe.wait_focus(self.pid, self.ROLES[widget],
                              None if widget == "password" else text)

    def focus_widget(self, widget):
        self.command(cmd="focus", widget=widget)
        self.probe.wait_focus(self.pid, self.ROLES[widget])


class WaylandGtk4Fields(WaylandGtkFields):
    """The GTK 4 window of apps/gtk4_fields.py on the session, driven like WaylandGtkFields."""

    SCRIPT = "gtk4_fields.py"


class Foot:
    """The foot terminal on the session, running a shell; `pid` is its process id."""

    def __init__(self, desktop, *args):
        self.desktop = desktop
        self.proc = desktop.spawn(["foot", *args, "/bin/sh"], name="foot",
                                  env={"SHELL": "/bin/sh"})
        self.pid = self.proc.pid
        desktop.wait_window(self.pid)

    def present(self):
        self.desktop.focus(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


def wait_gone(desktop, pid, timeout=10.0):
    """Waits until no window of `pid` is left in sway's tree."""
    def gone():
        def find(node):
            return node.get("pid") == pid or any(
                find(c) for c in node.get("nodes", []) + node.get("floating_nodes", []))
        return not find(desktop.tree())
    wait_until(gone, timeout, f"the windows of {pid} to go", interval=0.05)


class SilentSocket:
    """A Unix socket that accepts every connection and never answers: a compositor IPC that
    hangs. `path` is reachable by the session's user."""

    def __init__(self, desktop, name="silent-ipc.sock"):
        self.path = os.path.join(desktop.env["TMPDIR"], name)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chown(self.path, desktop.uid, desktop.gid)
        self.server.listen(16)
        self.held = []
        self.connections = 0
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stop:
            if not select.select([self.server], [], [], 0.1)[0]:
                continue
            connection, _ = self.server.accept()
            self.held.append(connection)  # read nothing, answer nothing, keep it open
            self.connections += 1

    def close(self):
        self._stop = True
        self._thread.join(timeout=2)
        for connection in self.held:
            connection.close()
        self.server.close()


class FakeSwaySocket:
    """A Unix socket that speaks sway's IPC (the i3 protocol) with answers of the test's own:
    `tree` for get_tree, success for subscribe (followed by the window event `event`, when
    given). `path` is reachable by the session's user."""

    MAGIC = b"i3-ipc"
    SUBSCRIBE, GET_TREE, WINDOW_EVENT = 2, 4, 0x80000003

    def __init__(self, desktop, tree, event=None, name="fake-sway.sock"):
        self.tree, self.event = tree, event
        self.path = os.path.join(desktop.env["TMPDIR"], name)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        os.chown(self.path, desktop.uid, desktop.gid)
        self.server.listen(16)
        self.asked = []  # the message types asked for, in order
        self._stop = False
        self._threads = [threading.Thread(target=self._serve, daemon=True)]
        self._threads[0].start()

    @classmethod
    def message(cls, kind, payload):
        return cls.MAGIC + struct.pack("=II", len(payload), kind) + payload

    def _serve(self):
        while not self._stop:
            if select.select([self.server], [], [], 0.1)[0]:
                connection, _ = self.server.accept()
                thread = threading.Thread(target=self._answer, args=(connection,), daemon=True)
                self._threads.append(thread)
                thread.start()

    def _answer(self, connection):
        with connection:
            buffer = b""
            while not self._stop:
                if not select.select([connection], [], [], 0.1)[0]:
                    continue
                chunk = connection.recv(65536)
                if not chunk:
                    return
                buffer += chunk
                while len(buffer) >= 14:
                    size, kind = struct.unpack("=II", buffer[6:14])
                    if len(buffer) < 14 + size:
                        break
                    buffer = buffer[14 + size:]
                    self.asked.append(kind)
                    try:
                        if kind == self.SUBSCRIBE:
                            connection.sendall(self.message(kind, b'{"success":true}'))
                            if self.event is not None:
                                connection.sendall(self.message(self.WINDOW_EVENT, self.event))
                        elif kind == self.GET_TREE:
                            connection.sendall(self.message(kind, self.tree))
                    except OSError:
                        return

    def close(self):
        self._stop = True
        for thread in self._threads:
            thread.join(timeout=2)
        self.server.close()
        os.unlink(self.path)


def nested_tree(levels):
    """A sway tree `levels` containers deep, the focused window at the bottom."""
    return (b'{"nodes":[' * levels + b'{"focused":true,"pid":1,"app_id":"deep"}' +
            b"]}" * levels)


# -- the seat's clipboard -------------------------------------------------------------------


class ClipboardOwner:
    """tests/tools/clipboard_owner.cpp on the session: owns the clipboard with several types at
    once, or (silent) never writes what it is asked for. `options` are more of the tool's
    options (--many N, --flood TYPE); `then` the types that replace the selection at the first
    request (--then)."""

    def __init__(self, session, types, silent=False, wait=False, options=(), then=None):
        tool = os.environ.get("PLUVO_TEST_CLIPBOARD_OWNER") or os.path.join(
            os.environ.get("PLUVO_BUILD_DIR", ""), "tests", "pluvo-test-clipboard-owner")
        args = (["--silent"] if silent else []) + (["--wait"] if wait else []) + list(options)
        files = 0

        def add(contents):
            nonlocal files
            for mime, data in contents.items():
                path = os.path.join(session.env["TMPDIR"], f"owned-{files}")
                files += 1
                with open(path, "wb") as f:
                    f.write(data)
                os.chown(path, session.uid, session.gid)
                args.append(f"{mime}={path}")
        add(types)
        if then:
            args.append("--then")
            add(then)
        self.proc = session.spawn([session.runnable(tool), *args], name="clipboard_owner",
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        # Its lines are read as they come: a tool that answers thousands of requests must not
        # wait for a full pipe.
        self.lines = []
        self._unread = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        assert self.line() == ("waiting" if wait else "ready")

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode().strip()
            self.lines.append(line)
            self._unread.put(line)
        self._unread.put("")

    def take(self):
        """Takes the clipboard (after --wait)."""
        self.proc.stdin.write(b"now\n")
        self.proc.stdin.flush()
        assert self.line() == "ready"

    def line(self, timeout=20.0):
        """The next line it writes ("" at its end)."""
        return self._unread.get(timeout=timeout)

    def close(self):
        """Ends the tool; gives every line it wrote."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=5)
        self._reader.join(timeout=5)
        return self.lines


def wl_copy(session, data, mime=None, primary=False):
    # wl-copy leaves a child that serves the clipboard: never wait on its output.
    proc = session.popen(["wl-copy", *(["--primary"] if primary else []),
                          *(["-t", mime] if mime else [])], stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc.communicate(data, timeout=10)


def wl_paste(session, mime=None, primary=False):
    return session.run(["wl-paste", "-n", *(["--primary"] if primary else []),
                        *(["-t", mime] if mime else [])]).stdout


def offered(session):
    out = session.run(["wl-paste", "-l"], check=False)
    return out.stdout.decode().split()
