"""The helper on a private KDE Plasma-like session: KWin (5.27 on Debian 12, 6.3 on Debian 13)
on a virtual output with XWayland, the helper's DISPLAY unset unless a test says otherwise, no
readable keyboard, no uinput. The windows are GTK 3, GTK 4 and Qt (6 where PyQt6 is installed,
else 5) windows native on Wayland, and GTK 3 and xterm windows of XWayland.

The paste keystroke goes through KWin's fake input where the helper's desktop entry grants it,
else through the remote-desktop portal (the real xdg-desktop-portal frontend with the test
backend typing through fake input, as KDE's backend does). The front window comes from KWin's
window list (granted; XWayland's active window tells more of the X11 windows it names) or from
a KWin script. KWin starts with XwaylandEavesdrops=All in a kwinrc to which it adds its own
Tiling groups."""

import contextlib
import os
import subprocess
import time

import pytest

from fieldapps import APPS, Gtk4Fields, expected_field
from helperproc import helper_binary, read_until, session_helper
from kwin_desktop import FAKE_INPUT, WINDOW_LIST, KwinDesktop
from pastekit import GTK4_TARGET_APP, QT_TARGET_APP, JsonProcess, Target, png
from wayland_apps import ClipboardOwner, wl_paste
from wayland_desktop import KEY_A, KEY_LEFTCTRL, wait_until

DOWN = {"event": "key", "state": "down"}
UP = {"event": "key", "state": "up"}
KEY_RIGHTCTRL = 97
TEXT = "text/plain;charset=utf-8"

# The applications' own entries, by which the helper names them.
ENTRIES = {
    "org.pluvo.Fields4.desktop": "Name=Pluvo Fields 4\n",
    "org.pluvo.QtFields.desktop": "Name=Pluvo Qt Fields\n",
}


@pytest.fixture(scope="module")
def session():
    grants = [(helper_binary(), [FAKE_INPUT, WINDOW_LIST], "org.pluvo.Helper")]
    with KwinDesktop(kwinrc="[Xwayland]\nXwaylandEavesdrops=All\n", grants=grants) as d:
        d.granted = d.runnable(helper_binary())
        d.no_keyboards = os.path.join(d.root, "no-keyboards")
        os.mkdir(d.no_keyboards)
        os.chown(d.no_keyboards, d.uid, d.gid)
        d.files = os.path.join(d.root, "files")
        os.mkdir(d.files)
        os.chown(d.files, d.uid, d.gid)
        for name, body in ENTRIES.items():
            d.add_application(name, body)
        yield d
        assert d.alive(), "KWin ended during the tests:\n" + d.log_tail("kwin.log")
        # The session's keyboard tool lets go of everything it made (a sanitized build's leak
        # check ends it with another status).
        keyboard, d.keyboard = d.keyboard, None
        keyboard.close()
        status = keyboard.proc.returncode
        assert status == 0, f"the keyboard tool ended with status {status}"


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


# The first answer of a helper waits for its start, each step of which has its own bound (the
# compositor's first answer: KWin 5.27 looks up a granted program's entry in 0.5-1 s on an idle
# machine, 2-5 s on a loaded one with a sanitized helper; the session bus; a restored portal
# session): the tests wait longer than those together.
FIRST_ANSWER = 20


def permissions(helper, prompt=False, timeout=FIRST_ANSWER):
    helper.send({"command": "permissions", "prompt": prompt})
    return helper.expect({"event": "permissions"}, timeout=timeout)


def paste(helper, text, id="p", mode="paste", timeout=10):
    helper.send({"command": "paste", "id": id, "text": text, "mode": mode})
    return helper.expect({"event": "pasted", "id": id}, timeout=timeout)


def diagnostics_file(session, name):
    path = os.path.join(session.files, name)
    with open(path, "w"):
        pass
    os.chown(path, session.uid, session.gid)
    return path


def x11_active_pid(session):
    """The process of XWayland's active window (`_NET_WM_PID`), or None."""
    out = session.run(["xdotool", "getactivewindow", "getwindowpid"], check=False, text=True)
    return int(out.stdout) if out.returncode == 0 and out.stdout.strip().isdigit() else None


class Xterm:
    """xterm on XWayland, running a shell that hands every byte it gets to a file at once; in
    front once started. Driven like pastekit.Target where the paste tests need it."""

    def __init__(self, session):
        self.session = session
        name = f"xterm-{time.monotonic_ns()}"
        self.typed = os.path.join(session.files, name + ".typed")
        ready = os.path.join(session.files, name + ".ready")
        shell = f"stty -icanon -echo; : > {ready}; exec cat > {self.typed}"
        self.proc = session.spawn(["xterm", "-e", "sh", "-c", shell], name="xterm")
        self.pid = self.proc.pid
        wait_until(lambda: os.path.exists(ready), 20, "xterm's shell")
        wait_until(lambda: x11_active_pid(session) == self.pid, 20, "xterm in front")

    def text(self):
        with open(self.typed, "rb") as f:
            return f.read().decode()

    def wait_length(self, length, timeout=10.0):
        wait_until(lambda: len(self.text()) >= length, timeout, "the text in xterm")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


@pytest.fixture(params=["gtk", "gtk4", "qt", "x11", "xterm"])
def target(request, session):
    if request.param == "gtk":
        t = Target(session, present_once=True)
    elif request.param == "gtk4":
        t = Target(session, present_once=True, app=GTK4_TARGET_APP)
    elif request.param == "qt":
        t = Target(session, present_once=True, app=QT_TARGET_APP)
    elif request.param == "xterm":
        t = Xterm(session)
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
        # xterm's Shift+Insert pastes PRIMARY, which KWin carries to XWayland; a helper of a
        # Plasma session sees XWayland too.
        with helper_on(session, x11=target.kind == "xterm") as helper:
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
    session.stop_stray_portals()  # no portal offers a keyboard either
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
    if session.kde_portal():
        session.stop_stray_portals()  # the window's toolkit had the bus start KDE's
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
    session.stop_stray_portals()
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


def remote_desktop_devices(session):
    """The device types the session's portal offers for remote desktops (the bus starts it)."""
    out = session.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                       "--object-path", "/org/freedesktop/portal/desktop", "--method",
                       "org.freedesktop.DBus.Properties.Get",
                       "org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes"],
                      check=False, text=True, timeout=30)
    if out.returncode != 0 or "uint32" not in out.stdout:
        return 0
    return int(out.stdout.split("uint32")[1].split(">")[0])


def test_kdes_own_portal_types_for_an_ungranted_helper_once_the_user_consents(session):
    if not session.kde_portal():
        pytest.skip("xdg-desktop-portal-kde for KWin 6 is not installed (Debian 12's test "
                    "machines run KWin 5.27 without KDE's portal backend)")
    wait_until(lambda: remote_desktop_devices(session) & 1, 30, "KDE's portal with a keyboard")
    ungranted = session.runnable(session.copy(helper_binary(), "portal-pluvo-helper"))
    out = session.run([ungranted, "--doctor"], env={"DISPLAY": None}, text=True, timeout=30)
    assert "the remote-desktop portal (while the desktop's portal offers a keyboard): serves, " \
           "types once the user consents" in out.stdout, out.stdout
    log = diagnostics_file(session, "kde-portal.txt")
    with helper_on(session, granted=False, diagnostics=log) as helper:
        # Nothing is typed before the user says yes in KDE's dialog.
        assert permissions(helper)["post"] is False
    with open(log) as f:
        text = f.read()
    assert "permissions: post false: no remote-desktop portal session stands (it starts on a " \
           "permissions prompt once the user consents)" in text, text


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
            answer = front(helper)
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
    return helper.expect({"event": "frontApp", "id": "again"}, timeout=FIRST_ANSWER).get(
        "processId")


def front(helper, id="f"):
    helper.send({"command": "frontApp", "id": id})
    return helper.expect({"event": "frontApp", "id": id}, timeout=FIRST_ANSWER)


FIELD = "dictated ✓ words\nand a second line"


class QtFields(JsonProcess):
    """apps/qt_fields.py with its plain text field focused, the text selected in it."""

    def __init__(self, session, text, start, end):
        super().__init__(session, ["/usr/bin/python3", os.path.join(APPS, "qt_fields.py"),
                                   "--desktop-file", "org.pluvo.QtFields", "--focus", "plain",
                                   text, str(start), str(end)])
        hello = self.expect(lambda m: True, 60)
        assert hello.get("ready"), hello
        self.pid = hello["pid"]

    def stop(self):
        self.close()


def fields_window(session, kind):
    """A window of `kind` with FIELD's characters 2 to 9 selected in its focused field (xterm
    has no field a reader sees)."""
    if kind == "gtk4":
        return Gtk4Fields(session, "--name", "org.pluvo.Fields4", "--app-id", "org.pluvo.Fields4",
                          "--focus", "view", FIELD, "2", "9")
    if kind == "qt":
        return QtFields(session, FIELD, 2, 9)
    xterm = Xterm(session)
    xterm.stop = xterm.close
    return xterm


# What the helper tells of each window: its names, and what readField reads in it.
WINDOWS = [
    ("gtk4", {"bundleId": "org.pluvo.Fields4", "name": "Pluvo Fields 4"},
     expected_field(FIELD, 2, 9)),
    ("qt", {"bundleId": "org.pluvo.QtFields", "name": "Pluvo Qt Fields"},
     expected_field(FIELD, 2, 9)),
    # xterm shows the accessibility bus nothing; it is named by its class through XWayland.
    ("xterm", {"bundleId": "debian-xterm", "name": "XTerm"},
     {"event": "field", "status": "noFocus"}),
]


@pytest.mark.parametrize("kind,names,field", WINDOWS, ids=[w[0] for w in WINDOWS])
def test_the_window_in_front_is_named_and_its_field_read(session, kind, names, field):
    window = fields_window(session, kind)
    try:
        with helper_on(session, x11=True) as helper:
            wait_until(lambda: front_pid(helper) == window.pid, 20, f"the {kind} window in front")
            assert front(helper) == {"event": "frontApp", "id": "f", **names,
                                     "processId": window.pid}
            read_until(helper, window.pid, field)
    finally:
        window.stop()


HIDDEN_ACTIVE = os.path.join(APPS, "x11_hidden_active.py")


def test_a_wayland_window_in_front_is_named_while_xwayland_names_a_window_of_its_own(session):
    # When a Wayland window takes the focus from an X11 one, KWin 6.7 names a hidden X11 window
    # of its own (0x200000, 1x1, no class, no process) as XWayland's active window, as mutter
    # does; KWin 5.27 and 6.3 name none, and a stand-in names one there. KWin's window list
    # says which window is in front.
    xterm = Xterm(session)
    window = fields_window(session, "gtk4")
    hidden = None
    try:
        with helper_on(session, x11=True) as helper:
            wait_until(lambda: front_pid(helper) == window.pid, 20, "the GTK 4 window in front")
            assert front(helper) == {"event": "frontApp", "id": "f", **WINDOWS[0][1],
                                     "processId": window.pid}
            hidden = JsonProcess(session, ["/usr/bin/python3", HIDDEN_ACTIVE])
            named = hidden.expect(lambda m: "window" in m, 20)
            assert named["active"] == named["window"], named
            assert front(helper) == {"event": "frontApp", "id": "f", **WINDOWS[0][1],
                                     "processId": window.pid}
            read_until(helper, window.pid, WINDOWS[0][2])
    finally:
        if hidden:
            hidden.close()
        window.stop()
        xterm.close()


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


SLOW_BUS = os.path.join(APPS, "slow_bus.py")


def test_a_session_bus_slow_to_answer_at_start_still_brings_the_portal_and_the_script(
        session, portal):
    # On a loaded machine the session bus took longer than a question's bound to take the
    # helper in: the run then had no portal for the keystroke (and no KWin script) for good,
    # though the consent was kept.
    portal("frontend")
    state = state_dir(session, "slow-bus")
    with helper_on(session, granted=False, env={"XDG_STATE_HOME": state}) as helper:
        permissions(helper, prompt=True)
        wait_until(lambda: permissions(helper)["post"], 15, "the portal session")
    bus = session.env["DBUS_SESSION_BUS_ADDRESS"].split("unix:path=", 1)[1].split(",")[0]
    slow = os.path.join(session.env["XDG_RUNTIME_DIR"], "slow-bus")
    relay = session.spawn(["/usr/bin/python3", SLOW_BUS, slow, bus, "0.6"], name="slow_bus",
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    log = diagnostics_file(session, "slow-bus.txt")
    try:
        assert relay.stdout.readline() == b"ready\n"
        env = {"XDG_STATE_HOME": state, "DBUS_SESSION_BUS_ADDRESS": f"unix:path={slow}"}
        with helper_on(session, granted=False, env=env, diagnostics=log) as helper:
            assert permissions(helper)["post"] is True
        with open(log) as f:
            text = f.read()
        assert "a KWin script (KWin is on the session bus)" in text, text
        assert session.stats()["restored"] >= 1
    finally:
        relay.stdin.close()
        relay.wait(timeout=5)
