"""The window in front on compositors of the wlroots family without sway's IPC: the toplevel list
(wlr foreign toplevel) names it by its app id, on sway with its IPC turned off (SWAYSOCK unset
for the helper) and on labwc, which has no IPC. A terminal and a GTK window without
accessibility (NO_AT_BRIDGE=1) are named by their desktop entries; the process comes from the
application's name on the session bus or from the accessibility bus, else is left out; a paste
into foot takes foot's Control+Shift+V. Then Hyprland's and niri's sockets, through stand-ins
(compositor_standin.py) that answer, stall, flood or nest.

Each compositor here gives a window that maps the focus, so a test starts the window it wants in
front and asks the helper until it names it."""

import os
import time

import pytest

from compositor_standin import CompositorStandIn
from fieldapps import APPS, GtkFields
from helperproc import helper_binary, session_helper
from labwc_desktop import LabwcDesktop, installed as labwc_installed
from wayland_apps import AtspiProbe
from wayland_desktop import WaylandDesktop, wait_until

ENTRIES = {
    "org.pluvo.Fields.desktop": "Name=Pluvo Fields\n",
    "pluvo-lower.desktop": "Name=Lower Case Id\n",
}
FIELDS = {"bundleId": "org.pluvo.Fields", "name": "Pluvo Fields"}
FOOT = {"bundleId": "foot", "name": "Foot"}
LOWER = {"bundleId": "pluvo-lower", "name": "Lower Case Id"}
# The helper's own view: no sway IPC (labwc has none anyway), no readable keyboard.
HELPER_ENV = {"SWAYSOCK": None, "I3SOCK": None}


@pytest.fixture(scope="module", params=["sway", "labwc"])
def session(request):
    if request.param == "labwc" and not labwc_installed():
        pytest.skip("labwc is not installed (Debian 13 has it: scripts/suite-desktops.sh)")
    desktop = WaylandDesktop() if request.param == "sway" else LabwcDesktop(x11_clients=False)
    with desktop as d:
        d.kind = request.param
        for name, body in ENTRIES.items():
            d.add_application(name, body)
        d.probe = AtspiProbe(d)
        yield d


class Fields(GtkFields):
    """The GTK 3 window of apps/gtk_fields.py, in front from its start."""

    def __init__(self, session, *args, env=None):
        self._start(session, session.runnable(os.path.join(APPS, self.SCRIPT)), args, env)
        in_front(session, self.pid)


class Terminal:
    """foot running a shell, in front from its start."""

    def __init__(self, session):
        self.proc = session.spawn(["foot", "/bin/sh"], name="foot", env={"SHELL": "/bin/sh"})
        self.pid = self.proc.pid
        in_front(session, self.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)


def in_front(session, pid):
    """On sway, waits until sway says the window of `pid` has the focus (labwc cannot tell)."""
    if session.kind == "sway":
        session.wait_window(pid)
        session.wait_focused(pid)


def front(helper, id="f", timeout=10):
    helper.send({"command": "frontApp", "id": id})
    event = helper.expect({"event": "frontApp", "id": id}, timeout=timeout)
    return {k: v for k, v in event.items() if k not in ("event", "id")}


def named(helper, want, timeout=15):
    """The helper's frontApp once it names `want` (the window may still be mapping)."""
    last = {}

    def seen():
        nonlocal last
        last = front(helper)
        return last == want
    try:
        wait_until(seen, timeout, "the window named", interval=0.1)
    except TimeoutError:
        raise AssertionError(f"frontApp never named {want}; last: {last}") from None
    return last


@pytest.fixture
def helper(session):
    diagnostics = os.path.join(session.env["TMPDIR"], "diagnostics.log")
    with session_helper(session, env={**HELPER_ENV,
                                      "PLUVO_HELPER_DIAGNOSTICS": diagnostics}) as h:
        h.ready()
        h.diagnostics = diagnostics
        yield h
    assert h.stderr == b"", h.stderr.decode(errors="replace")
    os.unlink(diagnostics)


def told(helper):
    with open(helper.diagnostics) as f:
        return f.read()


# -- the toplevel list -----------------------------------------------------------------------


def test_the_toplevel_list_serves_the_front_window(session, helper):
    # The routes are told once the desktop is open, after `ready`.
    wait_until(lambda: "front window: the first that serves: the compositor's toplevel list"
               in told(helper), 10, "the routes told")
    report = doctor(session, HELPER_ENV)
    assert ("the compositor's toplevel list (wlr foreign toplevel) (the compositor lists its "
            "windows to every client): serves") in report, report


def test_a_window_without_accessibility_is_named_by_its_app_id_and_bus_name(session, helper):
    # A GApplication owns its application id on the session bus: that names the process.
    app = Fields(session, "--name", "org.pluvo.Fields", "--app-id", "org.pluvo.Fields",
                 env={"NO_AT_BRIDGE": "1"})
    try:
        named(helper, {**FIELDS, "processId": app.pid})
    finally:
        app.stop()


def test_a_terminal_is_named_by_its_app_id_without_a_process(session, helper):
    terminal = Terminal(session)
    try:
        named(helper, FOOT)
    finally:
        terminal.stop()


def test_an_accessible_window_gets_its_process_from_its_active_frame(session, helper):
    # No application id on the bus: the accessibility bus's active frame of the same title
    # names the process, and its fields are read.
    app = Fields(session, "--name", "pluvo-lower")
    try:
        session.probe.wait_active(app.pid)
        named(helper, {**LOWER, "processId": app.pid})
        app.show("entry", "hello world", 5)
        session.probe.wait_focus(app.pid, "text", "hello world")
        helper.send({"command": "readField", "id": "r", "processId": app.pid})
        assert helper.expect({"event": "field", "id": "r"}, timeout=10) == {
            "event": "field", "id": "r", "status": "read", "before": "hello",
            "after": " world"}
    finally:
        app.stop()


def test_a_paste_into_foot_lands_with_control_shift_v(session, helper):
    out = os.path.join(session.env["TMPDIR"], "foot-pasted")
    terminal = Terminal(session)
    try:
        named(helper, FOOT)
        time.sleep(0.5)  # the shell's prompt
        helper.send({"command": "paste", "id": "p", "text": f"echo pasted into foot > {out}\n",
                     "mode": "paste"})
        event = helper.expect({"event": "pasted", "id": "p"}, timeout=10)
        assert event["result"] == "read", event
        wait_until(lambda: os.path.exists(out) and open(out).read() == "pasted into foot\n", 5,
                   "the shell to run the pasted line")
        assert "paste: Control+Shift+V posted" in told(helper)
    finally:
        terminal.stop()


def test_the_route_can_be_forced(session):
    terminal = Terminal(session)
    try:
        # sway's IPC is there (on sway) but not asked.
        with session_helper(session, env={"PLUVO_HELPER_ROUTES":
                                          "front-window=foreign-toplevel"}) as helper:
            helper.ready()
            named(helper, FOOT)
    finally:
        terminal.stop()


# -- Hyprland's and niri's sockets, through stand-ins ----------------------------------------


def standin_env(session, kind, behaviour, window):
    """A stand-in for `kind`'s socket where the session names it, and the helper's variables
    that name it."""
    owner = (session.uid, session.gid)
    if kind == "hyprland":
        signature = "0123abcd_1700000000_42"
        directory = os.path.join(session.env["XDG_RUNTIME_DIR"], "hypr")
        os.makedirs(os.path.join(directory, signature), exist_ok=True)
        for path in (directory, os.path.join(directory, signature)):
            os.chown(path, *owner)
        standin = CompositorStandIn(kind, os.path.join(directory, signature, ".socket.sock"),
                                    window, behaviour, owner)
        return standin, {"HYPRLAND_INSTANCE_SIGNATURE": signature}
    path = os.path.join(session.env["XDG_RUNTIME_DIR"], "niri.wayland-1.sock")
    standin = CompositorStandIn(kind, path, window, behaviour, owner)
    return standin, {"NIRI_SOCKET": path}


TITLES = {"hyprland": "Hyprland's IPC (HYPRLAND_INSTANCE_SIGNATURE is set)",
          "niri": "niri's IPC (NIRI_SOCKET is set)"}


def doctor(session, helper_env):
    return session.run([session.runnable(helper_binary()), "--doctor"], env=helper_env,
                       text=True).stdout


def standin_window(kind, pid):
    """The window the stand-in names: not the one in front, so its answer is told apart."""
    if kind == "hyprland":
        return {"address": "0x55d0", "mapped": True, "class": "pluvo-lower", "title": "lower",
                "initialClass": "pluvo-lower", "pid": pid, "xwayland": False}
    return {"id": 7, "title": "lower", "app_id": "pluvo-lower", "pid": pid, "workspace_id": 1,
            "is_focused": True, "is_floating": False}


@pytest.fixture(scope="module")
def front_terminal(session):
    terminal = Terminal(session)
    yield terminal
    terminal.stop()


@pytest.mark.parametrize("kind", ["hyprland", "niri"])
def test_the_compositors_socket_names_the_window(session, front_terminal, kind):
    standin, env = standin_env(session, kind, "answer", standin_window(kind, front_terminal.pid))
    try:
        with session_helper(session, env={**HELPER_ENV, **env}) as helper:
            helper.ready()
            assert front(helper) == {**LOWER, "processId": front_terminal.pid}
        assert standin.requests[0] == ("j/activewindow" if kind == "hyprland"
                                       else '"FocusedWindow"\n')
        assert f"{TITLES[kind]}: serves" in doctor(session, {**HELPER_ENV, **env})
    finally:
        standin.close()


@pytest.mark.parametrize("behaviour", ["stall", "flood", "nest"])
@pytest.mark.parametrize("kind", ["hyprland", "niri"])
def test_a_misbehaving_socket_costs_a_bounded_time(session, front_terminal, kind, behaviour):
    """Every answer still comes within 1.5 s, from the next route: the toplevel list."""
    standin, env = standin_env(session, kind, behaviour, standin_window(kind, 1))
    try:
        with session_helper(session, env={**HELPER_ENV, **env}) as helper:
            helper.ready()
            for i in range(3):
                assert front(helper, f"f{i}", timeout=1.5) == FOOT
            assert helper.proc.poll() is None
        assert standin.requests, "the socket was asked"
        if behaviour == "stall":
            assert (f"{TITLES[kind]}: does not serve now, its socket does not answer"
                    in doctor(session, {**HELPER_ENV, **env}))
    finally:
        standin.close()
