#!/usr/bin/python3
"""Pasting, measured beside what Linux users have today, on a private desktop.

1. A 10 kB text into a focused GTK text field: from the paste command to the whole text in
   the field, beside `xdotool type` of the same text (the reference; its default key delay).
2. The snapshot of a 32 MB clipboard owned by `xclip -i`: the helper's `snapshotMs`, beside
   the wall time of `xclip -o` reading the same contents.

Prints medians and the ratios of this run. Environment: PLUVO_HELPER names the helper binary;
PASTE_RUNS (default 5) the runs of each measured step; TYPE_CHARS (default 10000) the length of
the typed text (lower it for a quick look; the ratio then scales with it)."""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from helperproc import Helper  # noqa: E402
from pastekit import Target  # noqa: E402

RUNS = int(os.environ.get("PASTE_RUNS", "5"))
CHARS = int(os.environ.get("TYPE_CHARS", "10000"))


def dictated(length):
    words = "the quick brown fox jumps over the lazy dog and then dictates a little more "
    text = (words * (length // len(words) + 1))[:length]
    return text


def paste_into_field(desktop, helper, field, text, n):
    times = []
    for i in range(n):
        field.clear()
        start = time.monotonic()
        helper.send({"command": "paste", "id": f"b{i}", "text": text, "mode": "paste"})
        field.wait_length(len(text), 30)
        times.append(time.monotonic() - start)
        event = helper.expect({"event": "pasted", "id": f"b{i}"}, 10)
        assert event["result"] == "read", event
    return statistics.median(times)


def type_into_field(desktop, field, text):
    field.clear()
    start = time.monotonic()
    desktop.run(["xdotool", "type", "--", text], timeout=3600)
    field.wait_length(len(text), 60)
    return time.monotonic() - start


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
        assert event["result"] == "read", event
        ours.append(event["snapshotMs"])
        owner.wait(timeout=10)
    return statistics.median(ours), statistics.median(theirs)


def main():
    with Desktop(accessibility=False) as desktop, Helper(env=desktop.env) as helper:
        helper.ready()
        field = Target(desktop)
        try:
            text = dictated(CHARS)
            paste_s = paste_into_field(desktop, helper, field, text, RUNS)
            typed_s = type_into_field(desktop, field, text)
            print(f"text of {len(text)} bytes into a GTK field: paste {paste_s * 1000:.1f} ms "
                  f"(median of {RUNS}), xdotool type {typed_s:.1f} s; "
                  f"paste is {typed_s / paste_s:.0f}x faster")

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
