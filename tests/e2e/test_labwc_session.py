"""The helper on a private labwc session (labwc_desktop): the window in front and its fields from
the accessibility bus, as labwc has no IPC; the paste keystroke through the helper's virtual
keyboard into a GTK window native on Wayland and into xterm on XWayland, with the user's text
and image given back; and what `permissions` says there. The helper runs as labwc starts a
user's programs: DISPLAY set, no readable keyboard."""

import os
import time

import pytest

from fieldapps import expected_field
from helperproc import session_helper
from labwc_desktop import LabwcDesktop, installed
from pastekit import png
from wayland_apps import AtspiProbe, ClipboardOwner, WaylandGtkFields, wl_copy, wl_paste
from wayland_desktop import KEY_A, KEY_B, KEY_LEFTSHIFT, wait_until

# Each test is skipped rather than the file: pytest counts a file skipped whole as one that
# ran no test, and fails it.
pytestmark = pytest.mark.skipif(not installed(), reason="labwc is not installed")

TEXT = "text/plain;charset=utf-8"
FIELDS = {"bundleId": "org.pluvo.Fields", "name": "Pluvo Fields"}


class LabwcGtkFields(WaylandGtkFields):
    """The GTK 3 window of apps/gtk_fields.py on labwc, native on Wayland. It is in front from
    its start (a window that maps takes the focus) until a newer window is."""

    def __init__(self, desktop, probe, *args):
        self._start(desktop, desktop.runnable(os.path.join(os.path.dirname(__file__), "apps",
                                                           self.SCRIPT)), args, None)
        self.desktop = desktop
        self.probe = probe
        probe.wait_active(self.pid, timeout=20)

    def present(self):
        """Checks that the window is in front: labwc has no IPC that could put it there."""
        self.probe.wait_active(self.pid)


class Xterm:
    """xterm on XWayland running a shell, in front from its start."""

    def __init__(self, desktop):
        self.proc = desktop.spawn(["xterm", "-e", "/bin/sh"], name="xterm",
                                  env={**desktop.x11_env(), "SHELL": "/bin/sh"})
        self.pid = self.proc.pid
        desktop.wait_x11_front(self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


@pytest.fixture(scope="module")
def session():
    with LabwcDesktop() as d:
        d.add_application("org.pluvo.Fields.desktop", "Name=Pluvo Fields\n")
        d.no_keyboards = os.path.join(d.root, "no-keyboards")
        os.mkdir(d.no_keyboards)
        os.chown(d.no_keyboards, d.uid, d.gid)
        d.probe = AtspiProbe(d)
        yield d
        assert d.alive(), "labwc ended during the tests:\n" + d.log_tail("labwc.log")


@pytest.fixture(scope="module")
def app(session):
    fields = LabwcGtkFields(session, session.probe, "--name", "org.pluvo.Fields", "--app-id",
                            "org.pluvo.Fields")
    yield fields
    fields.stop()


@pytest.fixture
def helper(session, app):
    app.present()
    with session_helper(session, env={"PLUVO_INPUT_DIRECTORY": session.no_keyboards}) as h:
        h.ready()
        assert h.env["DISPLAY"] == session.x_display
        yield h
    assert h.stderr == b"", h.stderr.decode(errors="replace")


def ask(helper, command, event, timeout=10, **members):
    helper.send({"command": command, **members})
    return helper.expect({"event": event, **({"id": members["id"]} if "id" in members else {})},
                         timeout=timeout)


def read(helper, pid, id="r"):
    return ask(helper, "readField", "field", id=id, processId=pid)


def paste(helper, text, id="p", timeout=10):
    return ask(helper, "paste", "pasted", timeout=timeout, id=id, text=text, mode="paste")


# -- the session itself ----------------------------------------------------------------------


def test_the_session_types_into_the_window_in_front(session, app):
    assert session.x11_front() is None, "XWayland names no window while a Wayland one is in front"
    app.show("entry", "", 0)
    session.keyboard.tap(KEY_LEFTSHIFT, KEY_A)
    session.keyboard.tap(KEY_B)
    assert session.probe.wait_focus(app.pid, "text", "Ab")["caret"] == 2


# -- the window in front and its fields ------------------------------------------------------


def test_front_app_and_fields_come_from_the_accessibility_bus(session, app, helper):
    assert ask(helper, "frontApp", "frontApp", id="f") == {
        "event": "frontApp", "id": "f", **FIELDS, "processId": app.pid}
    for widget, text, start, end in [("entry", "hello world", 6, 11),
                                     ("view", "two\nlines ✓", 5, 5)]:
        app.show(widget, text, start, end)
        assert read(helper, app.pid) == {**expected_field(text, start, end), "id": "r"}
    app.show("password", "secret words", 3)
    assert read(helper, app.pid)["status"] == "secure"
    app.focus_widget("button")
    assert read(helper, app.pid)["status"] == "notTextField"
    assert read(helper, app.pid + 100000)["status"] == "otherApp"


def test_permissions(helper):
    assert ask(helper, "permissions", "permissions", prompt=False) == {
        "event": "permissions", "accessibility": True, "listen": False, "post": True}


# -- the paste keystroke -----------------------------------------------------------------------


@pytest.mark.parametrize("target", ["gtk", "xterm"])
def test_a_paste_lands_and_the_users_text_and_image_come_back(session, app, helper, target):
    image = png(200_000)
    user = {TEXT: "the user's own words ✓".encode(), "image/png": image}
    wl_copy(session, b"selected by the user", primary=True)
    owner = ClipboardOwner(session, user)
    terminal = None
    try:
        if target == "gtk":
            app.show("entry", "", 0)
            dictated = "dictated into GTK ✓"
            outcome = paste(helper, dictated)
            session.probe.wait_focus(app.pid, "text", dictated)
        else:
            terminal = Xterm(session)
            # xterm pastes the primary selection with Shift+Insert: the helper knows it from
            # XWayland's active window.
            assert ask(helper, "frontApp", "frontApp", id="x")["processId"] == terminal.pid
            out = os.path.join(session.env["TMPDIR"], "xterm-pasted")
            time.sleep(0.5)  # the shell's prompt
            outcome = paste(helper, f"echo pasted into xterm > {out}\n")
            wait_until(lambda: os.path.exists(out) and open(out).read() == "pasted into xterm\n",
                       5, "the shell to run the pasted line")
        assert outcome["result"] == "read", outcome
        # The user's clipboard is the helper's to serve now, exactly as it was.
        assert wl_paste(session, TEXT) == user[TEXT]
        assert wl_paste(session, "image/png") == image
        assert wl_paste(session, primary=True) == b"selected by the user"
    finally:
        owner.close()
        if terminal:
            terminal.stop()
            app.present()  # back in front once xterm is gone
