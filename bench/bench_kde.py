#!/usr/bin/python3
"""The helper on a KDE Plasma-like session (a private KWin 5.27 on a virtual output, DISPLAY
unset, the helper granted fake input and the window list by its desktop entry), beside the route
other Wayland tools take there, in one run:

1. A 1 kB text into a focused GTK field native on Wayland: from the paste command to the whole
   text in the field, beside `wl-copy` of the text followed by Control+V through KWin's fake
   input from a small client kept running (tests/tools/fake_input_keyboard.c, as ydotool-like
   daemons stay), timed the same way. Target: at most 1.0x.
2. `frontApp` on that session (KWin's window list) beside `frontApp` on a private sway session
   (sway's IPC), the same GTK window in front. Target: at most 1.5x.

Prints medians and the ratios of this run. Environment: PLUVO_HELPER names the helper binary,
PLUVO_TEST_FAKE_INPUT_KEYBOARD and PLUVO_TEST_KEYBOARD the keyboard tools; PASTE_RUNS (default
15) the runs of each paste, FRONT_RUNS (default 200) the frontApp questions."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from benchkit import dictated, timed_paste  # noqa: E402
from helperproc import helper_binary, session_helper  # noqa: E402
from kwin_desktop import FAKE_INPUT, WINDOW_LIST, KwinDesktop  # noqa: E402
from pastekit import Target  # noqa: E402
from wayland_desktop import KEY_LEFTCTRL, KEY_V, WaylandDesktop  # noqa: E402

RUNS = int(os.environ.get("PASTE_RUNS", "15"))
FRONT_RUNS = int(os.environ.get("FRONT_RUNS", "200"))


def wl_copy_and_control_v(desktop, field, text, i):
    """The peers' route: wl-copy the text, then Control+V through fake input."""
    field.clear()
    start = time.monotonic()
    # wl-copy leaves a child that serves the clipboard: never wait on its output.
    proc = desktop.popen(["wl-copy", "--", text], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    proc.wait(timeout=10)
    desktop.keyboard.tap(KEY_LEFTCTRL, KEY_V)
    field.wait_length(len(text), 30)
    return time.monotonic() - start


def front_app_ms(helper, n):
    times = []
    for i in range(n):
        start = time.monotonic()
        helper.send({"command": "frontApp", "id": f"f{i}"})
        answer = helper.expect({"event": "frontApp", "id": f"f{i}"})
        times.append((time.monotonic() - start) * 1000)
        assert "processId" in answer, answer
    return statistics.median(times)


def kde():
    with KwinDesktop(xwayland=False, accessibility=False) as desktop:
        granted = desktop.runnable(helper_binary())
        desktop.grant(granted, [FAKE_INPUT, WINDOW_LIST], name="org.pluvo.Helper")
        field = Target(desktop, present_once=True)
        text = dictated(1000)
        with session_helper(desktop) as helper:
            helper.ready(timeout=20)
            ours, theirs = [], []
            for i in range(RUNS):
                # Interleaved, so that both routes see the same machine.
                ours.append(timed_paste(helper, field, text, i)[1])
                theirs.append(wl_copy_and_control_v(desktop, field, text, i))
            front = front_app_ms(helper, FRONT_RUNS)
        field.close()
    return statistics.median(ours), statistics.median(theirs), front


def sway():
    with WaylandDesktop(accessibility=False) as desktop:
        field = Target(desktop, present_once=True)
        desktop.focus(field.proc.pid)
        with session_helper(desktop) as helper:
            helper.ready()
            front = front_app_ms(helper, FRONT_RUNS)
        field.close()
    return front


def main():
    ours, theirs, kwin_front = kde()
    print(f"KWin: 1 kB into a GTK field: paste {ours * 1000:.1f} ms, wl-copy + Control+V "
          f"through fake input {theirs * 1000:.1f} ms (medians of {RUNS}); ratio "
          f"{ours / theirs:.2f} (target at most 1.0)")
    sway_front = sway()
    print(f"frontApp: KWin {kwin_front:.2f} ms, sway {sway_front:.2f} ms (medians of "
          f"{FRONT_RUNS}); ratio {kwin_front / sway_front:.2f} (target at most 1.5)")


if __name__ == "__main__":
    main()
