"""The push-to-talk shortcut from the desktop's GlobalShortcuts portal, on a private sway
session where no keyboard can be read: the real xdg-desktop-portal frontend on the session's
bus, with a fake backend (tests/tools/fake_shortcuts_portal.py) that binds what it is asked
to and is told when to activate the shortcut."""

import json
import os
import subprocess
import time

import pytest

from fake_keyboards import KEY_RIGHTALT, FakeKeyboards
from helperproc import helper_binary, session_helper
from wayland_desktop import WaylandDesktop, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
BACKEND = os.path.join(HERE, "..", "tools", "fake_shortcuts_portal.py")

DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
NOT_BOUND_WARNING = ("The desktop's shortcut portal did not bind the push-to-talk shortcut: it "
                     "is not seen until the user binds it in the desktop's settings.")
PORTAL_WARNING = ("The desktop's shortcut portal reports only the shortcut itself: another key "
                  "pressed with it and Escape are not seen.")
NO_KEYS_WARNING = ("No key can be watched on this session: membership of the input group, or a "
                   "desktop with the shortcut portal, would let the helper see the shortcut.")


@pytest.fixture(scope="module")
def session():
    with WaylandDesktop(keyboard=False, accessibility=False) as d:
        portals = os.path.join(d.root, "portals")
        os.mkdir(portals, 0o755)
        with open(os.path.join(portals, "pluvotest.portal"), "w") as f:
            f.write("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.pluvotest\n"
                    "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=sway\n")
        d.portals = portals
        d.no_keyboards = os.path.join(d.root, "input")
        os.mkdir(d.no_keyboards, 0o755)
        yield d


class Portal:
    """The fake backend and the frontend, started for one test."""

    def __init__(self, session):
        self.session = session
        self.backend = session.spawn(["/usr/bin/python3", session.runnable(BACKEND)],
                                     name="fake portal backend", stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.backend.stdout.readline().strip() == "ready"
        self.frontend = session.spawn(["/usr/libexec/xdg-desktop-portal", "--replace"],
                                      name="xdg-desktop-portal",
                                      env={"XDG_DESKTOP_PORTAL_DIR": session.portals})
        wait_until(self.serves, 15, "the GlobalShortcuts portal", interval=0.1)

    def serves(self):
        out = self.session.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
             "--object-path", "/org/freedesktop/portal/desktop", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.GlobalShortcuts",
             "version"], check=False, timeout=5)
        return out.returncode == 0

    def command(self, line):
        self.backend.stdin.write(line + "\n")
        self.backend.stdin.flush()
        return self.backend.stdout.readline().strip()

    def bound(self):
        return json.loads(self.command("bound"))

    def stop(self):
        for proc in (self.frontend, self.backend):
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=5)


@pytest.fixture
def portal(session):
    p = Portal(session)
    yield p
    p.stop()


@pytest.fixture
def diagnostics(session):
    path = os.path.join(session.root, "diagnostics.txt")
    with open(path, "w"):
        pass
    os.chown(path, session.uid, session.gid)
    yield path
    os.unlink(path)


@pytest.fixture
def helper(session, portal, diagnostics):
    with session_helper(session, env={"PLUVO_INPUT_DIRECTORY": session.no_keyboards,
                                      "PLUVO_HELPER_DIAGNOSTICS": diagnostics}) as h:
        h.ready()
        yield h


def why_listen_is_false(diagnostics):
    """The reason the diagnostics gave for the last `"listen":false`."""
    with open(diagnostics) as f:
        reasons = [line.split("listen false: ", 1)[1].strip() for line in f
                   if "permissions: listen false: " in line]
    return reasons[-1] if reasons else None


def settled(h):
    h.send({"command": "permissions"})
    return h.expect({"event": "permissions"})


def bind(helper, portal, shortcut, trigger):
    helper.send({"command": "configure", "shortcut": shortcut})
    assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                       "message": PORTAL_WARNING}
    wait_until(lambda: portal.bound() == [["push-to-talk", trigger]], 10, "the binding")


def test_the_portals_shortcut_goes_down_and_up(helper, portal):
    bind(helper, portal, "rightOption", "Alt_R")
    # Heard once the portal's answer reached the helper, right after the backend's.
    wait_until(lambda: settled(helper)["listen"] is True, 10, "listen once bound")
    # One binding for one configure: no dialog is shown twice.
    assert portal.command("binds") == "1"
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP
    # Another shortcut of the same session is not the helper's.
    portal.command("activate something-else")
    helper.no_event(0.3)

    # A new shortcut is bound in a new session; the warning is not said again.
    helper.send({"command": "configure", "shortcut": "controlOption"})
    wait_until(lambda: portal.bound() == [["push-to-talk", "CTRL+Alt_L"]], 10, "the binding")
    helper.send({"command": "escape", "watch": True})
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP
    helper.no_event(0.3)


def test_the_portal_vanishing_lets_the_shortcut_go(helper, portal):
    bind(helper, portal, "rightCommand", "Super_R")
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.stop()
    assert helper.next(timeout=5) == UP
    # Nothing serves now: the frontend comes back on demand without the backend.
    assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                       "message": NO_KEYS_WARNING}
    assert settled(helper)["listen"] is False


def test_a_dismissed_binding_is_asked_again_on_prompt(helper, portal):
    portal.command("refuse")
    helper.send({"command": "configure", "shortcut": "rightShift"})
    wait_until(lambda: portal.command("binds") == "1", 10, "the first binding")
    # The portal's answer reaches the helper right after the backend's.
    time.sleep(0.5)
    settled(helper)
    assert portal.bound() == []
    helper.send({"command": "permissions", "prompt": True})
    wait_until(lambda: portal.bound() == [["push-to-talk", "Shift_R"]], 10, "the binding")
    portal.command("activate push-to-talk")
    assert helper.expect(DOWN) == DOWN


def test_a_binding_without_the_shortcut_is_no_listening_until_the_user_binds_it(helper, portal):
    # KDE's portal of Plasma 5.27 answers a binding with success and no shortcut.
    portal.command("empty")
    helper.send({"command": "configure", "shortcut": "rightControl"})
    assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                       "message": PORTAL_WARNING}
    assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                       "message": NOT_BOUND_WARNING}
    assert settled(helper)["listen"] is False
    helper.no_event(0.3)
    # The user binds it in the desktop's settings: the shortcut is heard from then on.
    portal.command("change")
    wait_until(lambda: settled(helper)["listen"] is True, 10, "listen to come back")
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP


def test_a_keyboard_that_appears_takes_over_from_the_portal(session, portal):
    with FakeKeyboards(parent=session.root) as kb, \
            session_helper(session, env={"PLUVO_INPUT_DIRECTORY": kb.directory}) as h:
        h.ready()
        bind(h, portal, "rightOption", "Alt_R")
        portal.command("activate push-to-talk")
        assert h.next() == DOWN
        kb.add("event0")
        # The portal's hold ends with the route; the keyboard serves from now on.
        assert h.next(timeout=5) == UP
        wait_until(lambda: kb.readers("event0") == 1, 5, "the keyboard opened")
        portal.command("deactivate push-to-talk")
        portal.command("activate push-to-talk")
        h.no_event(0.3)
        kb.tap("event0", KEY_RIGHTALT)
        assert [h.next(), h.next()] == [DOWN, UP]


def test_listen_is_false_until_the_portal_has_bound_the_shortcut(helper, portal, diagnostics):
    # The portal is there, but nothing is bound before the host configures a shortcut.
    assert settled(helper)["listen"] is False
    assert "once the host configures one" in why_listen_is_false(diagnostics)
    portal.command("hold")  # the portal's dialog waits for the user
    helper.send({"command": "configure", "shortcut": "rightOption"})
    assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                       "message": PORTAL_WARNING}
    wait_until(lambda: portal.command("binds") == "1", 10, "the binding asked for")
    assert settled(helper)["listen"] is False
    assert "has not answered the binding" in why_listen_is_false(diagnostics)
    portal.command("answer")
    wait_until(lambda: settled(helper)["listen"] is True, 10, "listen once bound")
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP


@pytest.mark.parametrize("answer,bound", [
    # The user left the shortcut without keys in the portal's dialog.
    ("keyless", False),
    # The answer names no shortcut; the session's list (ListShortcuts) names it with its keys.
    ("unlisted", True),
    # GNOME 48's portal answers a binding that succeeded with code 2 and the shortcuts.
    ("failing", True),
])
def test_what_the_portal_answers_decides_whether_the_shortcut_is_heard(helper, portal,
                                                                       diagnostics, answer,
                                                                       bound):
    portal.command(answer)
    helper.send({"command": "configure", "shortcut": "rightShift"})
    assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                       "message": PORTAL_WARNING}
    if bound:
        wait_until(lambda: settled(helper)["listen"] is True, 10, "listen once listed")
        helper.no_event(0.3)
    else:
        assert helper.next(timeout=10) == {"event": "log", "level": "warn",
                                           "message": NOT_BOUND_WARNING}
        assert settled(helper)["listen"] is False
        assert "bound no key" in why_listen_is_false(diagnostics)
    # A press that comes through is heard whatever the answer said, and counts from then on.
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP
    assert settled(helper)["listen"] is True


def test_a_portal_that_reports_no_release_lets_go_at_the_next_press(helper, portal):
    # GNOME 48's portal reports each press of the shortcut and never its release: the shortcut
    # must not stay down for good.
    bind(helper, portal, "rightCommand", "Super_R")
    for _ in range(2):
        portal.command("activate push-to-talk")
        assert helper.next() == DOWN
        portal.command("activate push-to-talk")
        assert helper.next() == UP
    # A portal that reports a release is taken at its word from then on.
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP
    portal.command("activate push-to-talk")
    assert helper.next() == DOWN
    portal.command("activate push-to-talk")
    helper.no_event(0.3)
    portal.command("deactivate push-to-talk")
    assert helper.next() == UP


def test_the_doctor_shows_the_portal_as_offered_and_not_yet_heard(session, portal):
    out = session.run([session.runnable(helper_binary()), "--doctor"],
                      env={"PLUVO_INPUT_DIRECTORY": session.no_keyboards}, text=True,
                      timeout=30)
    assert out.stderr == ""
    text = out.stdout
    assert "the GlobalShortcuts portal (where the desktop's portal offers it): offered, hears " \
           "nothing yet, it hears the shortcut only once it has bound it" in text, text
    assert "- keys: or confirm the shortcut portal's dialog when the host sets the shortcut" \
        in text, text
