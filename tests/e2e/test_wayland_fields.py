"""Chromium native on Wayland, without the accessibility flag, on the private sway session: a
few of the X11 cases of test_chromium.py, read by the helper running as the session's user.
Chromium's windows are never ACTIVE there and it announces no focus, so its field is found by
searching its first window."""

import os
import time

import pytest

from fieldapps import expected_field
from helperproc import read_until, session_helper
from test_chromium import FLAGS
from wayland_desktop import WaylandDesktop
from webfields import page, serve

EMOJI = "\U0001F600"
CJK = "\u4f60\u597d\u4e16\u754c"


@pytest.fixture(scope="module")
def session():
    # With a keyboard on the seat from the start, as every user's seat has: on sway 1.10,
    # Chromium's window lost the focus for good when the seat's first keyboard (the helper's
    # own) came while Chromium was still starting.
    with WaylandDesktop() as d:
        yield d


@pytest.fixture(scope="module")
def site():
    with serve() as addresses:
        yield addresses


def test_chromium_on_wayland_without_the_flag(session, site):
    text = "plain " + CJK + " text"
    argv = ["chromium", "--ozone-platform=wayland", *FLAGS,
            "--user-data-dir=" + os.path.join(session.env["HOME"], "chromium")]
    # Chromium reads the desktop's accessibility setting once, early in its start; on a loaded
    # machine that read can miss the bus, and the variable the desktops set says the same.
    chromium = session.spawn([*argv, page(site["http"], text, 6, 10)],
                             env={"ACCESSIBILITY_ENABLED": "1"})
    session.wait_window(chromium.pid, timeout=60)
    session.focus(chromium.pid)
    with session_helper(session) as helper:
        helper.ready()
        read_until(helper, chromium.pid, expected_field(text, 6, 10))
        # Chromium's selection is wrong where an emoji comes before one of its ends (see
        # test_chromium.py): the emoji comes after it here.
        editor = "first " + CJK + "\nsecond " + EMOJI + "\nthird"
        session.run([*argv, page(site["http"], editor, 2, 12, "editable")], timeout=60)
        read_until(helper, chromium.pid, expected_field(editor, 2, 12))
        deadline = time.monotonic() + 20
        while True:
            helper.send({"command": "frontApp", "id": "f"})
            event = helper.expect({"event": "frontApp", "id": "f"}, timeout=10)
            if event.get("site") or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        assert event["processId"] == chromium.pid and event.get("site") == "127.0.0.1"
    chromium.terminate()
    chromium.wait(timeout=10)
