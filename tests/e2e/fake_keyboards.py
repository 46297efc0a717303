"""Keyboards for the evdev tests: tests/tools/fake_keyboards.py serves evdev nodes over FUSE,
and links them into a directory the helper is pointed at (PLUVO_INPUT_DIRECTORY)."""

import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "tools", "fake_keyboards.py")

# Linux input codes (linux/input-event-codes.h)
KEY_ESC = 1
KEY_LEFTCTRL = 29
KEY_A = 30
KEY_LEFTSHIFT = 42
KEY_RIGHTSHIFT = 54
KEY_LEFTALT = 56
KEY_RIGHTCTRL = 97
KEY_RIGHTALT = 100
KEY_LEFTMETA = 125
KEY_RIGHTMETA = 126
KEY_FN = 464


def can_serve():
    """Whether fake keyboards can be served here: FUSE, mounted by root for other users."""
    return os.path.exists("/dev/fuse") and os.geteuid() == 0


class FakeKeyboards:
    """`with FakeKeyboards(parent) as kb:` mounts the file system under `parent`;
    `kb.directory` is the device directory to hand to the helper."""

    def __init__(self, parent=None):
        self.root = tempfile.mkdtemp(prefix="pluvo-keyboards-", dir=parent)
        os.chmod(self.root, 0o755)
        self.mountpoint = os.path.join(self.root, "nodes")
        self.directory = os.path.join(self.root, "input")
        for path in (self.mountpoint, self.directory):
            os.mkdir(path, 0o755)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", TOOL, self.mountpoint, self.directory],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.__exit__()
            raise RuntimeError(f"the fake keyboards did not start: {line!r}")
        return self

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            try:
                self.command("quit", answer=False)
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL)
        for path in (self.proc.stdin, self.proc.stdout) if self.proc else ():
            path.close()
        self.proc = None

    def command(self, line, answer=True):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        if not answer:
            return None
        reply = self.proc.stdout.readline().strip()
        if reply.startswith("error"):
            raise RuntimeError(f"fake keyboards: {line!r} gave {reply!r}")
        return reply

    def add(self, node, name="Fake keyboard", mode=0o644, keys="full"):
        self.command(f"add {node} name={name.replace(' ', '_')} mode={mode:o} keys={keys}")

    def remove(self, node):
        self.command(f"remove {node}")

    def press(self, node, *codes):
        for code in codes:
            self.command(f"press {node} {code}")

    def release(self, node, *codes):
        for code in codes:
            self.command(f"release {node} {code}")

    def tap(self, node, *codes):
        self.press(node, *codes)
        self.release(node, *reversed(codes))

    def repeat(self, node, code):
        self.command(f"repeat {node} {code}")

    def lose(self, node, code):
        """The key goes up on the device without an event (a release the reader missed)."""
        self.command(f"lose {node} {code}")

    def readers(self, node):
        return int(self.command(f"readers {node}"))

    def now(self):
        return float(self.command("time"))
