"""The push-to-talk shortcut on a private X server: exact keys pressed through XTest, the
helper's key and escape events read back."""

import re
import subprocess
import time

import pytest

from conftest import Desktop, Helper
from keys import Keyboard, SecondKeyboard

DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
OTHER = {"event": "key", "state": "otherKey"}
ESCAPE = {"event": "escape"}

# The keys that hold each shortcut, in the order they are pressed. <I151> is the Fn key.
SHORTCUT_KEYS = {
    "fn": ["I151"],
    "rightOption": ["RALT"],
    "rightCommand": ["RWIN"],
    "rightControl": ["RCTL"],
    "rightShift": ["RTSH"],
    "controlOption": ["LCTL", "LALT"],
}

TWINS = [
    ("rightOption", "RALT", "LALT"),
    ("rightCommand", "RWIN", "LWIN"),
    ("rightControl", "RCTL", "LCTL"),
    ("rightShift", "RTSH", "LFSH"),
]


@pytest.fixture(scope="module")
def desktop():
    with Desktop(accessibility=False) as d:
        yield d


@pytest.fixture(scope="module")
def kb(desktop):
    keyboard = Keyboard(desktop.display, desktop.env)
    yield keyboard
    keyboard.close()


@pytest.fixture
def helper(desktop, kb):
    with Helper(env=desktop.env) as h:
        h.ready()
        yield h
    # Nothing stays held into the next test.
    assert not kb.keys_down()


def settled(h):
    """Waits until the helper has handled every command sent so far."""
    h.send({"command": "permissions"})
    event = h.next()
    assert event["event"] == "permissions", event


def quiet(h):
    """Asserts that the helper has written nothing for the keys pressed so far. The X server
    sends it every key event before its answer to a request the helper makes afterwards (the
    active window of `frontApp`), and the helper handles them before the next command."""
    h.send({"command": "frontApp", "id": "quiet"})
    event = h.next()
    assert event.get("event") == "frontApp" and event.get("id") == "quiet", event
    h.send({"command": "permissions"})
    event = h.next()
    assert event["event"] == "permissions", event


def configure(h, shortcut=None, **extra):
    command = {"command": "configure", **extra}
    if shortcut:
        command["shortcut"] = shortcut
    h.send(command)
    settled(h)


def expect(h, *events):
    for wanted in events:
        assert h.next() == wanted
    quiet(h)


@pytest.mark.parametrize("shortcut", list(SHORTCUT_KEYS))
def test_every_shortcut_goes_down_is_spoiled_once_and_goes_up(helper, kb, shortcut):
    configure(helper, shortcut)
    keys = SHORTCUT_KEYS[shortcut]
    kb.press(*keys)
    expect(helper, DOWN)
    kb.tap("AC01")
    expect(helper, OTHER)
    kb.tap("AC02", "SPCE")
    quiet(helper)
    kb.release(*reversed(keys))
    expect(helper, UP)
    # A new press reports again.
    kb.press(*keys)
    expect(helper, DOWN)
    kb.tap("AB04")
    expect(helper, OTHER)
    kb.release(*reversed(keys))
    expect(helper, UP)


def test_chord_waits_for_exactly_control_and_option(helper, kb):
    configure(helper, "controlOption")
    kb.press("LFSH", "LCTL", "LALT")
    quiet(helper)
    kb.release("LFSH")
    expect(helper, DOWN)
    kb.press("LWIN")
    expect(helper, OTHER)
    kb.release("LWIN")
    kb.press("RWIN")
    kb.release("RWIN")
    kb.tap("AC01")
    quiet(helper)
    kb.release("LALT")
    expect(helper, UP)
    kb.release("LCTL")
    quiet(helper)
    # Right-hand keys make the chord too.
    kb.press("RCTL", "RALT")
    expect(helper, DOWN)
    kb.release("RALT", "RCTL")
    expect(helper, UP)


@pytest.mark.parametrize("shortcut,right,left", TWINS)
def test_right_hand_key_is_told_from_its_twin(helper, kb, shortcut, right, left):
    configure(helper, shortcut)
    kb.press(left)
    quiet(helper)
    kb.press(right)
    expect(helper, DOWN)
    kb.release(right)  # the twin stays held
    expect(helper, UP)
    kb.release(left)
    quiet(helper)

    kb.press(right)
    expect(helper, DOWN)
    kb.tap(left)
    quiet(helper)
    kb.release(right)
    expect(helper, UP)


def first_keysym(desktop, key):
    out = subprocess.run(["xkbcomp", "-xkb", desktop.display, "-"], env=desktop.env,
                         capture_output=True, text=True, check=True).stdout
    block = out.split("xkb_symbols", 1)[1].split(f"key <{key}>", 1)[1]
    return re.search(r"(?:=|\{)\s*\[\s*([^,\]\s]+)", block).group(1)


@pytest.mark.parametrize("layout", ["de", "fr"])
def test_right_alt_stays_right_option_where_it_is_altgr(desktop, helper, kb, layout):
    configure(helper, "rightOption")
    try:
        # The helper follows the layout change while it runs.
        desktop.run(["setxkbmap", layout])
        kb.reload()
        assert first_keysym(desktop, "RALT") == "ISO_Level3_Shift"
        quiet(helper)
        kb.press("LALT")
        quiet(helper)
        kb.press("RALT")
        expect(helper, DOWN)
        kb.release("RALT")
        expect(helper, UP)
        kb.release("LALT")
        quiet(helper)

        configure(helper, "controlOption")
        kb.press("LCTL", "RALT")
        expect(helper, DOWN)
        kb.release("RALT", "LCTL")
        expect(helper, UP)
    finally:
        desktop.run(["setxkbmap", "us"])
        kb.reload()


def test_a_key_the_keymap_maps_to_xf86fn_is_fn(desktop, helper, kb):
    keymap = subprocess.run(["xkbcomp", "-xkb", desktop.display, "-"], env=desktop.env,
                            capture_output=True, text=True, check=True).stdout
    changed = re.sub(r"key <FK13> \{[^}]*\};", "key <FK13> { [ XF86Fn ] };", keymap, count=1)
    assert changed != keymap
    configure(helper, "fn")
    try:
        subprocess.run(["xkbcomp", "-", desktop.display], input=changed, env=desktop.env,
                       capture_output=True, text=True, check=True)
        assert first_keysym(desktop, "FK13") == "XF86Fn"
        quiet(helper)
        kb.press("FK13")
        expect(helper, DOWN)
        kb.tap("AC01")
        expect(helper, OTHER)
        kb.release("FK13")
        expect(helper, UP)
    finally:
        desktop.run(["setxkbmap", "us"])


def test_escape_watch(helper, kb):
    # Watching before any shortcut is configured: no monitor runs, nothing is written.
    helper.send({"command": "escape", "watch": True})
    settled(helper)
    kb.tap("ESC")
    quiet(helper)

    configure(helper, "rightOption")
    kb.tap("ESC")
    kb.tap("ESC")
    expect(helper, ESCAPE, ESCAPE)

    # Holding Escape repeats at the server's rate, and the repeats stop with the release.
    kb.press("ESC")
    time.sleep(1.5)
    kb.release("ESC")
    helper.send({"command": "frontApp", "id": "after"})
    count = 0
    while True:
        event = helper.next()
        if event.get("id") == "after":
            break
        assert event == ESCAPE
        count += 1
    assert count >= 3
    quiet(helper)

    # With the watch on, Escape never spoils the shortcut.
    kb.press("RALT")
    expect(helper, DOWN)
    kb.tap("ESC")
    expect(helper, ESCAPE)
    helper.send({"command": "escape", "watch": False})
    settled(helper)
    kb.tap("ESC")
    expect(helper, OTHER)
    kb.tap("ESC")
    quiet(helper)
    kb.release("RALT")
    expect(helper, UP)

    # The watch survives configure, but no shortcut means no monitors.
    helper.send({"command": "escape", "watch": True})
    configure(helper)
    kb.tap("ESC")
    kb.press("RALT")
    kb.release("RALT")
    quiet(helper)
    configure(helper, "fn")
    kb.tap("ESC")
    expect(helper, ESCAPE)


def test_configure_while_the_shortcut_is_held(helper, kb):
    configure(helper, "rightOption")
    kb.press("RALT")
    expect(helper, DOWN)
    helper.send({"command": "configure", "shortcut": "rightOption"})
    assert helper.next() == UP
    settled(helper)
    kb.release("RALT")
    quiet(helper)
    kb.press("RALT")
    expect(helper, DOWN)

    # Another shortcut: up first, then the old key means nothing.
    helper.send({"command": "configure", "shortcut": "rightShift"})
    assert helper.next() == UP
    settled(helper)
    kb.release("RALT")
    quiet(helper)

    # A modifier held across configure is known to the new monitors: releasing the left
    # twin afterwards does not toggle the right-hand shortcut.
    kb.press("LFSH")
    configure(helper, "rightShift")
    kb.press("RTSH")
    expect(helper, DOWN)
    kb.release("LFSH")
    quiet(helper)
    kb.release("RTSH")
    expect(helper, UP)


@pytest.fixture(scope="module")
def second(desktop):
    keyboard = SecondKeyboard(desktop)
    yield keyboard
    keyboard.close()


def test_a_release_that_never_arrives_is_caught_by_the_held_key_check(helper, kb, second):
    configure(helper, "rightOption")
    # Held for a while: the check runs every second and writes nothing.
    kb.press("RALT")
    expect(helper, DOWN)
    helper.no_event(2.2)
    kb.release("RALT")
    expect(helper, UP)

    # The helper sees the press, but the keyboard of the session never holds the key: to the
    # check, its release was lost.
    second.press("RALT")
    assert helper.next() == DOWN
    start = time.monotonic()
    assert helper.next(timeout=3) == UP
    assert time.monotonic() - start < 2.5
    second.release("RALT")
    quiet(helper)

    # While the left-hand twin is held the check cannot tell, and keeps the shortcut down.
    second.press("RALT")
    assert helper.next() == DOWN
    kb.press("LALT")
    helper.no_event(2.2)
    kb.release("LALT")
    assert helper.next(timeout=3) == UP
    second.release("RALT")
    quiet(helper)


def test_without_a_desktop_configure_and_escape_write_nothing():
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    with Helper(env=env) as h:
        h.ready()
        h.send({"command": "escape", "watch": True})
        h.send({"command": "configure", "shortcut": "rightOption"})
        h.send({"command": "configure", "shortcut": "fn", "holdGlobe": True,
                "stateDirectory": "/nonexistent"})
        assert h.next() == {"event": "log", "level": "warn",
                            "message": "macOS does not offer a way to put the Fn action on hold."}
        h.send({"command": "configure"})
        settled(h)
        quiet(h)
