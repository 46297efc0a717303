"""Broken and hostile peers on a private sway session (DISPLAY unset): clipboard owners that
write without end, offer thousands of types or replace the selection while it is read, and an
IPC socket whose tree nests a million levels deep. Each costs the helper bounded time and
memory, and the newest contents of the user's clipboard come back. Memory is checked only
where AddressSanitizer does not keep freed memory."""

import time

import pytest

from helperproc import memory, peak_memory, sanitized, session_helper
from pastekit import png
from wayland_apps import (AtspiProbe, ClipboardOwner, FakeSwaySocket, WaylandGtkFields,
                          nested_tree, offered, wl_paste)
from wayland_desktop import WaylandDesktop, wait_until

MiB = 1 << 20
TEXT = "text/plain;charset=utf-8"
MARK = "org.nspasteboard.TransientType"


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


@pytest.fixture
def helper(session, app):
    app.present()
    app.show("entry", "", 0)
    with session_helper(session) as h:
        h.ready()
        # The helper's memory after a paste of its own, to compare with.
        assert paste(h, "warm", "warm", "copy")["result"] == "copied"
        yield h


def paste(helper, id, text, mode="paste", timeout=30.0):
    helper.send({"command": "paste", "id": id, "text": text, "mode": mode})
    return helper.expect({"event": "pasted", "id": id}, timeout)


def check_memory(pid, what, grown, most_mib):
    print(f"{what} grew by {grown / MiB:.1f} MiB")
    if not sanitized(pid):
        assert grown <= most_mib * MiB, f"{what} grew by {grown / MiB:.0f} MiB"


def many(count):
    """The types the owner's --many adds, each answered with its own name."""
    return {f"application/x-pluvo-test-{n}": f"application/x-pluvo-test-{n}".encode()
            for n in range(1, count + 1)}


# -- owners ------------------------------------------------------------------------------------

USER = {TEXT: "the user's own text ✓".encode()}
FIFTY = {f"application/x-pluvo-part-{n}": bytes([65 + n % 26]) * 1120 for n in range(50)}

# Each row: the owner's contents and options, what comes back after the paste (a dict of
# types, or a function of what is offered), the longest the snapshot may take (ms: the
# reading's bounds plus room for a loaded machine), and the most the helper's peak memory and
# the memory it holds once the clipboard is back may grow (MiB).
OWNERS = {
    # Bytes without end as fast as the pipe takes them: cut at the reading's 128 MiB, that
    # type left out, the user's text still read after it.
    "flood": (dict(types=USER, options=["--flood", "image/png"]), USER, 6000, 200, 20),
    # Small answers cost what they hold: wl-copy's text types, and 50 types of 56 KB in all.
    "text types": (dict(types={t: b"copied" for t in
                               [TEXT, "text/plain", "UTF8_STRING", "TEXT", "STRING"]}),
                   None, 6000, 5, 5),
    "50 types": (dict(types=FIFTY), FIFTY, 6000, 20, 10),
    # 4,000 types: all read within the reading's time on an idle machine; whatever is read
    # comes back byte for byte.
    "4000 types": (dict(types={}, options=["--many", "4000"]), many(4000), 8000, 100, 60),
}


@pytest.mark.parametrize("kind", OWNERS)
def test_a_hostile_owner_costs_bounded_time_and_memory(session, app, helper, kind):
    owner_args, comes_back, most_ms, most_peak, most_held = OWNERS[kind]
    comes_back = comes_back or owner_args["types"]
    owner = ClipboardOwner(session, **owner_args)
    try:
        pid = helper.proc.pid
        peak, held = peak_memory(pid), memory(pid, "VmRSS")
        event = paste(helper, "h", "dictated")
        assert event["result"] == "read", event
        print(f"{kind}: snapshotMs {event['snapshotMs']}")
        assert event["snapshotMs"] <= most_ms, event
        session.probe.wait_focus(app.pid, "text", "dictated")
        # Thousands of types reach the compositor a little after the paste has ended.
        types = wait_until(lambda: (t := offered(session)) and MARK not in t and t, 5,
                           "the user's clipboard back")
        assert set(types) <= set(comes_back), set(types) - set(comes_back)
        if kind == "4000 types":
            print(f"{len(types)} of 4000 types given back")
            assert len(types) >= 1000, "a reading of small answers is not slow"
            sample = types[:: max(1, len(types) // 20)]
        else:
            assert sorted(types) == sorted(comes_back)
            sample = types
        for mime in sample:
            assert wl_paste(session, mime) == comes_back[mime], mime
        check_memory(pid, "peak memory", peak_memory(pid) - peak, most_peak)
        check_memory(pid, "memory held with the clipboard back", memory(pid, "VmRSS") - held,
                     most_held)
        helper.send({"command": "permissions"})
        assert helper.expect({"event": "permissions"}, 5)
    finally:
        owner.close()


def test_an_owner_that_replaces_the_selection_while_it_is_read_gets_the_newer_back(
        session, app, helper):
    first = {TEXT: b"older", "text/html": b"<b>older</b>", "text/x-older": b"older only"}
    newer = {TEXT: "newer ✓".encode(), "image/png": png(64 << 10)}
    owner = ClipboardOwner(session, first, then=newer)
    try:
        event = paste(helper, "r", "dictated")
        assert event["result"] == "read", event
        session.probe.wait_focus(app.pid, "text", "dictated")
        assert sorted(offered(session)) == sorted(newer)
        for mime, data in newer.items():
            assert wl_paste(session, mime) == data, mime
    finally:
        lines = owner.close()
    assert "replaced" in lines


# -- sway's IPC --------------------------------------------------------------------------------

DEEP = nested_tree(1_000_000)


@pytest.mark.parametrize("where", ["tree", "event"])
def test_a_tree_nested_a_million_levels_deep_costs_bounded_time_and_memory(session, app, where):
    """The tree of get_tree, or the window of a focus event, nests a million levels deep: the
    parse stops at its bounds, and frontApp answers from the next source."""
    fake = FakeSwaySocket(session, DEEP if where == "tree" else b'{"nodes":[]}',
                          event=b'{"change":"focus","container":' + DEEP + b"}"
                          if where == "event" else None)
    try:
        with session_helper(session, env={"SWAYSOCK": fake.path}) as helper:
            helper.ready()
            pid = helper.proc.pid
            peak = peak_memory(pid)
            for i in range(3):
                start = time.monotonic()
                helper.send({"command": "frontApp", "id": f"f{i}"})
                answer = helper.expect({"event": "frontApp"}, 20)
                took = time.monotonic() - start
                print(f"frontApp {i}: {took:.2f} s: {answer}")
                assert answer["id"] == f"f{i}"
                assert answer.get("bundleId") != "deep", "a window below the bound"
                assert took < 3.0, f"frontApp took {took:.1f} s"
                time.sleep(0.2)  # the event has come by the next one
            check_memory(pid, "peak memory", peak_memory(pid) - peak, 60)
        assert FakeSwaySocket.GET_TREE in fake.asked
    finally:
        fake.close()
