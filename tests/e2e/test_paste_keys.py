"""Paste keys per application on a private X desktop: xterm, whose Shift+Insert pastes the
PRIMARY selection, gets the text there and the user's selection back; and the user's own rules
in $XDG_CONFIG_HOME/pluvo-helper/paste-keys.conf come before the built-in ones."""

import os
import time

import pytest

from fieldapps import wait_in_front
from helperproc import Helper
from pastekit import JsonProcess, Owner, Target
from selection import Client


def paste(helper, id, text, mode="paste", timeout=10.0):
    helper.send({"command": "paste", "id": id, "text": text, "mode": mode})
    return helper.expect({"event": "pasted", "id": id}, timeout)


def rules_file(desktop):
    return os.path.join(desktop.env["XDG_CONFIG_HOME"], "pluvo-helper", "paste-keys.conf")


@pytest.fixture
def user_rules(desktop):
    path = rules_file(desktop)
    os.makedirs(os.path.dirname(path), exist_ok=True)

    def write(text):
        with open(path, "w") as f:
            f.write(text)

    yield write
    if os.path.exists(path):
        os.remove(path)


def wait_for_file(path, expected, timeout=10.0):
    deadline = time.monotonic() + timeout
    seen = b""
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, "rb") as f:
                seen = f.read()
            if seen == expected:
                return
        time.sleep(0.05)
    assert seen == expected


def test_xterm_pastes_primary_and_the_users_selection_comes_back(desktop, desktop_helper,
                                                                  tmp_path):
    selected = "words the user selected".encode()
    copied = "the user's clipboard \u2713".encode()
    Owner(desktop, {"UTF8_STRING": selected}, tmp_path, selection="PRIMARY")
    Owner(desktop, {"UTF8_STRING": copied, "text/html": b"<b>copied</b>"}, tmp_path)
    typed = tmp_path / "typed"
    # The shell in xterm hands on every byte it gets, at once, to a file.
    xterm = desktop.spawn(["xterm", "-e", "sh", "-c", f"stty -icanon -echo; exec cat > {typed}"])
    try:
        wait_in_front(desktop.env, xterm.pid)
        event = paste(desktop_helper, "x1", "dictated into xterm")
        assert event["result"] == "read", event
        wait_for_file(typed, b"dictated into xterm")

        reader = Client(desktop.display)
        try:
            assert reader.read("UTF8_STRING", selection="PRIMARY") == selected
            assert reader.read("UTF8_STRING") == copied
            assert reader.read("text/html") == b"<b>copied</b>"
        finally:
            reader.close()

        # keep leaves the text on the clipboard; the selection is still the user's.
        assert paste(desktop_helper, "x2", " kept", "keep")["result"] == "read"
        wait_for_file(typed, b"dictated into xterm kept")
        reader = Client(desktop.display)
        try:
            assert reader.read("UTF8_STRING", selection="PRIMARY") == selected
            assert reader.read("UTF8_STRING") == b" kept"
        finally:
            reader.close()
    finally:
        xterm.terminate()
        xterm.wait(5)


def test_the_users_rules_come_before_the_built_in_keys(desktop, user_rules):
    # gnome-terminal is a built-in terminal (Control+Shift+V); the user's rule says Control+V,
    # and gives a window of another class Shift+Insert.
    user_rules("# mine\n\nGnome-Terminal = control+v\npluvo-insert=Shift + Insert\n")
    with Helper(env=desktop.env) as helper:
        helper.ready()
        def pasted_with(wm_class, id, text, keys, held):
            target = Target(desktop, wm_class=wm_class)
            try:
                assert paste(helper, id, text)["result"] == "read"
                key = target.expect(lambda m: m.get("key") in keys)
                assert key["held"] == held
                assert target.text() == text
            finally:
                target.close()

        pasted_with("gnome-terminal", "u1", "by control v", ("v", "V"), ["control"])
        # GTK's Shift+Insert pastes CLIPBOARD, where the text is offered as well.
        pasted_with("pluvo-insert", "u2", "by shift insert", ("Insert", "KP_Insert"), ["shift"])

        # A bad line: one warning, and the built-in keys again.
        user_rules("gnome-terminal = control+v\nnot a rule\n")
        terminal = Target(desktop, wm_class="gnome-terminal")
        try:
            helper.send({"command": "paste", "id": "u3", "text": "ls", "mode": "paste"})
            warning = helper.expect(lambda e: e.get("event") == "log", 10)
            assert warning["level"] == "warn" and "paste keys" in warning["message"]
            key = terminal.expect(lambda m: m.get("key") in ("v", "V"))
            assert key["held"] == ["shift", "control"]
            helper.expect({"event": "pasted", "id": "u3"}, 10)
            helper.no_event(0.5)
        finally:
            terminal.close()


GATED_APP = os.path.join(os.path.dirname(__file__), "apps", "gated_paste.py")


def test_the_keys_wait_until_the_application_in_front_knows_the_new_targets(desktop, tmp_path):
    # gnome-terminal's way: at each change of CLIPBOARD's owner it forgets the targets and asks
    # the new owner; a paste key that comes before the answer is dropped. The helper's keys come
    # after the answer, so every paste reads.
    Owner(desktop, {"UTF8_STRING": b"the user's"}, tmp_path)
    app = JsonProcess(desktop, ["/usr/bin/python3", GATED_APP])
    try:
        app.expect(lambda m: m.get("ready"))
        wait_in_front(desktop.env, app.proc.pid)
        with Helper(env=desktop.env) as helper:
            helper.ready()
            for i in range(3):
                assert paste(helper, f"g{i}", f"gated {i}")["result"] == "read"
                assert app.expect(lambda m: "pasted" in m or "dropped" in m) == {
                    "pasted": f"gated {i}"}
    finally:
        app.close()


def test_an_application_slower_than_the_first_wait_is_waited_for_from_then_on(desktop, tmp_path):
    # It asks for the targets 0.3 s after each change of owner, later than the helper waits
    # for an application it does not know yet: the first paste key comes too early. It asks
    # again when the helper leaves the text on the clipboard, and from then on the keys wait.
    app = JsonProcess(desktop, ["/usr/bin/python3", GATED_APP, "--delay", "300"])
    try:
        app.expect(lambda m: m.get("ready"))
        wait_in_front(desktop.env, app.proc.pid)
        with Helper(env=desktop.env) as helper:
            helper.ready()
            assert paste(helper, "s0", "too early")["result"] == "notRead"
            assert app.expect(lambda m: "pasted" in m or "dropped" in m) == {"dropped": True}
            time.sleep(0.5)  # its answer to the text left on the clipboard
            for i in (1, 2):
                assert paste(helper, f"s{i}", f"in time {i}")["result"] == "read"
                assert app.expect(lambda m: "pasted" in m or "dropped" in m) == {
                    "pasted": f"in time {i}"}
    finally:
        app.close()
