"""A private GNOME Wayland session for end-to-end tests: headless GNOME Shell where it is
installed (48 on Debian 13), else headless mutter (43 on Debian 12), each with its XWayland; its
own session bus and accessibility bus, the keyboard of a mutter remote-desktop session, and, on
request, the desktop portal: the real xdg-desktop-portal frontend with the test backend
(apps/test_portal.py --backend), or that program standing in for a newer frontend (--frontend).
Programs run as the session's user, as on the sway session (wayland_desktop)."""

import os
import shutil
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


def gnome_shell_version():
    """The installed GNOME Shell's version as a tuple of numbers, (48, 7); None without one."""
    if not shutil.which("gnome-shell"):
        return None
    out = subprocess.run(["gnome-shell", "--version"], capture_output=True, text=True,
                         timeout=20, check=False)
    numbers = out.stdout.split()[-1:] if out.returncode == 0 else []
    try:
        return tuple(int(part) for part in numbers[0].split(".") if part.isdigit())
    except IndexError:
        return None


def mutter_version():
    out = subprocess.run(["mutter", "--version"], capture_output=True, text=True, timeout=20,
                         check=False)
    words = out.stdout.split()
    try:
        return tuple(int(part) for part in words[1].split(".") if part.isdigit())
    except (IndexError, ValueError):
        return None


class MutterDesktop(PortalStandIn, WaylandDesktop):
    """`with MutterDesktop() as d:`; `d.env` carries WAYLAND_DISPLAY, DISPLAY (XWayland), the
    session bus and XDG_CURRENT_DESKTOP=GNOME. `d.shell` is GNOME Shell's version where the
    session is GNOME Shell (None on bare mutter); `d.version` the compositor's."""

    def __init__(self, **kwargs):
        kwargs.setdefault("xwayland", True)
        super().__init__(**kwargs)
        self.mutter = None  # the compositor: mutter, or GNOME Shell
        self.shell = gnome_shell_version()
        self.version = self.shell or mutter_version()
        self.portal = None  # the test portal program
        self.frontend = None  # the real frontend, when it runs

    def _start_compositor(self):
        self.env["XDG_CURRENT_DESKTOP"] = "GNOME"
        self.env.pop("SWAYSOCK", None)
        if self.shell:
            self._start_gnome_shell()
        else:
            self._start_mutter()
        wait_until(lambda: self.has_name("org.gnome.Mutter.RemoteDesktop"), 30,
                   "mutter's remote desktop service")

    def _start_mutter(self):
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

    def _start_gnome_shell(self):
        # GNOME Shell runs no command for us: the Wayland socket is named here, and XWayland's
        # display and authority file are read from its command line. The shell wants a system
        # bus; the session's own stands in (logind is not asked for where /run/systemd/seats
        # is missing).
        self.wayland_display = "wayland-gnome"
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        log = open(os.path.join(self.root, "log", "mutter.log"), "wb")
        try:
            self.mutter = self.spawn(
                ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1280x720",
                 "--wayland-display", self.wayland_display],
                name="gnome-shell", stdout=log, stderr=subprocess.STDOUT,
                env={"DBUS_SYSTEM_BUS_ADDRESS": self.env["DBUS_SESSION_BUS_ADDRESS"],
                     "DISPLAY": None, "GDK_BACKEND": None})
        finally:
            log.close()

        def up():
            if self.mutter.poll() is not None:
                raise RuntimeError("gnome-shell ended at start:\n" + self.log_tail("mutter.log"))
            found = self._xwayland()
            return found if found and self.has_name("org.gnome.Shell") else None
        self.x_display, authority = wait_until(up, 60, "GNOME Shell and its XWayland",
                                               interval=0.1)
        if self.xwayland:
            self.env["DISPLAY"] = self.x_display
            self.env["XAUTHORITY"] = authority
        # Once started, the shell opens its overview, where no window has the focus.
        wait_until(lambda: "GNOME Shell started" in self.log_tail("mutter.log", 200), 30,
                   "GNOME Shell's start", interval=0.05)
        wait_until(self._leave_overview, 10, "the shell to leave its overview", interval=0.1)

    def _xwayland(self):
        """(display, authority file) of the shell's XWayland once it listens, else None."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                if parent != self.mutter.pid:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = [a.decode() for a in f.read().split(b"\0") if a]
            except (OSError, ValueError, IndexError):
                continue
            if not argv or os.path.basename(argv[0]) != "Xwayland":
                continue
            display = next((a for a in argv[1:] if a.startswith(":")), None)
            authority = argv[argv.index("-auth") + 1] if "-auth" in argv[:-1] else None
            if display and os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
                return display, authority
        return None

    def _leave_overview(self):
        self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell", "--object-path",
                  "/org/gnome/Shell", "--method", "org.freedesktop.DBus.Properties.Set",
                  "org.gnome.Shell", "OverviewActive", "<false>"], check=False, timeout=5)
        out = self.run(["gdbus", "call", "--session", "--dest", "org.gnome.Shell",
                        "--object-path", "/org/gnome/Shell", "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.gnome.Shell",
                        "OverviewActive"], check=False, text=True, timeout=5)
        return out.returncode == 0 and "false" in out.stdout

    def start_gnome_portal(self):
        """The real frontend with GNOME's own backend (xdg-desktop-portal-gnome), in place of
        the one the shell started early, when the session bus had no GNOME variables for it;
        waits until its remote desktop answers."""
        self.run(["dbus-update-activation-environment", "XDG_CURRENT_DESKTOP=GNOME",
                  f"WAYLAND_DISPLAY={self.wayland_display}", f"DISPLAY={self.x_display}",
                  f"XAUTHORITY={self.env.get('XAUTHORITY', '')}", "XDG_SESSION_TYPE=wayland"],
                 timeout=10)
        self.stop_portal()
        log = open(os.path.join(self.root, "log", "portal.log"), "ab")
        try:
            self.frontend = self.spawn(["/usr/libexec/xdg-desktop-portal", "--replace"],
                                       name="xdg-desktop-portal",
                                       env={"XDG_CURRENT_DESKTOP": "GNOME"}, stdout=log,
                                       stderr=subprocess.STDOUT)
        finally:
            log.close()
        wait_until(lambda: self.portal_version() is not None, 30, "GNOME's desktop portal")

    def _make_keyboard(self):
        return MutterKeyboard(self)

    def _start_accessibility(self):
        # GNOME Shell starts the accessibility bus itself, through the session bus; it is
        # turned on as the desktop's setting turns it on.
        if not (self.shell and self.has_name("org.a11y.Bus")):
            super()._start_accessibility()
            return
        if self.accessibility_enabled:
            self.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                      "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                      "org.a11y.Status", "IsEnabled", "<true>"], timeout=5)
        address = wait_until(self.accessibility_bus, 10, "the accessibility bus", interval=0.05)
        wait_until(lambda: self._registry_answers(address), 10, "the accessibility registry",
                   interval=0.05)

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
        print(f"{'GNOME Shell' if d.shell else 'mutter'} {d.version}: "
              f"session up in {d.started_in:.2f} s, portal in {time.monotonic() - begin:.2f} s: "
              f"WAYLAND_DISPLAY={d.wayland_display} DISPLAY={d.x_display} "
              f"portal version {d.portal_version()}")
        print(d.stats())
