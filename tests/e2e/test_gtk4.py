"""readField against a GTK 4 window (Debian's 4.8) on a private desktop with accessibility on.
GTK 4 has no Collection interface and marks nothing below its window SHOWING: a field that has
the focus before the helper first looks is found by the helper's own search of the window."""

import pytest

from fieldapps import Gtk4Fields, expected_field
from helperproc import Helper

EMOJI = "\U0001F600"
FIRST = "focused " + EMOJI + " before the helper"


@pytest.fixture(scope="module")
def app(desktop):
    # The entry has the focus from the start: no helper hears of it.
    fields = Gtk4Fields(desktop, "--focus", "entry", FIRST, "8", "9")
    fields.present()
    yield fields
    fields.stop()


@pytest.fixture
def helper(desktop, app):
    with Helper(env=desktop.env) as h:
        h.ready()
        yield h


def read(helper, pid):
    helper.send({"command": "readField", "id": "r", "processId": pid})
    event = helper.expect({"event": "field", "id": "r"}, timeout=10)
    del event["id"]
    return event


def test_an_entry_and_a_text_view_focused_before_the_helper_starts_are_read(desktop, app):
    with Helper(env=desktop.env) as helper:
        helper.ready()
        assert read(helper, app.pid) == expected_field(FIRST, 8, 9)
    # The focus moves to the text view while no helper listens.
    text = "a text view\nfocused " + EMOJI + " early"
    app.show("view", text, 12, 20)
    with Helper(env=desktop.env) as helper:
        helper.ready()
        assert read(helper, app.pid) == expected_field(text, 12, 20)


CASES = [
    ("entry", "hello world", 5, None),
    ("entry", "hello " + EMOJI + " world", 7, 13),
    ("view", "first line\nsecond line\nthird", 14, 20),
    ("view", "x" + EMOJI * 300 + "z", 302, None),  # the before window starts inside a pair
    ("view", "", 0, None),
]


@pytest.mark.parametrize("widget,text,start,end", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_windows_around_the_selection(app, helper, widget, text, start, end):
    app.show(widget, text, start, end)
    assert read(helper, app.pid) == expected_field(text, start, end)


def test_a_button_is_no_text_field(app, helper):
    app.command(cmd="focus", widget="button")
    assert read(helper, app.pid) == {"event": "field", "status": "notTextField"}
