"""A private KDE Plasma-like Wayland session for end-to-end tests: KWin 5.27 on a virtual output
(`kwin_wayland --virtual`), with XWayland unless asked otherwise, its own session bus and
accessibility bus, and a keyboard typed through KWin's fake input. Programs run as the
session's user, as on the sway session (wayland_desktop).

KWin offers its fake input and its window list only to programs that a desktop entry grants
them to (`grant`); the session's keyboard tool is granted fake input. The packaged kwin_wayland
carries a file capability this machine's bounding set lacks: a plain copy of it runs."""

import os
import subprocess
import time

from portal_standin import PortalStandIn
from wayland_desktop import VirtualKeyboard, WaylandDesktop, wait_until

KWIN = "/usr/bin/kwin_wayland"
FAKE_INPUT = "org_kde_kwin_fake_input"
WINDOW_LIST = "org_kde_plasma_window_management"


def fake_input_keyboard_tool():
    tool = os.environ.get("PLUVO_TEST_FAKE_INPUT_KEYBOARD") or os.path.join(
        os.environ.get("PLUVO_BUILD_DIR", ""), "tests", "pluvo-test-fake-input-keyboard")
    if not os.path.exists(tool):
        raise RuntimeError("PLUVO_TEST_FAKE_INPUT_KEYBOARD names the fake input keyboard tool")
    return tool


class FakeInputKeyboard(VirtualKeyboard):
    """The session's keyboard: tests/tools/fake_input_keyboard.c, driven like the virtual
    keyboard tool (press, release)."""

    def __init__(self, desktop):
        tool = desktop.runnable(fake_input_keyboard_tool())
        desktop.grant(tool, [FAKE_INPUT], name="pluvo-test-keyboard")
        self.proc = desktop.spawn([tool], name="fake_input_keyboard", stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=None)
        self._buffer = b""
        line = self._line(15)
        if line != "ready":
            raise RuntimeError(f"the fake input keyboard did not start: {line!r}")

    def layout(self, name):
        raise RuntimeError("the KWin session has one layout")


class KwinDesktop(PortalStandIn, WaylandDesktop):
    """`with KwinDesktop() as d:`; `d.env` carries WAYLAND_DISPLAY, the session bus and
    XDG_CURRENT_DESKTOP=KDE; `d.x_display` is XWayland's display (in `d.env` too when
    `x11_clients` is true). `kwinrc` is written into the session's config before KWin starts."""

    portal_desktop = "KDE"

    def __init__(self, xwayland=True, x11_clients=True, kwinrc=None, **kwargs):
        super().__init__(xwayland=xwayland, **kwargs)
        self.x11_clients = x11_clients
        self.kwinrc = kwinrc
        self.kwin = None

    def portal_flags(self):
        tool = self.runnable(fake_input_keyboard_tool())
        self.grant(tool, [FAKE_INPUT], name="pluvo-test-keyboard")
        return ["--kwin-keyboard", tool]

    # -- grants -------------------------------------------------------------------------------

    def applications(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "applications")

    def grant(self, program, interfaces, name=None):
        """Writes the desktop entry by which KWin offers `interfaces` to the program at the
        exact path `program`; gives the entry's path."""
        folder = self.applications()
        os.makedirs(folder, exist_ok=True)
        for path in (self.env["XDG_DATA_HOME"], folder):
            os.chown(path, self.uid, self.gid)
        entry = os.path.join(folder, f"{name or os.path.basename(program)}.desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=test program\nNoDisplay=true\n"
                    f"Exec={program}\nX-KDE-Wayland-Interfaces={','.join(interfaces)}\n")
        os.chown(entry, self.uid, self.gid)
        return entry

    def copy(self, path, name):
        """Another copy of the program at `path`, under `name`: a path no entry grants."""
        copy = os.path.join(self.root, "bin", name)
        with open(path, "rb") as source, open(copy, "wb") as target:
            target.write(source.read())
        os.chmod(copy, 0o755)
        os.chown(copy, self.uid, self.gid)
        return copy

    # -- the compositor -------------------------------------------------------------------------

    def _start_compositor(self):
        self.env.update({"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                         "KDE_SESSION_VERSION": "5", "QT_QPA_PLATFORM": "wayland"})
        self.env.pop("SWAYSOCK", None)
        if self.xwayland and os.geteuid() == 0:
            # XWayland's sockets; a fresh machine may not have the folder yet.
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        config = self.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        if self.kwinrc is not None:
            with open(os.path.join(config, "kwinrc"), "w") as f:
                f.write(self.kwinrc)
        for path in (config, os.path.join(config, "kwinrc")):
            if os.path.exists(path):
                os.chown(path, self.uid, self.gid)
        published = os.path.join(self.env["XDG_RUNTIME_DIR"], "session.env")
        kwin = self.runnable(KWIN)  # the copy runs without the file capability
        log = open(os.path.join(self.root, "log", "kwin.log"), "wb")
        try:
            self.kwin = self.spawn(
                [kwin, "--virtual", "--socket", "wayland-kwin", "--width", "1280", "--height",
                 "720", "--no-lockscreen", *(["--xwayland"] if self.xwayland else []),
                 "--exit-with-session",
                 f"/bin/sh -c 'env -0 > {published}.part && mv {published}.part {published} "
                 "&& exec sleep 1000000'"],
                name="kwin", stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()
        seen = self._published_env(self.kwin, published, "kwin", 60)
        self.wayland_display = seen["WAYLAND_DISPLAY"]
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        if self.xwayland:
            self.x_display = seen.get("DISPLAY")
            if not self.x_display:
                raise RuntimeError("KWin started no XWayland")
            if self.x11_clients:
                self.env["DISPLAY"] = self.x_display
        wait_until(lambda: self.has_name("org.kde.KWin"), 15, "KWin on the session bus")

    def _make_keyboard(self):
        return FakeInputKeyboard(self)

    def alive(self):
        return self.kwin is not None and self.kwin.poll() is None

    def kwinrc_text(self):
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "kwinrc")) as f:
            return f.read()

    def target(self, field=True, x11=False, tries=3):
        """The GTK paste target (pastekit.Target), active and focused: native on Wayland, or an
        X11 client of XWayland."""
        from pastekit import Target
        env = {"GDK_BACKEND": "x11", "DISPLAY": self.x_display} if x11 else None
        for attempt in range(tries):
            try:
                return Target(self, field=field, present_once=True, ready_within=20, env=env)
            except TimeoutError:
                self.processes[-1][1].terminate()  # the window that got no focus
                if attempt == tries - 1:
                    raise
        return None


if __name__ == "__main__":
    with KwinDesktop() as d:
        begin = time.monotonic()
        print(f"session up in {d.started_in:.2f} s: WAYLAND_DISPLAY={d.wayland_display} "
              f"DISPLAY={d.x_display}")
