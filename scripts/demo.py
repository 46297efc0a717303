#!/usr/bin/python3
"""One dictation round through pluvo-helper on a private X desktop, for a machine without a
desktop of its own: a GTK window with a text field, the user's clipboard holding some text,
the push-to-talk key pressed and released, the dictated text pasted at the caret, the field read
back, the front application named, and the user's clipboard checked. Every protocol line is
printed as it passes (→ to the helper, ← from it); a screenshot of the window is saved.

Usage: scripts/demo.py HELPER [SCREENSHOT.png]
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from Xlib import X, display as xdisplay  # noqa: E402

from desktop import Desktop  # noqa: E402
from fieldapps import GtkFields  # noqa: E402
from helperproc import Helper  # noqa: E402
from keys import Keyboard  # noqa: E402
from pastekit import Owner  # noqa: E402

DICTATED = "this line came from the helper."
USERS_CLIPBOARD = "the user's own clipboard"


def say(text):
    print(f"   … {text}", flush=True)


class Talk:
    """The helper, with each line printed as it passes."""

    def __init__(self, helper):
        self.helper = helper

    def send(self, line):
        print(f"→ {line}", flush=True)
        self.helper.send(line)

    def receive(self, timeout=10.0):
        line = self.helper.next_line(timeout)
        if line is None:
            raise SystemExit("the helper ended early")
        print(f"← {line.decode().rstrip()}", flush=True)
        return json.loads(line)

    def until(self, event, timeout=10.0):
        while True:
            answer = self.receive(timeout)
            if answer.get("event") == event:
                return answer


def clipboard(desktop):
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=desktop.env,
                         capture_output=True, timeout=10)
    return out.stdout.decode("utf-8", "replace")


def screenshot(desktop, path):
    """The frame of the window in front, as a PNG (24-bit RGB)."""
    d = xdisplay.Display(desktop.display)
    try:
        root = d.screen().root
        active = root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
        window = d.create_resource_object("window", active.value[0])
        # The window manager's frame is the ancestor just below the root.
        while True:
            parent = window.query_tree().parent
            if parent.id == root.id:
                break
            window = parent
        g = window.get_geometry()
        x, y = root.translate_coords(window, 0, 0).x, root.translate_coords(window, 0, 0).y
        width, height = g.width + 2 * g.border_width, g.height + 2 * g.border_width
        image = root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data
        stride = len(data) // height
        msb = d.display.info.image_byte_order == X.MSBFirst
        rows = bytearray()
        for row in range(height):
            pixels = data[row * stride:row * stride + width * 4]
            rgb = bytearray(width * 3)
            # 32-bit pixels 0x00RRGGBB in the server's byte order.
            rgb[0::3] = pixels[1::4] if msb else pixels[2::4]
            rgb[1::3] = pixels[2::4] if msb else pixels[1::4]
            rgb[2::3] = pixels[3::4] if msb else pixels[0::4]
            rows += b"\0" + rgb
    finally:
        d.close()

    def chunk(kind, payload):
        return (struct.pack(">I", len(payload)) + kind + payload +
                struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
    return width, height


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    shot = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "pluvo-demo.png")

    with Desktop() as desktop, tempfile.TemporaryDirectory() as scratch:
        say(f"a private X desktop on {desktop.display}: Xvfb, openbox, a session bus and the "
            "accessibility bus")
        app = GtkFields(desktop, "--title", "Pluvo demo: a GTK text window", "--name",
                        "pluvo-demo")
        app.present()
        app.show("view", "Dear team, ", len("Dear team, "))
        say(f"a GTK window (process {app.pid}) holds \"Dear team, \" with the caret at the end")
        owner = Owner(desktop, {"UTF8_STRING": USERS_CLIPBOARD.encode(),
                                "text/plain;charset=utf-8": USERS_CLIPBOARD.encode()}, scratch)
        say(f"another program owns the clipboard: \"{clipboard(desktop)}\"")
        keyboard = Keyboard(desktop.display, desktop.env)

        say(f"starting {binary}")
        with Helper(env=desktop.env, binary=binary) as helper:
            talk = Talk(helper)
            talk.until("ready")

            talk.send('{"command":"configure","shortcut":"rightOption"}')
            talk.send('{"command":"permissions"}')
            talk.until("permissions")

            say("the user presses right Alt (injected with XTEST)")
            keyboard.press("RALT")
            talk.until("key")
            say("the user speaks; the host records the dictation")
            time.sleep(0.5)
            say("the user lets right Alt go")
            keyboard.release("RALT")
            talk.until("key")

            talk.send('{"command":"frontApp","id":"f1"}')
            front = talk.until("frontApp")

            say("the host has the dictated text and pastes it at the caret")
            talk.send('{"command":"paste","id":"p1","text":"%s","mode":"paste"}' % DICTATED)
            pasted = talk.until("pasted")

            for attempt in range(10):
                talk.send('{"command":"readField","id":"r%d","processId":%d}' %
                          (attempt + 1, front.get("processId", 0)))
                field = talk.until("field")
                if field["status"] == "read" and DICTATED in field.get("before", ""):
                    break
                time.sleep(0.2)

            back = clipboard(desktop)
            say(f"the clipboard now holds \"{back}\"")
            width, height = screenshot(desktop, shot)
            say(f"screenshot of the window ({width}×{height}) saved as {shot}")

            helper.close_input()
            status = helper.wait()
            say(f"input closed: the helper exited with status {status}")
        keyboard.close()
        owner.close()
        app.stop()

    checks = [
        (front.get("processId") == app.pid, "the front app is the GTK window's process"),
        (pasted["result"] == "read", "the application read the pasted text"),
        (field["status"] == "read" and field.get("before", "").endswith(DICTATED),
         "the field holds the text before the caret"),
        (back == USERS_CLIPBOARD, "the user's clipboard was given back"),
        (status == 0, "the helper exited with status 0"),
    ]
    print()
    for ok, what in checks:
        print(f"{'ok' if ok else 'FAILED'}: {what}")
    sys.exit(0 if all(ok for ok, _ in checks) else 1)


if __name__ == "__main__":
    main()
