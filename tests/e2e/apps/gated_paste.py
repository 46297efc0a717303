#!/usr/bin/python3
"""An X11 window that pastes the way gnome-terminal does: it follows CLIPBOARD's owner (XFixes),
forgets the targets it knew at each change of owner and asks the new owner for them, after
--delay milliseconds; its paste key (Control+V) pastes only while the targets it knows hold
text, and is dropped otherwise. On python-xlib alone.

It prints JSON lines: {"ready": true} once its window is mapped; {"targets": [...]} each time
it learned the targets; {"pasted": TEXT} for a paste, {"dropped": true} for a paste key that
came while it knew no text target."""

import json
import os
import select
import sys
import time

from Xlib import X, XK, Xatom, display
from Xlib.ext import xfixes

delay = 0.0
if "--delay" in sys.argv:
    delay = float(sys.argv[sys.argv.index("--delay") + 1]) / 1000.0


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


d = display.Display()
d.xfixes_query_version()
OWNER_CHANGED = d.query_extension("XFIXES").first_event + xfixes.XFixesSelectionNotify
root = d.screen().root
window = root.create_window(0, 0, 300, 200, 0, X.CopyFromParent,
                            event_mask=X.KeyPressMask | X.StructureNotifyMask |
                            X.PropertyChangeMask)
window.set_wm_class("gated-paste", "Gated-paste")
window.set_wm_name("gated paste")
CLIPBOARD = d.intern_atom("CLIPBOARD")
TARGETS = d.intern_atom("TARGETS")
UTF8 = d.intern_atom("UTF8_STRING")
TARGETS_PROP = d.intern_atom("GATED_TARGETS")
TEXT_PROP = d.intern_atom("GATED_TEXT")
window.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [os.getpid()])
d.xfixes_select_selection_input(root, CLIPBOARD, xfixes.XFixesSetSelectionOwnerNotifyMask)
window.map()
d.flush()

known = []           # the targets of the current owner, as last learned
ask_at = None        # when to ask the new owner for its targets
control_v = d.keysym_to_keycode(XK.XK_v)

while True:
    timeout = None if ask_at is None else max(0.0, ask_at - time.monotonic())
    if not d.pending_events():
        select.select([d], [], [], timeout)
    if ask_at is not None and time.monotonic() >= ask_at:
        ask_at = None
        window.convert_selection(CLIPBOARD, TARGETS, TARGETS_PROP, X.CurrentTime)
        d.flush()
    while d.pending_events():
        event = d.next_event()
        if event.type == X.MapNotify:
            say(ready=True)
        elif event.type == OWNER_CHANGED:
            known = []
            ask_at = time.monotonic() + delay
        elif event.type == X.SelectionNotify:
            if event.property == X.NONE:
                continue
            prop = window.get_full_property(event.property, X.AnyPropertyType)
            window.delete_property(event.property)
            if event.target == TARGETS:
                known = list(prop.value) if prop else []
                say(targets=[d.get_atom_name(a) for a in known])
            elif event.target == UTF8 and prop:
                value = prop.value
                say(pasted=value.decode() if isinstance(value, bytes) else str(value))
        elif event.type == X.KeyPress:
            if event.detail == control_v and event.state & X.ControlMask:
                if UTF8 in known:
                    window.convert_selection(CLIPBOARD, UTF8, TEXT_PROP, event.time)
                    d.flush()
                else:
                    say(dropped=True)
