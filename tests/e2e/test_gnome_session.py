"""Pasting, the window in front and its field on a private GNOME session: headless GNOME Shell
48 (Debian 13) or bare mutter 43 (Debian 12), with XWayland; GTK 3, GTK 4 and Qt windows native
on Wayland and xterm on XWayland; and the remote-desktop portal: the real xdg-desktop-portal
frontend (1.16 with interface version 1, or 1.20 with version 2) with a test backend that drives
mutter's own remote-desktop API and answers the consent dialog as each test says, or that
program standing in for a frontend of 1.17 and later (restore tokens, the app-id registry).

The chord goes through the portal; the text crosses mutter's bridge between the X11 clipboard
and the Wayland one. While a Wayland window has the focus, GNOME Shell 48 names a window of
mutter's own in XWayland's `_NET_ACTIVE_WINDOW`; mutter 43 names none."""

import contextlib
import os
import stat
import subprocess
import time

import pytest

from fieldapps import APPS, Gtk4Fields, expected_field, wait_in_front
from helperproc import session_helper
from mutter_desktop import MutterDesktop
from pastekit import QT_TARGET_APP, Owner, Target, png
from selection import Client
from wayland_apps import AtspiProbe
from wayland_desktop import KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, wait_until

KEY_INSERT = 110
GTK4_TARGET_APP = os.path.join(APPS, "gtk4_paste_target.py")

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
        d.add_application("org.pluvo.Fields4.desktop", "Name=Pluvo Fields 4\n")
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
def helper_on(session, state, env=None):
    """The helper with its own state directory; it must write nothing on standard error (the
    sanitizer build reports there)."""
    with session_helper(session, env={"XDG_STATE_HOME": state, **(env or {})}) as h:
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


def frontend_version():
    out = subprocess.run(["/usr/libexec/xdg-desktop-portal", "--version"], capture_output=True,
                         text=True, timeout=10, check=False)
    return tuple(int(part) for part in out.stdout.split()[-1].split(".")[:2])


def test_the_session_types_into_the_wayland_window_and_bridges_the_clipboard(session, target,
                                                                               tmp_path):
    # Frontends from 1.17 on speak version 2 (restore tokens).
    assert session.portal_version() == (2 if frontend_version() >= (1, 17) else 1)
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
    if frontend_version() >= (1, 17):
        pytest.skip("this session's portal frontend speaks version 2, which restores sessions")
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


# -- the window in front, native on Wayland -----------------------------------------------------


class SessionGtk4Fields(Gtk4Fields):
    """apps/gtk4_fields.py as the session's user."""

    def __init__(self, session, *args):
        self._start(session, session.runnable(os.path.join(APPS, self.SCRIPT)), args, None)


def test_a_gtk4_window_on_wayland_is_named_and_its_field_read(session, target):
    text = "gtk 4\non gnome"
    probe = AtspiProbe(session)
    app = SessionGtk4Fields(session, "--name", "pluvo-fields4", "--app-id", "org.pluvo.Fields4",
                            "--focus", "view", text, "2", "9")
    diagnostics = os.path.join(session.files, "front-diagnostics")
    open(diagnostics, "w").close()
    os.chown(diagnostics, session.uid, session.gid)
    try:
        probe.wait_focus(app.pid, "text", text)
        with helper_on(session, state_dir(session, "front"),
                       env={"PLUVO_HELPER_DIAGNOSTICS": diagnostics}) as helper:
            helper.send({"command": "frontApp", "id": "f"})
            assert helper.expect({"event": "frontApp", "id": "f"}) == {
                "event": "frontApp", "id": "f", "bundleId": "org.pluvo.Fields4",
                "name": "Pluvo Fields 4", "processId": app.pid}
            helper.send({"command": "readField", "id": "r", "processId": app.pid})
            assert helper.expect({"event": "field", "id": "r"}) == {
                **expected_field(text, 2, 9), "id": "r"}
        # Not the window that XWayland's window manager names (GNOME Shell 48 names one of
        # mutter's own there): the accessibility bus's active frame.
        with open(diagnostics) as f:
            told = f.read()
        assert "window named by the accessibility bus" in told, told
    finally:
        app.stop()
        probe.close()


# -- pasting into GTK 4, Qt and xterm windows -------------------------------------------------


class XtermTarget:
    """xterm on XWayland, whose shell hands on every byte typed to a file at once. Shift+Insert
    pastes PRIMARY there."""

    def __init__(self, session):
        self.typed = os.path.join(session.files, "xterm-typed")
        open(self.typed, "wb").close()
        os.chown(self.typed, session.uid, session.gid)
        self.proc = session.spawn(["xterm", "-e", "sh", "-c",
                                   f"stty -icanon -echo; exec cat > {self.typed}"], name="xterm",
                                  env={"DISPLAY": session.x_display})
        os.environ["XAUTHORITY"] = session.env["XAUTHORITY"]
        wait_in_front(session.env, self.proc.pid)

    def text(self):
        with open(self.typed, "rb") as f:
            return f.read().decode()

    def wait_text(self, text, timeout=10.0):
        wait_until(lambda: self.text() == text, timeout, f"xterm to take {text!r}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


def paste_target(session, kind):
    if kind == "xterm":
        return XtermTarget(session)
    # Qt 5 keeps to X11 on GNOME unless asked; Qt 6 takes Wayland anyway.
    app, env = {"gtk4": (GTK4_TARGET_APP, None),
                "qt": (QT_TARGET_APP, {"QT_QPA_PLATFORM": "wayland"})}[kind]
    t = Target(session, present_once=True, ready_within=20, app=session.runnable(app), env=env)

    def wait_text(text, timeout=10.0):
        t.wait_length(len(text), timeout)
        assert t.text() == text
    t.wait_text = wait_text
    return t


@pytest.mark.parametrize("kind", ["gtk4", "qt", "xterm"])
def test_a_paste_into_each_kind_of_window_is_read_and_the_users_clipboard_comes_back(
        session, target, portal, kind):
    portal()
    image = png(200_000)
    user = {"UTF8_STRING": "the user's own words ✓".encode(), "image/png": image}
    owner = Owner(session, user, session.files)
    selected = Owner(session, {"UTF8_STRING": b"the user's selection"}, session.files,
                     selection="PRIMARY")
    window = paste_target(session, kind)
    try:
        with helper_on(session, state_dir(session, "kinds")) as helper:
            permissions(helper, prompt=True)
            wait_post(helper)
            keys_before = len(session.stats()["keys"])
            dictated = f"dictated into {kind}"
            outcome = paste(helper, dictated)
            assert outcome["result"] == "read", outcome
            window.wait_text(dictated)
            # xterm pastes PRIMARY with Shift+Insert; the others the clipboard with Control+V.
            chord = (KEY_LEFTSHIFT, KEY_INSERT) if kind == "xterm" else (KEY_LEFTCTRL, KEY_V)
            assert session.stats()["keys"][keys_before:] == [
                [chord[0], True], [chord[1], True], [chord[1], False], [chord[0], False]]
            # The user's clipboard and selection are back, whole.
            client = x_client(session)
            try:
                assert client.read("UTF8_STRING") == user["UTF8_STRING"]
                assert client.read("image/png", timeout=10) == image
                assert client.read("UTF8_STRING", "PRIMARY") == b"the user's selection"
            finally:
                client.close()
    finally:
        window.close()
        selected.close()
        owner.close()
