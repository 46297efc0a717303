"""A client that floods the helper's clipboard offer with a thousand requests at once, most of
them never read, during a paste on a private sway session: the helper keeps answering other
commands, the paste lands in the application in front, the user's clipboard comes back, and
the next paste works on the same connection."""

import contextlib
import os
import resource
import subprocess

import pytest

from helperproc import session_helper
from wayland_apps import AtspiProbe, ClipboardOwner, WaylandGtkFields, offered, wl_paste
from wayland_desktop import WaylandDesktop, wait_until

MARK = "org.nspasteboard.TransientType"
TEXT = "text/plain;charset=utf-8"
READERS = 1000


@pytest.fixture(scope="module")
def session():
    with WaylandDesktop() as d:
        d.probe = AtspiProbe(d)
        yield d


def dump_tool(session):
    tool = os.environ.get("PLUVO_TEST_CLIPBOARD_DUMP") or os.path.join(
        os.environ.get("PLUVO_BUILD_DIR", ""), "tests", "pluvo-test-clipboard-dump")
    return session.runnable(tool)


def paste(helper, id, text):
    helper.send({"command": "paste", "id": id, "text": text, "mode": "paste"})
    return helper.expect({"event": "pasted", "id": id}, 15)


def test_a_flood_of_readers_neither_stalls_the_helper_nor_ends_the_paste(session):
    app = WaylandGtkFields(session, session.probe, "--name", "org.pluvo.Flood")
    try:
        app.present()
        app.show("entry", "", 0)
        owner = ClipboardOwner(session, {TEXT: b"the user's words"})
        with session_helper(session) as helper:
            helper.ready()
            # The field takes no paste until the flood is under way: the keystroke goes to a
            # button, and the front application never reads.
            app.focus_widget("button")
            helper.send({"command": "paste", "id": "p1", "text": "dictated", "mode": "paste"})
            wait_until(lambda: MARK in offered(session), 5, "the helper's promise")
            flood = session.spawn([dump_tool(session), "--flood", str(READERS)], name="flood",
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert flood.stdout.readline().strip() == f"flooded {READERS}"
            # The helper answers other commands meanwhile.
            helper.send({"command": "frontApp", "id": "f"})
            assert helper.expect({"event": "frontApp", "id": "f"}, 5).get("processId") == app.pid
            # None of the flood counts as the front application's read.
            event = helper.expect({"event": "pasted", "id": "p1"}, 15)
            assert event["result"] == "notRead", event
            flood.stdin.write("read\n")
            flood.stdin.flush()
            assert flood.stdout.readline().startswith("answered ")
            flood.wait(timeout=10)

            # The same connection pastes again, and the user's clipboard comes back.
            owner.close()
            owner = ClipboardOwner(session, {TEXT: b"the user's words"})
            app.show("entry", "", 0)
            assert paste(helper, "p2", "after the flood")["result"] == "read"
            session.probe.wait_focus(app.pid, "text", "after the flood")
            assert wl_paste(session, TEXT) == b"the user's words"
        owner.close()
        assert helper.stderr == b""
    finally:
        app.stop()


# -- a flood the moment the helper owns the clipboard, during a long paste ---------------------

# 200 kB of dictated text, every line numbered: a part lost or repeated shows.
LONG = "".join(f"{n:05d} words dictated at length, line by line ✓\n" for n in range(4200))
USER = b"the user's words"


@contextlib.contextmanager
def desktop_file_limit():
    """Programs started meanwhile may open 1,024 files, as a desktop session starts them
    (systemd's soft limit; the hard limit stays as it is)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


@pytest.mark.parametrize("readers", [1000, 4000])
@pytest.mark.parametrize("reading", [True, False], ids=["readers read", "readers never read"])
def test_a_flood_the_moment_the_helper_owns_the_clipboard_costs_neither_paste_nor_connection(
        session, readers, reading):
    assert len(LONG.encode()) > 200_000
    app = WaylandGtkFields(session, session.probe, "--name", "org.pluvo.Flood")
    flood = None
    try:
        app.present()
        app.show("view", "", 0)
        owner = ClipboardOwner(session, {TEXT: USER})
        log = os.path.join(session.env["TMPDIR"], f"flood-{readers}-{reading}.txt")
        open(log, "w").close()
        os.chown(log, session.uid, session.gid)
        with desktop_file_limit():
            started = session_helper(session, env={"PLUVO_HELPER_DIAGNOSTICS": log})
        with started as helper:
            helper.ready()
            # Asks for the helper's text the moment the helper's contents are the selection.
            flood = session.spawn([dump_tool(session), "--flood", str(readers), "--when", MARK,
                                   *(["--drain"] if reading else [])], name="flood",
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert flood.stdout.readline().strip() == "watching"
            event = paste(helper, "p1", LONG)
            with open(log) as f:
                assert event["result"] == "read", (event, f.read()[-3000:])
            assert flood.stdout.readline().strip() == f"flooded {readers}"
            session.probe.wait_focus(app.pid, "text", LONG)
            wait_until(lambda: (t := offered(session)) and MARK not in t, 10,
                       "the user's clipboard back")
            assert wl_paste(session, TEXT) == USER
            if not reading:
                flood.stdin.write("read\n")
                flood.stdin.flush()
            # Every answer given is whole; the requests past the answers under way at once get
            # empty ones, and readers that never read keep all of them under way.
            answered = flood.stdout.readline().split()
            print(f"{readers} readers: {' '.join(answered)}")
            size = len(LONG.encode())
            assert answered[:1] == ["answered"] and int(answered[1]) > 0, answered
            assert answered[2:] == ["sized", f"{size}-{size}"], answered
            if not reading:
                assert int(answered[1]) < readers, answered
            flood.wait(timeout=30)

            # The same connection pastes again.
            app.show("entry", "", 0)
            assert paste(helper, "p2", "after the flood")["result"] == "read"
            session.probe.wait_focus(app.pid, "text", "after the flood")
            assert wl_paste(session, TEXT) == USER
            helper.send({"command": "permissions"})
            helper.expect({"event": "permissions"}, 5)
        owner.close()
        assert helper.stderr == b""
        with open(log) as f:
            lost = [line for line in f if "connection:" in line]
        assert not lost, lost
    finally:
        if flood and flood.poll() is None:
            flood.kill()
            flood.wait()
        app.stop()
