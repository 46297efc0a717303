#!/usr/bin/python3
"""An X11 window that XWayland names as active while a Wayland window has the focus, as KWin
6.7 (a 1x1 input-only window at -1,-1) and mutter (a 1x1 override-redirect window at
-100,-100) have one: a 1x1 override-redirect window at -100,-100 with no WM_CLASS and no
_NET_WM_PID, named by the root window's _NET_ACTIVE_WINDOW. It prints {"window": ID,
"active": ID} once the root window names it (the second as read back), and ends at the end of
its standard input. The window manager names another window at its next change of focus."""

import json
import sys

from Xlib import X, Xatom, display

d = display.Display()
root = d.screen().root
window = root.create_window(-100, -100, 1, 1, 0, X.CopyFromParent, override_redirect=True)
window.map()
active = d.intern_atom("_NET_ACTIVE_WINDOW")
root.change_property(active, Xatom.WINDOW, 32, [window.id])
d.sync()
named = root.get_full_property(active, Xatom.WINDOW)
print(json.dumps({"window": window.id, "active": named.value[0] if named else None}), flush=True)
sys.stdin.read()
