#!/usr/bin/python3
"""X selection tools for the end-to-end tests, on python-xlib: a reader (INCR included), an
owner that serves files under targets (INCR for large ones, or no answer at all with
--silent), and a clipboard manager stand-in that saves the CLIPBOARD on SAVE_TARGETS, reading
it with MULTIPLE.

As a program:
    selection.py own [--silent] TARGET=FILE ...   owns CLIPBOARD until another client takes it
    selection.py manager                          owns CLIPBOARD_MANAGER, saves once, exits
Each prints JSON lines: {"owned": true} / {"ready": true} once serving, then {"lost": true}
or {"saved": {target: base64}}."""

import base64
import json
import select
import sys
import time

from Xlib import X, Xatom, display
from Xlib.protocol import event as xevent

CHUNK = 128 * 1024
NOT_DATA = ("TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE")


class Client:
    """One X connection with a window of its own for selections."""

    def __init__(self, display_name=None):
        self.d = display.Display(display_name)
        self.window = self.d.screen().root.create_window(
            0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
        self._atoms = {}
        self.transfers = {}  # (window id, property) -> [requestor, type, data, offset]

    def close(self):
        self.d.close()

    def atom(self, name):
        if name not in self._atoms:
            self._atoms[name] = self.d.intern_atom(name)
        return self._atoms[name]

    def name(self, atom):
        return self.d.get_atom_name(atom)

    def next_event(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.d.pending_events():
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.d], [], [], left)
        return self.d.next_event()

    # -- reading ---------------------------------------------------------------------------

    def owner(self, selection="CLIPBOARD"):
        return self.d.get_selection_owner(self.atom(selection))

    def _answer(self, selection, target, prop, deadline):
        """Asks the owner of `selection` for `target` into `prop`; the property it answers with."""
        self.window.convert_selection(self.atom(selection), self.atom(target), prop,
                                      X.CurrentTime)
        self.d.flush()
        while True:
            event = self._wait(deadline, target)
            if event.type == X.SelectionNotify and event.target == self.atom(target):
                return event.property
            self.serve(event)

    def _wait(self, deadline, what):
        event = self.next_event(deadline - time.monotonic())
        if event is None:
            raise TimeoutError(f"no answer for {what}")
        return event

    def _take(self, prop, deadline):
        """The value the owner put in `prop`, followed through INCR; None when there is none."""
        answer = self.window.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 20)
        self.window.delete_property(prop)
        self.d.flush()
        if answer is None:
            return None
        if answer.property_type != self.atom("INCR"):
            return _bytes(answer)
        parts = []
        while True:
            event = self._wait(deadline, "the next part")
            if not (event.type == X.PropertyNotify and event.window == self.window
                    and event.atom == prop and event.state == X.PropertyNewValue):
                self.serve(event)
                continue
            part = self.window.get_full_property(prop, X.AnyPropertyType, sizehint=1 << 20)
            self.window.delete_property(prop)
            self.d.flush()
            data = _bytes(part) if part is not None else b""
            if not data:
                return b"".join(parts)
            parts.append(data)

    def read(self, target, selection="CLIPBOARD", timeout=5.0):
        """The bytes the owner gives for `target`, or None when it refuses."""
        deadline = time.monotonic() + timeout
        prop = self.atom("PLUVO_TEST_READ")
        if self._answer(selection, target, prop, deadline) == X.NONE:
            return None
        return self._take(prop, deadline)

    def read_multiple(self, targets, selection="CLIPBOARD", timeout=5.0):
        """Several targets in one MULTIPLE request: target -> bytes, or None where refused."""
        deadline = time.monotonic() + timeout
        props = [self.atom(f"PLUVO_TEST_MULTIPLE_{i}") for i in range(len(targets))]
        pairs = []
        for target, prop in zip(targets, props):
            pairs += [self.atom(target), prop]
        request = self.atom("PLUVO_TEST_PAIRS")
        self.window.change_property(request, self.atom("ATOM_PAIR"), 32, pairs)
        if self._answer(selection, "MULTIPLE", request, deadline) == X.NONE:
            return None
        answered = self.window.get_full_property(request, X.AnyPropertyType).value
        self.window.delete_property(request)
        result = {}
        for i, (target, prop) in enumerate(zip(targets, props)):
            result[target] = None if answered[2 * i + 1] == X.NONE else self._take(prop, deadline)
        return result

    def begin_read(self, target, selection="CLIPBOARD", timeout=5.0):
        """Starts reading `target` and stops after the first step: the type of the answer."""
        deadline = time.monotonic() + timeout
        prop = self.atom("PLUVO_TEST_READ")
        assert self._answer(selection, target, prop, deadline) != X.NONE
        answer = self.window.get_property(prop, X.AnyPropertyType, 0, 1, True)
        self.d.flush()
        return self.name(answer.property_type)

    def targets(self, selection="CLIPBOARD"):
        data = self.read("TARGETS", selection)
        if data is None:
            return None
        atoms = [int.from_bytes(data[i:i + 4], sys.byteorder) for i in range(0, len(data), 4)]
        return [self.name(a) for a in atoms]

    # -- owning ----------------------------------------------------------------------------

    def own(self, contents, selection="CLIPBOARD"):
        self.contents = dict(contents)
        self.silent = False
        self.window.set_selection_owner(self.atom(selection), X.CurrentTime)
        self.d.flush()
        return self.owner(selection) == self.window

    def serve(self, event):
        """Answers a request for what this client owns; False once it has lost a selection."""
        if event.type == X.SelectionClear:
            return False
        if event.type == X.PropertyNotify and event.state == X.PropertyDelete:
            key = (event.window.id, event.atom)
            if key in self.transfers:
                requestor, type_, data, offset = self.transfers[key]
                part = data[offset:offset + CHUNK]
                requestor.change_property(event.atom, type_, 8, part)
                self.d.flush()
                if part:
                    self.transfers[key][3] = offset + len(part)
                else:
                    del self.transfers[key]
            return True
        if event.type != X.SelectionRequest or getattr(self, "silent", True):
            return True
        requestor = event.requestor
        prop = event.property or event.target
        target = self.name(event.target)
        ok = True
        if target == "TARGETS":
            atoms = [self.atom(t) for t in ("TARGETS", "TIMESTAMP", *self.contents)]
            requestor.change_property(prop, Xatom.ATOM, 32, atoms)
        elif target in self.contents:
            data = self.contents[target]
            if len(data) > CHUNK:
                requestor.change_attributes(event_mask=X.PropertyChangeMask)
                requestor.change_property(prop, self.atom("INCR"), 32, [len(data)])
                self.transfers[(requestor.id, prop)] = [requestor, event.target, data, 0]
            else:
                requestor.change_property(prop, event.target, 8, data)
        else:
            ok = False
        notify = xevent.SelectionNotify(time=event.time, requestor=requestor,
                                        selection=event.selection, target=event.target,
                                        property=prop if ok else X.NONE)
        requestor.send_event(notify)
        self.d.flush()
        return True


def _bytes(prop):
    value = prop.value
    if prop.format == 8:
        return bytes(value)
    width = prop.format // 8
    return b"".join(int(v).to_bytes(width, sys.byteorder) for v in value)


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def run_owner(args):
    client = Client()
    contents = {}
    selection = "CLIPBOARD"
    for arg in args:
        if arg == "--silent":
            continue
        if arg.startswith("--selection="):
            selection = arg.split("=", 1)[1]
            continue
        target, path = arg.rsplit("=", 1)
        with open(path, "rb") as f:
            contents[target] = f.read()
    client.own(contents, selection)
    client.silent = "--silent" in args
    say(owned=True)
    while True:
        event = client.next_event(3600)
        if event is not None and not client.serve(event):
            say(lost=True)
            # Finish transfers that are under way, then go.
            deadline = time.monotonic() + 5
            while client.transfers and time.monotonic() < deadline:
                event = client.next_event(0.5)
                if event is not None:
                    client.serve(event)
            return


def run_manager():
    client = Client()
    manager = client.atom("CLIPBOARD_MANAGER")
    client.window.set_selection_owner(manager, X.CurrentTime)
    client.d.flush()
    say(ready=True)
    while True:
        event = client.next_event(3600)
        if event is None or event.type != X.SelectionRequest:
            continue
        if event.selection != manager or client.name(event.target) != "SAVE_TARGETS":
            continue
        # The targets to save: the requestor's list when it gives one, else all.
        wanted = None
        if event.property:
            listed = event.requestor.get_full_property(event.property, Xatom.ATOM)
            if listed is not None:
                wanted = [client.name(a) for a in listed.value]
        if wanted is None:
            wanted = [t for t in client.targets() or [] if t not in NOT_DATA]
        # As desktop clipboard managers do: all targets in one MULTIPLE request.
        saved = {}
        for target, data in (client.read_multiple(wanted) or {}).items():
            if data is not None:
                saved[target] = base64.b64encode(data).decode()
        notify = xevent.SelectionNotify(time=event.time, requestor=event.requestor,
                                        selection=event.selection, target=event.target,
                                        property=event.property)
        event.requestor.send_event(notify)
        client.d.flush()
        say(saved=saved)
        return


if __name__ == "__main__":
    if sys.argv[1] == "own":
        run_owner(sys.argv[2:])
    elif sys.argv[1] == "manager":
        run_manager()
    else:
        sys.exit("usage: selection.py own [--selection=NAME] TARGET=FILE ... | manager")
