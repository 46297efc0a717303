"""The helper against GNOME's own portal backend (xdg-desktop-portal-gnome) on a private GNOME
Shell session, its dialogs answered through the accessibility bus as a user answers them: the
remote-desktop consent ("Remote Desktop") and its memory across runs (the restore token), and
the push-to-talk shortcut bound through the shortcut dialog ("Add Keyboard Shortcuts") and
typed through the compositor.

GNOME Shell 48 and later only (Debian 13's chroot): Debian 12 has no xdg-desktop-portal-gnome
here and its GNOME 43 no GlobalShortcuts portal; there the other GNOME tests run the test
backend."""

import contextlib
import os
import shutil
import stat
import time

import pytest

from helperproc import helper_binary, session_helper
from mutter_desktop import MutterDesktop
from pastekit import Owner
from wayland_desktop import APPS, wait_until

GNOME_BACKEND = "/usr/libexec/xdg-desktop-portal-gnome"
DIALOG_TOOL = os.path.join(APPS, "atspi_dialog.py")
APP_ID = "org.pluvo.Helper"

REFUSED = "The desktop did not allow the paste keystroke."
PORTAL_WARNING = ("The desktop's shortcut portal reports only the shortcut itself: another key "
                  "pressed with it and Escape are not seen.")
DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
SUPER_WARNING = ("GNOME's shortcut portal cannot bind the Super key alone: the shortcut works "
                 "only as the user binds it in the desktop's settings.")
KEY_LEFTCTRL = 29
KEY_LEFTALT = 56
KEY_RIGHTALT = 100
KEY_RIGHTMETA = 126
SHORTCUT_APPS = "org.gnome.settings-daemon.global-shortcuts"
APP_SHORTCUTS = ("org.gnome.settings-daemon.global-shortcuts.application:"
                 "/org/gnome/settings-daemon/global-shortcuts/" + APP_ID + "/")


def real_gnome_portal_missing():
    if not os.path.exists(GNOME_BACKEND):
        return "xdg-desktop-portal-gnome is not installed (the GNOME tests run the test backend)"
    if not shutil.which("gnome-shell"):
        return "GNOME Shell is not installed: bare mutter offers no shortcut grabs"
    return None


pytestmark = pytest.mark.skipif(real_gnome_portal_missing() is not None,
                                reason=real_gnome_portal_missing() or "")


@pytest.fixture(scope="module")
def session():
    with MutterDesktop() as d:
        if d.shell < (48,):
            pytest.skip(f"GNOME Shell {d.shell} has no GlobalShortcuts portal")
        # The portal registers the helper's application id only where its desktop entry is
        # installed, as the package installs it, naming a program that is there.
        entry = os.path.join(d.applications(), APP_ID + ".desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Pluvo helper\nNoDisplay=true\n"
                    f"Exec={d.runnable(helper_binary())}\n")
        os.chown(entry, d.uid, d.gid)
        d.start_gnome_portal()
        d.files = os.path.join(d.root, "files")
        os.mkdir(d.files)
        os.chown(d.files, d.uid, d.gid)
        yield d
        assert d.alive(), "GNOME Shell ended during the tests:\n" + d.log_tail("mutter.log")


def dialog(session, *args, within=20):
    """Runs the dialog tool on the session's accessibility bus."""
    return session.run(["/usr/bin/python3", session.runnable(DIALOG_TOOL), *args,
                        *(["--within", str(within)] if args[0] == "answer" else [])],
                       check=False, text=True, timeout=within + 30)


def windows(session):
    return dialog(session, "tree").stdout


def state_dir(session, name):
    path = os.path.join(session.root, "state-" + name)
    os.makedirs(path, exist_ok=True)
    os.chown(path, session.uid, session.gid)
    return path


@contextlib.contextmanager
def helper_on(session, state, **env):
    with session_helper(session, env={"XDG_STATE_HOME": state, **env}) as h:
        h.ready(timeout=20)
        yield h
    assert h.stderr == b"", h.stderr.decode(errors="replace")


def permissions(helper, prompt=False):
    helper.send({"command": "permissions", "prompt": prompt})
    return helper.expect({"event": "permissions"}, timeout=10)


def paste(helper, text, id="p"):
    helper.send({"command": "paste", "id": id, "text": text, "mode": "paste"})
    return helper.expect({"event": "pasted", "id": id}, timeout=15)


def test_the_users_consent_in_gnomes_dialog_is_remembered_for_the_next_run(session):
    state = state_dir(session, "consent")
    token = os.path.join(state, "pluvo-helper", "remote-desktop-token")
    with helper_on(session, state) as helper:
        assert permissions(helper)["post"] is False
        assert "'Remote Desktop'" not in windows(session), "no dialog without a prompt"
        # Refused: one warning, no keystroke.
        permissions(helper, prompt=True)
        answer = dialog(session, "answer", "Remote Desktop", "press:Cancel")
        assert answer.stdout.strip() == "answered", answer.stdout + windows(session)
        assert helper.expect({"event": "log"}, timeout=15)["message"] == REFUSED
        assert permissions(helper)["post"] is False
        assert not os.path.exists(token)
        # Granted as a user grants it: remote interaction allowed, the choice remembered.
        permissions(helper, prompt=True)
        answer = dialog(session, "answer", "Remote Desktop", "check:Allow Remote Interaction",
                        "check:Remember This Selection", "press:Share")
        assert answer.stdout.strip() == "answered", answer.stdout + windows(session)
        wait_until(lambda: permissions(helper)["post"], 15, "post once the user consented")
    assert stat.S_IMODE(os.stat(token).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(token)).st_mode) == 0o700

    target = session.target()
    owner = Owner(session, {"UTF8_STRING": b"the user's own words"}, session.files)
    try:
        target.clear()
        with helper_on(session, state) as helper:
            # Restored from the token while the first answer waits: no dialog, no prompt.
            assert permissions(helper)["post"] is True
            assert "'Remote Desktop'" not in windows(session)
            outcome = paste(helper, "restored without a dialog")
            assert outcome["result"] == "read", outcome
            target.wait_length(len("restored without a dialog"))
    finally:
        owner.close()
        target.close()


def forget_the_helpers_shortcuts(session):
    """GNOME keeps the shortcuts it bound for an application id and binds them again without a
    dialog: each test starts from none."""
    for schema, key in ((APP_SHORTCUTS, "shortcuts"), (SHORTCUT_APPS, "applications")):
        session.run(["gsettings", "reset", schema, key], timeout=10)


@pytest.mark.parametrize("shortcut,keys,heard", [
    ("controlOption", [KEY_LEFTCTRL, KEY_LEFTALT], True),
    ("rightOption", [KEY_RIGHTALT], True),
    # GNOME Shell takes the binding of the Super key alone, and no press of it ever comes.
    ("rightCommand", [KEY_RIGHTMETA], False),
])
def test_the_shortcut_bound_in_gnomes_dialog_is_heard_from_the_keyboard(session, shortcut, keys,
                                                                        heard):
    forget_the_helpers_shortcuts(session)
    with helper_on(session, state_dir(session, "shortcut-" + shortcut)) as helper:
        # Nothing is bound before the host configures a shortcut.
        assert permissions(helper)["listen"] is False
        helper.send({"command": "configure", "shortcut": shortcut})
        assert helper.expect({"event": "log"}, timeout=10)["message"] == PORTAL_WARNING
        if not heard:
            assert helper.next(timeout=10)["message"] == SUPER_WARNING
        # The dialog waits for the user: the shortcut cannot be heard yet.
        wait_until(lambda: "'Add Keyboard Shortcuts'" in windows(session), 20,
                   "GNOME's shortcut dialog")
        assert permissions(helper)["listen"] is False
        answer = dialog(session, "answer", "Add Keyboard Shortcuts", "press:Add")
        assert answer.stdout.strip() == "answered", answer.stdout + windows(session)

        def type_shortcut():
            for key in keys:
                session.keyboard.press(key)
            for key in reversed(keys):
                session.keyboard.release(key)

        if not heard:
            time.sleep(1)
            assert permissions(helper)["listen"] is False
            type_shortcut()
            helper.no_event(1.0)
            assert permissions(helper)["listen"] is False
            return
        wait_until(lambda: permissions(helper)["listen"], 15, "listen once bound")
        type_shortcut()
        assert helper.next(timeout=5) == DOWN
        # GNOME 48 reports the press alone: the next press lets the shortcut go. A portal that
        # reports the release lets it go at once.
        try:
            released = helper.next(timeout=1.0)
        except TimeoutError:
            type_shortcut()
            released = helper.next(timeout=5)
        assert released == UP
        helper.no_event(0.5)
