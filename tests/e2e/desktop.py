"""A private desktop for end-to-end tests: its own X server (Xvfb), session bus, accessibility
bus and registry, and a window manager, with its own HOME, XDG_RUNTIME_DIR and TMPDIR. It never
touches another display, and it is torn down by the process ids it started."""

import os
import shutil
import signal
import subprocess
import tempfile
import time


def _wait_until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.02)
    raise TimeoutError(f"timed out waiting for {what}")


class Desktop:
    """Start with `with Desktop() as d:`; `d.env` is the environment for programs on it."""

    def __init__(self, window_manager=True, accessibility=True, session_bus=True,
                 layout=None, accessibility_enabled=True, xtest=True):
        self.window_manager = window_manager
        self.xtest = xtest
        self.accessibility = accessibility and session_bus
        self.accessibility_enabled = accessibility_enabled
        self.session_bus = session_bus
        self.layout = layout
        self.processes = []  # (name, Popen), in start order
        self.pids = []  # daemons that forked away from us
        self.root = None
        self.env = None
        self.display = None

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
        self.root = tempfile.mkdtemp(prefix="pluvo-desktop-")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "runtime")
        tmp = os.path.join(self.root, "tmp")
        for d in (home, runtime, tmp):
            os.makedirs(d, mode=0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "TMPDIR": tmp,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "NO_AT_BRIDGE": "0",
            "GTK_A11Y": "atspi",
            "GDK_BACKEND": "x11",
        }
        self.env = env
        self._start_x()
        if self.session_bus:
            self._start_session_bus()
        if self.accessibility:
            self._start_accessibility()
        if self.layout:
            subprocess.run(["setxkbmap", *self.layout], env=self.env, check=True)
        if self.window_manager:
            self._start_window_manager()

    def stop(self):
        for name, proc in reversed(self.processes):
            if proc.poll() is None:
                try:
                    proc.terminate()
                    proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for pid in reversed(self.pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        for pid in self.pids:
            while time.monotonic() < deadline and _alive(pid):
                time.sleep(0.02)
            if _alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.processes.clear()
        self.pids.clear()
        if self.root:
            remove_tree(self.root)
            self.root = None

    # -- programs on the desktop --------------------------------------------------------------

    def spawn(self, argv, name=None, env=None, **kwargs):
        """Starts a program on this desktop; it is stopped with the desktop."""
        full = dict(self.env)
        if env:
            full.update(env)
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=full, **kwargs)
        self.processes.append((name or argv[0], proc))
        return proc

    def run(self, argv, **kwargs):
        kwargs.setdefault("check", True)
        kwargs.setdefault("capture_output", True)
        return subprocess.run(argv, env=self.env, **kwargs)

    # -- parts ------------------------------------------------------------------------------

    def restart_x(self):
        """Ends the X server and starts a new one on the same display, with the window
        manager again (as after a crash of the server)."""
        for name in ("openbox", "Xvfb"):
            proc = dict(self.processes).get(name)
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait()
        self.processes = [(n, p) for n, p in self.processes if n not in ("openbox", "Xvfb")]
        self._start_x(number=self.display[1:])
        if self.window_manager:
            self._start_window_manager()

    def _start_x(self, number=None):
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", *([":" + number] if number else []), "-displayfd", str(write_fd),
             "-nolisten", "tcp", "-screen", "0",
             "1280x800x24", "+extension", "XInputExtension",
             "+extension" if self.xtest else "-extension", "XTEST", "-noreset"],
            pass_fds=(write_fd,), env=self.env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.processes.append(("Xvfb", proc))
        data = b""
        deadline = time.monotonic() + 10
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline or proc.poll() is not None:
                os.close(read_fd)
                raise RuntimeError("Xvfb did not start")
            chunk = os.read(read_fd, 64)
            if not chunk:
                break
            data += chunk
        os.close(read_fd)
        self.display = ":" + data.decode().strip()
        self.env["DISPLAY"] = self.display

    def _start_session_bus(self):
        out = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
             "--print-pid=1", "--address=unix:path=" + os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")],
            env=self.env, capture_output=True, text=True, check=True, timeout=10)
        lines = out.stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = lines[0]
        self.pids.append(int(lines[1]))

    def _start_accessibility(self):
        # With accessibility_enabled, toolkits expose their trees from the start, as after
        # `org.a11y.Status` `IsEnabled` was set; without it the desktop's setting stays off.
        argv = ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"]
        if self.accessibility_enabled:
            argv.append("--a11y=1")
        self.spawn(argv, name="at-spi-bus-launcher")
        # The launcher publishes the bus address on the root window once its bus runs.
        _wait_until(lambda: self._root_property("AT_SPI_BUS"), 10, "the accessibility bus")
        self.spawn(["/usr/libexec/at-spi2-registryd"],
                   name="at-spi2-registryd")
        _wait_until(self._registry_answers, 10, "the accessibility registry")

    def _start_window_manager(self):
        config = os.path.join(self.env["HOME"], ".config", "openbox")
        os.makedirs(config, exist_ok=True)
        self.spawn(["openbox", "--sm-disable"], name="openbox")
        _wait_until(lambda: self._root_property("_NET_SUPPORTING_WM_CHECK"), 10,
                    "the window manager")

    def _root_property(self, name):
        out = subprocess.run(["xprop", "-root", name], env=self.env, capture_output=True,
                             text=True)
        return out.returncode == 0 and "not found" not in out.stdout and "no such" not in out.stdout

    def _registry_answers(self):
        address = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=self.env,
                                 capture_output=True, text=True).stdout
        if '"' not in address:
            return False
        address = address.split('"')[1]
        out = subprocess.run(
            ["gdbus", "call", "--address", address, "--dest", "org.a11y.atspi.Registry",
             "--object-path", "/org/a11y/atspi/accessible/root", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "ChildCount"],
            env=self.env, capture_output=True, text=True, timeout=5)
        return out.returncode == 0


def remove_tree(root):
    """Removes a desktop's private tree. A program of the desktop may have mounted a FUSE file
    system in it (the document portal, in the runtime directory) whose server is gone: such a
    mount is let go first, since reading it fails with ENOTCONN."""
    prefix = os.path.realpath(root) + os.sep
    try:
        with open("/proc/self/mounts") as mounts:
            points = [line.split()[1] for line in mounts]
    except OSError:
        points = []
    for point in sorted(points, key=len, reverse=True):
        point = point.replace("\\040", " ")
        if point.startswith(prefix):
            subprocess.run(["umount", "-l", point], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        shutil.rmtree(root, ignore_errors=True)
    except OSError:
        pass


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
