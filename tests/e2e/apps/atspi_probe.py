#!/usr/bin/python3
"""What the accessibility bus shows, for tests that must wait until a focus change has reached
it: an AT-SPI client of its own (python3-gi Atspi), independent of the helper under test.
Reads one JSON command a line on standard input and answers each with one JSON line:

  {"cmd": "front"}
      the applications with a frame in state ACTIVE, and the focused element below it:
      {"active": [{"pid": P, "app": NAME, "frame": TITLE}],
       "focused": {"pid": P, "role": ROLE, "name": NAME, "text": TEXT, "caret": N} or null}

Each read clears libatspi's cache of the applications it looks at and handles pending events
first: with the cache off, or with events left waiting, libatspi has been seen to hang on a
query made right after a new keyboard appeared.
"""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES = 2000


def pending_events():
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def state(node, which):
    return node.get_state_set().contains(which)


def focused_below(node, budget):
    """The first element in state FOCUSED at or below `node`, breadth first."""
    queue = [node]
    while queue and budget[0] > 0:
        current = queue.pop(0)
        budget[0] -= 1
        try:
            if state(current, Atspi.StateType.FOCUSED):
                return current
            queue.extend(c for c in (current.get_child_at_index(i)
                                     for i in range(current.get_child_count())) if c)
        except GLib.Error:
            continue
    return None


# Roles that newer libatspi names otherwise (2.56 calls a push button "button"), by the names
# older ones give: the tests compare roles by name.
ROLE_NAMES = {"button": "push button"}


def role(node):
    name = node.get_role_name()
    return ROLE_NAMES.get(name, name)


def describe(node):
    described = {"pid": node.get_process_id(), "role": role(node), "name": node.get_name()}
    if "Text" in node.get_interfaces():
        described["text"] = Atspi.Text.get_text(node, 0, -1)
        described["caret"] = Atspi.Text.get_caret_offset(node)
    return described


def front():
    pending_events()
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    active, focused = [], None
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            for j in range(app.get_child_count()):
                frame = app.get_child_at_index(j)
                if frame is None or not state(frame, Atspi.StateType.ACTIVE):
                    continue
                active.append({"pid": app.get_process_id(), "app": app.get_name(),
                               "frame": frame.get_name()})
                if focused is None:
                    node = focused_below(frame, [MAX_NODES])
                    if node is not None:
                        focused = describe(node)
        except GLib.Error:
            continue  # the application went away meanwhile
    return {"active": active, "focused": focused}


def main():
    Atspi.init()
    Atspi.set_timeout(2000, 2000)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        try:
            command = json.loads(line)
            if command.get("cmd") == "front":
                answer = front()
            else:
                answer = {"error": "unknown command"}
        except Exception as error:  # the test sees the failure in the answer
            answer = {"error": repr(error)}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
