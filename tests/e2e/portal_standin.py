"""The remote-desktop portal of the tests on a private session: apps/test_portal.py behind the
real xdg-desktop-portal frontend ("backend"), or standing in for a newer frontend ("frontend").
A session class takes it in as a mixin; it says which desktop the portal serves
(`portal_desktop`, the .portal file's UseIn) and how the portal types (`portal_flags`)."""

import json
import os
import signal
import subprocess

from wayland_desktop import APPS, wait_until

PORTAL_FRONTEND = "/usr/libexec/xdg-desktop-portal"
TEST_PORTAL = os.path.join(APPS, "test_portal.py")


class PortalStandIn:
    portal_desktop = "GNOME"
    portal = None  # the test portal program
    frontend = None  # the real frontend, when it runs

    def portal_flags(self):
        """What the test portal is told of the session (how it types)."""
        return []

    def has_name(self, name):
        out = self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", name], check=False, text=True,
                       timeout=5)
        return out.returncode == 0 and "true" in out.stdout

    def start_portal(self, role="backend", *flags):
        """Starts the test portal in `role` ("backend" behind the real frontend, or
        "frontend" standing in for a newer one) and waits until org.freedesktop.portal.Desktop
        answers."""
        self.stop_portal()
        tool = self.runnable(TEST_PORTAL)
        for attempt in range(3):
            self.portal = self.spawn(["/usr/bin/python3", tool, f"--{role}",
                                      *self.portal_flags(), *flags],
                                     name="test_portal", stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=None)
            if self.portal.stdout.readline().strip() == b"ready":
                break
            # A toolkit starting up (GTK on Wayland reads its settings from the portal) may
            # have had the bus start the system's own frontend meanwhile.
            self.portal.wait(timeout=10)
            self.stop_stray_portals()
        else:
            raise RuntimeError("the test portal did not start")
        if role == "backend":
            portals = os.path.join(self.root, "portals")
            os.makedirs(portals, exist_ok=True)
            with open(os.path.join(portals, "pluvo-test.portal"), "w") as f:
                f.write("[portal]\nDBusName=org.pluvo.TestPortal\n"
                        "Interfaces=org.freedesktop.impl.portal.RemoteDesktop;\n"
                        f"UseIn={self.portal_desktop}\n")
            os.chmod(portals, 0o755)
            log = open(os.path.join(self.root, "log", "portal.log"), "ab")
            try:
                self.frontend = self.spawn([PORTAL_FRONTEND, "--replace"], name="xdg-desktop-portal",
                                           env={"XDG_DESKTOP_PORTAL_DIR": portals,
                                                "G_MESSAGES_DEBUG": None},
                                           stdout=log, stderr=subprocess.STDOUT)
            finally:
                log.close()
        wait_until(lambda: self.portal_version() is not None, 20, "the desktop portal")

    def stop_portal(self):
        for proc in (self.frontend, self.portal):
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.frontend = self.portal = None
        self.stop_stray_portals()

    def stop_stray_portals(self):
        """Ends the portals that the session's bus started on its own (a toolkit asked for
        them), and waits until the name is free."""
        if not self.has_name("org.freedesktop.portal.Desktop"):
            return
        for pid in self._leftovers():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    program = f.read().split(b"\0")[0]
            except OSError:
                continue
            if os.path.basename(program).startswith(b"xdg-desktop-portal"):
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        wait_until(lambda: not self.has_name("org.freedesktop.portal.Desktop"), 10,
                   "the portal to leave the bus")

    def portal_version(self):
        out = self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                        "--object-path", "/org/freedesktop/portal/desktop", "--method",
                        "org.freedesktop.DBus.Properties.Get",
                        "org.freedesktop.portal.RemoteDesktop", "version"],
                       check=False, text=True, timeout=5)
        if out.returncode != 0:
            return None
        return int(out.stdout.split("uint32")[1].split(">")[0])

    def control(self, method, *args):
        """Calls the test portal's control interface; gives the parsed Stats for "Stats"."""
        out = self.run(["gdbus", "call", "--session", "--dest", "org.pluvo.TestPortal",
                        "--object-path", "/org/pluvo/TestPortal", "--method",
                        f"org.pluvo.TestPortal.Control.{method}", *args], text=True, timeout=10)
        if method == "Stats":
            text = out.stdout.strip()
            return json.loads(text[text.index("'") + 1:text.rindex("'")])
        return None

    def stats(self):
        return self.control("Stats")

