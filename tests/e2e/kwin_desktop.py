"""A private KDE Plasma-like Wayland session for end-to-end tests: KWin (5.27 on Debian 12, 6 on
newer suites) on a virtual output (`kwin_wayland --virtual`), with XWayland unless asked
otherwise, its own session bus and accessibility bus, and a keyboard typed through KWin's fake
input. Programs run as the session's user, as on the sway session (wayland_desktop).

KWin offers its fake input and its window list only to programs that a desktop entry grants
them to (`grant`); the session's keyboard tool is granted fake input. The packaged kwin_wayland
carries a file capability this machine's bounding set lacks: a plain copy of it runs.

KWin 6 differs in three ways that the session makes up for, as a Plasma login does:
- it ends at once when it finds itself in a full KDE session (KDE_FULL_SESSION and the like in
  its own environment): those variables go to its programs and to the session bus's activation
  environment only;
- it looks grants up in KService's database, which lists no application unless an applications
  menu exists: the session's config gets a minimal one (`QT_LOGGING_RULES` makes KWin log each
  lookup in kwin.log);
- xdg-desktop-portal 1.18 and later choose KDE's backend only by a `kde-portals.conf`, which
  Plasma ships: the session's config gets one."""

import os
import subprocess
import time

from portal_standin import PortalStandIn
from wayland_desktop import VirtualKeyboard, WaylandDesktop, wait_until

KWIN = "/usr/bin/kwin_wayland"
FAKE_INPUT = "org_kde_kwin_fake_input"
WINDOW_LIST = "org_kde_plasma_window_management"
KEYBOARD_ENTRY = "pluvo-test-keyboard"
KDE_PORTAL = "/usr/share/xdg-desktop-portal/portals/kde.portal"  # KDE's backend installed

# The applications menu KService builds its database from: every entry of the data folders.
APPLICATIONS_MENU = """<!DOCTYPE Menu PUBLIC "-//freedesktop//DTD Menu 1.0//EN"
 "http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd">
<Menu>
  <Name>Applications</Name>
  <DefaultAppDirs/>
  <DefaultDirectoryDirs/>
  <Include><All/></Include>
</Menu>
"""

# What Plasma's own kde-portals.conf says.
KDE_PORTALS_CONF = "[preferred]\ndefault=kde\norg.freedesktop.impl.portal.Inhibit=none\n"


def kwin_version():
    """The installed KWin's version as a tuple of numbers (Debian's package version: KWin 5.27
    cannot print its own without a display)."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "kwin-wayland"],
                         capture_output=True, text=True, timeout=30)
    upstream = out.stdout.split(":", 1)[-1].split("-", 1)[0]
    numbers = tuple(int(part) for part in upstream.split(".") if part.isdigit())
    if out.returncode != 0 or not numbers:
        raise RuntimeError(f"the kwin-wayland package's version is unknown: {out.stderr!r}")
    return numbers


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
    `x11_clients` is true); `d.kwin_version` is KWin's, as a tuple. `kwinrc` is written into
    the session's config before KWin starts, and so are the entries of `grants`: a list of
    (program, interfaces, entry name), each program's copy granted as `grant` does."""

    portal_desktop = "KDE"

    def __init__(self, xwayland=True, x11_clients=True, kwinrc=None, grants=(), **kwargs):
        super().__init__(xwayland=xwayland, **kwargs)
        self.x11_clients = x11_clients
        self.kwinrc = kwinrc
        self.grants = list(grants)
        self.kwin = None
        self.kwin_version = None

    def portal_flags(self):
        tool = self.runnable(fake_input_keyboard_tool())
        if not self.keyboard_wanted:
            self.grant(tool, [FAKE_INPUT], name=KEYBOARD_ENTRY)
        return ["--kwin-keyboard", tool]

    # -- grants -------------------------------------------------------------------------------

    def grant(self, program, interfaces, name=None):
        """Writes the desktop entry by which KWin offers `interfaces` to the program at the
        exact path `program`; gives the entry's path. KWin 6 looks at its database of entries
        again at most every 1.5 s: a grant written while it runs is waited for that long
        (those written before it starts are in the database from the start)."""
        folder = self.applications()
        entry = self._write_grant(folder, program, interfaces, name)
        if self.alive() and self.kwin_version >= (6,):
            time.sleep(2)
        return entry

    def _write_grant(self, folder, program, interfaces, name):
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
        self.kwin_version = kwin_version()
        plasma = {"XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                  "KDE_SESSION_VERSION": str(self.kwin_version[0])}
        self.env.update({"QT_QPA_PLATFORM": "wayland"})
        self.env.pop("SWAYSOCK", None)
        kwin_env = None
        if self.kwin_version < (6,):
            self.env.update(plasma)
        else:
            # KWin 6 ends at once in what it takes for a full session; its programs learn it.
            kwin_env = {name: None for name in plasma}
            kwin_env["QT_LOGGING_RULES"] = "KWIN_UTILS.debug=true"  # each grant looked up
        if self.xwayland and os.geteuid() == 0:
            # XWayland's sockets; a fresh machine may not have the folder yet.
            os.makedirs("/tmp/.X11-unix", exist_ok=True)
            os.chmod("/tmp/.X11-unix", 0o1777)
        config = self.env["XDG_CONFIG_HOME"]
        os.makedirs(config, exist_ok=True)
        if self.kwinrc is not None:
            self._config_file("kwinrc", self.kwinrc)
        if self.kwin_version >= (6,):
            self._config_file("menus/applications.menu", APPLICATIONS_MENU)
            self._config_file("xdg-desktop-portal/kde-portals.conf", KDE_PORTALS_CONF)
        grants = list(self.grants)
        if self.keyboard_wanted:
            grants.append((fake_input_keyboard_tool(), [FAKE_INPUT], KEYBOARD_ENTRY))
        folder = self.applications()
        for program, interfaces, name in grants:
            self._write_grant(folder, self.runnable(program), interfaces, name)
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
                name="kwin", env=kwin_env, stdout=log, stderr=subprocess.STDOUT)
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
        if self.kwin_version >= (6,):
            self.env.update(plasma)
            # What the bus starts (the portals) runs on this session, as Plasma's startup
            # tells the bus.
            shown = {**plasma, "WAYLAND_DISPLAY": self.wayland_display}
            if self.x_display and self.x11_clients:
                shown["DISPLAY"] = self.x_display
            self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                      "--object-path", "/org/freedesktop/DBus", "--method",
                      "org.freedesktop.DBus.UpdateActivationEnvironment",
                      "{" + ", ".join(f"'{k}': '{v}'" for k, v in shown.items()) + "}"])
            # KWin's own toolkit asked the bus for the portal's settings as it started, and the
            # portal then chose its backends for a desktop of no name: the next one to be
            # started is KDE's.
            self.stop_stray_portals()

    def _config_file(self, name, text):
        """Writes `text` to the file `name` of the session's config, the session's user's."""
        path = os.path.join(self.env["XDG_CONFIG_HOME"], name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        folder = self.env["XDG_CONFIG_HOME"]
        for part in [folder] + [os.path.join(folder, *name.split("/")[:i + 1])
                                for i in range(name.count("/") + 1)]:
            os.chown(part, self.uid, self.gid)

    def _start_accessibility(self):
        super()._start_accessibility()
        if self.accessibility_enabled:
            # KWin's toolkit asks for the accessibility bus as KWin starts, and the bus may have
            # started a launcher of its own (which leaves accessibility off) before the
            # session's: either way the session says accessibility is on, as the session's
            # launcher does (Qt exposes nothing otherwise).
            self.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                      "/org/a11y/bus", "--method", "org.freedesktop.DBus.Properties.Set",
                      "org.a11y.Status", "IsEnabled", "<true>"])

    def kde_portal(self):
        """Whether the bus starts xdg-desktop-portal with KDE's backend on this session."""
        return self.kwin_version >= (6,) and os.path.exists(KDE_PORTAL)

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
        print(f"KWin {'.'.join(map(str, d.kwin_version))} up in {d.started_in:.2f} s: "
              f"WAYLAND_DISPLAY={d.wayland_display} DISPLAY={d.x_display}")
