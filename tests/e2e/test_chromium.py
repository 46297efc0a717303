"""Chromium (the Debian package, as a user starts it: without the accessibility flag) on a page
served on 127.0.0.1: its site, its text areas, inputs and content-editable editors, and pastes
into them, over AT-SPI."""

import os
import subprocess
import time

import pytest

from fieldapps import expected_field, wait_in_front
from helperproc import Helper
from pastekit import Owner
from selection import Client
from webfields import page, serve

EMOJI = "\U0001F600"
CJK = "\u4f60\u597d\u4e16\u754c"
FLAGS = ["--no-sandbox", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-gpu"]


def until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.2)


def read_until(helper, pid, want, timeout=20):
    """Reads the field until it is `want`; the last reading shows in a failure."""
    deadline = time.monotonic() + timeout
    while (got := field(helper, pid)) != want and time.monotonic() < deadline:
        time.sleep(0.2)
    assert got == want


class Chromium:
    def __init__(self, desktop, url, name="chromium", extra=()):
        self.desktop = desktop
        self.argv = ["chromium", *FLAGS, *extra,
                     "--user-data-dir=" + os.path.join(desktop.root, name)]
        self.proc = desktop.spawn([*self.argv, url])
        wait_in_front(desktop.env, self.proc.pid, timeout=60)

    def open_tab(self, url):
        """Opens `url` in a new tab in front, through the running browser."""
        subprocess.run([*self.argv, url], env=self.desktop.env, check=True, timeout=60,
                       capture_output=True)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def site():
    with serve() as addresses:
        yield addresses


@pytest.fixture(scope="module")
def browser(desktop, site):
    text = "plain " + CJK + " text"
    chromium = Chromium(desktop, page(site["http"], text, 6, 10))
    with Helper(env=desktop.env) as helper:
        helper.ready()
        yield chromium, helper, text
    chromium.stop()


def front(helper):
    helper.send({"command": "frontApp", "id": "f"})
    return helper.expect({"event": "frontApp", "id": "f"}, timeout=10)


def field(helper, pid):
    helper.send({"command": "readField", "id": "r", "processId": pid})
    event = helper.expect({"event": "field", "id": "r"}, timeout=10)
    del event["id"]
    return event


def test_without_the_flag_the_site_and_the_field_are_read(browser):
    chromium, helper, text = browser
    want = expected_field(text, 6, 10)
    assert until(lambda: field(helper, chromium.proc.pid) == want, 20, "text area not read")
    event = until(lambda: (e := front(helper)).get("site") and e, 20, "no site named")
    assert event["processId"] == chromium.proc.pid and event["site"] == "127.0.0.1"


editor_text = "first line " + CJK + "\nsecond " + EMOJI + " line\nthird"
emoji_text = "x" + EMOJI * 300 + "z"

# Chromium's own selection is one early for each emoji before each of its ends (and an end
# right after an emoji is lost); its caret is right. The helper puts it right where the caret
# shows how.
CASES = [
    ("textarea", "a\nb " + CJK + " c", 2, 6),
    ("textarea", emoji_text, 302, None),  # the before window starts inside a pair
    ("input", "one " + CJK + " two", 4, 8),
    ("input", "x" + EMOJI * 100, 1, None),  # the after window ends inside a pair
    ("editable", editor_text, 3, 22),  # a selection across paragraphs
    ("editable", editor_text, 20, None),  # a caret after an emoji
    ("editable", "only one", 4, None),
    ("editable", emoji_text + "\nnext", 302, None),
    # Selections after emoji, put right.
    ("textarea", "a" + EMOJI + "bcdef", 3, 5),
    ("input", "ab" + EMOJI + "cd" + EMOJI + "ef", 1, 6),
    ("textarea", EMOJI * 2 + "xy" + EMOJI + "z", 2, 5),
    ("editable", "ab" + EMOJI + "cd\nx" + EMOJI + "y", 4, 8),  # an end lost in the caret's
    ("editable", "ab" + EMOJI + "cd\nx" + EMOJI + "y", 1, 4),
]


@pytest.mark.parametrize("kind,text,start,end", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_windows_around_the_selection(browser, site, kind, text, start, end):
    chromium, helper, _ = browser
    chromium.open_tab(page(site["http"], text, start, end, kind))
    want = expected_field(text, start, end)
    read_until(helper, chromium.proc.pid, want)


@pytest.mark.parametrize("text,start,end", [
    ("ab" + EMOJI + "cd", 0, 3),  # the end is lost
    ("ab" + EMOJI + "cd", 3, 5),  # the start is lost
])
def test_where_chromium_loses_an_end_of_the_selection_the_caret_is_read(browser, site, text,
                                                                       start, end):
    chromium, helper, _ = browser
    chromium.open_tab(page(site["http"], text, start, end, "textarea"))
    read_until(helper, chromium.proc.pid, expected_field(text, end))


@pytest.mark.parametrize("kind,status", [("password", "secure"), ("readonly", "notTextField")])
def test_passwords_and_read_only_text_are_not_read(browser, site, kind, status):
    chromium, helper, _ = browser
    chromium.open_tab(page(site["http"], "secret words", 3, None, kind))
    until(lambda: field(helper, chromium.proc.pid) == {"event": "field", "status": status}, 20,
          f"no {status}")


@pytest.mark.parametrize("kind", ["textarea", "editable"])
def test_a_paste_lands_in_the_field_and_the_clipboard_comes_back(desktop, browser, site, kind,
                                                                 tmp_path):
    chromium, helper, _ = browser
    chromium.open_tab(page(site["http"], "note", 4, None, kind))
    read_until(helper, chromium.proc.pid, expected_field("note", 4))
    user = {"text/plain;charset=utf-8": "the user's text".encode()}
    owner = Owner(desktop, user, tmp_path)
    try:
        dictated = "dictated " + EMOJI + " " + CJK
        helper.send({"command": "paste", "id": "p", "text": dictated, "mode": "paste"})
        assert helper.expect({"event": "pasted", "id": "p"}, timeout=15)["result"] == "read"
        typed = "note" + dictated
        read_until(helper, chromium.proc.pid, expected_field(typed, len(typed)), 10)
        client = Client(desktop.display)
        try:
            assert client.read("text/plain;charset=utf-8") == user["text/plain;charset=utf-8"]
        finally:
            client.close()
    finally:
        owner.close()


def test_with_the_flag_it_reads_the_same(desktop, browser, site):
    chromium, _, _ = browser
    text = "flagged " + EMOJI + " text"
    flagged = Chromium(desktop, page(site["http"], text, 9), name="flagged",
                       extra=["--force-renderer-accessibility"])
    try:
        with Helper(env=desktop.env) as helper:
            helper.ready()
            assert until(lambda: field(helper, flagged.proc.pid) == expected_field(text, 9), 20,
                         "text area not read")
    finally:
        flagged.stop()
        wait_in_front(desktop.env, chromium.proc.pid)
