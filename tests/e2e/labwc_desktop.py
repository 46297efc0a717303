"""A private labwc session for end-to-end tests: labwc on a headless output with XWayland, its own
session bus and accessibility bus, and the virtual keyboard of the sway session
(wayland_desktop), whose parts and life cycle it shares. Programs run as the session's user.

labwc has no IPC: nothing tells a test which process is in front, and nothing but the user
moves the focus. A window that maps takes the focus, and when the window in front closes the
one below it takes it back. So a test starts the window it wants in front, and learns that it
is there from the accessibility bus (a GTK window's frame in state ACTIVE) or from XWayland
(`_NET_ACTIVE_WINDOW`, for X11 windows)."""

import os
import shutil
import subprocess
import time

from wayland_desktop import WaylandDesktop, wait_until

LABWC = "labwc"


def installed():
    return shutil.which(LABWC) is not None


def version():
    """labwc's version as a tuple of numbers, e.g. (0, 8, 3)."""
    out = subprocess.run([LABWC, "--version"], capture_output=True, text=True, timeout=10)
    for word in (out.stdout + out.stderr).split():
        parts = word.lstrip("v").split(".")
        if len(parts) >= 2 and all(p.isdigit() for p in parts[:2]):
            return tuple(int(p) for p in parts if p.isdigit())
    return ()


RC_XML = """<?xml version="1.0"?>
<labwc_config>
  <core><decoration>server</decoration></core>
  <placement><policy>center</policy></placement>
</labwc_config>
"""


class LabwcDesktop(WaylandDesktop):
    """`with LabwcDesktop() as d:`; `d.env` carries WAYLAND_DISPLAY, the session bus,
    XDG_CURRENT_DESKTOP=labwc:wlroots and, with `x11_clients`, DISPLAY (XWayland's, which labwc
    gives the programs it starts); `d.x_display` is XWayland's display either way."""

    def __init__(self, xwayland=True, x11_clients=True, **kwargs):
        super().__init__(xwayland=xwayland, **kwargs)
        self.x11_clients = x11_clients
        self.labwc = None

    def _start_compositor(self):
        self.env["XDG_CURRENT_DESKTOP"] = "labwc:wlroots"
        self.env.pop("SWAYSOCK", None)
        if self.xwayland and os.geteuid() == 0:
            # XWayland's sockets; a fresh machine may not have the folder yet.
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        config = os.path.join(self.root, "labwc")
        os.mkdir(config)
        with open(os.path.join(config, "rc.xml"), "w") as f:
            f.write(RC_XML)
        for path in (config, os.path.join(config, "rc.xml")):
            os.chown(path, self.uid, self.gid)
        published = os.path.join(self.env["XDG_RUNTIME_DIR"], "session.env")
        log = open(os.path.join(self.root, "log", "labwc.log"), "wb")
        try:
            # labwc runs the startup command once it listens, with WAYLAND_DISPLAY and DISPLAY
            # set; it starts XWayland when the first X11 client connects.
            self.labwc = self.spawn(
                [LABWC, "--config-dir", config, "--startup",
                 f"sh -c 'env -0 > {published}.part && mv {published}.part {published}'"],
                name="labwc", stdout=log, stderr=subprocess.STDOUT,
                env={"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                     "WLR_RENDERER": "pixman"})
        finally:
            log.close()
        seen = self._published_env(self.labwc, published, "labwc", 20)
        self.wayland_display = seen["WAYLAND_DISPLAY"]
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        self.x_display = seen.get("DISPLAY")
        # labwc 0.8 gives XWayland an authority file.
        self.x_authority = {"XAUTHORITY": seen["XAUTHORITY"]} if "XAUTHORITY" in seen else {}
        if self.xwayland:
            if not self.x_display:
                raise RuntimeError("labwc gave its programs no DISPLAY")
            if self.x11_clients:
                self.env.update({"DISPLAY": self.x_display, **self.x_authority})

    def alive(self):
        return self.labwc is not None and self.labwc.poll() is None

    # -- the window in front ----------------------------------------------------------------

    def x11_env(self):
        """What an X11 client of XWayland needs in its environment."""
        return {"DISPLAY": self.x_display, **self.x_authority}

    def x11_front(self):
        """The process of the X11 window XWayland names as active, or None (also while a
        Wayland window is in front)."""
        out = self._xdotool("getactivewindow", "getwindowpid")
        return int(out.stdout) if out.returncode == 0 and out.stdout.strip().isdigit() else None

    def wait_x11_front(self, pid, timeout=30.0):
        """Waits until XWayland names a window of process `pid` active. The bound is wide: labwc
        starts XWayland only for its first X11 client, and once (in 40 runs) a new xterm on a
        machine under heavy load was not in front after 15 s."""
        try:
            wait_until(lambda: self.x11_front() == pid, timeout,
                       f"XWayland's active window of process {pid}", interval=0.05)
        except TimeoutError:
            active = self._xdotool("getactivewindow", "getwindowpid")
            windows = self._xdotool("search", "--onlyvisible", "--pid", str(pid))
            raise TimeoutError(
                f"XWayland never named a window of process {pid} active: the active window's "
                f"process is {(active.stdout + active.stderr).strip()!r}, its visible windows "
                f"{windows.stdout.split()}; labwc's log:\n" + self.log_tail("labwc.log")) from None

    def _xdotool(self, *args):
        return self.run(["xdotool", *args], env=self.x11_env(), check=False, text=True,
                        timeout=10)


if __name__ == "__main__":
    with LabwcDesktop() as d:
        begin = time.monotonic()
        print(f"labwc {'.'.join(map(str, version()))} up in {d.started_in:.2f} s: "
              f"WAYLAND_DISPLAY={d.wayland_display} DISPLAY={d.x_display}")
        print(d.run(["wayland-info"], check=False, text=True).stdout)
