"""frontApp and readField on a private sway session: GTK 3 windows native on Wayland with DISPLAY
unset, the foot terminal, X11 windows of XWayland, and a compositor IPC that never answers.
The expectations are those of the X11 tests (test_field.py, test_frontapp.py).

The first tests check the session itself, without the helper: sway's tree and an AT-SPI client
of the tests' own must both see the focused window and field, and the virtual keyboard must
type into it. When those fail, the helper's results below say nothing."""

import pytest

from fieldapps import expected_field
from helperproc import session_helper
from test_field import CASES
from wayland_apps import AtspiProbe, Foot, SilentSocket, WaylandGtk4Fields, WaylandGtkFields
from wayland_desktop import KEY_A, KEY_B, KEY_LEFTSHIFT, KEY_Y, WaylandDesktop

ENTRIES = {
    "org.pluvo.Fields.desktop": "Name=Pluvo Fields\nName[de]=Pluvo Felder\n",
    "pluvo-notes.desktop": "Name=Pluvo Notes\nStartupWMClass=Pluvo-classy\n",
    "pluvo-lower.desktop": "Name=Lower Case Id\n",
    "org.pluvo.Fields4.desktop": "Name=Pluvo Fields 4\n",
}
# GTK 3 on Wayland takes the window's app_id from the program name, not from the application id.
FIELDS = ["--name", "org.pluvo.Fields", "--app-id", "org.pluvo.Fields"]
FRONT_FIELDS = {"bundleId": "org.pluvo.Fields", "name": "Pluvo Fields"}
# The terminal is named from the system's foot.desktop.
FRONT_FOOT = {"bundleId": "foot", "name": "Foot"}


def write_entries(session):
    for name, body in ENTRIES.items():
        session.add_application(name, body)


@pytest.fixture(scope="module")
def session():
    with WaylandDesktop() as d:
        write_entries(d)
        d.probe = AtspiProbe(d)
        yield d


@pytest.fixture(scope="module")
def app(session):
    fields = WaylandGtkFields(session, session.probe, *FIELDS)
    fields.present()
    yield fields
    fields.stop()


@pytest.fixture
def helper(session, app):
    app.present()
    with session_helper(session) as h:
        h.ready()
        yield h


def front(helper, id="f", timeout=10):
    helper.send({"command": "frontApp", "id": id})
    return helper.expect({"event": "frontApp", "id": id}, timeout=timeout)


def read(helper, pid, id="r", timeout=10):
    helper.send({"command": "readField", "id": id, "processId": pid})
    return helper.expect({"event": "field", "id": id}, timeout=timeout)


# -- the session itself ----------------------------------------------------------------------


def test_the_session_focuses_types_into_and_exposes_the_window(session, app):
    assert "DISPLAY" not in session.env and session.env["WAYLAND_DISPLAY"]
    node = session.focused_node()
    assert (node["pid"], node["app_id"], node["shell"]) == (app.pid, "org.pluvo.Fields",
                                                            "xdg_shell")
    app.show("entry", "hello world", 6, 11)
    assert session.probe.front() == {
        "active": [{"pid": app.pid, "app": "org.pluvo.Fields", "frame": "Pluvo fields"}],
        "focused": {"pid": app.pid, "role": "text", "name": "", "text": "hello world",
                    "caret": 11}}
    app.show("entry", "", 0)
    session.keyboard.tap(KEY_LEFTSHIFT, KEY_A)
    session.keyboard.tap(KEY_B)
    assert session.probe.wait_focus(app.pid, "text", "Ab")["caret"] == 2
    # A new keymap reaches the window: the key right of T types "z" on a German keyboard.
    session.keyboard.layout("de")
    try:
        session.keyboard.tap(KEY_Y)
        session.probe.wait_focus(app.pid, "text", "Abz")
    finally:
        session.keyboard.layout("us")


def test_the_session_moves_the_focus_to_the_terminal(session, app):
    terminal = Foot(session)
    try:
        terminal.present()
        node = session.focused_node()
        assert (node["pid"], node["app_id"]) == (terminal.pid, "foot")
        session.probe.wait_active(None)
    finally:
        terminal.stop()
        app.present()


# -- frontApp --------------------------------------------------------------------------------


def test_front_app_names_the_wayland_window_and_then_the_terminal(session, app, helper):
    assert "DISPLAY" not in helper.env
    assert front(helper) == {"event": "frontApp", "id": "f", **FRONT_FIELDS,
                             "processId": app.pid}
    terminal = Foot(session)
    try:
        terminal.present()
        assert front(helper, "t") == {"event": "frontApp", "id": "t", **FRONT_FOOT,
                                      "processId": terminal.pid}
    finally:
        terminal.stop()
    app.present()
    assert front(helper, "b")["processId"] == app.pid


def test_front_app_names_an_application_by_its_app_id(session, app):
    other = WaylandGtkFields(session, session.probe, "--name", "pluvo-lower")
    try:
        other.present()
        with session_helper(session) as helper:
            helper.ready()
            assert front(helper) == {"event": "frontApp", "id": "f", "bundleId": "pluvo-lower",
                                     "name": "Lower Case Id", "processId": other.pid}
    finally:
        other.stop()
        app.present()


# -- readField -------------------------------------------------------------------------------


@pytest.mark.parametrize("widget,text,start,end", CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_windows_around_the_selection(app, helper, widget, text, start, end):
    app.show(widget, text, start, end)
    want = expected_field(text, start, end)
    want["id"] = "r"
    assert read(helper, app.pid) == want


def test_password_and_non_text_elements_are_not_read(app, helper):
    app.show("password", "secret words", 3)
    assert read(helper, app.pid) == {"event": "field", "id": "r", "status": "secure"}
    app.focus_widget("button")
    assert read(helper, app.pid) == {"event": "field", "id": "r", "status": "notTextField"}


def test_a_process_not_in_front_is_another_app(session, app, helper):
    app.show("entry", "in the back", 2)
    for pid in (app.pid + 100000, 2**31, 0, -1):
        assert read(helper, pid) == {"event": "field", "id": "r", "status": "otherApp"}
    other = WaylandGtkFields(session, session.probe, "--name", "pluvo-other", "--title", "Other")
    try:
        other.present()
        other.show("entry", "in front", 2)
        assert read(helper, app.pid)["status"] == "otherApp"
        assert read(helper, other.pid)["before"] == "in"
    finally:
        other.stop()
    terminal = Foot(session)
    try:
        terminal.present()
        assert read(helper, app.pid)["status"] == "otherApp"
    finally:
        terminal.stop()
        app.present()


# -- GTK 4 ------------------------------------------------------------------------------------


def test_a_gtk4_field_focused_before_the_helper_starts_is_read_and_named(session):
    # GTK 4 shows nothing below its window as SHOWING, and its text view had the focus before
    # any helper listened.
    text = "gtk 4\non wayland"
    app = WaylandGtk4Fields(session, session.probe, "--name", "pluvo-fields4", "--app-id",
                            "org.pluvo.Fields4", "--focus", "view", text, "2", "9")
    try:
        app.present()
        with session_helper(session) as helper:
            helper.ready()
            assert read(helper, app.pid) == {**expected_field(text, 2, 9), "id": "r"}
        # Named by the accessibility bus (no compositor IPC): GTK 4 calls its application by
        # its program name there; its application id is the name it owns on the session bus.
        with session_helper(session, env={"SWAYSOCK": None, "I3SOCK": None}) as helper:
            helper.ready()
            assert front(helper) == {"event": "frontApp", "id": "f",
                                     "bundleId": "org.pluvo.Fields4", "name": "Pluvo Fields 4",
                                     "processId": app.pid}
    finally:
        app.stop()


# -- a compositor IPC that never answers -----------------------------------------------------


def test_a_silent_compositor_socket_delays_no_answer(session, app):
    """sway's socket accepts and never replies: every answer still comes within 1.5 s, and the
    process in front is still found (through the accessibility bus)."""
    silent = SilentSocket(session)
    try:
        app.present()
        app.show("entry", "hello", 5)
        with session_helper(session, env={"SWAYSOCK": silent.path,
                                          "I3SOCK": silent.path}) as helper:
            helper.ready()
            for i in range(2):
                assert front(helper, f"f{i}", timeout=1.5)["processId"] == app.pid
                assert read(helper, app.pid, f"r{i}", timeout=1.5) == {
                    "event": "field", "id": f"r{i}", "status": "read", "before": "hello"}
    finally:
        silent.close()


# -- with XWayland ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def xsession():
    with WaylandDesktop(xwayland=True) as d:
        write_entries(d)
        d.probe = AtspiProbe(d)
        d.x11_app = WaylandGtkFields(d, d.probe, "--name", "pluvo-classy", x11=True)
        d.wayland_app = WaylandGtkFields(d, d.probe, *FIELDS)
        yield d


@pytest.mark.parametrize("display", [True, False], ids=["DISPLAY set", "DISPLAY unset"])
def test_with_xwayland_an_x11_window_in_front_is_named_and_read(xsession, display):
    x11, native = xsession.x11_app, xsession.wayland_app
    x11.present()
    node = xsession.focused_node()
    assert (node["pid"], node["shell"]) == (x11.pid, "xwayland")
    env = {"DISPLAY": xsession.x_display if display else None}
    with session_helper(xsession, env=env) as helper:
        helper.ready()
        assert front(helper) == {"event": "frontApp", "id": "f", "bundleId": "pluvo-notes",
                                 "name": "Pluvo Notes", "processId": x11.pid}
        x11.show("entry", "hello world", 6, 11)
        assert read(helper, x11.pid) == {"event": "field", "id": "r", "status": "read",
                                         "before": "hello ", "selected": "world"}
        x11.show("password", "secret words", 3)
        assert read(helper, x11.pid)["status"] == "secure"
        x11.focus_widget("button")
        assert read(helper, x11.pid)["status"] == "notTextField"
        assert read(helper, native.pid)["status"] == "otherApp"

        # The Wayland window in front, XWayland still running.
        native.present()
        native.show("view", "native\ntext", 3)
        assert front(helper, "w") == {"event": "frontApp", "id": "w", **FRONT_FIELDS,
                                      "processId": native.pid}
        assert read(helper, native.pid) == {"event": "field", "id": "r", "status": "read",
                                            "before": "nat", "after": "ive\ntext"}
        assert read(helper, x11.pid)["status"] == "otherApp"
