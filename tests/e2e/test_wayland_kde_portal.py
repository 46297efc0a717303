"""The push-to-talk shortcut through KDE's own portal backend (xdg-desktop-portal-kde) on a
private KWin 6 session, typed through the compositor: nothing is heard before the shortcut is
bound, and the shortcut KDE binds is heard from the keyboard.

KWin 6 only (Debian 13's chroot): Debian 12 has no xdg-desktop-portal-kde here, and there the
shortcut portal's tests run a test backend (test_wayland_portal)."""

import contextlib
import os
import subprocess

import pytest

from helperproc import helper_binary, session_helper
from kwin_desktop import KwinDesktop
from wayland_desktop import wait_until

KDE_BACKEND = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
PORTAL_FRONTEND = "/usr/libexec/xdg-desktop-portal"
APP_ID = "org.pluvo.Helper"
KEY_RIGHTALT = 100

PORTAL_WARNING = ("The desktop's shortcut portal reports only the shortcut itself: another key "
                  "pressed with it and Escape are not seen.")
DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}

pytestmark = pytest.mark.skipif(
    not os.path.exists(KDE_BACKEND),
    reason="xdg-desktop-portal-kde is not installed (test_wayland_portal runs a test backend)")


@pytest.fixture(scope="module")
def session():
    with KwinDesktop() as d:
        if d.kwin_version < (6,):
            pytest.skip(f"KWin {d.kwin_version}: the session fixture chooses KDE's portal "
                        "backend from KWin 6 on")
        # The portal knows the helper by its application id where its desktop entry is
        # installed, as the package installs it.
        d.grant(d.runnable(helper_binary()), [], name=APP_ID)
        d.no_keyboards = os.path.join(d.root, "no-keyboards")
        os.mkdir(d.no_keyboards)
        os.chown(d.no_keyboards, d.uid, d.gid)
        d.stop_stray_portals()
        log = open(os.path.join(d.root, "log", "portal.log"), "ab")
        try:
            d.frontend = d.spawn([PORTAL_FRONTEND, "--replace"], name="xdg-desktop-portal",
                                 env={"XDG_CURRENT_DESKTOP": "KDE"}, stdout=log,
                                 stderr=subprocess.STDOUT)
        finally:
            log.close()
        wait_until(lambda: shortcuts_portal(d), 30, "KDE's GlobalShortcuts portal")
        yield d
        assert d.alive(), "KWin ended during the tests:\n" + d.log_tail("kwin.log")


def shortcuts_portal(d):
    out = d.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                 "--object-path", "/org/freedesktop/portal/desktop", "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.GlobalShortcuts",
                 "version"], check=False, timeout=5)
    return out.returncode == 0


@contextlib.contextmanager
def helper_on(session):
    # No keyboard to read and no DISPLAY: the portal is the only key route.
    with session_helper(session, env={"PLUVO_INPUT_DIRECTORY": session.no_keyboards,
                                      "DISPLAY": None}) as h:
        h.ready(timeout=20)
        yield h
    assert h.stderr == b"", h.stderr.decode(errors="replace")


def listen(helper):
    helper.send({"command": "permissions"})
    return helper.expect({"event": "permissions"}, timeout=10)["listen"]


def test_the_shortcut_kde_binds_is_heard_only_once_bound(session):
    with helper_on(session) as helper:
        assert listen(helper) is False, "nothing is bound before a shortcut is configured"
        helper.send({"command": "configure", "shortcut": "rightOption"})
        assert helper.expect({"event": "log"}, timeout=10)["message"] == PORTAL_WARNING
        # KDE's portal of Plasma 6.3 binds the proposed key without a dialog and names it in
        # its answer.
        wait_until(lambda: listen(helper), 15, "listen once KDE bound the shortcut")
        # A modifier key alone is one of KWin's modifier-only shortcuts: it fires when the key
        # is let go, and the portal reports its press and its release together then.
        session.keyboard.press(KEY_RIGHTALT)
        session.keyboard.release(KEY_RIGHTALT)
        assert [helper.next(timeout=5), helper.next(timeout=5)] == [DOWN, UP]
        helper.no_event(0.5)
