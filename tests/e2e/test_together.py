"""The helper's parts at once on one private desktop: the push-to-talk key while a paste sends
its chord, while the helper waits for a clipboard owner, and while an application that reads
its field hangs."""

import os
import signal
import threading
import time

import pytest

from fieldapps import GtkFields
from keys import Keyboard, settle
from pastekit import Owner, Target


@pytest.fixture
def keyboard(desktop):
    kb = Keyboard(desktop.display, desktop.env)
    yield kb
    kb.close()


@pytest.fixture
def push_to_talk(desktop_helper):
    desktop_helper.send({"command": "configure", "shortcut": "rightOption"})
    desktop_helper.send({"command": "permissions"})
    desktop_helper.expect({"event": "permissions"})  # the configure has been handled
    return desktop_helper


def test_the_paste_chord_is_not_taken_for_the_users_keys(desktop, push_to_talk, keyboard):
    helper = push_to_talk
    target = Target(desktop)
    try:
        keyboard.press("RALT")
        assert helper.next() == {"event": "key", "state": "down"}
        # The chord lets go of the held right Alt, presses Control+V and presses right Alt
        # again: none of it is the user's, so the shortcut stays down and unspoiled.
        helper.send({"command": "paste", "id": "p", "text": "while held"})
        assert helper.next(10)["result"] == "read"
        assert target.text() == "while held"
        helper.no_event(0.3)
        keyboard.tap("AC01")
        assert helper.next() == {"event": "key", "state": "otherKey"}
        keyboard.release("RALT")
        assert helper.next() == {"event": "key", "state": "up"}
    finally:
        keyboard.release("RALT")
        target.close()


def test_keys_pressed_while_an_owner_keeps_the_helper_waiting_come_after_in_order(
        desktop, push_to_talk, keyboard, tmp_path):
    helper = push_to_talk
    owner = Owner(desktop, {"text/plain": b"never given"}, tmp_path, silent=True)
    try:
        helper.send({"command": "paste", "id": "slow", "text": "x", "mode": "keep"})
        time.sleep(0.3)  # the snapshot is now waiting for the silent owner
        keyboard.press("RALT")
        keyboard.tap("AC01")
        keyboard.release("RALT")
        events = [helper.next(10) for _ in range(4)]
        keys = [e for e in events if e["event"] == "key"]
        assert keys == [{"event": "key", "state": s} for s in ("down", "otherKey", "up")]
        pasted = next(e for e in events if e["event"] == "pasted")
        assert pasted["id"] == "slow" and pasted["snapshotMs"] >= 900
    finally:
        owner.close()


def test_a_hung_application_does_not_stop_the_keys_or_the_commands(desktop, push_to_talk,
                                                                   keyboard):
    helper = push_to_talk
    app = GtkFields(desktop)
    try:
        app.present()
        app.show("entry", "hello", 5)
        os.kill(app.pid, signal.SIGSTOP)
        for i in range(3):
            helper.send({"command": "readField", "id": f"r{i}", "processId": app.pid})
            helper.send({"command": "frontApp", "id": f"f{i}"})
        presser = threading.Thread(target=lambda: (keyboard.press("RALT"), settle(0.2),
                                                   keyboard.release("RALT")))
        presser.start()
        seen = {}
        keys = []
        deadline = time.monotonic() + 10
        while (len(seen) < 6 or len(keys) < 2) and time.monotonic() < deadline:
            event = helper.next(deadline - time.monotonic())
            if event["event"] == "key":
                keys.append(event["state"])
            else:
                seen[event["id"]] = event
        presser.join()
        assert keys == ["down", "up"]
        assert sorted(seen) == ["f0", "f1", "f2", "r0", "r1", "r2"]
        # Nothing can be read from a process that does not answer.
        assert all(seen[f"r{i}"]["status"] != "read" for i in range(3))
        assert all(seen[f"f{i}"]["processId"] == app.pid for i in range(3))
    finally:
        os.kill(app.pid, signal.SIGCONT)
        app.stop()
