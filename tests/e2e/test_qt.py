"""readField against a Qt 5 window (PyQt5) on a private desktop with accessibility on, as a
desktop has it: Qt counts UTF-16 code units and has no Collection interface."""

import json
import os
import subprocess

import pytest

from fieldapps import APPS, expected_field, wait_in_front
from helperproc import Helper

EMOJI = "\U0001F600"
CJK = "\u4f60\u597d\u4e16\u754c"


def u16(text, cp):
    return len(text[:cp].encode("utf-16-le")) // 2


class QtFields:
    def __init__(self, desktop, *args):
        self.proc = desktop.spawn(["/usr/bin/python3", os.path.join(APPS, "qt_fields.py"), *args],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        hello = json.loads(self.proc.stdout.readline())
        assert hello.get("ready"), hello
        self.pid = hello["pid"]
        wait_in_front(desktop.env, self.pid)

    def command(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer.get("ok"), answer

    def show(self, widget, text, start, end=None):
        """Puts `text` into `widget` and selects [start, end) (code points)."""
        end = start if end is None else end
        self.command(cmd="show", widget=widget, text=text, select=[u16(text, start), u16(text, end)])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


@pytest.fixture(scope="module")
def app(desktop):
    fields = QtFields(desktop)
    yield fields
    fields.stop()


@pytest.fixture(scope="module")
def helper(desktop, app):
    with Helper(env=desktop.env) as h:
        h.ready()
        yield h


def read(helper, pid):
    helper.send({"command": "readField", "id": "r", "processId": pid})
    event = helper.expect({"event": "field", "id": "r"}, timeout=10)
    del event["id"]
    return event


emoji_text = "x" + EMOJI * 300 + "z"
mixed = "a" + EMOJI + "b " + CJK + " line " + EMOJI + EMOJI + " end"

CASES = [
    ("line", "hello world", 5, None),
    ("line", mixed, 3, 8),
    ("line", emoji_text, 302, None),  # the before window starts inside a pair
    ("line", emoji_text, 1, 301),  # the selected window ends inside one
    ("plain", mixed, 2, 9),
    ("plain", emoji_text, 0, 301),
    ("plain", "x" + EMOJI * 100, 1, None),  # the after window ends inside a pair
    ("rich", mixed, 3, 8),
    ("rich", emoji_text, 302, None),
    ("plain", "", 0, None),
]


@pytest.mark.parametrize("widget,text,start,end", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_windows_are_cut_in_utf16_code_units(app, helper, widget, text, start, end):
    app.show(widget, text, start, end)
    assert read(helper, app.pid) == expected_field(text, start, end)


def test_a_password_field_is_secure_and_a_button_no_text_field(app, helper):
    app.show("password", "secret words", 3)
    assert read(helper, app.pid) == {"event": "field", "status": "secure"}
    app.command(cmd="focus", widget="button")
    assert read(helper, app.pid) == {"event": "field", "status": "notTextField"}


def test_a_field_focused_before_the_helper_starts_is_read_at_once(desktop, app):
    text = "ready " + EMOJI + " before"
    early = QtFields(desktop, "--focus", "plain", text, str(u16(text, 6)), str(u16(text, 6)))
    try:
        with Helper(env=desktop.env) as helper:
            helper.ready()
            assert read(helper, early.pid) == expected_field(text, 6)
    finally:
        early.stop()
        app.command(cmd="present")
        wait_in_front(desktop.env, app.pid)
