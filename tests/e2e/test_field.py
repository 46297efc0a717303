"""readField against a real GTK 3 window on a private desktop with accessibility."""

import os
import signal
import time

import pytest

from desktop import Desktop
from fieldapps import GtkFields, expected_field, wait_in_front
from helperproc import Helper

EMOJI = "\U0001F600"


@pytest.fixture(scope="module")
def app(desktop):
    fields = GtkFields(desktop)
    fields.present()
    yield fields
    fields.stop()


@pytest.fixture
def helper(desktop, app):
    with Helper(env=desktop.env) as h:
        h.ready()
        yield h


def read(helper, pid, id="r"):
    helper.send({"command": "readField", "id": id, "processId": pid})
    return helper.expect({"event": "field", "id": id}, timeout=10)


long_text = "".join(f"line {i:04d} of the text view\n" for i in range(200))  # 5,200 characters
emoji_text = "x" + EMOJI * 300 + "z"

CASES = [
    # widget, text, selection start, end
    ("entry", "hello world", 0, None),
    ("entry", "hello world", 5, None),
    ("entry", "hello world", 11, None),
    ("entry", "hello world", 6, 11),
    ("view", "first line\nsecond line\nthird", 14, 20),
    ("view", long_text, 2600, None),
    ("view", long_text, 100, 1300),  # a selection longer than 1000
    ("view", "a" + EMOJI + "b\nline two " + EMOJI + EMOJI + " end", 3, 8),
    ("view", emoji_text, 302, None),  # the before window starts inside a pair
    ("view", emoji_text, 1, 301),  # so does the end of the selected one
    ("combo", "combo text", 0, 5),
    ("view", "", 0, None),
]


@pytest.mark.parametrize("widget,text,start,end", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_windows_around_the_selection(app, helper, widget, text, start, end):
    app.show(widget, text, start, end)
    got = read(helper, app.pid)
    want = expected_field(text, start, end)
    want["id"] = "r"
    assert got == want


def test_password_and_non_text_elements_are_not_read(app, helper):
    app.show("password", "secret words", 3)
    assert read(helper, app.pid) == {"event": "field", "id": "r", "status": "secure"}
    app.command(cmd="focus", widget="button")
    assert read(helper, app.pid) == {"event": "field", "id": "r", "status": "notTextField"}


def test_a_process_not_in_front_is_another_app(desktop, app, helper):
    for pid in (app.pid + 100000, 2**31, -2**31 - 1, 2**40, 0, -1):
        assert read(helper, pid) == {"event": "field", "id": "r", "status": "otherApp"}
    other = GtkFields(desktop, "--name", "pluvo-other", "--title", "Other")
    try:
        wait_in_front(desktop.env, other.pid)
        other.show("entry", "in front", 2)
        assert read(helper, app.pid)["status"] == "otherApp"
        assert read(helper, other.pid)["before"] == "in"
    finally:
        other.stop()
        app.present()


def test_a_stopped_application_holds_the_helper_only_briefly(app, helper):
    app.show("entry", "still here", 5)
    assert read(helper, app.pid)["status"] == "read"
    os.kill(app.pid, signal.SIGSTOP)
    try:
        for i in range(3):
            helper.send({"command": "readField", "id": f"s{i}", "processId": app.pid})
            helper.send({"command": "frontApp", "id": f"f{i}"})
        for i in range(3):
            assert helper.next(timeout=10) == {"event": "field", "id": f"s{i}",
                                               "status": "noFocus"}
            front = helper.next(timeout=10)
            assert front["id"] == f"f{i}" and front["processId"] == app.pid
            assert "site" not in front
        helper.send({"command": "permissions"})
        assert helper.next(timeout=5)["event"] == "permissions"
    finally:
        os.kill(app.pid, signal.SIGCONT)
    # Once the application has worked off the calls it missed, it reads again.
    deadline = time.monotonic() + 10
    while (field := read(helper, app.pid)).get("before") != "still":
        assert time.monotonic() < deadline, field
        time.sleep(0.02)


def test_a_large_tree_is_bounded_and_read_once_the_focus_moves(desktop):
    big = GtkFields(desktop, "--name", "pluvo-big", "--labels", "4000", "--labels-first")
    try:
        wait_in_front(desktop.env, big.pid, timeout=60)
        big.show("entry", "before the helper", 6)
        with Helper(env=desktop.env) as helper:
            helper.ready()
            # The focus was set before the helper listened: the application has to search its
            # tree, which takes longer than an answer may.
            first = read(helper, big.pid)
            assert first["status"] in ("noFocus", "read")
            helper.send({"command": "permissions"})
            assert helper.next(timeout=5)["event"] == "permissions"
            big.show("view", "after the helper", 5)
            # The focus change reaches the helper as an event, once the application has
            # finished its search.
            deadline = time.monotonic() + 10
            while (got := read(helper, big.pid))["status"] != "read":
                assert time.monotonic() < deadline, got
                time.sleep(0.1)
            assert got == {"event": "field", "id": "r", "status": "read", "before": "after",
                           "after": " the helper"}
    finally:
        big.stop()


def test_without_an_accessibility_bus_the_front_field_is_unreadable():
    with Desktop(accessibility=False) as d:
        fields = GtkFields(d, env={"NO_AT_BRIDGE": "1"})
        try:
            fields.present()
            with Helper(env=d.env) as helper:
                helper.ready()
                assert read(helper, fields.pid) == {"event": "field", "id": "r",
                                                    "status": "unreadable"}
                assert read(helper, fields.pid + 1)["status"] == "otherApp"
        finally:
            fields.stop()


def test_without_a_desktop_every_field_is_another_apps(bare_helper):
    for pid in (1, os.getpid(), 2**31):
        assert read(bare_helper, pid) == {"event": "field", "id": "r", "status": "otherApp"}
