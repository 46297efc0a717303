"""Broken and hostile peers on the helper's desktop: clipboard owners, clipboard readers, a
clipboard manager, a slow accessible application and a host that writes faster than the helper
answers. Each costs the helper bounded time and memory, and the user's clipboard survives."""

import base64
import os
import signal
import subprocess
import sys
import time

import pytest
from Xlib import X, Xatom

from desktop import Desktop
from fieldapps import GtkFields, wait_in_front
from helperproc import Helper, helper_binary, peak_memory, sanitized
from hostile import USER_HTML, USER_TEXT, flood_request
from pastekit import Client, JsonProcess, Manager, Owner, Target

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = os.path.join(HERE, "hostile.py")
FAKE = os.path.join(HERE, "apps", "atspi_fake.py")
MARK = "org.nspasteboard.TransientType"
MiB = 1 << 20


@pytest.fixture
def opened():
    things = []
    yield things
    for thing in reversed(things):
        thing.close()


def hostile(desktop, opened, *args):
    program = JsonProcess(desktop, ["/usr/bin/python3", HOSTILE, *args])
    opened.append(program)
    program.expect(lambda m: m.get("owned") or m.get("ready"), 20)
    return program


def paste(helper, id, text, mode="paste", timeout=20.0):
    helper.send({"command": "paste", "id": id, "text": text, "mode": mode})
    return helper.expect({"event": "pasted", "id": id}, timeout)


def wait_for_promise(clipboard, timeout=5.0):
    deadline = time.monotonic() + timeout
    while MARK not in (clipboard.targets() or []):
        assert time.monotonic() < deadline, "the promise never showed"
        time.sleep(0.01)


# Each row: the owner's misbehaviour, the target and data of the user's that still come back
# (or None), the longest the snapshot may take (ms; the reading's own bounds plus room for a
# loaded machine), and the most the helper's peak memory may grow (MiB; one reading holds at
# most 128 MiB).
OWNERS = [
    # INCR parts without end: cut at the memory bound
    ("endless", ("UTF8_STRING", USER_TEXT), 6000, 200),
    # a million targets: the first ones are considered
    ("targets", ("UTF8_STRING", USER_TEXT), 6000, 100),
    # touches the property, never answers: one answer's time
    ("toucher", None, 2500, 50),
    # the text read first stalls in its INCR transfer: it costs its own second, and the
    # target answered at once still comes back
    ("stalled-text", ("text/html", USER_HTML), 2500, 50),
]


@pytest.mark.parametrize("kind,comes_back,most_ms,most_mib", OWNERS, ids=[o[0] for o in OWNERS])
def test_a_hostile_owner_costs_bounded_time_and_memory(desktop, opened, kind, comes_back,
                                                       most_ms, most_mib):
    field = Target(desktop)
    opened.append(field)
    with Helper(env=desktop.env) as helper:
        helper.ready()
        # The helper's memory after a paste of its own, to compare with.
        assert paste(helper, "warm", "warm", "copy")["result"] == "copied"
        before = peak_memory(helper.proc.pid)
        hostile(desktop, opened, "owner", kind)
        event = paste(helper, "h", "dictated")
        assert event["result"] == "read", event
        assert event["snapshotMs"] <= most_ms, event
        grown = peak_memory(helper.proc.pid) - before
        print(f"{kind}: snapshotMs {event['snapshotMs']}, peak memory grew by "
              f"{grown / MiB:.0f} MiB")
        if not sanitized(helper.proc.pid):
            assert grown <= most_mib * MiB, f"peak memory grew by {grown / MiB:.0f} MiB"
        assert field.text() == "dictated"
        target, data = comes_back or ("UTF8_STRING", None)
        clipboard = Client(desktop.display)
        try:
            given_back = clipboard.read(target)
        finally:
            clipboard.close()
        if comes_back:
            assert given_back == data, f"{target}: the part that fits is given back"
        # The helper is still quick to answer.
        helper.send({"command": "permissions"})
        assert helper.next(timeout=2)["event"] == "permissions"


def vanishing_reader(desktop, helper, clipboard):
    """Asks for the promised text and is gone before the answer: not the front app. The front
    application is stopped, and the helper is busy reading its field (waiting out a time-out)
    while the reader asks and goes."""
    app = GtkFields(desktop, "--name", "pluvo-stopped")
    try:
        wait_in_front(desktop.env, app.pid, timeout=30)
        app.show("entry", "", 0)
        os.kill(app.pid, signal.SIGSTOP)
        helper.send({"command": "paste", "id": "v", "text": "dictated", "mode": "paste"})
        wait_for_promise(clipboard)
        quitter = Client(desktop.display)
        selection, target, gone = (quitter.atom(name)
                                   for name in ("CLIPBOARD", "UTF8_STRING", "PLUVO_GONE"))
        helper.send({"command": "readField", "id": "busy", "processId": app.pid})
        quitter.window.convert_selection(selection, target, gone, X.CurrentTime)
        quitter.d.flush()
        quitter.close()
        event = helper.expect({"event": "pasted", "id": "v"}, 5)
        assert event["result"] == "notRead", event
        assert clipboard.read("UTF8_STRING") == b"dictated", "the text is left on the clipboard"
    finally:
        os.kill(app.pid, signal.SIGCONT)
        app.stop()


def multiple_flood(desktop, helper, clipboard):
    """One MULTIPLE request of 131,072 pairs for data over 1 MB: keys and commands keep going."""
    text = "x" * (2 * MiB)
    assert paste(helper, "c", text, "copy")["result"] == "copied"
    flood = Client(desktop.display)
    try:
        request = flood_request(flood, flood.window.id, desktop.display)
        start = time.monotonic()
        flood.window.convert_selection(flood.atom("CLIPBOARD"), flood.atom("MULTIPLE"), request,
                                       X.CurrentTime)
        flood.d.flush()
        answer = flood.next_event(60)
        while answer is not None and answer.type != X.SelectionNotify:
            answer = flood.next_event(60)
        took = time.monotonic() - start
        print(f"one MULTIPLE of 131,072 pairs served in {took:.2f} s")
        assert answer is not None and answer.property != X.NONE, "no answer, or a refusal"
        assert took < 3, "the request held the helper"
        helper.send({"command": "permissions"})
        assert helper.next(timeout=5)["event"] == "permissions"
    finally:
        flood.close()
    assert clipboard.read("UTF8_STRING", timeout=10) == text.encode()


def retyped_timestamp(desktop, helper, clipboard):
    """Another client retypes the property the helper takes server times from."""
    assert paste(helper, "c", "mine", "copy")["result"] == "copied"
    window = clipboard.owner()
    window.change_property(clipboard.atom("_PLUVO_HELPER_TIME"), Xatom.ATOM, 32,
                           [clipboard.atom("PRIMARY")])
    clipboard.d.sync()
    Owner(desktop, {"UTF8_STRING": b"theirs"}, desktop.root)
    event = paste(helper, "p", "dictated")
    assert event["result"] == "read", event
    print(f"snapshot with the time-stamp property retyped: {event['snapshotMs']} ms")
    assert event["snapshotMs"] < 900, "the server time came without waiting out a second"


READERS = [vanishing_reader, multiple_flood, retyped_timestamp]


@pytest.mark.parametrize("reader", READERS, ids=[r.__name__ for r in READERS])
def test_a_hostile_reader_gets_nothing_it_should_not(desktop, opened, reader):
    if reader is not vanishing_reader:
        opened.append(Target(desktop))
    clipboard = Client(desktop.display)
    opened.append(clipboard)
    with Helper(env=desktop.env) as helper:
        helper.ready()
        reader(desktop, helper, clipboard)


# 200 kB of dictated text, every line numbered: a part lost or repeated shows.
LONG = "".join(f"{n:05d} words dictated at length, line by line ✓\n" for n in range(4200))


@pytest.mark.parametrize("readers", [1000, 4000])
@pytest.mark.parametrize("drain", [True, False], ids=["readers read", "readers never read"])
def test_a_flood_of_readers_at_the_helpers_clipboard_costs_neither_paste_nor_connection(
        desktop, opened, tmp_path, readers, drain):
    field = Target(desktop)
    opened.append(field)
    opened.append(Owner(desktop, {"UTF8_STRING": USER_TEXT}, tmp_path))
    log = tmp_path / "diagnostics.txt"
    with Helper(env={**desktop.env, "PLUVO_HELPER_DIAGNOSTICS": str(log)}) as helper:
        helper.ready()
        flood = JsonProcess(desktop, ["/usr/bin/python3", HOSTILE, "readers", str(readers),
                                      *(["drain"] if drain else [])])
        opened.append(flood)
        flood.expect(lambda m: m.get("watching"), 20)
        start = time.monotonic()
        event = paste(helper, "p1", LONG, timeout=60)
        print(f"{readers} readers: {event} after {time.monotonic() - start:.2f} s")
        assert event["result"] == "read", event
        flood.expect(lambda m: m.get("flooded") == readers, 20)
        assert field.text() == LONG
        clipboard = Client(desktop.display)
        try:
            assert clipboard.read("UTF8_STRING", timeout=10) == USER_TEXT
        finally:
            clipboard.close()
        if not drain:
            flood.send("read")
        # Every request is answered, and every answer given is whole; past the answers under
        # way at once a request is refused, and readers that never read keep all of them under
        # way.
        answers = flood.expect(lambda m: "notified" in m, 120)
        print(f"{readers} readers: {answers}")
        size = len(LONG.encode())
        assert answers["notified"] == readers, answers
        assert answers["answered"] > 0 and answers["sizes"] == [size, size], answers
        if not drain:
            assert answers["answered"] < readers, answers

        # The same connection pastes again.
        field.clear()
        assert paste(helper, "p2", "after the flood")["result"] == "read"
        assert field.text() == "after the flood"
        helper.send({"command": "permissions"})
        assert helper.next(timeout=5)["event"] == "permissions"
    assert helper.stderr == b""
    lost = [line for line in log.read_text().splitlines() if "connection:" in line]
    assert not lost, lost


def test_a_stop_during_a_paste_gives_the_users_clipboard_to_the_manager(desktop, opened,
                                                                         tmp_path):
    opened.append(Target(desktop, field=False))
    user = {"UTF8_STRING": b"the user's", "text/html": b"<i>the user's</i>"}
    opened.append(Owner(desktop, user, tmp_path))
    manager = Manager(desktop)
    opened.append(manager)
    clipboard = Client(desktop.display)
    opened.append(clipboard)
    for stop in ("end of input", "SIGTERM"):
        with Helper(env=desktop.env) as helper:
            helper.ready()
            helper.send({"command": "paste", "id": "s", "text": "dictated", "mode": "paste"})
            wait_for_promise(clipboard)
            if stop == "SIGTERM":
                helper.proc.send_signal(signal.SIGTERM)
            else:
                helper.close_input()
            assert helper.wait(5) == 0
            assert not any(b'"pasted"' in line for line in helper.raw_lines), stop
        saved = manager.expect(lambda m: "saved" in m)["saved"]
        for target, data in user.items():
            assert base64.b64decode(saved[target]) == data, (stop, target)
        if stop == "end of input":
            manager.close()
            manager = Manager(desktop)
            opened.append(manager)
            opened.append(Owner(desktop, user, tmp_path))


@pytest.mark.parametrize("manager", ["manager-flood", "manager-silent"])
def test_a_manager_that_floods_or_ignores_the_hand_over_gets_its_half_second(desktop, opened,
                                                                             manager):
    with Helper(env=desktop.env) as helper:
        helper.ready()
        assert paste(helper, "c", "y" * (2 * MiB), "copy")["result"] == "copied"
        hostile(desktop, opened, manager)
        start = time.monotonic()
        helper.close_input()
        assert helper.wait(30) == 0
        print(f"exit with a flooding manager: {time.monotonic() - start:.2f} s")
        assert time.monotonic() - start < 2.5, "the hand-over outlasted its limit"


# A turn of the slow window's loop, in ms: beyond a call's time-out (the application is taken to
# be stuck), and within it (each call is answered, and only the deadline ends the reading).
@pytest.mark.parametrize("slow_ms", [60, 35])
def test_a_slow_accessible_application_is_cut_off_at_the_deadline(desktop, slow_ms):
    # A child process keeps the web-site reading on: a GTK application without one shows no
    # web page, where /proc tells it.
    app = GtkFields(desktop, "--name", "pluvo-slow", "--windows", "60", "--child")
    try:
        wait_in_front(desktop.env, app.pid, timeout=60)
        with Helper(env=desktop.env) as helper:
            helper.ready()
            # The focus moves once the helper listens: it hears of it.
            app.show("entry", "slow answers", 4)
            deadline = time.monotonic() + 10
            while True:
                helper.send({"command": "readField", "id": "warm", "processId": app.pid})
                if helper.next(timeout=10)["status"] == "read":
                    break
                assert time.monotonic() < deadline, "the field never read"
                time.sleep(0.05)
            app.command(cmd="slow", ms=slow_ms)
            for command in ({"command": "readField", "id": "r", "processId": app.pid},
                            {"command": "frontApp", "id": "f"}):
                start = time.monotonic()
                helper.send(command)
                answer = helper.next(timeout=30)
                took = time.monotonic() - start
                print(f"{command['command']} of a slow application: {took:.2f} s")
                assert answer["id"] == command["id"], answer
                assert took < 3.0, f"{command['command']} took {took:.1f} s"
    finally:
        app.stop()


@pytest.mark.parametrize("mode", ["silent", "blocking"])
def test_a_field_whose_text_never_comes_is_unreadable_every_time(desktop, mode):
    """A fake accessible application (apps/atspi_fake.py) with a focused entry whose text
    ranges are never answered, or hold the whole application once asked: the field is found
    and cannot be read. A retry after the time-out, which finds the application no longer
    answering, does not make it `noFocus`."""
    fake = JsonProcess(desktop, ["/usr/bin/python3", FAKE, mode], env={"HOLD_SECONDS": "5"},
                       stderr=subprocess.DEVNULL)
    try:
        pid = fake.expect(lambda m: m.get("ready"), 20)["pid"]
        wait_in_front(desktop.env, pid)
        with Helper(env=desktop.env) as helper:
            helper.ready()
            # Once the blocking one has been asked for its text, it answers nothing more.
            for i in range(3 if mode == "silent" else 1):
                start = time.monotonic()
                helper.send({"command": "readField", "id": f"r{i}", "processId": pid})
                answer = helper.next(timeout=10)
                print(f"{mode}: {answer['status']} in {time.monotonic() - start:.2f} s")
                assert answer == {"event": "field", "id": f"r{i}", "status": "unreadable"}
    finally:
        fake.close()


def test_a_host_that_writes_faster_than_the_helper_answers_is_held_by_the_pipe(tmp_path):
    lines = 200_000
    proc = subprocess.Popen([helper_binary()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL,
                            env={"PATH": os.environ.get("PATH", ""), "LANG": "C.UTF-8"})
    try:
        assert b'"ready"' in proc.stdout.readline()
        commands = b"".join(b'{"command":"frontApp","id":"%d"}\n' % i for i in range(lines))
        # Nothing reads the helper's answers yet: once its output pipe is full it waits, and
        # so must its reading of the commands.
        proc.stdin.write(commands[:1 << 16])
        proc.stdin.flush()
        os.set_blocking(proc.stdin.fileno(), False)
        written, stalled_since = 1 << 16, None
        while written < len(commands):
            try:
                written += os.write(proc.stdin.fileno(), commands[written:written + (1 << 16)])
                stalled_since = None
            except BlockingIOError:
                stalled_since = stalled_since or time.monotonic()
                if time.monotonic() - stalled_since > 1.0:
                    break
                time.sleep(0.01)
        assert written < len(commands) // 2, "the helper read on without bound"
        peak = peak_memory(proc.pid)
        print(f"written {written} bytes of {len(commands)}; peak memory {peak / MiB:.1f} MiB")
        # AddressSanitizer's own shadow memory and quarantine are counted too: the bound on the
        # read-ahead above is what such a build checks.
        if not sanitized(proc.pid):
            assert peak < 40 * MiB, f"peak memory {peak / MiB:.1f} MiB"
        # Then every command is answered, in order.
        os.set_blocking(proc.stdin.fileno(), True)
        import threading
        writer = threading.Thread(target=lambda: (proc.stdin.write(commands[written:]),
                                                  proc.stdin.close()))
        writer.start()
        for i in range(lines):
            line = proc.stdout.readline()
            assert b'"id":"%d"' % i in line, (i, line)
        writer.join()
    finally:
        proc.kill()
        proc.wait()


def test_the_x_server_going_away_mid_reading_ends_the_paste_and_nothing_else(tmp_path):
    with Desktop(accessibility=False) as desktop, Helper(env=desktop.env) as helper:
        helper.ready()
        owner = JsonProcess(desktop, ["/usr/bin/python3", HOSTILE, "owner", "toucher"])
        owner.expect(lambda m: m.get("owned"), 20)
        helper.send({"command": "paste", "id": "x", "text": "dictated", "mode": "paste"})
        time.sleep(0.3)  # the reading is under way: the owner never answers
        server = next(proc for name, proc in desktop.processes if name == "Xvfb")
        server.kill()
        # Whatever step the paste had reached, it ends, and the helper goes on without a desktop.
        event = helper.expect({"event": "pasted", "id": "x"}, 10)
        assert event["result"] != "read", event
        helper.send({"command": "paste", "id": "y", "text": "more", "mode": "copy"})
        assert helper.expect({"event": "pasted", "id": "y"}, 5)["result"] == "failed"
        helper.send({"command": "frontApp", "id": "f"})
        assert helper.next(timeout=5) == {"event": "frontApp", "id": "f"}
        owner.close()
