"""A private Wayland session for end-to-end tests: a headless sway, a virtual keyboard so that
windows get the focus, its own session bus, accessibility bus and registry, and optionally
XWayland, with its own HOME, XDG_RUNTIME_DIR and TMPDIR. It never touches another display, and
it is torn down by the process ids it started.

sway refuses to run headless as root, so when the tests run as root the session and every
program on it run as an unprivileged user made for the purpose (`SESSION_USER`); otherwise
they run as the calling user. Build outputs reach that user through `runnable`, which copies a
file into the session's own directory."""

import json
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from desktop import remove_tree

HERE = os.path.dirname(os.path.abspath(__file__))
APPS = os.path.join(HERE, "apps")

SESSION_USER = "pluvo-wl"

# evdev key codes (linux/input-event-codes.h) the tests press
KEY_Y = 21
KEY_LEFTCTRL = 29
KEY_A = 30
KEY_LEFTSHIFT = 42
KEY_V = 47
KEY_B = 48


def wait_until(test, timeout, what, interval=0.02):
    """Polls `test` until it gives a true value, which it returns; raises after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def session_user():
    """(uid, gid) of the user the sessions run as. As root, an unprivileged system user is made
    on first use (several test processes may race for it; useradd settles who wins)."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    for _ in range(50):
        try:
            entry = pwd.getpwnam(SESSION_USER)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            pass
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                        SESSION_USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.1)
    raise RuntimeError(f"could not make the user {SESSION_USER}")


class WaylandDesktop:
    """Start with `with WaylandDesktop() as d:`; `d.env` is the environment for programs on it
    (WAYLAND_DISPLAY, SWAYSOCK, the session bus; DISPLAY only in `x_display`, when XWayland
    was asked for). Run programs on it with `spawn`, `popen` or `run`."""

    def __init__(self, xwayland=False, keyboard=True, accessibility=True, layout="us",
                 accessibility_enabled=True):
        self.xwayland = xwayland
        self.keyboard_wanted = keyboard
        self.accessibility = accessibility
        self.accessibility_enabled = accessibility_enabled
        self.layout = layout
        self.processes = []  # (name, Popen), in start order
        self.pids = []  # daemons that forked away from us
        self.root = None
        self.env = None
        self.uid = self.gid = None
        self.wayland_display = None
        self.swaysock = None
        self.x_display = None
        self.keyboard = None
        self.started_in = None  # seconds the start took
        self._copies = {}

    # -- life cycle -------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        begin = time.monotonic()
        self.uid, self.gid = session_user()
        base = tempfile.gettempdir()
        if os.geteuid() == 0 and not os.stat(base).st_mode & 0o001:
            base = "/tmp"  # the session's user must be able to pass through it
        self.root = tempfile.mkdtemp(prefix="pluvo-wayland-", dir=base)
        os.chown(self.root, self.uid, self.gid)
        dirs = {name: os.path.join(self.root, name) for name in ("home", "runtime", "tmp", "bin",
                                                                  "log")}
        for path in dirs.values():
            os.mkdir(path, 0o700)
            os.chown(path, self.uid, self.gid)
        home = dirs["home"]
        self.env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": home,
            "USER": SESSION_USER if os.geteuid() == 0 else pwd.getpwuid(self.uid).pw_name,
            "XDG_RUNTIME_DIR": dirs["runtime"],
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_SESSION_TYPE": "wayland",
            "XDG_CURRENT_DESKTOP": "sway",
            "TMPDIR": dirs["tmp"],
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "NO_AT_BRIDGE": "0",
            "GTK_A11Y": "atspi",
            "GDK_BACKEND": "wayland",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self._start_session_bus()
        self._start_compositor()
        if self.keyboard_wanted:
            self.keyboard = self._make_keyboard()
        if self.accessibility:
            self._start_accessibility()
        self.started_in = time.monotonic() - begin

    def stop(self):
        if self.keyboard:
            self.keyboard.close()
            self.keyboard = None
        for name, proc in reversed(self.processes):
            if proc.poll() is None:
                try:
                    proc.terminate()
                    proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for pid in reversed(self.pids):
            _signal(pid, signal.SIGTERM)
        deadline = time.monotonic() + 3
        for pid in self.pids:
            while time.monotonic() < deadline and _alive(pid):
                time.sleep(0.02)
            if _alive(pid):
                _signal(pid, signal.SIGKILL)
        # Programs the bus started on demand, XWayland and the like carry our runtime
        # directory in their environment; end those that outlived their parents.
        if self.root:
            for pid in self._leftovers():
                _signal(pid, signal.SIGKILL)
        for name, proc in self.processes:
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    try:
                        pipe.close()
                    except OSError:
                        pass
        self.processes.clear()
        self.pids.clear()
        if self.root:
            remove_tree(self.root)
            self.root = None

    def _published_env(self, proc, published, name, timeout):
        """The environment the compositor `proc` (called `name`, logging to NAME.log) wrote
        to `published` once it was up, NUL-separated as `env -0` writes it."""
        def written():
            if proc.poll() is not None:
                raise RuntimeError(f"{name} ended at start:\n" + self.log_tail(f"{name}.log"))
            return os.path.exists(published)
        wait_until(written, timeout, name)
        with open(published, "rb") as f:
            return dict(item.decode().split("=", 1) for item in f.read().split(b"\0") if item)

    # -- programs on the session ------------------------------------------------------------

    def popen(self, argv, env=None, **kwargs):
        """Starts a program as the session's user in the session's environment (`env` adds
        to it; a value of None removes a variable). The caller waits for it."""
        for key, value in self.credentials(cwd=True).items():
            kwargs.setdefault(key, value)
        return subprocess.Popen(argv, env=self.env_with(env), **kwargs)

    def spawn(self, argv, name=None, env=None, **kwargs):
        """Starts a program on this session; it is stopped with the session."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = self.popen(argv, env=env, **kwargs)
        self.processes.append((name or os.path.basename(argv[0]), proc))
        return proc

    def run(self, argv, env=None, **kwargs):
        """Runs a program to its end as the session's user."""
        kwargs.setdefault("check", True)
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("timeout", 20)
        return subprocess.run(argv, env=self.env_with(env), **self.credentials(cwd=True),
                              **kwargs)

    def env_with(self, changes=None):
        """The session's environment with `changes` made (a value of None removes the
        variable)."""
        full = dict(self.env)
        for key, value in (changes or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = value
        return full

    def applications(self):
        """The session user's applications folder (`XDG_DATA_HOME/applications`), made with
        its parents for that user where it is not there yet."""
        data = self.env["XDG_DATA_HOME"]
        folder = os.path.join(data, "applications")
        os.makedirs(folder, exist_ok=True)
        for path in (os.path.dirname(data), data, folder):
            os.chown(path, self.uid, self.gid)
        return folder

    def add_application(self, name, body):
        """Writes the desktop entry `name` (an application that runs `true`, with `body`'s
        keys) to the session user's applications folder."""
        with open(os.path.join(self.applications(), name), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nExec=true\n" + body)

    def runnable(self, path):
        """A copy of the file at `path` that the session's user can read and run (build trees
        and checkouts may sit under a directory only root may enter)."""
        path = os.path.abspath(path)
        if path not in self._copies:
            name = f"{len(self._copies)}-{os.path.basename(path)}"
            copy = os.path.join(self.root, "bin", name)
            shutil.copy2(path, copy)
            os.chmod(copy, 0o755)
            os.chown(copy, self.uid, self.gid)
            self._copies[path] = copy
        return self._copies[path]

    def credentials(self, cwd=False):
        """Arguments of subprocess.Popen that run a program as the session's user (with no
        supplementary groups), and with `cwd` in its home directory."""
        given = {"cwd": self.env["HOME"]} if cwd else {}
        if os.geteuid() == 0:
            given.update(user=self.uid, group=self.gid, extra_groups=[])
        return given

    # -- the compositor -----------------------------------------------------------------------

    def swaymsg(self, *args, env=None):
        """The parsed answer of `swaymsg -r ARGS` over this session's IPC socket."""
        out = self.run(["swaymsg", "-r", *args], env=env)
        return json.loads(out.stdout) if out.stdout.strip() else None

    def tree(self):
        return self.swaymsg("-t", "get_tree")

    def focused_node(self):
        """The node of sway's tree that has the focus (a window, or the workspace when none
        has), or None."""
        def walk(node):
            if node.get("focused"):
                return node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = walk(child)
                if found:
                    return found
            return None
        return walk(self.tree())

    def focus(self, pid, timeout=10.0):
        """Gives the focus to the window of process `pid` and waits until sway says it has it
        (AT-SPI may show it later; see `wayland_apps.wait_atspi_focus`)."""
        self.swaymsg(f"[pid={pid}] focus")
        self.wait_focused(pid, timeout)

    def wait_focused(self, pid, timeout=10.0):
        return wait_until(lambda: (n := self.focused_node()) and n.get("pid") == pid and n,
                          timeout, f"sway's focus on process {pid}", interval=0.03)

    def wait_window(self, pid, timeout=20.0):
        """Waits until process `pid` has a window in sway's tree, and gives its node."""
        def find(node):
            if node.get("pid") == pid and node.get("type") in ("con", "floating_con"):
                return node
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                found = find(child)
                if found:
                    return found
            return None
        return wait_until(lambda: find(self.tree()), timeout, f"a window of process {pid}",
                          interval=0.05)

    # -- parts ------------------------------------------------------------------------------

    def _start_session_bus(self):
        out = self.run(["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
                        "--print-pid=1",
                        "--address=unix:path=" + os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")],
                       text=True, timeout=10)
        lines = out.stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
        self.pids.append(int(lines[1]))

    def _start_compositor(self):
        self._start_sway()

    def _make_keyboard(self):
        return VirtualKeyboard(self, self.layout)

    def _start_sway(self):
        runtime = self.env["XDG_RUNTIME_DIR"]
        published = os.path.join(runtime, "session.env")
        config = os.path.join(self.root, "sway.config")
        with open(config, "w") as f:
            f.write(
                f"xwayland {'enable' if self.xwayland else 'disable'}\n"
                "output HEADLESS-1 resolution 1280x800\n"
                "focus_on_window_activation focus\n"
                "default_border none\n"
                # sway runs this once it listens; it knows its socket names and DISPLAY.
                f"exec env -0 > {published}.part && mv {published}.part {published}\n")
        os.chmod(config, 0o644)
        log = open(os.path.join(self.root, "log", "sway.log"), "wb")
        try:
            proc = self.spawn(["sway", "-c", config], name="sway",
                              env={"WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
                                   "WLR_RENDERER": "pixman"},
                              stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()

        seen = self._published_env(proc, published, "sway", 15)
        self.wayland_display = seen["WAYLAND_DISPLAY"]
        self.swaysock = seen["SWAYSOCK"]
        self.env["WAYLAND_DISPLAY"] = self.wayland_display
        self.env["SWAYSOCK"] = self.swaysock
        if self.xwayland:
            self.x_display = seen.get("DISPLAY")
            if not self.x_display:
                raise RuntimeError("sway started no XWayland")

    def _start_accessibility(self):
        # With accessibility_enabled, toolkits expose their trees from the start, as after
        # `org.a11y.Status` `IsEnabled` was set. The launcher is not given DISPLAY, so that the
        # bus is found through `org.a11y.Bus` and XWayland is not started early.
        argv = ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]
        if self.accessibility_enabled:
            argv.append("--a11y=1")
        self.spawn(argv, name="at-spi-bus-launcher")
        address = wait_until(self.accessibility_bus, 10, "the accessibility bus", interval=0.05)
        self.spawn(["/usr/libexec/at-spi2-registryd"], name="at-spi2-registryd")
        wait_until(lambda: self._registry_answers(address), 10, "the accessibility registry",
                   interval=0.05)

    def accessibility_bus(self):
        """The address of the accessibility bus, from `org.a11y.Bus` on the session bus."""
        out = self.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                        "--object-path", "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                       check=False, text=True, timeout=5)
        if out.returncode != 0 or "'" not in out.stdout:
            return None
        return out.stdout.split("'")[1]

    def _registry_answers(self, address):
        out = self.run(
            ["gdbus", "call", "--address", address, "--dest", "org.a11y.atspi.Registry",
             "--object-path", "/org/a11y/atspi/accessible/root", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "ChildCount"],
            check=False, timeout=5)
        return out.returncode == 0

    def log_tail(self, name, lines=30):
        try:
            with open(os.path.join(self.root, "log", name), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def _leftovers(self):
        marker = f"XDG_RUNTIME_DIR={self.env['XDG_RUNTIME_DIR']}".encode() if self.env else None
        found = []
        if not marker:
            return found
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                if os.stat(f"/proc/{entry}").st_uid != self.uid:
                    continue
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                continue
        return found


class VirtualKeyboard:
    """The session's keyboard: the test_keyboard tool, driven over its standard input."""

    def __init__(self, desktop, layout="us"):
        tool = os.environ.get("PLUVO_TEST_KEYBOARD") or os.path.join(
            os.environ.get("PLUVO_BUILD_DIR", ""), "tests", "pluvo-test-keyboard")
        if not os.path.exists(tool):
            raise RuntimeError("PLUVO_TEST_KEYBOARD names the virtual keyboard tool")
        self.proc = desktop.spawn([desktop.runnable(tool), layout], name="test_keyboard",
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=None)
        self._buffer = b""
        line = self._line(10)
        if line != "ready":
            raise RuntimeError(f"the virtual keyboard did not start: {line!r}")

    def _line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("the virtual keyboard did not answer")
            chunk = os.read(fd, 4096)
            if not chunk:
                return None
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def command(self, line, timeout=5.0):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        answer = self._line(timeout)
        if answer != "ok":
            raise RuntimeError(f"virtual keyboard: {line!r} gave {answer!r}")

    def press(self, code):
        self.command(f"press {code}")

    def release(self, code):
        self.command(f"release {code}")

    def tap(self, *codes):
        """Presses the keys in order and releases them in reverse order (a chord)."""
        for code in codes:
            self.press(code)
        for code in reversed(codes):
            self.release(code)

    def layout(self, name):
        self.command(f"layout {name}")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(b"quit\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=3)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


if __name__ == "__main__":
    # A quick look at a session: python3 wayland_desktop.py [--xwayland]
    with WaylandDesktop(xwayland="--xwayland" in sys.argv) as d:
        print(f"session up in {d.started_in:.2f} s: WAYLAND_DISPLAY={d.wayland_display} "
              f"SWAYSOCK={d.swaysock} DISPLAY={d.x_display}")
        print(json.dumps(d.swaymsg("-t", "get_seats"), indent=1))
