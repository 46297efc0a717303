"""A private GNOME-like Wayland session for end-to-end tests: headless mutter 43 (with its
XWayland), its own session bus and accessibility bus, the keyboard of a mutter remote-desktop
session, and, on request, the desktop portal: the real xdg-desktop-portal frontend with the
test backend (apps/test_portal.py --backend), or that program standing in for a newer frontend
(--frontend). Programs run as the session's user, as on the sway session (wayland_desktop)."""

import json
import os
import subprocess
import time

from portal_standin import PortalStandIn
from wayland_desktop import APPS, VirtualKeyboard, WaylandDesktop, wait_until


class MutterKeyboard(VirtualKeyboard):
    """The session's keyboard: apps/mutter_keyboard.py, driven like the virtual keyboard tool."""

    def __init__(self, desktop):
        tool = desktop.runnable(os.path.join(APPS, "mutter_keyboard.py"))
        self.proc = desktop.spawn(["/usr/bin/python3", tool], name="mutter_keyboard",
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        self._buffer = b""
        line = self._line(15)
        if line != "ready":
            raise RuntimeError(f"the mutter keyboard did not start: {line!r}")


class MutterDesktop(PortalStandIn, WaylandDesktop):
    """`with MutterDesktop() as d:`; `d.env` carries WAYLAND_DISPLAY, DISPLAY (XWayland), the
    session bus and XDG_CURRENT_DESKTOP=GNOME."""

    def __init__(self, **kwargs):
        kwargs.setdefault("xwayland", True)
        super().__init__(**kwargs)
        self.mutter = None
        self.portal = None  # the test portal program
        self.frontend = None  # the real frontend, when it runs

    def _start_compositor(self):
        self.env["XDG_CURRENT_DESKTOP"] = "GNOME"
        self.env.pop("SWAYSOCK", None)
        published = os.path.join(self.env["XDG_RUNTIME_DIR"], "session.env")
        log = open(os.path.join(self.root, "log", "mutter.log"), "wb")
        try:
            # mutter runs the command once it is up, and ends when the command ends.
            self.mutter = self.spawn(
                ["mutter", "--headless", "--wayland", "--virtual-monitor", "1280x720", "--",
                 "sh", "-c", f"env -0 > {published}.part && mv {published}.part {published} "
                 "&& exec sleep 1000000"],
                name="mutter", stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()

        seen = self._published_env(self.mutter, published, "mutter", 30)
        self.wayland_display = seen["WAYLAND_DISPLAY"]
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        self.x_display = seen.get("DISPLAY")
        if not self.x_display:
            raise RuntimeError("mutter started no XWayland")
        if self.xwayland:
            self.env["DISPLAY"] = self.x_display
            self.env["XAUTHORITY"] = seen["XAUTHORITY"]
        wait_until(lambda: self.has_name("org.gnome.Mutter.RemoteDesktop"), 15,
                   "mutter's remote desktop service")

    def _make_keyboard(self):
        return MutterKeyboard(self)

    def alive(self):
        return self.mutter is not None and self.mutter.poll() is None

    def target(self, field=True, tries=4):
        """The GTK paste target (pastekit.Target), focused. mutter 43 headless now and then
        leaves a new window without the focus; such a window is replaced by a new one."""
        from pastekit import Target
        for attempt in range(tries):
            try:
                return Target(self, field=field, present_once=True, ready_within=6)
            except TimeoutError:
                self.processes[-1][1].terminate()  # the window that got no focus
                if attempt == tries - 1:
                    raise
        return None


if __name__ == "__main__":
    with MutterDesktop() as d:
        begin = time.monotonic()
        d.start_portal()
        print(f"session up in {d.started_in:.2f} s, portal in {time.monotonic() - begin:.2f} s: "
              f"WAYLAND_DISPLAY={d.wayland_display} DISPLAY={d.x_display} "
              f"portal version {d.portal_version()}")
        print(d.stats())
