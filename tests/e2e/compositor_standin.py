#!/usr/bin/python3
"""Stand-ins for the IPC sockets of Hyprland and niri, which cannot run on the test machines
(Hyprland needs a DRM render node; niri is not in Debian). Each answers the request for the
window in front as the compositor's documentation describes it, or misbehaves on purpose:

- Hyprland (`$XDG_RUNTIME_DIR/hypr/$HYPRLAND_INSTANCE_SIGNATURE/.socket.sock`): reads the
  request (`j/activewindow`), writes the active window as one JSON object (`{}` when none) and
  closes the connection.
- niri (`$NIRI_SOCKET`): reads one request line (`"FocusedWindow"`), writes one reply line,
  `{"Ok":{"FocusedWindow":WINDOW}}` (`null` when none), and keeps the connection open for more.

`behaviour` is "answer", or "stall" (takes the request and never answers), "flood" (writes
white space without end) or "nest" (answers JSON nested 100,000 levels deep). Every request is
kept in `requests`.

Run alone: compositor_standin.py hyprland|niri PATH [BEHAVIOUR] serves a kitty window until
interrupted."""

import json
import os
import select
import socket
import sys
import threading
import time


class CompositorStandIn:
    def __init__(self, kind, path, window=None, behaviour="answer", owner=None):
        assert kind in ("hyprland", "niri") and behaviour in ("answer", "stall", "flood", "nest")
        self.kind, self.path, self.window, self.behaviour = kind, path, window, behaviour
        self.requests = []
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        if owner:
            os.chown(path, *owner)
        self.server.listen(16)
        self._stop = False
        self._threads = [threading.Thread(target=self._serve, daemon=True)]
        self._threads[0].start()

    def answer(self):
        """The bytes of a well-behaved answer."""
        if self.kind == "hyprland":
            return json.dumps(self.window or {}).encode()
        return json.dumps({"Ok": {"FocusedWindow": self.window}}).encode() + b"\n"

    def _serve(self):
        while not self._stop:
            if select.select([self.server], [], [], 0.1)[0]:
                connection, _ = self.server.accept()
                thread = threading.Thread(target=self._talk, args=(connection,), daemon=True)
                self._threads.append(thread)
                thread.start()

    def _request(self, connection):
        """One request: niri's ends with a line break, Hyprland's with the client's end of
        writing (or a pause: hyprctl writes it at once)."""
        data = b""
        while not self._stop:
            if not select.select([connection], [], [], 0.1)[0]:
                if self.kind == "hyprland" and data:
                    return data
                continue
            chunk = connection.recv(4096)
            if not chunk:
                return data
            data += chunk
            if self.kind == "niri" and b"\n" in data:
                return data
        return None

    def _talk(self, connection):
        with connection:
            while not self._stop:
                request = self._request(connection)
                if not request:
                    return
                self.requests.append(request.decode(errors="replace"))
                try:
                    if self.behaviour == "answer":
                        connection.sendall(self.answer())
                        if self.kind == "hyprland":
                            return
                    elif self.behaviour == "stall":
                        while not self._stop:
                            time.sleep(0.1)
                    elif self.behaviour == "flood":
                        block = b" " * 65536
                        while not self._stop:
                            connection.sendall(block)
                    elif self.behaviour == "nest":
                        levels = 100000
                        connection.sendall(b"[" * levels + b"]" * levels +
                                           (b"\n" if self.kind == "niri" else b""))
                        if self.kind == "hyprland":
                            return
                except OSError:
                    return

    def close(self):
        self._stop = True
        for thread in self._threads:
            thread.join(timeout=2)
        self.server.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    behaviour = sys.argv[3] if len(sys.argv) > 3 else "answer"
    window = ({"class": "kitty", "title": "~", "pid": os.getpid(), "xwayland": False}
              if kind == "hyprland" else {"id": 1, "app_id": "kitty", "title": "~",
                                          "pid": os.getpid(), "is_focused": True})
    standin = CompositorStandIn(kind, path, window, behaviour)
    try:
        while True:
            time.sleep(1)
    except KeyboardInterrupt:
        standin.close()
