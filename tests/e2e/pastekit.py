"""Pieces for the paste tests and benchmarks: the GTK paste target, another client owning the
clipboard, and a reader of the clipboard, each on a private desktop."""

import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from selection import Client  # noqa: E402

TARGET_APP = os.path.join(HERE, "apps", "paste_target.py")
QT_TARGET_APP = os.path.join(HERE, "apps", "qt_paste_target.py")
GTK4_TARGET_APP = os.path.join(HERE, "apps", "gtk4_paste_target.py")
SELECTION_TOOL = os.path.join(HERE, "selection.py")


class JsonProcess:
    """A program on the desktop that speaks JSON lines on its standard output."""

    def __init__(self, desktop, argv, env=None, stderr=None):
        self.proc = desktop.spawn(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=stderr, env=env)
        self.messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.messages.put(json.loads(line))
        self.messages.put(None)

    def expect(self, test, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no such message in time")
            try:
                message = self.messages.get(timeout=left)
            except queue.Empty:
                raise TimeoutError("no such message in time") from None
            if message is None:
                raise EOFError("the program ended")
            if test(message):
                return message

    def send(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


class Target(JsonProcess):
    """The GTK window in front, with its text field focused (or without a field)."""

    def __init__(self, desktop, field=True, wm_class=None, present_once=False, ready_within=20,
                 env=None, app=TARGET_APP):
        argv = ["/usr/bin/python3", app] + ([] if field else ["--no-field"])
        if wm_class:
            argv += ["--class", wm_class]
        if present_once:
            argv.append("--present-once")
        super().__init__(desktop, argv, env={"NO_AT_BRIDGE": "1", **(env or {})})
        self.expect(lambda m: m.get("ready"), ready_within)

    def text(self):
        self.send("text")
        return self.expect(lambda m: "text" in m)["text"]

    def clear(self):
        self.send("clear")
        self.expect(lambda m: m.get("cleared"))

    def wait_length(self, length, timeout=10.0):
        self.expect(lambda m: m.get("length") == length, timeout)


class Owner(JsonProcess):
    """Another client that owns `selection` with `contents` (target -> bytes)."""

    def __init__(self, desktop, contents, directory, silent=False, selection="CLIPBOARD"):
        args = ["--silent"] if silent else []
        args.append(f"--selection={selection}")
        for i, (target, data) in enumerate(contents.items()):
            path = os.path.join(directory, f"owned-{selection}-{i}")
            with open(path, "wb") as f:
                f.write(data)
            args.append(f"{target}={path}")
        super().__init__(desktop, ["/usr/bin/python3", SELECTION_TOOL, "own", *args])
        self.expect(lambda m: m.get("owned"))


class Manager(JsonProcess):
    """A clipboard manager stand-in: saves the clipboard on SAVE_TARGETS."""

    def __init__(self, desktop):
        super().__init__(desktop, ["/usr/bin/python3", SELECTION_TOOL, "manager"])
        self.expect(lambda m: m.get("ready"))


def png(size):
    """A real PNG image of about `size` bytes (noise does not compress)."""
    width = 1024
    height = max(1, size // (width * 3))
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))
