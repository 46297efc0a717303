"""Paste keys in the real terminals and editors of Debian, on a private X desktop: one table,
each application started once. Each one receives the dictated text as its shell or buffer sees
it (a shell that hands every byte it gets to a file; Emacs's buffer as emacsclient reads it;
the file Mousepad and KWrite save), with the keys the helper's diagnostics name, and the user's
CLIPBOARD and PRIMARY come back byte for byte.

Every application of the table runs under Xvfb (kitty, alacritty and zutty with Mesa's software
OpenGL, zutty with a font that Debian ships); none had to be left out. A terminal of no known name (sakura with another window class) gets the terminal keys
because its focused element's accessible role is `terminal`."""

import os
import re
import signal
import subprocess
import time

import pytest
from Xlib import X, display as xdisplay

from helperproc import Helper
from pastekit import Owner
from selection import Client

# The shell of each terminal: reads bytes as they come, echoes nothing, and says it is ready.
SHELL = "stty -icanon -echo; : > {ready}; exec cat > {typed}"

CONTROL_V = "Control+V"
CONTROL_SHIFT_V = "Control+Shift+V"
SHIFT_INSERT = "Shift+Insert"

# Terminals that draw with OpenGL take Mesa's software renderer under Xvfb.
SOFTWARE_GL = {"LIBGL_ALWAYS_SOFTWARE": "1"}


def shell(ready, typed):
    return ["sh", "-c", SHELL.format(ready=ready, typed=typed)]


def quoted(argv):
    return " ".join("'" + a.replace("'", "'\\''") + "'" for a in argv)


# name, the window class it shows, the keys it gets, how it is started (a function of the shell's
# argv), and what it needs in its environment.
TERMINALS = [
    ("xterm", "XTerm", SHIFT_INSERT, lambda sh: ["xterm", "-e", *sh], {}),
    ("rxvt-unicode", "URxvt", SHIFT_INSERT, lambda sh: ["urxvt", "-e", *sh], {}),
    ("gnome-terminal", "Gnome-terminal", CONTROL_SHIFT_V,
     lambda sh: ["gnome-terminal", "--", *sh], {}),
    ("kitty", "kitty", CONTROL_SHIFT_V, lambda sh: ["kitty", *sh], SOFTWARE_GL),
    ("alacritty", "Alacritty", CONTROL_SHIFT_V, lambda sh: ["alacritty", "-e", *sh], SOFTWARE_GL),
    ("xfce4-terminal", "Xfce4-terminal", CONTROL_SHIFT_V,
     lambda sh: ["xfce4-terminal", "--disable-server", "-x", *sh], {}),
    ("tilix", "Tilix", CONTROL_SHIFT_V, lambda sh: ["tilix", "-e", quoted(sh)], {}),
    ("terminator", "Terminator", CONTROL_SHIFT_V, lambda sh: ["terminator", "-x", *sh], {}),
    ("lxterminal", "Lxterminal", CONTROL_SHIFT_V, lambda sh: ["lxterminal", "-e", quoted(sh)], {}),
    ("mate-terminal", "Mate-terminal", CONTROL_SHIFT_V,
     lambda sh: ["mate-terminal", "--disable-factory", "-x", *sh], {}),
    ("qterminal", "qterminal", CONTROL_SHIFT_V, lambda sh: ["qterminal", "-e", quoted(sh)], {}),
    ("sakura", "Sakura", CONTROL_SHIFT_V, lambda sh: ["sakura", "-x", quoted(sh)], {}),
    ("st", "st-256color", CONTROL_SHIFT_V, lambda sh: ["stterm", "-e", *sh], {}),
    ("zutty", "Zutty", CONTROL_SHIFT_V,
     lambda sh: ["zutty", "-font", "DejaVuSansMono", "-e", *sh], SOFTWARE_GL),
    # In no list: its focused element's role makes it a terminal.
    ("a terminal of no known name", "PlainWindow", CONTROL_SHIFT_V,
     lambda sh: ["sakura", "--class=PlainWindow", "--name=plainwindow", "-x", quoted(sh)], {}),
]

EDITORS = ["emacs", "mousepad", "kwrite"]


# -- the desktop's front window -------------------------------------------------------------------


def front_window(env):
    """(WM_CLASS class, _NET_WM_PID) of the active window, or None."""
    d = xdisplay.Display(env["DISPLAY"])
    try:
        root = d.screen().root
        active = root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
        if not active or not active.value or not active.value[0]:
            return None
        window = d.create_resource_object("window", active.value[0])
        wm_class = window.get_wm_class()
        pid = window.get_full_property(d.intern_atom("_NET_WM_PID"), X.AnyPropertyType)
        return (wm_class[1] if wm_class else None,
                pid.value[0] if pid and len(pid.value) else None)
    except Exception:
        return None
    finally:
        d.close()


def wait_for_front(env, wm_class, timeout=30.0):
    """The process of the window of `wm_class` once it is in front."""
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        seen = front_window(env)
        if seen and seen[0] == wm_class:
            return seen[1]
        time.sleep(0.05)
    raise TimeoutError(f"no window of class {wm_class} came to the front (last: {seen})")


def wait_until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what}")


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def stop_process(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# -- the helper, the user's selections ----------------------------------------------------------


@pytest.fixture(scope="module")
def diagnostics(desktop, tmp_path_factory):
    return tmp_path_factory.mktemp("diagnostics") / "helper.log"


@pytest.fixture(scope="module")
def helper(desktop, diagnostics):
    """One helper for the whole table, as a user's session runs one."""
    with Helper(env={**desktop.env, "PLUVO_HELPER_DIAGNOSTICS": str(diagnostics)}) as h:
        h.ready()
        yield h


class UserSelections:
    """The user's CLIPBOARD and PRIMARY, owned by another client, with contents of their own."""

    def __init__(self, desktop, directory, name):
        self.selected = f"what the user selected before {name} \u2190".encode()
        self.copied = f"what the user copied before {name} \u2713".encode()
        self.html = f"<b>copied before {name}</b>".encode()
        self.owners = [
            Owner(desktop, {"UTF8_STRING": self.selected}, directory, selection="PRIMARY"),
            Owner(desktop, {"UTF8_STRING": self.copied, "text/html": self.html}, directory),
        ]

    def assert_back(self, desktop):
        reader = Client(desktop.display)
        try:
            assert reader.read("UTF8_STRING", selection="PRIMARY") == self.selected
            assert reader.read("UTF8_STRING") == self.copied
            assert reader.read("text/html") == self.html
        finally:
            reader.close()

    def close(self):
        for owner in self.owners:
            owner.close()


def paste_and_check(desktop, helper, diagnostics, name, text, keys):
    """Pastes `text`; the helper reads it out with `keys` and the outcome is `read`."""
    before = read_bytes(diagnostics) or b""
    helper.send({"command": "paste", "id": name, "text": text, "mode": "paste"})
    event = helper.expect({"event": "pasted", "id": name}, 15)
    told = (read_bytes(diagnostics) or b"")[len(before):].decode()
    posted = re.findall(r"paste: (\S+) posted", told)
    assert posted == [keys], told
    assert event["result"] == "read", (event, told)
    return told


def dictated(name):
    return f"dictated into {name} \u2713 \u00e9t\u00e9"


# -- the table ------------------------------------------------------------------------------------


@pytest.mark.parametrize("name,wm_class,keys,command,env",
                         TERMINALS, ids=[t[0] for t in TERMINALS])
def test_terminal(desktop, helper, diagnostics, tmp_path, name, wm_class, keys, command, env):
    selections = UserSelections(desktop, tmp_path, name)
    ready, typed = tmp_path / "ready", tmp_path / "typed"
    proc = desktop.spawn(command(shell(ready, typed)), env=env)
    window_pid = None
    try:
        window_pid = wait_for_front(desktop.env, wm_class)
        wait_until(ready.exists, 30, f"the shell in {name}")
        text = dictated(name)
        told = paste_and_check(desktop, helper, diagnostics, name, text, keys)
        if name == "a terminal of no known name":
            assert "the focused element's role: terminal" in told, told
        wait_until(lambda: read_bytes(typed) == text.encode(), 10,
                   f"the text in {name}'s shell (it has {read_bytes(typed)!r})")
        selections.assert_back(desktop)
    finally:
        selections.close()
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # gnome-terminal's window belongs to its server, which the session bus started.
        if window_pid and window_pid != proc.pid:
            stop_process(window_pid)


@pytest.mark.parametrize("name", EDITORS)
def test_editor(desktop, helper, diagnostics, tmp_path, name):
    selections = UserSelections(desktop, tmp_path, name)
    text = dictated(name)
    saved = tmp_path / "notes.txt"
    if name == "emacs":
        # Emacs's Control+V scrolls; its Shift+Insert yanks the clipboard. emacsclient reads
        # the buffer.
        server = f"pluvo-{os.getpid()}"
        proc = desktop.spawn(["emacs", "-Q", "--eval",
                              f'(progn (setq server-name "{server}") (server-start))',
                              str(saved)])

        def buffer():
            out = subprocess.run(
                ["emacsclient", "-s", server, "--eval",
                 "(with-current-buffer (window-buffer (selected-window))"
                 " (buffer-substring-no-properties (point-min) (point-max)))"],
                env=desktop.env, capture_output=True, text=True, timeout=10)
            return out.stdout.strip() if out.returncode == 0 else None

        keys, wm_class = SHIFT_INSERT, "Emacs"
    else:
        # Mousepad and KWrite paste with Control+V and save the new file with Control+S.
        proc = desktop.spawn([name, str(saved)])
        keys, wm_class = CONTROL_V, {"mousepad": "Mousepad", "kwrite": "kwrite"}[name]
    try:
        wait_for_front(desktop.env, wm_class, timeout=60)
        if name == "emacs":
            wait_until(lambda: buffer() is not None, 30, "Emacs's server")
        else:
            time.sleep(1.0)  # the editor's view takes the focus once it is shown
        paste_and_check(desktop, helper, diagnostics, name, text, keys)
        if name == "emacs":
            wait_until(lambda: buffer() == '"' + text + '"', 10,
                       f"the text in Emacs's buffer (it has {buffer()!r})")
        else:
            time.sleep(0.3)
            desktop.run(["xdotool", "key", "ctrl+s"])
            # KWrite ends the file with a newline of its own.
            wait_until(lambda: (read_bytes(saved) or b"").rstrip(b"\n") == text.encode(), 15,
                       f"the text in the file {name} saved (it has {read_bytes(saved)!r})")
        selections.assert_back(desktop)
    finally:
        selections.close()
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
