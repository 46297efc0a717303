"""The helper keeps its connections: on a private sway session, its connection to the
compositor is cut (through a proxy socket, tests/tools/wayland_proxy.py, as a compositor that
went away and came back), and the accessibility bus is ended and started again. Each time the
helper says so honestly meanwhile, connects again by itself, and pastes, reads fields and names
the front window as before, without being restarted."""

import os
import signal
import subprocess

import pytest

from helperproc import session_helper
from pastekit import png
from wayland_apps import AtspiProbe, ClipboardOwner, WaylandGtkFields, wl_paste
from wayland_desktop import WaylandDesktop, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(HERE, "..", "tools", "wayland_proxy.py")
TEXT = "text/plain;charset=utf-8"


class WaylandProxy:
    def __init__(self, session):
        self.path = os.path.join(session.env["XDG_RUNTIME_DIR"], "proxied-wayland")
        compositor = os.path.join(session.env["XDG_RUNTIME_DIR"], session.wayland_display)
        self.proc = session.spawn(["/usr/bin/python3", session.runnable(PROXY), compositor,
                                   self.path], name="wayland_proxy", stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()


@pytest.fixture(scope="module")
def session():
    with WaylandDesktop() as d:
        d.probe = AtspiProbe(d)
        yield d


@pytest.fixture(scope="module")
def app(session):
    fields = WaylandGtkFields(session, session.probe, "--name", "org.pluvo.Fields")
    fields.present()
    yield fields
    fields.stop()


def permissions(helper):
    helper.send({"command": "permissions", "prompt": False})
    return helper.expect({"event": "permissions"})


def works(session, app, helper, text):
    """A paste lands with the user's clipboard back, the field reads, and the front window is
    named."""
    app.present()
    app.show("entry", "", 0)
    user = {TEXT: b"the user's words", "image/png": png(100_000)}
    owner = ClipboardOwner(session, user)
    try:
        helper.send({"command": "paste", "id": "p", "text": text, "mode": "paste"})
        event = helper.expect({"event": "pasted", "id": "p"}, 15)
        assert event["result"] == "read", event
        session.probe.wait_focus(app.pid, "text", text)
        assert wl_paste(session, TEXT) == user[TEXT]
        assert wl_paste(session, "image/png") == user["image/png"]
    finally:
        owner.close()
    helper.send({"command": "readField", "id": "r", "processId": app.pid})
    assert helper.expect({"event": "field", "id": "r"}, 10)["status"] == "read"
    helper.send({"command": "frontApp", "id": "f"})
    assert helper.expect({"event": "frontApp", "id": "f"}, 10).get("processId") == app.pid


def diagnostics_of(session, name):
    path = os.path.join(session.env["TMPDIR"], name)
    open(path, "w").close()
    os.chown(path, session.uid, session.gid)
    return path


def test_a_compositor_that_went_away_and_came_back_serves_again(session, app):
    proxy = WaylandProxy(session)
    log = diagnostics_of(session, "reconnect.txt")
    with session_helper(session, env={"WAYLAND_DISPLAY": proxy.path,
                                      "PLUVO_HELPER_DIAGNOSTICS": log}) as helper:
        helper.ready()
        assert permissions(helper)["post"] is True
        works(session, app, helper, "before the cut")

        assert proxy.command("cut") == "ok"
        # Honest meanwhile, and back by itself.
        wait_until(lambda: permissions(helper)["post"] is False, 10, "post to go false")
        wait_until(lambda: permissions(helper)["post"] is True, 20, "the helper to connect again")
        works(session, app, helper, "after the cut")
        assert int(proxy.command("clients")) >= 2
    assert helper.stderr == b""
    with open(log) as f:
        text = f.read()
    assert "connection: lost the Wayland compositor; connecting again once it is back" in text
    assert "connection: connected again to the Wayland compositor" in text


def test_an_accessibility_bus_started_again_is_told_honestly(session, app):
    """libatspi keeps the applications of the first bus it joined for good (its registry among
    them), so the helper cannot read fields over a new bus within the same process: it says so,
    and answers at once rather than with a reading that cannot be right."""
    log = diagnostics_of(session, "accessibility.txt")
    with session_helper(session, env={"PLUVO_HELPER_DIAGNOSTICS": log}) as helper:
        helper.ready()
        app.present()
        app.show("entry", "field text", 5)
        helper.send({"command": "readField", "id": "r1", "processId": app.pid})
        assert helper.expect({"event": "field", "id": "r1"}, 10)["status"] == "read"

        # The bus and its registry end; the session starts them again (a new bus address).
        for name in ("at-spi2-registryd", "at-spi-bus-launcher"):
            proc = dict(session.processes).get(name)
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=5)
        session.processes = [(n, p) for n, p in session.processes
                             if n not in ("at-spi2-registryd", "at-spi-bus-launcher")]
        wait_until(lambda: not permissions(helper)["accessibility"], 10,
                   "accessibility to go false")
        session._start_accessibility()
        session.probe.close()
        session.probe = AtspiProbe(session)
        helper.send({"command": "readField", "id": "r2", "processId": app.pid})
        assert helper.expect({"event": "field", "id": "r2"}, 10)["status"] == "unreadable"
        assert permissions(helper)["accessibility"] is False
        # Paste and the front window do not depend on the accessibility bus.
        helper.send({"command": "frontApp", "id": "f"})
        assert helper.expect({"event": "frontApp", "id": "f"}, 10).get("processId") == app.pid
    assert helper.stderr == b""
    with open(log) as f:
        assert "accessibility false: the accessibility bus was started again" in f.read()
