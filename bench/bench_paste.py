#!/usr/bin/python3
"""Pasting, measured beside what Linux users have today, on a private desktop.

1. A dictated text (PASTE_CHARS, default 1000) into a focused GTK text field while the user's
   clipboard holds a text and a 1 MB PNG image (owned by another client), so that the helper
   takes its snapshot and puts it back. Beside it, the route of shell tools: save the old
   clipboard (`xclip -o` of the image and of the text), `xclip -i` of the text, `xdotool key
   ctrl+v`, then `xclip -i -t image/png` of the saved image (xclip serves one type, so this
   route gives back the image only). Reported for both: the time to the whole text in the
   field, and the time until the old clipboard is back (the clipboard's owner last changed
   before it offers image/png again). The reference is given every benefit: it learns at once
   when xclip owns the clipboard, and it restores as soon as the text is in the field.
2. The snapshot of a 32 MB clipboard owned by `xclip -i`: the helper's `snapshotMs`, beside
   the wall time of `xclip -o` reading the same contents.

Prints medians and the ratios of this run. Environment: PLUVO_HELPER names the helper binary;
PASTE_RUNS (default 5) the runs of each measured step."""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from helperproc import Helper  # noqa: E402
from pastekit import Owner, Target, png  # noqa: E402
from benchkit import dictated, timed_paste  # noqa: E402

RUNS = int(os.environ.get("PASTE_RUNS", "5"))
CHARS = int(os.environ.get("PASTE_CHARS", "1000"))
USER_TEXT = b"what the user copied before dictating"


class OwnerChanges:
    """The moments (time.monotonic) at which CLIPBOARD changed hands, seen through XFixes."""

    def __init__(self, display_name):
        from Xlib import display
        from Xlib.ext import xfixes
        self.d = display.Display(display_name)
        self.d.xfixes_query_version()
        root = self.d.screen().root
        self.d.xfixes_select_selection_input(root, self.d.intern_atom("CLIPBOARD"),
                                             xfixes.XFixesSetSelectionOwnerNotifyMask)
        self.d.flush()
        self.times = []
        self.lock = threading.Lock()
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        try:
            while True:
                self.d.next_event()
                with self.lock:
                    self.times.append(time.monotonic())
        except Exception:  # the desktop has gone
            pass

    def count(self):
        with self.lock:
            return len(self.times)

    def last_before(self, moment):
        with self.lock:
            return max((t for t in self.times if t <= moment), default=None)

    def wait_beyond(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.count() <= count:
            assert time.monotonic() < deadline, "the clipboard never changed hands"
            time.sleep(0.0005)


def image_is_back(reader, changes, timeout=10.0):
    """When the clipboard offers the user's image again: the last change of its owner before."""
    deadline = time.monotonic() + timeout
    while True:
        moment = time.monotonic()
        targets = reader.targets() or []
        if "image/png" in targets:
            return changes.last_before(moment)
        assert time.monotonic() < deadline, "the old clipboard never came back"
        time.sleep(0.002)


def user_clipboard(desktop, directory, image):
    owner = Owner(desktop, {"UTF8_STRING": USER_TEXT, "text/plain;charset=utf-8": USER_TEXT,
                            "image/png": image}, directory)
    return owner


def helper_route(desktop, helper, field, reader, changes, text, image, directory, i):
    owner = user_clipboard(desktop, directory, image)
    start, in_field, _ = timed_paste(helper, field, text, i)
    back = image_is_back(reader, changes) - start
    assert reader.read("UTF8_STRING") == USER_TEXT
    owner.close()
    return in_field, back


def shell_route(desktop, field, reader, changes, text, image, directory, i):
    owner = user_clipboard(desktop, directory, image)
    field.clear()
    saved_image = os.path.join(directory, f"saved-{i}.png")
    saved_text = os.path.join(directory, f"saved-{i}.txt")
    env = desktop.env
    start = time.monotonic()
    with open(saved_image, "wb") as out:
        subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"], env=env,
                       stdout=out, check=True)
    with open(saved_text, "wb") as out:
        subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=env, stdout=out,
                       check=True)
    seen = changes.count()
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], env=env, input=text.encode(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    changes.wait_beyond(seen)
    subprocess.run(["xdotool", "key", "ctrl+v"], env=env, check=True)
    field.wait_length(len(text), 30)
    in_field = time.monotonic() - start
    subprocess.run(["xclip", "-i", "-selection", "clipboard", "-t", "image/png", saved_image],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    back = image_is_back(reader, changes) - start
    owner.close()
    return in_field, back


def paste_beside_shell_tools(desktop, helper, field, runs):
    from selection import Client
    reader = Client(desktop.env["DISPLAY"])
    changes = OwnerChanges(desktop.env["DISPLAY"])
    text = dictated(CHARS)
    image = png(1 << 20)
    ours, theirs = [], []
    with tempfile.TemporaryDirectory() as directory:
        for i in range(runs):
            ours.append(helper_route(desktop, helper, field, reader, changes, text, image,
                                     directory, i))
            theirs.append(shell_route(desktop, field, reader, changes, text, image, directory,
                                      i))
    reader.close()
    median = lambda values, k: statistics.median(v[k] for v in values) * 1000  # noqa: E731
    h_text, h_back = median(ours, 0), median(ours, 1)
    s_text, s_back = median(theirs, 0), median(theirs, 1)
    print(f"paste of {len(text)} bytes with a user clipboard of text + 1 MB PNG (medians of "
          f"{runs}):")
    print(f"  text in the field:      helper {h_text:7.1f} ms, xclip + xdotool {s_text:7.1f} ms, "
          f"ratio {h_text / s_text:.2f}")
    print(f"  old clipboard back:     helper {h_back:7.1f} ms, xclip + xdotool {s_back:7.1f} ms, "
          f"ratio {h_back / s_back:.2f} (the shell route gives back the image only)")


def snapshot_beside_xclip(desktop, helper, field, data_path, n):
    ours, theirs = [], []
    for i in range(n):
        owner = desktop.spawn(["xclip", "-i", "-quiet", "-selection", "clipboard", "-t",
                               "image/png", data_path])
        # xclip owns the clipboard once it answers.
        deadline = time.monotonic() + 10
        while subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"],
                             env=desktop.env, capture_output=True).stdout.find(b"image/png") < 0:
            assert time.monotonic() < deadline, "xclip did not take the clipboard"
            time.sleep(0.02)
        start = time.monotonic()
        subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "image/png"],
                       env=desktop.env, stdout=subprocess.DEVNULL, check=True)
        theirs.append((time.monotonic() - start) * 1000)
        helper.send({"command": "paste", "id": f"s{i}", "text": "x", "mode": "paste"})
        event = helper.expect({"event": "pasted", "id": f"s{i}"}, 30)
        # On a loaded machine the owner may lose the clipboard during the paste; the snapshot
        # was still taken in full.
        assert event["result"] in ("read", "replaced"), event
        ours.append(event["snapshotMs"])
        # xclip ends once it has lost the clipboard and finished its transfers; one still
        # running is not part of the figure.
        try:
            owner.wait(timeout=5)
        except subprocess.TimeoutExpired:
            owner.terminate()
            owner.wait(timeout=5)
    return statistics.median(ours), statistics.median(theirs)


def main():
    with Desktop(accessibility=False) as desktop, Helper(env=desktop.env) as helper:
        helper.ready()
        field = Target(desktop)
        try:
            paste_beside_shell_tools(desktop, helper, field, RUNS)

            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "clipboard.bin")
                with open(path, "wb") as f:
                    f.write(os.urandom(32 << 20))
                ours, theirs = snapshot_beside_xclip(desktop, helper, field, path, RUNS)
            print(f"snapshot of a 32 MB clipboard: snapshotMs {ours:.0f} ms, xclip -o "
                  f"{theirs:.0f} ms (medians of {RUNS}); ratio {ours / theirs:.2f}")
        finally:
            field.close()


if __name__ == "__main__":
    main()
