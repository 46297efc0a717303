#!/usr/bin/python3
"""Pasting on GNOME beside X11, in one run: a 10 kB text into a focused GTK 3 text field, from
the `paste` command to the whole text in the field.

- X11: Xvfb with a window manager; the chord through XTEST, the text from the CLIPBOARD.
- GNOME: headless mutter 43; the GTK window native on Wayland; the chord through the
  remote-desktop portal (Debian's xdg-desktop-portal with the tests' backend, which drives
  mutter's remote-desktop API), the text across mutter's bridge from the X11 clipboard.

Prints the medians and the ratio GNOME / X11 (target: at most 1.5). Environment: PLUVO_HELPER
names the helper binary; PASTE_RUNS (default 9) the runs on each desktop; PASTE_CHARS (default
10000) the length of the text."""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from helperproc import Helper, session_helper  # noqa: E402
from mutter_desktop import MutterDesktop  # noqa: E402
from pastekit import Target  # noqa: E402
from wayland_desktop import wait_until  # noqa: E402
from benchkit import dictated, timed_pastes  # noqa: E402

RUNS = int(os.environ.get("PASTE_RUNS", "9"))
CHARS = int(os.environ.get("PASTE_CHARS", "10000"))


def summary(runs):
    return (statistics.median(r[0] for r in runs) * 1000,
            statistics.median(r[1]["readMs"] for r in runs))


def on_x11(text):
    with Desktop(accessibility=False) as desktop, Helper(env=desktop.env) as helper:
        helper.ready()
        field = Target(desktop)
        try:
            return summary(timed_pastes(helper, field, text, RUNS, pause=0.3))
        finally:
            field.close()


def on_gnome(text):
    with MutterDesktop(accessibility=False) as desktop:
        desktop.start_portal("backend")
        desktop.control("SetAnswer", "grant")
        field = desktop.target()
        try:
            with session_helper(desktop) as helper:
                helper.ready()
                helper.send({"command": "permissions", "prompt": True})

                def granted():
                    helper.send({"command": "permissions", "prompt": False})
                    return helper.expect({"event": "permissions"})["post"]
                wait_until(granted, 15, "the portal session", interval=0.1)
                return summary(timed_pastes(helper, field, text, RUNS, pause=0.3))
        finally:
            field.close()


def main():
    text = dictated(CHARS)
    x11_ms, x11_read = on_x11(text)
    gnome_ms, gnome_read = on_gnome(text)
    print(f"paste of {len(text)} bytes into a GTK field (medians of {RUNS}): "
          f"X11 {x11_ms:.1f} ms (readMs {x11_read:.0f}), "
          f"GNOME {gnome_ms:.1f} ms (readMs {gnome_read:.0f}); "
          f"ratio GNOME/X11 {gnome_ms / x11_ms:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
