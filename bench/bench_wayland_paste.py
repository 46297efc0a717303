#!/usr/bin/python3
"""Pasting on a Wayland session (a private headless sway, DISPLAY unset), measured beside what
Linux users have there today, and the X11 figures of the same run for comparison.

1. A 10 kB text into a focused GTK text field native on Wayland: from the paste command to the
   whole text in the field, beside `wtype` typing the same text (the usual route of Wayland
   dictation tools; its default, no delay between keys; in runs of 100 characters, since longer
   runs make the compositor drop the field's connection on a busy machine).
2. The snapshot of a 32 MB clipboard owned by `wl-copy`: the helper's `snapshotMs`, beside the
   wall time of `wl-paste` reading the same contents.
3. bench_paste.py's two figures on a private X server (xdotool type, xclip -o).

Prints medians and the ratios of this run. Environment: PLUVO_HELPER names the helper binary,
PLUVO_TEST_KEYBOARD the session's keyboard tool; PASTE_RUNS (default 5) the runs of each
measured step; TYPE_CHARS (default 10000) the length of the typed text; SKIP_X11=1 leaves out
the X11 part."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from helperproc import session_helper  # noqa: E402
from pastekit import TARGET_APP, JsonProcess  # noqa: E402
from wayland_desktop import WaylandDesktop, wait_until  # noqa: E402
from benchkit import dictated, timed_pastes  # noqa: E402

import bench_paste  # noqa: E402

RUNS = int(os.environ.get("PASTE_RUNS", "5"))
CHARS = int(os.environ.get("TYPE_CHARS", "10000"))


class Field(JsonProcess):
    """apps/paste_target.py natively on the Wayland session: reports its text's length."""

    def __init__(self, desktop):
        super().__init__(desktop, ["/usr/bin/python3", desktop.runnable(TARGET_APP)],
                         env={"NO_AT_BRIDGE": "1"})
        self.expect(lambda m: m.get("ready"), 20)
        desktop.focus(self.proc.pid)

    def clear(self):
        self.send("clear")
        self.expect(lambda m: m.get("cleared"))

    def wait_length(self, length, timeout):
        self.expect(lambda m: m.get("length") == length, timeout)


# Characters per wtype run: longer runs (500 characters, 10 kB) flood the field's connection on
# a busy machine until the compositor drops it (GTK: "Lost connection to Wayland compositor").
TYPE_CHUNK = 100


def type_into_field(desktop, field, text):
    field.clear()
    start = time.monotonic()
    for begin in range(0, len(text), TYPE_CHUNK):
        chunk = text[begin:begin + TYPE_CHUNK]
        desktop.run(["wtype", "--", chunk], timeout=3600)
        field.wait_length(begin + len(chunk), 120)
    return time.monotonic() - start


def snapshot_beside_wl_paste(desktop, helper, data_path, n):
    ours, theirs = [], []
    for i in range(n):
        with open(data_path, "rb") as data:
            # wl-copy leaves a child that serves the clipboard: never wait on its output.
            desktop.popen(["wl-copy", "-t", "image/png"], stdin=data, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).wait(timeout=30)
        wait_until(lambda: b"image/png" in desktop.run(["wl-paste", "-l"], check=False).stdout,
                   10, "wl-copy to own the clipboard")
        start = time.monotonic()
        desktop.run(["wl-paste", "-n", "-t", "image/png"], capture_output=False,
                    stdout=subprocess.DEVNULL, timeout=60)
        theirs.append((time.monotonic() - start) * 1000)
        helper.send({"command": "paste", "id": f"s{i}", "text": "x", "mode": "paste"})
        event = helper.expect({"event": "pasted", "id": f"s{i}"}, 30)
        assert event["result"] == "read", event
        ours.append(event["snapshotMs"])
        # What the snapshot read is given back whole.
        given_back = desktop.run(["wl-paste", "-n", "-t", "image/png"], timeout=60).stdout
        with open(data_path, "rb") as data:
            assert given_back == data.read(), "the clipboard given back differs"
    return statistics.median(ours), statistics.median(theirs)


def wayland():
    with WaylandDesktop(accessibility=False) as desktop:
        field = Field(desktop)
        with session_helper(desktop) as helper:
            helper.ready()
            text = dictated(CHARS)
            paste_s = statistics.median(r[0] for r in timed_pastes(helper, field, text, RUNS))
            typed_s = type_into_field(desktop, field, text)
            print(f"Wayland: text of {len(text)} bytes into a GTK field: paste "
                  f"{paste_s * 1000:.1f} ms (median of {RUNS}), wtype {typed_s:.2f} s; "
                  f"paste is {typed_s / paste_s:.0f}x faster")

            path = os.path.join(desktop.env["TMPDIR"], "clipboard.bin")
            with open(path, "wb") as f:
                f.write(os.urandom(32 << 20))
            os.chown(path, desktop.uid, desktop.gid)
            ours, theirs = snapshot_beside_wl_paste(desktop, helper, path, RUNS)
            print(f"Wayland: snapshot of a 32 MB clipboard: snapshotMs {ours:.0f} ms, wl-paste "
                  f"{theirs:.0f} ms (medians of {RUNS}); ratio {ours / theirs:.2f}")
        field.close()


def main():
    wayland()
    if os.environ.get("SKIP_X11") != "1":
        print("X11, same run:")
        bench_paste.main()


if __name__ == "__main__":
    main()
