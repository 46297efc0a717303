"""Pasting on a private GNOME-like session: headless mutter 43 with XWayland, a GTK 3 window
native on Wayland, and the remote-desktop portal: the real xdg-desktop-portal frontend (1.16,
interface version 1) with a test backend that drives mutter's own remote-desktop API and
answers the consent dialog as each test says, or that program standing in for a frontend of
1.17 and later (restore tokens, the app-id registry).

The chord goes through the portal; the text crosses mutter's bridge between the X11 clipboard
and the Wayland one."""

import contextlib
import os
import stat
import time

import pytest

from helperproc import session_helper
from mutter_desktop import MutterDesktop
from pastekit import Owner, png
from selection import Client
from wayland_desktop import KEY_LEFTCTRL, KEY_V, wait_until

REFUSED = "The desktop did not allow the paste keystroke."
ENDED = "The desktop ended the paste keystroke session."
APP_ID = "org.pluvo.Helper"


@pytest.fixture(scope="module")
def session():
    with MutterDesktop() as d:
        d.start_portal("backend")
        d.files = os.path.join(d.root, "files")
        os.mkdir(d.files)
        os.chown(d.files, d.uid, d.gid)
        yield d
        assert d.alive(), "mutter ended during the tests:\n" + d.log_tail("mutter.log")


@pytest.fixture(scope="module")
def target(session):
    t = session.target()
    yield t
    t.close()


@pytest.fixture
def portal(session):
    """Puts the real frontend with the test backend in place, granting consent."""
    def ensure(role="backend", *flags):
        if session.portal is None or session.portal.poll() is not None or \
                getattr(session, "portal_role", None) != (role, flags):
            session.start_portal(role, *flags)
            session.portal_role = (role, flags)
        session.control("SetAnswer", "grant")
        return session
    return ensure


def state_dir(session, name):
    path = os.path.join(session.root, "state-" + name)
    os.makedirs(path, exist_ok=True)
    os.chown(path, session.uid, session.gid)
    return path


@contextlib.contextmanager
def helper_on(session, state):
    """The helper with its own state directory; it must write nothing on standard error (the
    sanitizer build reports there)."""
    with session_helper(session, env={"XDG_STATE_HOME": state}) as h:
        h.ready()
        yield h
    assert h.stderr == b"", h.stderr.decode(errors="replace")


def permissions(helper, prompt=False):
    helper.send({"command": "permissions", "prompt": prompt})
    return helper.expect({"event": "permissions"})


def wait_post(helper, value=True, timeout=15):
    return wait_until(lambda: permissions(helper)["post"] == value, timeout,
                      f"post to be {value}", interval=0.1)


def paste(helper, text, id="p", mode="paste", timeout=10):
    helper.send({"command": "paste", "id": id, "text": text, "mode": mode})
    return helper.expect({"event": "pasted", "id": id}, timeout=timeout)


def x_client(session):
    os.environ["XAUTHORITY"] = session.env["XAUTHORITY"]
    return Client(session.x_display)


# -- the session itself -----------------------------------------------------------------------


def test_the_session_types_into_the_wayland_window_and_bridges_the_clipboard(session, target,
                                                                               tmp_path):
    assert session.portal_version() == 1  # Debian 12's frontend
    target.clear()
    Owner(session, {"UTF8_STRING": b"through the bridge"}, session.files)
    time.sleep(0.3)  # mutter offers a new X11 owner to Wayland windows once it read its targets
    session.keyboard.tap(KEY_LEFTCTRL, KEY_V)
    target.wait_length(len("through the bridge"))
    assert target.text() == "through the bridge"


# -- pasting through the portal ---------------------------------------------------------------


def test_a_paste_lands_and_the_users_text_and_image_come_back(session, target, portal):
    portal()
    image = png(300_000)
    user = {"UTF8_STRING": b"the user's own words", "image/png": image}
    owner = Owner(session, user, session.files)
    target.clear()
    with helper_on(session, state_dir(session, "paste")) as helper:
        assert permissions(helper)["post"] is False
        keys_before = len(session.stats()["keys"])
        permissions(helper, prompt=True)
        wait_post(helper)
        outcome = paste(helper, "dictated words")
        assert outcome["result"] == "read", outcome
        target.wait_length(len("dictated words"))
        assert target.text() == "dictated words"
        # Control, the layout's V, pressed and released in order.
        assert session.stats()["keys"][keys_before:] == [[29, True], [47, True], [47, False],
                                                         [29, False]]
        # The user's clipboard is back, whole, for X11 and Wayland windows alike.
        time.sleep(0.3)
        client = x_client(session)
        try:
            assert client.read("UTF8_STRING") == user["UTF8_STRING"]
            assert client.read("image/png", timeout=10) == image
        finally:
            client.close()
        target.clear()
        session.keyboard.tap(KEY_LEFTCTRL, KEY_V)
        target.wait_length(len("the user's own words"))
        assert target.text() == "the user's own words"
    owner.close()


def test_mutters_own_read_of_the_new_clipboard_does_not_count(session, target, portal):
    # A window that takes no paste: only mutter reads the clipboard, at once, for its history.
    portal()
    blank = session.target(field=False)
    try:
        with helper_on(session, state_dir(session, "own-read")) as helper:
            permissions(helper, prompt=True)
            wait_post(helper)
            assert paste(helper, "nobody reads this")["result"] == "notRead"
    finally:
        blank.close()


def test_refused_consent_gives_no_post_and_one_warning(session, target, portal):
    portal()
    session.control("SetAnswer", "refuse")
    with helper_on(session, state_dir(session, "refused")) as helper:
        prompts = session.stats()["prompts"]
        permissions(helper, prompt=True)
        assert helper.expect({"event": "log"}) == {"event": "log", "level": "warn",
                                                  "message": REFUSED}
        assert permissions(helper)["post"] is False
        assert paste(helper, "not sent")["result"] == "failed"
        # The next prompt asks again.
        session.control("SetAnswer", "grant")
        permissions(helper, prompt=True)
        wait_post(helper)
        assert session.stats()["prompts"] == prompts + 2
        helper.no_event(0.3)


def test_the_helper_answers_while_the_consent_dialog_is_open(session, target, portal):
    portal()
    session.control("SetAnswer", "hold")
    with helper_on(session, state_dir(session, "held")) as helper:
        permissions(helper, prompt=True)
        wait_until(lambda: session.stats()["held"], 10, "the dialog")
        # A second prompt while the first dialog is open shows no second one.
        assert permissions(helper, prompt=True)["post"] is False
        helper.send({"command": "frontApp", "id": "f"})
        helper.expect({"event": "frontApp", "id": "f"}, timeout=3)
        session.control("Release", "grant")
        wait_post(helper)
        assert session.stats()["held"] is False


def test_a_version_1_portal_never_asks_without_a_prompt(session, target, portal):
    # A token from an earlier run is of no use to a portal that cannot restore: no dialog may
    # appear at start.
    portal()
    state = state_dir(session, "v1-token")
    os.makedirs(os.path.join(state, "pluvo-helper"), exist_ok=True)
    with open(os.path.join(state, "pluvo-helper", "remote-desktop-token"), "w") as f:
        f.write("0b4d7c3e-1111-4222-8333-944455556666\n")
    for path in (os.path.join(state, "pluvo-helper"),
                 os.path.join(state, "pluvo-helper", "remote-desktop-token")):
        os.chown(path, session.uid, session.gid)
    prompts = session.stats()["prompts"]
    with helper_on(session, state) as helper:
        time.sleep(1.0)
        assert permissions(helper)["post"] is False
        assert session.stats()["prompts"] == prompts


def test_a_session_the_desktop_ends_gives_one_warning_and_a_new_prompt_asks_again(
        session, target, portal):
    portal()
    with helper_on(session, state_dir(session, "ended")) as helper:
        permissions(helper, prompt=True)
        wait_post(helper)
        session.control("CloseSessions")
        assert helper.expect({"event": "log"}) == {"event": "log", "level": "warn",
                                                  "message": ENDED}
        assert permissions(helper)["post"] is False
        prompts = session.stats()["prompts"]
        permissions(helper, prompt=True)
        wait_post(helper)
        assert session.stats()["prompts"] == prompts + 1
        helper.no_event(0.3)


def test_the_portal_going_away_leaves_the_helper_answering(session, target, portal):
    portal()
    with helper_on(session, state_dir(session, "vanish")) as helper:
        permissions(helper, prompt=True)
        wait_post(helper)
        session.stop_portal()
        assert helper.expect({"event": "log"}) == {"event": "log", "level": "warn",
                                                  "message": ENDED}
        assert permissions(helper)["post"] is False
        assert paste(helper, "after the portal left")["result"] == "failed"
        helper.send({"command": "frontApp", "id": "f"})
        helper.expect({"event": "frontApp", "id": "f"})
        # A portal that comes back is asked again on the next prompt.
        portal()
        permissions(helper, prompt=True)
        wait_post(helper)


def test_a_restore_token_spares_the_second_consent(session, target, portal):
    portal("frontend", "--require-app-id")
    assert session.portal_version() == 2
    state = state_dir(session, "restore")
    token = os.path.join(state, "pluvo-helper", "remote-desktop-token")
    with helper_on(session, state) as helper:
        permissions(helper, prompt=True)
        wait_post(helper)
    stats = session.stats()
    assert stats["prompts"] == 1 and stats["restored"] == 0
    assert stats["registered"] == [APP_ID]
    assert stat.S_IMODE(os.stat(token).st_mode) == 0o600
    first = open(token).read()

    target.clear()
    with helper_on(session, state) as helper:
        # No prompt: the session comes back from the token, without a dialog.
        wait_post(helper)
        assert paste(helper, "restored")["result"] == "read"
        target.wait_length(len("restored"))
    stats = session.stats()
    assert stats["prompts"] == 1 and stats["restored"] == 1
    # Each start hands out a new token, kept for the next run.
    assert open(token).read() != first
