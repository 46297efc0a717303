#!/usr/bin/python3
"""Clients of the X server that misbehave, for the tests and benchmarks of the helper's
clipboard. Each is a program that prints JSON lines; it runs until killed.

    hostile.py owner KIND        owns CLIPBOARD with the user's text under UTF8_STRING, and
                                 misbehaves as KIND says:
        honest     also serves image/png (READ_BYTES bytes, default 160 MiB) in INCR steps
        endless    serves image/png in INCR steps that never end
        targets    lists UTF8_STRING and then a million atoms that name nothing
        toucher    answers no request, but touches the requestor's property every 50 ms
        stalled-text  also serves text/html at once, but announces UTF8_STRING in INCR steps
                   and never sends one
    hostile.py manager-flood     owns CLIPBOARD_MANAGER and answers SAVE_TARGETS only with
                                 MULTIPLE requests of 131,072 pairs, again and again
    hostile.py manager-silent    owns CLIPBOARD_MANAGER and never answers
    hostile.py readers N [drain] waits for a clipboard that offers the transient mark (the
                                 helper's paste) and the moment it comes asks it for
                                 UTF8_STRING N times at once, into 64 properties of its window
                                 in turn. It reads nothing until a line on its standard input
                                 comes, or with `drain` reads each answer as it comes
Prints {"owned": true} or {"ready": true} once in place, then {"sent": bytes} now and then.
`readers` prints {"watching": true} once in place, {"flooded": N} once it has asked, and at the
end {"notified": answers, "answered": answers with data, "sizes": [least, most] of their
bytes}."""

import array
import ctypes
import os
import sys
import time

from Xlib import X, Xatom
from Xlib.protocol import event as xevent

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selection import Client, say  # noqa: E402

USER_TEXT = "the user's own text ✓".encode()
USER_HTML = "<p>the user's own <b>text</b> ✓</p>".encode()
PART = 4 << 20  # written through XCB, which sends large requests with BIG-REQUESTS
BOGUS_TARGETS = 1_000_000


class FastWriter:
    """Property writes of any size on a connection of XCB's own, through ctypes: python-xlib
    packs large data slowly and knows no BIG-REQUESTS."""

    def __init__(self, display_name=None):
        self.xcb = ctypes.CDLL("libxcb.so.1")
        self.xcb.xcb_connect.restype = ctypes.c_void_p
        self.xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
        self.xcb.xcb_change_property.argtypes = [
            ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
            ctypes.c_uint8, ctypes.c_uint32, ctypes.c_char_p]
        self.xcb.xcb_flush.argtypes = [ctypes.c_void_p]
        self.xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
        self.c = self.xcb.xcb_connect(display_name.encode() if display_name else None, None)
        if self.xcb.xcb_connection_has_error(self.c):
            raise RuntimeError("cannot connect to the display")

    def put(self, window, prop, type_, format_, data, mode=X.PropModeReplace):
        self.xcb.xcb_change_property(self.c, mode, window, prop, type_, format_,
                                     len(data) // (format_ // 8), data)
        self.xcb.xcb_flush(self.c)

    def sync(self):
        """Waits until the server has carried out every write (a round trip)."""
        self.xcb.xcb_get_input_focus.restype = ctypes.c_uint
        self.xcb.xcb_get_input_focus.argtypes = [ctypes.c_void_p]
        self.xcb.xcb_get_input_focus_reply.restype = ctypes.c_void_p
        self.xcb.xcb_get_input_focus_reply.argtypes = [ctypes.c_void_p, ctypes.c_uint,
                                                       ctypes.c_void_p]
        reply = self.xcb.xcb_get_input_focus_reply(self.c, self.xcb.xcb_get_input_focus(self.c),
                                                   None)
        ctypes.CDLL(None).free(ctypes.c_void_p(reply))


def notify(client, event, ok, prop):
    event.requestor.send_event(xevent.SelectionNotify(
        time=event.time, requestor=event.requestor, selection=event.selection,
        target=event.target, property=prop if ok else X.NONE))
    client.d.flush()


def run_owner(kind):
    client = Client()
    utf8, png, targets = client.atom("UTF8_STRING"), client.atom("image/png"), client.atom("TARGETS")
    html = client.atom("text/html")
    incr = client.atom("INCR")
    size = int(os.environ.get("READ_BYTES", str(160 << 20)))
    chunk = os.urandom(PART)
    fast = FastWriter()
    bogus = array.array("I", [targets, utf8]) + array.array(
        "I", range(0x7000000, 0x7000000 + BOGUS_TARGETS))
    transfers = {}  # (window id, property) -> [requestor, bytes sent]
    sent = reported = 0
    client.window.set_selection_owner(client.atom("CLIPBOARD"), X.CurrentTime)
    client.d.flush()
    say(owned=True)
    last_touch = {}
    while True:
        event = client.next_event(0.05)
        if kind == "toucher":
            for (requestor, prop), _ in list(last_touch.items()):
                requestor.change_property(prop, Xatom.STRING, 8, b"x", X.PropModeAppend)
            client.d.flush()
        if event is None:
            continue
        if event.type == X.SelectionClear:
            say(lost=True)
            return
        if event.type == X.PropertyNotify and event.state == X.PropertyDelete:
            key = (event.window.id, event.atom)
            if key in transfers:
                requestor, done = transfers[key]
                part = chunk if kind == "endless" else chunk[:max(0, min(PART, size - done))]
                fast.put(event.window.id, event.atom, png, 8, part)
                transfers[key][1] += len(part)
                sent += len(part)
                if not part:
                    del transfers[key]
                if sent - reported >= 32 << 20:
                    reported = sent
                    say(sent=sent)
            continue
        if event.type != X.SelectionRequest:
            continue
        requestor, prop = event.requestor, event.property or event.target
        if kind == "toucher":
            last_touch[(requestor, prop)] = True
            continue
        if event.target == targets:
            if kind == "targets":
                fast.put(requestor.id, prop, Xatom.ATOM, 32, bogus.tobytes())
                fast.sync()
            elif kind == "stalled-text":
                requestor.change_property(prop, Xatom.ATOM, 32, [targets, utf8, html])
            else:
                requestor.change_property(prop, Xatom.ATOM, 32, [targets, png, utf8])
            notify(client, event, True, prop)
        elif event.target == utf8 and kind == "stalled-text":
            requestor.change_property(prop, incr, 32, [len(USER_TEXT)])
            notify(client, event, True, prop)
        elif event.target == html and kind == "stalled-text":
            requestor.change_property(prop, html, 8, USER_HTML)
            notify(client, event, True, prop)
        elif event.target == utf8:
            requestor.change_property(prop, utf8, 8, USER_TEXT)
            notify(client, event, True, prop)
        elif event.target == png and kind in ("honest", "endless"):
            requestor.change_attributes(event_mask=X.PropertyChangeMask)
            requestor.change_property(prop, incr, 32, [size if kind == "honest" else 1 << 30])
            transfers[(requestor.id, prop)] = [requestor, 0]
            notify(client, event, True, prop)
        else:
            notify(client, event, False, prop)


def flood_request(client, window, display_name=None):
    """Puts a MULTIPLE list of 131,072 pairs on `window`, each naming a property of its own (atoms
    that name nothing: only the owner's writes fail); the property that holds the list."""
    utf8 = client.atom("UTF8_STRING")
    pairs = array.array("I")
    for i in range(131072):
        pairs.extend((utf8, 0x6000000 + i))
    request = client.atom("PLUVO_FLOOD_PAIRS")
    fast = FastWriter(display_name)
    fast.put(window, request, client.atom("ATOM_PAIR"), 32, pairs.tobytes())
    fast.sync()
    return request


def run_manager_flood(silent=False):
    client = Client()
    manager = client.atom("CLIPBOARD_MANAGER")
    client.window.set_selection_owner(manager, X.CurrentTime)
    request = flood_request(client, client.window.id)
    say(ready=True)
    flooding = False
    while True:
        event = client.next_event(0.02 if flooding else 3600)
        if event is not None and event.type == X.SelectionRequest and \
                event.selection == manager and not silent:
            flooding = True
        if flooding:
            for _ in range(4):
                client.window.convert_selection(client.atom("CLIPBOARD"), client.atom("MULTIPLE"),
                                                request, X.CurrentTime)
            client.d.flush()


def run_reader_flood(count, drain):
    client = Client()
    clipboard, utf8 = client.atom("CLIPBOARD"), client.atom("UTF8_STRING")
    props = [client.atom(f"PLUVO_FLOOD_{i}") for i in range(64)]
    say(watching=True)
    while "org.nspasteboard.TransientType" not in (client.targets() or []):
        time.sleep(0.002)
    for i in range(count):
        client.window.convert_selection(clipboard, utf8, props[i % len(props)], X.CurrentTime)
    client.d.flush()
    say(flooded=count)
    if not drain:
        sys.stdin.readline()
    notified, sizes = 0, []
    deadline = time.monotonic() + 120
    while notified < count:
        event = client.next_event(deadline - time.monotonic())
        if event is None:
            break
        if event.type != X.SelectionNotify or event.target != utf8:
            continue
        notified += 1
        if event.property != X.NONE:
            # Its size alone (the property holds the latest answer into it, whole), and taken.
            answer = client.window.get_property(event.property, X.AnyPropertyType, 0, 0)
            client.window.delete_property(event.property)
            if answer is not None and answer.bytes_after:
                sizes.append(answer.bytes_after)
    say(notified=notified, answered=len(sizes),
        sizes=[min(sizes), max(sizes)] if sizes else [])


if __name__ == "__main__":
    if sys.argv[1] == "owner":
        run_owner(sys.argv[2])
    elif sys.argv[1] == "readers":
        run_reader_flood(int(sys.argv[2]), sys.argv[3:] == ["drain"])
    elif sys.argv[1].startswith("manager-"):
        run_manager_flood(silent=sys.argv[1] == "manager-silent")
    else:
        sys.exit(__doc__)
