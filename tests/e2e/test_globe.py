"""The Fn-key guard end to end, through a helper built against the stand-in library of the
Fn action (its state in a file the test controls)."""

import json
import os
import signal
import stat

import pytest

from conftest import Desktop, Helper
from keys import Keyboard

ON_HOLD = {"event": "log", "level": "info", "message": "The Fn action of macOS is on hold."}
BACK = {"event": "log", "level": "info", "message": "The Fn action of macOS is back."}
NOT_SAVED = {"event": "log", "level": "warn",
             "message": "The Fn action of macOS was left alone: its old value could not be saved."}
NO_ACTION = {"event": "log", "level": "warn",
             "message": "macOS does not offer a way to put the Fn action on hold."}
DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
FILE = "globe-setting.json"


def stub_helper_binary():
    path = os.environ.get("PLUVO_HELPER_FNSTUB")
    if path:
        return path
    build = os.path.dirname(os.path.dirname(os.environ["PLUVO_HELPER"]))
    return os.path.join(build, "tests", "pluvo-helper-fnstub")


class FnStub:
    """The stand-in library's state: the user's action, whether it is an explicit choice,
    and the default; and the calls the helper made."""

    def __init__(self, path):
        self.path = str(path)

    def write(self, action=2, chosen=True, default=1):
        with open(self.path, "w") as f:
            f.write(f"action={action}\nchosen={int(chosen)}\ndefault={default}\n")

    def state(self):
        values = dict(line.split("=") for line in open(self.path).read().split())
        return {"action": int(values["action"]), "chosen": values["chosen"] == "1",
                "default": int(values["default"])}

    def current(self):
        s = self.state()
        return s["action"] if s["chosen"] else s["default"]

    def calls(self):
        try:
            return open(self.path + ".calls").read().splitlines()
        except FileNotFoundError:
            return []


@pytest.fixture(scope="module")
def desktop():
    with Desktop(accessibility=False) as d:
        yield d


@pytest.fixture
def stub(tmp_path):
    s = FnStub(tmp_path / "fn-state")
    s.write()
    return s


@pytest.fixture
def start(desktop, stub):
    helpers = []

    def start_helper(binary=None):
        env = dict(desktop.env, PLUVO_FN_STUB_STATE=stub.path)
        h = Helper(env=env, binary=binary or stub_helper_binary())
        helpers.append(h)
        return h.ready()

    yield start_helper
    for h in helpers:
        h.stop()


def settled(h):
    h.send({"command": "permissions"})
    event = h.next()
    assert event["event"] == "permissions", event


def configure(h, shortcut=None, hold=False, directory=None):
    command = {"command": "configure", "holdGlobe": hold}
    if shortcut:
        command["shortcut"] = shortcut
    if directory is not None:
        command["stateDirectory"] = str(directory)
    h.send(command)


def expect(h, *events):
    for wanted in events:
        assert h.next() == wanted
    settled(h)
    h.no_event(0.2)


def remembered(directory):
    with open(os.path.join(directory, FILE), "rb") as f:
        return f.read()


def test_hold_and_release(start, stub, tmp_path, desktop):
    h = start()
    configure(h, "fn", True, tmp_path)
    expect(h, ON_HOLD)
    assert remembered(tmp_path) == b'{"action":2,"wasChosen":true}'
    assert stat.S_IMODE(os.stat(tmp_path / FILE).st_mode) == 0o600
    assert stub.current() == 0

    # The shortcut works while the action is held.
    kb = Keyboard(desktop.display, desktop.env)
    kb.press("I151")
    assert h.next() == DOWN
    kb.release("I151")
    assert h.next() == UP
    kb.close()

    # The same configuration again changes nothing and says nothing.
    configure(h, "fn", True, tmp_path)
    expect(h)
    assert stub.calls().count("update 0") == 1

    configure(h, "rightCommand", False, tmp_path)
    expect(h, BACK)
    assert stub.state() == {"action": 2, "chosen": True, "default": 1}
    assert not os.path.exists(tmp_path / FILE)
    assert not any(c.startswith("remove") for c in stub.calls())
    assert sorted(os.listdir(tmp_path)) == ["fn-state", "fn-state.calls"]


def test_release_forgets_a_choice_the_user_never_made(start, stub, tmp_path):
    stub.write(action=7, chosen=False, default=1)
    h = start()
    configure(h, "fn", True, tmp_path)
    expect(h, ON_HOLD)
    assert remembered(tmp_path) == b'{"action":1,"wasChosen":false}'
    configure(h)
    expect(h, BACK)
    assert stub.state()["chosen"] is False
    assert stub.current() == 1
    calls = stub.calls()
    assert calls.index("remove AppleFnUsageType com.apple.HIToolbox") > calls.index("update 1")


def test_an_action_chosen_during_the_hold_stays(start, stub, tmp_path):
    h = start()
    configure(h, "fn", True, tmp_path)
    expect(h, ON_HOLD)
    stub.write(action=3)
    configure(h, "fn", False, tmp_path)
    expect(h)
    assert stub.current() == 3
    assert not os.path.exists(tmp_path / FILE)


def test_moving_the_state_directory_while_the_key_is_held(start, stub, tmp_path, desktop):
    first, second = tmp_path / "a", tmp_path / "b"
    first.mkdir()
    second.mkdir()
    h = start()
    configure(h, "fn", True, first)
    expect(h, ON_HOLD)
    kb = Keyboard(desktop.display, desktop.env)
    try:
        kb.press("I151")
        assert h.next() == DOWN
        # One configure: the old hold ends, the shortcut goes up, the new hold begins.
        configure(h, "fn", True, second)
        expect(h, BACK, UP, ON_HOLD)
    finally:
        kb.release("I151")
        kb.close()
    h.no_event(0.3)
    assert not os.path.exists(first / FILE)
    assert remembered(second) == b'{"action":2,"wasChosen":true}'
    assert stub.current() == 0


def test_a_state_directory_that_cannot_take_the_file(start, stub, tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("x")
    h = start()
    for directory in (None, tmp_path / "missing", plain):
        configure(h, "fn", True, directory)
        expect(h, NOT_SAVED)
    assert stub.current() == 2
    assert not any(c.startswith("update") for c in stub.calls())
    assert not os.path.exists(tmp_path / "missing")


@pytest.mark.parametrize("how", ["SIGTERM", "SIGINT", "end of input"])
def test_stopping_while_held_puts_the_action_back(start, stub, tmp_path, how):
    h = start()
    configure(h, "fn", True, tmp_path)
    expect(h, ON_HOLD)
    if how == "end of input":
        h.close_input()
    else:
        h.proc.send_signal(getattr(signal, how))
    assert h.next() == BACK
    assert h.next() is None
    assert h.wait() == 0
    assert stub.current() == 2
    assert not os.path.exists(tmp_path / FILE)


def test_stopping_without_a_hold_writes_nothing(start, stub, tmp_path):
    h = start()
    configure(h, "fn", False, tmp_path)
    settled(h)
    h.proc.send_signal(signal.SIGTERM)
    assert h.next() is None
    assert h.wait() == 0
    assert stub.calls().count("get") == 0


@pytest.mark.parametrize("then", ["hold again", "another shortcut", "user chose meanwhile"])
def test_a_new_helper_takes_over_the_hold_of_a_killed_one(start, stub, tmp_path, then):
    h = start()
    configure(h, "fn", True, tmp_path)
    expect(h, ON_HOLD)
    h.proc.send_signal(signal.SIGKILL)
    h.wait()
    assert remembered(tmp_path) == b'{"action":2,"wasChosen":true}'
    assert stub.current() == 0

    again = start()
    if then == "hold again":
        configure(again, "fn", True, tmp_path)
        expect(again)  # taken over silently
        configure(again, "rightOption", True, tmp_path)
        expect(again, BACK)
        assert stub.current() == 2
    elif then == "another shortcut":
        configure(again, "rightOption", False, tmp_path)
        expect(again, BACK)
        assert stub.current() == 2
    else:
        stub.write(action=5)
        configure(again, "fn", True, tmp_path)
        expect(again, ON_HOLD)  # the stale file went; the new action is the one held
        assert remembered(tmp_path) == b'{"action":5,"wasChosen":true}'
        again.close_input()
        assert again.next() == BACK
        assert again.wait() == 0
        assert stub.current() == 5


def test_a_damaged_remembered_file_is_removed_silently(start, stub, tmp_path):
    (tmp_path / FILE).write_bytes(b'{"action":2,"wasChosen":"yes"}' + b" " * 200000)
    stub.write(action=0)
    h = start()
    configure(h, "fn", True, tmp_path)
    expect(h)
    assert not os.path.exists(tmp_path / FILE)
    assert stub.current() == 0


def test_without_the_library_the_hold_is_refused(start, stub, tmp_path):
    (tmp_path / FILE).write_bytes(b'{"action":2,"wasChosen":true}')
    h = start(binary=os.environ["PLUVO_HELPER"])
    configure(h, "fn", True, tmp_path)
    expect(h, NO_ACTION)
    configure(h, "fn", True, tmp_path)
    expect(h, NO_ACTION)
    configure(h)
    expect(h)
    # Nothing is recovered or removed without access to the action.
    assert remembered(tmp_path) == b'{"action":2,"wasChosen":true}'
    assert stub.calls() == []
