"""Exact key presses on a private X server through XTest, by XKB key name (<RALT> is "RALT").

`xdotool key Alt_R` presses the left-hand key too; these helpers press exactly the physical
key named, whatever the layout makes it type."""

import contextlib
import ctypes
import re
import subprocess
import time

from Xlib import X
from Xlib import display as xdisplay
from Xlib.ext import xtest


def key_names(display, env=None):
    """Maps each XKB key name (and alias) of the server's keymap to its X key code."""
    out = subprocess.run(["xkbcomp", "-xkb", display, "-"], env=env, capture_output=True,
                         text=True, check=True).stdout
    codes = {}
    section = out.split("xkb_types", 1)[0]
    for name, code in re.findall(r"<([^>]+)>\s*=\s*(\d+)\s*;", section):
        codes[name] = int(code)
    for alias, real in re.findall(r"alias\s*<([^>]+)>\s*=\s*<([^>]+)>\s*;", section):
        if real in codes:
            codes[alias] = codes[real]
    return codes


class Keyboard:
    """XTest key presses on `display` (e.g. ":7")."""

    def __init__(self, display, env=None):
        self.display_name = display
        self.env = env
        self.dpy = xdisplay.Display(display)
        self.codes = key_names(display, env)

    def reload(self):
        """Reads the key codes again (after setxkbmap)."""
        self.codes = key_names(self.display_name, self.env)

    def keycode(self, name):
        return self.codes[name]

    def press(self, *names):
        for name in names:
            xtest.fake_input(self.dpy, X.KeyPress, self.keycode(name))
        self.dpy.sync()

    def release(self, *names):
        for name in names:
            xtest.fake_input(self.dpy, X.KeyRelease, self.keycode(name))
        self.dpy.sync()

    def tap(self, *names):
        for name in names:
            self.press(name)
            self.release(name)

    @contextlib.contextmanager
    def held(self, *names):
        self.press(*names)
        try:
            yield
        finally:
            self.release(*reversed(names))

    def keys_down(self):
        """The key codes the core keyboard holds now."""
        bits = self.dpy.query_keymap()
        return {i * 8 + b for i, byte in enumerate(bits) for b in range(8) if byte & (1 << b)}

    def close(self):
        self.dpy.close()


class SecondKeyboard:
    """A second master keyboard ("xinput create-master") and key presses on its own XTest
    device. Clients that watch all master devices see these keys, but the core keyboard does
    not hold them: to the keys-held-now of the server, each press here is a key that is up."""

    def __init__(self, desktop, name="Second"):
        self.desktop = desktop
        self.name = name
        desktop.run(["xinput", "create-master", name])
        out = desktop.run(["xinput", "list", "--id-only", f"{name} XTEST keyboard"], text=True)
        device_id = int(out.stdout.strip())
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._xi = ctypes.CDLL("libXi.so.6")
        self._xtst = ctypes.CDLL("libXtst.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self._xi.XOpenDevice.restype = ctypes.c_void_p
        self._xi.XOpenDevice.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._xtst.XTestFakeDeviceKeyEvent.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_void_p,
            ctypes.c_int, ctypes.c_ulong]
        self._dpy = self._x11.XOpenDisplay(desktop.display.encode())
        if not self._dpy:
            raise RuntimeError("cannot open the display")
        self._device = self._xi.XOpenDevice(self._dpy, device_id)
        if not self._device:
            raise RuntimeError("cannot open the second XTest keyboard")
        self.codes = key_names(desktop.display, desktop.env)

    def _key(self, name, down):
        self._xtst.XTestFakeDeviceKeyEvent(self._dpy, self._device, self.codes[name],
                                           1 if down else 0, None, 0, 0)
        self._x11.XSync(self._dpy, 0)

    def press(self, name):
        self._key(name, True)

    def release(self, name):
        self._key(name, False)

    def close(self):
        """Closes the connection; the master stays (removing one with keys held can take
        the server down)."""
        if self._dpy:
            self._x11.XCloseDisplay(self._dpy)
            self._dpy = None


def settle(seconds=0.05):
    time.sleep(seconds)
