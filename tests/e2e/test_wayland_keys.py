"""The push-to-talk shortcut on a Wayland session read from the keyboards' evdev nodes: fake
keyboards served over FUSE (tests/tools/fake_keyboards.py) in a directory the helper is
pointed at, on a private sway session, with the helper running as the session's user."""

import time

import pytest

from fake_keyboards import (KEY_A, KEY_ESC, KEY_FN, KEY_LEFTALT, KEY_LEFTCTRL, KEY_LEFTMETA,
                            KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_RIGHTCTRL, KEY_RIGHTMETA,
                            KEY_RIGHTSHIFT, FakeKeyboards)
from helperproc import session_helper
from wayland_desktop import WaylandDesktop

DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
OTHER = {"event": "key", "state": "otherKey"}
ESCAPE = {"event": "escape"}

SHORTCUT_KEYS = {
    "fn": [KEY_FN],
    "rightOption": [KEY_RIGHTALT],
    "rightCommand": [KEY_RIGHTMETA],
    "rightControl": [KEY_RIGHTCTRL],
    "rightShift": [KEY_RIGHTSHIFT],
    "controlOption": [KEY_LEFTCTRL, KEY_LEFTALT],
}

TWINS = [
    ("rightOption", KEY_RIGHTALT, KEY_LEFTALT),
    ("rightCommand", KEY_RIGHTMETA, KEY_LEFTMETA),
    ("rightControl", KEY_RIGHTCTRL, KEY_LEFTCTRL),
    ("rightShift", KEY_RIGHTSHIFT, KEY_LEFTSHIFT),
]

NO_KEYS_WARNING = ("No key can be watched on this session: membership of the input group, or a "
                   "desktop with the shortcut portal, would let the helper see the shortcut.")




@pytest.fixture(scope="module")
def session():
    with WaylandDesktop(keyboard=False, accessibility=False) as d:
        yield d


@pytest.fixture(scope="module")
def kb(session):
    with FakeKeyboards(parent=session.root) as keyboards:
        keyboards.add("event0", name="Fake laptop keyboard")
        yield keyboards


def start_helper(session, kb):
    return session_helper(session, env={"PLUVO_INPUT_DIRECTORY": kb.directory,
                                        "XKB_DEFAULT_LAYOUT": "us"})


@pytest.fixture
def helper(session, kb):
    with start_helper(session, kb) as h:
        h.ready()
        yield h


def settled(h):
    """Waits until the helper has handled every command sent so far."""
    h.send({"command": "permissions"})
    return h.expect({"event": "permissions"})


def configure(h, shortcut):
    h.send({"command": "configure", "shortcut": shortcut})
    settled(h)


def wait_for(test, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


@pytest.mark.parametrize("shortcut", list(SHORTCUT_KEYS))
def test_each_shortcut_goes_down_and_up(helper, kb, shortcut):
    configure(helper, shortcut)
    kb.press("event0", *SHORTCUT_KEYS[shortcut])
    assert helper.next() == DOWN
    kb.release("event0", *reversed(SHORTCUT_KEYS[shortcut]))
    assert helper.next() == UP
    helper.no_event(0.2)


@pytest.mark.parametrize("shortcut,right,left", TWINS)
def test_the_left_twin_does_not_count(helper, kb, shortcut, right, left):
    configure(helper, shortcut)
    kb.tap("event0", left)
    helper.no_event(0.2)
    kb.press("event0", left, right)
    assert helper.next() == DOWN
    kb.release("event0", left)
    helper.no_event(0.2)
    kb.release("event0", right)
    assert helper.next() == UP


def test_another_key_spoils_the_shortcut_and_escape_is_watched(helper, kb):
    configure(helper, "rightOption")
    kb.press("event0", KEY_RIGHTALT)
    assert helper.next() == DOWN
    kb.tap("event0", KEY_A)
    assert helper.next() == OTHER
    kb.tap("event0", KEY_A)
    helper.no_event(0.2)
    kb.release("event0", KEY_RIGHTALT)
    assert helper.next() == UP

    helper.send({"command": "escape", "watch": True})
    settled(helper)
    kb.press("event0", KEY_ESC)
    assert helper.next() == ESCAPE
    # The kernel's own auto-repeat counts as further presses.
    kb.repeat("event0", KEY_ESC)
    kb.repeat("event0", KEY_ESC)
    assert [helper.next(), helper.next()] == [ESCAPE, ESCAPE]
    kb.release("event0", KEY_ESC)
    helper.no_event(0.2)


def test_devices_stay_closed_while_nothing_is_watched(helper, kb):
    settled(helper)
    assert kb.readers("event0") == 0
    helper.send({"command": "escape", "watch": True})
    settled(helper)
    assert kb.readers("event0") == 0
    configure(helper, "rightShift")
    assert kb.readers("event0") == 1
    helper.send({"command": "configure"})
    settled(helper)
    wait_for(lambda: kb.readers("event0") == 0)


def test_keyboards_coming_and_going(helper, kb):
    configure(helper, "rightControl")
    kb.add("event7", name="Plugged keyboard")
    try:
        # Found through the directory, after the configure.
        wait_for(lambda: kb.readers("event7") == 1)
        kb.press("event7", KEY_RIGHTCTRL)
        assert helper.next() == DOWN
        # Unplugged while the shortcut is held: its keys go up with it.
        kb.remove("event7")
        assert helper.next(timeout=3) == UP
    finally:
        try:
            kb.remove("event7")
        except RuntimeError:
            pass
    kb.tap("event0", KEY_RIGHTCTRL)
    assert [helper.next(), helper.next()] == [DOWN, UP]


def test_the_helpers_own_paste_keyboard_is_passed_by(helper, kb):
    # The uinput keyboard the paste chord goes through, where /dev/uinput can be written.
    configure(helper, "rightControl")
    kb.add("event9", name="pluvo-helper paste keyboard")
    try:
        time.sleep(0.5)  # the directory is followed: the device is seen and passed by
        assert kb.readers("event9") == 0
        kb.tap("event9", KEY_RIGHTCTRL)
        helper.no_event(0.3)
    finally:
        kb.remove("event9")
    kb.tap("event0", KEY_RIGHTCTRL)
    assert [helper.next(), helper.next()] == [DOWN, UP]


def test_a_second_keyboard_holding_a_modifier(helper, kb):
    kb.add("event8", name="Second keyboard")
    try:
        configure(helper, "controlOption")
        wait_for(lambda: kb.readers("event8") == 1)
        kb.press("event8", KEY_LEFTCTRL)
        helper.no_event(0.2)
        kb.press("event0", KEY_LEFTALT)
        assert helper.next() == DOWN
        # Control held on both keyboards: one letting go leaves it held.
        kb.press("event0", KEY_LEFTCTRL)
        kb.release("event0", KEY_LEFTCTRL)
        helper.no_event(0.2)
        kb.release("event8", KEY_LEFTCTRL)
        assert helper.next() == UP
        kb.release("event0", KEY_LEFTALT)
        helper.no_event(0.2)
    finally:
        kb.remove("event8")


def test_the_held_key_check_catches_a_lost_release(helper, kb):
    configure(helper, "rightOption")
    kb.press("event0", KEY_RIGHTALT)
    assert helper.next() == DOWN
    kb.lose("event0", KEY_RIGHTALT)
    assert helper.next(timeout=3) == UP
    # The key is known to be up: the next press is a new hold.
    kb.tap("event0", KEY_RIGHTALT)
    assert [helper.next(), helper.next()] == [DOWN, UP]


def test_permissions_tell_whether_a_keyboard_can_be_read(helper, kb, session):
    assert settled(helper)["listen"] is True


def test_no_readable_keyboard_says_what_would_help(session):
    with FakeKeyboards(parent=session.root) as locked:
        # Readable by root alone, as /dev/input's nodes for a user outside the input group.
        locked.add("event0", mode=0o600)
        with start_helper(session, locked) as h:
            h.ready()
            h.send({"command": "configure", "shortcut": "rightOption"})
            assert h.expect({"event": "log"}, timeout=10) == {
                "event": "log", "level": "warn", "message": NO_KEYS_WARNING}
            assert settled(h)["listen"] is False
            assert locked.readers("event0") == 0
            # Said once.
            h.send({"command": "configure", "shortcut": "rightShift"})
            settled(h)
            h.no_event(0.3)
