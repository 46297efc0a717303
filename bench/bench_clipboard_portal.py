#!/usr/bin/python3
"""The time to text on GNOME: a text offered to the clipboard, from the offer to the moment a
GTK 4 window native on Wayland reads it, through mutter's bridge from XWayland's CLIPBOARD
(the helper's route on GNOME) beside the Clipboard portal inside a remote-desktop session
(GNOME 48 and later), in one run on a private headless GNOME Shell session with GNOME's own
portal. The window reads the clipboard again and again until it gets the new text, as an
application's paste would read it then.

Prints the medians and p90 of both routes and the ratio portal / bridge. Environment:
CLIP_RUNS (default 30) the offers each way, CLIP_CHARS (default 1000) the text's length.
GNOME Shell 48 or later and xdg-desktop-portal-gnome are needed (Debian 13's chroot:
`scripts/suite-desktops.sh trixie -- bench/bench_clipboard_portal.py`); elsewhere it says so
and ends."""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from benchkit import dictated, percentile  # noqa: E402
from mutter_desktop import MutterDesktop  # noqa: E402
from wayland_desktop import APPS  # noqa: E402

RUNS = int(os.environ.get("CLIP_RUNS", "30"))
CHARS = int(os.environ.get("CLIP_CHARS", "1000"))
GNOME_BACKEND = "/usr/libexec/xdg-desktop-portal-gnome"


class Lines:
    """A program of the session that speaks one JSON line per command."""

    def __init__(self, desktop, argv, name):
        self.proc = desktop.spawn(argv, name=name, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def line(self):
        text = self.proc.stdout.readline()
        if not text:
            raise EOFError("the program ended")
        return json.loads(text)


def time_to_text(owners, reader, route, text):
    """Offers `text` one way and reads until the window gets it: (seconds, reads)."""
    owners.send(json.dumps({"cmd": route, "text": text}))
    offered = owners.line()["t"]
    reads = 0
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        reader.send("read")
        got = reader.line()
        while "t" not in got:  # the window told it got the focus again
            got = reader.line()
        reads += 1
        if got["text"] == text:
            return got["t"] - offered, reads
    raise TimeoutError(f"the window never read the text offered through {route}")


def main():
    if not os.path.exists(GNOME_BACKEND):
        print("skipped: xdg-desktop-portal-gnome is not installed")
        return
    with MutterDesktop() as desktop:
        if not desktop.shell or desktop.shell < (48,):
            print(f"skipped: GNOME Shell {desktop.shell} has no Clipboard portal")
            return
        desktop.start_gnome_portal()
        reader = Lines(desktop, ["/usr/bin/python3",
                                 desktop.runnable(os.path.join(HERE, "clipboard_reader.py"))],
                       "clipboard_reader")
        assert reader.line() == {"ready": True}
        owners = Lines(desktop, ["/usr/bin/python3",
                                 desktop.runnable(os.path.join(HERE, "clipboard_owners.py"))],
                       "clipboard_owners")
        assert owners.line() == {"ready": True}
        owners.send(json.dumps({"cmd": "portal-start"}))
        tool = desktop.runnable(os.path.join(APPS, "atspi_dialog.py"))
        answer = desktop.run(["/usr/bin/python3", tool, "answer", "Remote Desktop",
                              "check:Allow Remote Interaction", "press:Share", "--within",
                              "30"], check=False, text=True, timeout=60)
        if answer.stdout.strip() != "answered":
            tree = desktop.run(["/usr/bin/python3", tool, "tree", "Remote Desktop"],
                               check=False, text=True, timeout=60).stdout
            raise RuntimeError(f"the consent dialog: {answer.stdout}\n{tree}")
        started = owners.line()
        if not started.get("started") or not started.get("clipboard"):
            raise RuntimeError(f"the portal session has no clipboard: {started}")

        results = {"x11": [], "portal": []}
        for i in range(RUNS):
            for route in ("x11", "portal"):
                text = f"{route} {i}: " + dictated(CHARS)
                results[route].append(time_to_text(owners, reader, route, text))
                time.sleep(0.05)
        owners.send(json.dumps({"cmd": "served"}))
        served = owners.line()

    def figures(route):
        ms = [seconds * 1000 for seconds, _ in results[route]]
        return statistics.median(ms), percentile(ms, 90), statistics.median(
            reads for _, reads in results[route])

    bridge, portal = figures("x11"), figures("portal")
    print(f"time to text of {CHARS} characters in a GTK 4 window on GNOME Shell "
          f"{'.'.join(map(str, desktop.shell))} ({RUNS} offers each way, reads served: "
          f"{served}):")
    print(f"  bridge (XWayland CLIPBOARD): median {bridge[0]:.1f} ms, p90 {bridge[1]:.1f} ms, "
          f"{bridge[2]:.0f} reads")
    print(f"  Clipboard portal:            median {portal[0]:.1f} ms, p90 {portal[1]:.1f} ms, "
          f"{portal[2]:.0f} reads")
    print(f"  ratio portal / bridge: {portal[0] / bridge[0]:.2f} (median), "
          f"{portal[1] / bridge[1]:.2f} (p90)")


if __name__ == "__main__":
    main()
