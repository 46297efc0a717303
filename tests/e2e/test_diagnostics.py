"""Opt-in diagnostics: the file named by PLUVO_HELPER_DIAGNOSTICS says why a permission is
false and how each paste went, and never holds the dictated text or the user's clipboard."""

import os

from desktop import Desktop
from helperproc import Helper
from pastekit import Owner, Target

DICTATED = "a dictated sentence with 7 secret words"
USERS = b"the user's own clipboard text"


def permissions(helper):
    helper.send({"command": "permissions", "prompt": False})
    return helper.expect({"event": "permissions"})


def test_the_file_says_why_post_is_false_on_a_desktop_without_xtest(tmp_path):
    log = tmp_path / "diagnostics.txt"
    with Desktop(xtest=False, accessibility=False) as d:
        with Helper(env={**d.env, "PLUVO_HELPER_DIAGNOSTICS": str(log)}) as helper:
            helper.ready()
            answer = permissions(helper)
            assert answer["post"] is False and answer["listen"] is True
    text = log.read_text()
    assert "permissions: post false: the X server has no XTEST extension" in text, text
    assert "permissions: accessibility false:" in text, text
    assert "permissions: listen true" in text, text
    assert "paste chord: none: the X server has no XTEST extension" in text, text
    assert os.stat(log).st_mode & 0o777 == 0o600


def test_a_paste_is_told_step_by_step_without_its_text(tmp_path):
    log = tmp_path / "diagnostics.txt"
    with Desktop() as d:
        field = Target(d, True, None)
        try:
            Owner(d, {"text/plain;charset=utf-8": USERS}, tmp_path)
            with Helper(env={**d.env, "PLUVO_HELPER_DIAGNOSTICS": str(log)}) as helper:
                helper.ready()
                helper.send({"command": "paste", "id": "p", "text": DICTATED, "mode": "paste"})
                assert helper.expect({"event": "pasted", "id": "p"}, 10)["result"] == "read"
                assert field.text() == DICTATED
                helper.send({"command": "readField", "id": "r", "processId": field.proc.pid})
                helper.expect({"event": "field", "id": "r"})
                helper.send({"command": "frontApp", "id": "f"})
                helper.expect({"event": "frontApp", "id": "f"})
        finally:
            field.close()
    text = log.read_text()
    assert "paste: snapshot of 1 items" in text, text
    assert "paste: Control+V posted" in text, text
    assert "paste: read by the application in front after" in text, text
    assert "paste: the user's clipboard given back" in text, text
    assert "readField: " in text and "frontApp: window named by the X11 window manager" in text
    assert DICTATED not in text and "secret" not in text
    assert USERS.decode() not in text
