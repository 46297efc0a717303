"""The helper on a private KDE Plasma-like session: KWin 5.27 on a virtual output with XWayland,
the helper's DISPLAY unset unless a test says otherwise, no readable keyboard, no uinput.

The paste keystroke goes through KWin's fake input where the helper's desktop entry grants it,
else through the remote-desktop portal (the real xdg-desktop-portal frontend with the test
backend typing through fake input, as KDE's backend does). The front window comes from KWin's
window list (granted) or from a KWin script. KWin starts with XwaylandEavesdrops=All in a kwinrc
to which it adds its own Tiling groups."""

import contextlib
import os
import time

import pytest

from helperproc import helper_binary, session_helper
from kwin_desktop import FAKE_INPUT, WINDOW_LIST, KwinDesktop
from pastekit import QT_TARGET_APP, Target, png
from wayland_apps import ClipboardOwner, wl_paste
from wayland_desktop import KEY_A, KEY_LEFTCTRL, wait_until

DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
KEY_RIGHTCTRL = 97
TEXT = "text/plain;charset=utf-8"


@pytest.fixture(scope="module")
def session():
    with KwinDesktop(kwinrc="[Xwayland]\nXwaylandEavesdrops=All\n",
                     grants=[(helper_binary(), [FAKE_INPUT, WINDOW_LIST], "org.pluvo.Helper")]) as d:
        d.granted = d.runnable(helper_binary())
        d.no_keyboards = os.path.join(d.root, "no-keyboards")
        os.mkdir(d.no_keyboards)
        os.chown(d.no_keyboards, d.uid, d.gid)
        d.files = os.path.join(d.root, "files")
        os.mkdir(d.files)
        os.chown(d.files, d.uid, d.gid)
        yield d
        assert d.alive(), "KWin ended during the tests:\n" + d.log_tail("kwin.log")


@contextlib.contextmanager
def helper_on(session, granted=True, x11=False, env=None, diagnostics=None):
    """The helper as a KDE user starts it: granted by its desktop entry (or not), with or
    without DISPLAY; it must write nothing on standard error."""
    changes = {"PLUVO_INPUT_DIRECTORY": session.no_keyboards, **(env or {})}
    if not x11:
        changes["DISPLAY"] = None
    if diagnostics:
        changes["PLUVO_HELPER_DIAGNOSTICS"] = diagnostics
    binary = None if granted else session.copy(helper_binary(), "ungranted-pluvo-helper")
    with session_helper(session, env=changes, binary=binary) as h:
        h.ready(timeout=20)
        yield h
    assert h.stderr == b"", h.stderr.decode(errors="replace")


def permissions(helper, prompt=False):
    helper.send({"command": "permissions", "prompt": prompt})
    return helper.expect({"event": "permissions"})


def paste(helper, text, id="p", mode="paste", timeout=10):
    helper.send({"command": "paste", "id": id, "text": text, "mode": mode})
    return helper.expect({"event": "pasted", "id": id}, timeout=timeout)


def diagnostics_file(session, name):
    path = os.path.join(session.files, name)
    with open(path, "w"):
        pass
    os.chown(path, session.uid, session.gid)
    return path


@pytest.fixture(params=["gtk", "qt", "x11"])
def target(request, session):
    if request.param == "gtk":
        t = Target(session, present_once=True)
    elif request.param == "qt":
        t = Target(session, present_once=True, app=QT_TARGET_APP)
    else:
        t = session.target(x11=True)
    t.kind = request.param
    yield t
    t.close()


# -- the paste keystroke ----------------------------------------------------------------------


def test_a_paste_lands_and_the_users_text_and_image_come_back_byte_for_byte(session, target):
    image = png(200_000)
    user = {TEXT: "the user's own words ✓".encode(), "image/png": image}
    owner = ClipboardOwner(session, user)
    try:
        with helper_on(session) as helper:
            assert permissions(helper)["post"] is True
            dictated = f"dictated into {target.kind}"
            outcome = paste(helper, dictated)
            assert outcome["result"] == "read", outcome
            target.wait_length(len(dictated))
            assert target.text() == dictated
            # The user's clipboard is the helper's to serve now, exactly as it was.
            assert wl_paste(session, TEXT) == user[TEXT]
            assert wl_paste(session, "image/png") == image
    finally:
        owner.close()


def test_without_the_grant_post_is_false_and_the_diagnostics_say_why(session):
    log = diagnostics_file(session, "ungranted.txt")
    with helper_on(session, granted=False, diagnostics=log) as helper:
        assert permissions(helper)["post"] is False
        assert paste(helper, "goes nowhere")["result"] == "failed"
    with open(log) as f:
        text = f.read()
    assert "permissions: post false: KWin grants this program no fake input: a desktop entry " \
           "with Exec=" in text, text
    assert "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input would" in text, text


def test_xtest_alone_gives_no_post_yet_still_pastes_into_an_x11_window(session):
    # Without the grant and without a portal, XTEST through XWayland is the only keystroke: it
    # reaches the X11 window in front, and no Wayland window.
    log = diagnostics_file(session, "xtest-only.txt")
    x11 = session.target(x11=True)
    try:
        with helper_on(session, granted=False, x11=True, diagnostics=log) as helper:
            assert permissions(helper)["post"] is False
            assert paste(helper, "through XTEST")["result"] == "read"
            x11.wait_length(len("through XTEST"))
            assert x11.text() == "through XTEST"
    finally:
        x11.close()
    with open(log) as f:
        text = f.read()
    assert "permissions: post false: the paste keystroke goes through XTEST alone, which " \
           "reaches XWayland's windows only" in text, text
    assert "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input would" in text, text


def test_the_doctor_tells_an_ungranted_helper_how_to_get_the_keystroke(session):
    ungranted = session.runnable(session.copy(helper_binary(), "doctor-pluvo-helper"))
    out = session.run([ungranted, "--doctor"], env={"DISPLAY": None}, text=True, timeout=30)
    assert out.stderr == ""
    text = out.stdout
    assert "XDG_CURRENT_DESKTOP KDE" in text, text
    assert "a KWin script (KWin is on the session bus): serves" in text, text
    assert "the remote-desktop portal (while the desktop's portal offers a keyboard): does not " \
           "serve now, no running portal offers a remote-desktop keyboard" in text, text
    assert (f"- paste chord: add KWin's grant, a desktop entry in ~/.local/share/applications "
            f"with Exec={ungranted} and X-KDE-Wayland-Interfaces=") in text, text
    assert "- keys: join the input group" in text, text
    # Granted, the keystroke serves.
    granted = session.run([session.granted, "--doctor"], env={"DISPLAY": None}, text=True,
                          timeout=30).stdout
    assert "KWin's fake input (KWin grants this program fake input): serves" in granted, granted
    assert "KWin's window list (KWin grants this program its window list): serves" in granted


def test_the_route_can_be_forced_and_the_diagnostics_name_it(session):
    log = diagnostics_file(session, "forced.txt")
    with helper_on(session, diagnostics=log,
                   env={"PLUVO_HELPER_ROUTES": "chord=none,front-window=kwin-script"}) as helper:
        assert permissions(helper)["post"] is False
    with open(log) as f:
        text = f.read()
    assert "paste chord: none: turned off by PLUVO_HELPER_ROUTES" in text, text
    assert "front window: a KWin script (forced by PLUVO_HELPER_ROUTES)" in text, text


# -- the window in front ----------------------------------------------------------------------


@pytest.mark.parametrize("granted", [True, False], ids=["window-list", "kwin-script"])
def test_a_window_without_accessibility_is_named(session, granted):
    target = Target(session, present_once=True, wm_class="org.pluvo.NoAccessibility")
    try:
        with helper_on(session, granted=granted) as helper:
            helper.send({"command": "frontApp", "id": "f"})
            answer = helper.expect({"event": "frontApp", "id": "f"})
            assert answer.get("processId") == target.proc.pid, answer
            assert answer.get("bundleId") == "org.pluvo.NoAccessibility", answer
            # Another window comes to the front: the next answer names it.
            other = Target(session, present_once=True)
            try:
                wait_until(lambda: front_pid(helper) == other.proc.pid, 10, "the new window")
            finally:
                other.close()
    finally:
        target.close()


def front_pid(helper):
    helper.send({"command": "frontApp", "id": "again"})
    return helper.expect({"event": "frontApp", "id": "again"}).get("processId")


# -- keys through XWayland --------------------------------------------------------------------


def test_xwayland_eavesdrops_all_in_kwins_own_kwinrc_gives_key_events(session):
    # KWin wrote its Tiling groups into the kwinrc the session started with.
    assert "[Tiling]" in session.kwinrc_text()
    target = Target(session, present_once=True)
    try:
        with helper_on(session, x11=True) as helper:
            helper.send({"command": "configure", "shortcut": "rightControl"})
            assert permissions(helper)["listen"] is True
            session.keyboard.tap(KEY_RIGHTCTRL)
            assert [helper.next(), helper.next()] == [DOWN, UP]
            session.keyboard.press(KEY_RIGHTCTRL)
            assert helper.next() == DOWN
            session.keyboard.tap(KEY_A)
            assert helper.next() == {"event": "key", "state": "otherKey"}
            session.keyboard.release(KEY_RIGHTCTRL)
            assert helper.next() == UP
            # The helper's own Control+V, which XWayland shows too, is no key of the user's.
            session.keyboard.tap(KEY_LEFTCTRL)
            helper.no_event(0.3)
            assert paste(helper, "own keys")["result"] == "read"
            helper.no_event(0.5)
    finally:
        target.close()


# -- the remote-desktop portal ----------------------------------------------------------------


@pytest.fixture
def portal(session):
    def start(role="backend", *flags):
        session.start_portal(role, *flags)
        session.control("SetAnswer", "grant")
        return session
    yield start
    session.stop_portal()


def state_dir(session, name):
    path = os.path.join(session.root, "state-" + name)
    os.makedirs(path, exist_ok=True)
    os.chown(path, session.uid, session.gid)
    return path


def test_without_the_grant_the_portal_types_once_the_user_consents(session, portal):
    portal("backend")
    target = Target(session, present_once=True)
    try:
        with helper_on(session, granted=False,
                       env={"XDG_STATE_HOME": state_dir(session, "backend")}) as helper:
            assert permissions(helper)["post"] is False
            permissions(helper, prompt=True)
            wait_until(lambda: permissions(helper)["post"], 15, "the portal session")
            assert paste(helper, "through the portal")["result"] == "read"
            target.wait_length(len("through the portal"))
        keys = session.stats()["keys"]
        assert keys[-4:] == [[29, True], [47, True], [47, False], [29, False]]
    finally:
        target.close()


def test_a_restored_portal_session_is_waited_for(session, portal):
    portal("frontend")
    state = state_dir(session, "restore")
    with helper_on(session, granted=False, env={"XDG_STATE_HOME": state}) as helper:
        permissions(helper, prompt=True)
        wait_until(lambda: permissions(helper)["post"], 15, "the portal session")
    target = Target(session, present_once=True)
    try:
        with helper_on(session, granted=False, env={"XDG_STATE_HOME": state}) as helper:
            # The session comes back from the token while these wait: no prompt, no retry.
            assert permissions(helper)["post"] is True
            assert paste(helper, "restored at once")["result"] == "read"
            target.wait_length(len("restored at once"))
        stats = session.stats()
        assert stats["prompts"] == 1 and stats["restored"] == 1
    finally:
        target.close()
