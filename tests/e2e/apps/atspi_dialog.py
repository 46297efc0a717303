#!/usr/bin/python3
"""A desktop's dialog answered as a user answers it, through the accessibility bus (python3-gi
Atspi), the way a screen reader's user does: the window is found by its title, its button by
its label, and the button's own action is done.

    atspi_dialog.py tree [TITLE]
        prints the windows of every application (or the one titled TITLE, with what is in it)
    atspi_dialog.py answer TITLE STEP... [--within SECONDS]
        waits (10 s unless told) for a window titled TITLE and answers it step by step, each
        step once its control is there and can be used: "check:LABEL" ticks the check box
        labelled LABEL (unless it is ticked), "uncheck:LABEL" clears it, "press:LABEL" presses
        the button labelled LABEL; prints "answered", or what was missing with status 1

Labels and titles match without regard to case, and a label's mnemonic underscore is passed
over ("_Share" is "Share")."""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_NODES = 3000
BUTTONS = (Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON)
CHECKS = (Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.SWITCH)


def clean(text):
    return (text or "").replace("_", "").strip().lower()


def windows():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            app.clear_cache()
            count = app.get_child_count()
        except Exception:
            continue
        for j in range(count):
            try:
                window = app.get_child_at_index(j)
            except Exception:
                continue
            if window is not None:
                yield app, window


def walk(node):
    """The elements at and below `node`, breadth first, at most MAX_NODES."""
    queue, seen = [node], 0
    while queue and seen < MAX_NODES:
        current = queue.pop(0)
        seen += 1
        yield current
        try:
            queue.extend(current.get_child_at_index(k) for k in range(current.get_child_count()))
        except Exception:
            continue


def describe(node, depth=0):
    try:
        line = f"{'  ' * depth}{node.get_role_name()} {node.get_name()!r}"
    except Exception as error:
        return [f"{'  ' * depth}? {error}"]
    lines = [line]
    if depth < 30:
        try:
            for k in range(node.get_child_count()):
                lines += describe(node.get_child_at_index(k), depth + 1)
        except Exception:
            pass
    return lines


def find(title, roles, label, usable=True):
    """The first element of one of `roles` labelled `label` in a window titled `title`; with
    `usable`, only one that can be used now."""
    for app, window in windows():
        if clean(window.get_name()) != clean(title):
            continue
        for node in walk(window):
            try:
                if node.get_role() not in roles or clean(node.get_name()) != clean(label):
                    continue
                if not usable:
                    return node
                # A list row can carry the label of the check box in it: the element with an
                # action is the one a user's click reaches.
                action = node.get_action_iface()
                if (node.get_state_set().contains(Atspi.StateType.SENSITIVE)
                        and action is not None and action.get_n_actions() > 0):
                    return node
            except Exception:
                continue
    return None


def act(node):
    action = node.get_action_iface()
    return action is not None and action.get_n_actions() > 0 and action.do_action(0)


def step_done(title, step):
    kind, _, label = step.partition(":")
    if kind == "press":
        node = find(title, BUTTONS, label)
        return node is not None and act(node)
    wanted = kind == "check"
    shown = find(title, CHECKS, label, usable=False)
    if shown is not None and shown.get_state_set().contains(Atspi.StateType.CHECKED) == wanted:
        return True
    node = find(title, CHECKS, label)
    if node is not None:
        act(node)
    return False  # looked at again: done once the state shows it


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else "tree"
    if command == "tree":
        title = sys.argv[2] if len(sys.argv) > 2 else None
        for app, window in windows():
            if title is None:
                print(f"{app.get_name()!r} (pid {app.get_process_id()}): "
                      f"{window.get_role_name()} {window.get_name()!r}")
            elif clean(window.get_name()) == clean(title):
                print("\n".join(describe(window)))
        return 0
    if command == "answer":
        args = sys.argv[2:]
        within = 10.0
        if "--within" in args:
            at = args.index("--within")
            within = float(args[at + 1])
            del args[at:at + 2]
        title, steps = args[0], args[1:]
        deadline = time.monotonic() + within
        while steps and time.monotonic() < deadline:
            if step_done(title, steps[0]):
                steps.pop(0)
            else:
                time.sleep(0.1)
        if steps:
            print(f"window {title!r}: {steps[0]} could not be done", flush=True)
            return 1
        print("answered", flush=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
