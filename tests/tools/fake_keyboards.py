#!/usr/bin/python3
"""Fake keyboards for tests: evdev nodes served over FUSE.

    fake_keyboards.py MOUNTPOINT LINKS

Mounts a FUSE file system at MOUNTPOINT whose files behave like evdev keyboard nodes: they
answer the evdev ioctls that readers make at open (version, id, name, capabilities, key
state) and stream `struct input_event` records, each reader getting every event once, with
poll() waking readers. A device "plugged in" also gets a symlink eventN in LINKS (a plain
directory, so that inotify sees it come and go, as it sees nodes in /dev/input).

Commands, one per line on standard input; each is answered by one line ("ok", a value, or
"error ...") on standard output. Key codes are Linux input codes.

    add NODE [mode=0644] [name=TEXT_WITH_UNDERSCORES] [keys=full|fn]
    press NODE CODE | release NODE CODE | repeat NODE CODE
    lose NODE CODE        the key goes up on the device, and no event says so
    remove NODE           unplugged: readers get ENODEV and a hang-up, the link goes
    readers NODE          how many readers have it open
    time                  CLOCK_MONOTONIC now, in seconds (for latency measurements)
    quit

The first line written is "ready", once the file system is mounted."""

import ctypes
import errno
import os
import select
import stat
import struct
import sys
import threading
import time

import fusepy

EV_SYN, EV_KEY, EV_REP = 0x00, 0x01, 0x14
SYN_REPORT = 0
KEY_MAX = 0x2FF
KEY_FN = 464
EVENT = struct.Struct("llHHi")  # struct input_event on 64-bit Linux


def _bits(codes, size):
    out = bytearray(size)
    for code in codes:
        if code // 8 < size:
            out[code // 8] |= 1 << (code % 8)
    return bytes(out)


class Device:
    def __init__(self, node, name, mode, keys):
        self.node = node
        self.name = name
        self.mode = mode
        self.keys = set(range(1, 256)) | {KEY_FN} if keys == "full" else {KEY_FN}
        self.held = set()
        self.gone = False


class Reader:
    def __init__(self, device, flags):
        self.device = device
        self.flags = flags
        self.queue = bytearray()
        self.poll_handle = None


class FakeKeyboards(fusepy.Operations):
    use_ns = True

    def __init__(self, links):
        self.links = links
        self._cond = threading.Condition()
        self.devices = {}
        self.readers = {}
        self.next_fh = 1
        self.mounted = threading.Event()

    # -- file system ------------------------------------------------------------------------

    def init(self, path):
        self.mounted.set()

    def getattr(self, path, fh=None):
        if path == "/":
            return {"st_mode": stat.S_IFDIR | 0o755, "st_nlink": 2}
        device = self.devices.get(path[1:])
        if not device or device.gone:
            raise fusepy.FuseOSError(errno.ENOENT)
        return {"st_mode": stat.S_IFREG | device.mode, "st_nlink": 1, "st_size": 0}

    def readdir(self, path, fh):
        return [".", ".."] + [n for n, d in self.devices.items() if not d.gone]

    def open(self, path, fi):
        with self._cond:
            device = self.devices.get(path[1:])
            if not device or device.gone:
                raise fusepy.FuseOSError(errno.ENOENT)
            fh = self.next_fh
            self.next_fh += 1
            self.readers[fh] = Reader(device, fi.flags)
        fi.fh = fh
        fi.direct_io = 1  # every read reaches this process: no page cache
        fi.nonseekable = 1
        return 0

    def release(self, path, fi):
        with self._cond:
            reader = self.readers.pop(fi.fh, None)
            if reader and reader.poll_handle:
                fusepy._libfuse.fuse_pollhandle_destroy(ctypes.c_void_p(reader.poll_handle))
        return 0

    def read(self, path, size, offset, fi):
        with self._cond:
            reader = self.readers.get(fi.fh)
            if not reader:
                raise fusepy.FuseOSError(errno.EBADF)
            while not reader.queue and not reader.device.gone:
                if fi.flags & os.O_NONBLOCK:
                    raise fusepy.FuseOSError(errno.EAGAIN)
                self._cond.wait(0.5)
            if reader.device.gone:
                raise fusepy.FuseOSError(errno.ENODEV)
            count = min(len(reader.queue), size) // EVENT.size * EVENT.size
            if count == 0:
                raise fusepy.FuseOSError(errno.EINVAL)
            out = bytes(reader.queue[:count])
            del reader.queue[:count]
            return out

    def poll(self, path, fi, handle, revents):
        with self._cond:
            reader = self.readers.get(fi.fh)
            if not reader:
                raise fusepy.FuseOSError(errno.EBADF)
            mask = 0
            if reader.device.gone:
                mask = select.POLLIN | select.POLLERR | select.POLLHUP
            elif reader.queue:
                mask = select.POLLIN | select.POLLRDNORM
            if handle:
                if reader.poll_handle:
                    fusepy._libfuse.fuse_pollhandle_destroy(ctypes.c_void_p(reader.poll_handle))
                reader.poll_handle = handle
                if mask:
                    self._wake(reader)
            revents[0] = mask
        return 0

    def ioctl(self, path, cmd, arg, fi, flags, data):
        with self._cond:
            reader = self.readers.get(fi.fh)
            if not reader:
                raise fusepy.FuseOSError(errno.EBADF)
            device = reader.device
            if device.gone:
                raise fusepy.FuseOSError(errno.ENODEV)
            direction, size = (cmd >> 30) & 3, (cmd >> 16) & 0x3FFF
            kind, number = (cmd >> 8) & 0xFF, cmd & 0xFF
            if kind != ord("E"):
                raise fusepy.FuseOSError(errno.ENOTTY)
            if direction == 1:  # written by the caller: grabs, clock choice, ...
                if number == 0x90:  # EVIOCGRAB: a reader that grabs would blind the others
                    raise fusepy.FuseOSError(errno.EPERM)
                return 0
            answer = self._answer(device, number, size)
            if answer is None:
                raise fusepy.FuseOSError(errno.EINVAL)
            if isinstance(answer, int):
                raise fusepy.FuseOSError(answer)
            length = min(len(answer), size)
            if data:
                # The whole buffer goes back to the caller: what the answer leaves is zero.
                ctypes.memmove(data, answer[:size].ljust(size, b"\0"), size)
            # Requests of a fixed size answer 0, those of the caller's size the bytes given.
            return 0 if number in (0x01, 0x02, 0x03, 0x84) else length

    def _answer(self, device, number, size):
        if number == 0x01:  # EVIOCGVERSION
            return struct.pack("i", 0x010001)
        if number == 0x02:  # EVIOCGID: USB, vendor, product, version
            return struct.pack("HHHH", 0x03, 0x1D6B, 0x0104, 0x0111)
        if number == 0x03:  # EVIOCGREP: delay and period in ms
            return struct.pack("II", 250, 33)
        if number == 0x06:  # EVIOCGNAME
            return device.name.encode() + b"\0"
        if number in (0x07, 0x08):  # EVIOCGPHYS, EVIOCGUNIQ: empty
            return b"\0"
        if number == 0x09:  # EVIOCGPROP
            return bytes(size)
        if number == 0x18:  # EVIOCGKEY
            return _bits(device.held, size)
        if number in (0x19, 0x1A, 0x1B):  # EVIOCGLED, EVIOCGSND, EVIOCGSW
            return bytes(size)
        if number == 0x84:  # EVIOCGEFFECTS: force feedback, none
            return struct.pack("i", 0)
        if number == 0x20:  # EVIOCGBIT(0): the event types
            return _bits({EV_SYN, EV_KEY, EV_REP}, size)
        if number == 0x20 + EV_KEY:
            return _bits(device.keys, size)
        if 0x21 <= number < 0x40:  # the other types' codes: none
            return bytes(size)
        return None

    # -- control ----------------------------------------------------------------------------

    def _wake(self, reader):
        if reader.poll_handle:
            handle, reader.poll_handle = reader.poll_handle, None
            fusepy._libfuse.fuse_notify_poll(ctypes.c_void_p(handle))
            fusepy._libfuse.fuse_pollhandle_destroy(ctypes.c_void_p(handle))

    def _emit(self, device, code, value):
        now = time.time()
        sec, usec = int(now), int((now % 1) * 1e6)
        record = EVENT.pack(sec, usec, EV_KEY, code, value) + EVENT.pack(sec, usec, EV_SYN,
                                                                         SYN_REPORT, 0)
        for reader in self.readers.values():
            if reader.device is device:
                reader.queue += record
                self._wake(reader)
        self._cond.notify_all()

    def command(self, words):
        verb = words[0]
        if verb == "time":
            return repr(time.monotonic())
        if verb == "add":
            node, options = words[1], dict(w.split("=", 1) for w in words[2:])
            device = Device(node, options.get("name", "Fake keyboard").replace("_", " "),
                            int(options.get("mode", "0644"), 8), options.get("keys", "full"))
            with self._cond:
                self.devices[node] = device
            link = os.path.join(self.links, node)
            os.symlink(os.path.join(self.mountpoint, node), link + ".part")
            os.rename(link + ".part", link)
            return "ok"
        with self._cond:
            device = self.devices.get(words[1])
            if not device:
                return "error no such device"
            if verb == "readers":
                return str(sum(1 for r in self.readers.values() if r.device is device))
            if verb == "remove":
                device.gone = True
                del self.devices[words[1]]
                for reader in self.readers.values():
                    if reader.device is device:
                        self._wake(reader)
                self._cond.notify_all()
            else:
                code = int(words[2])
                if verb == "press":
                    device.held.add(code)
                    self._emit(device, code, 1)
                elif verb == "release":
                    device.held.discard(code)
                    self._emit(device, code, 0)
                elif verb == "repeat":
                    self._emit(device, code, 2)
                elif verb == "lose":
                    device.held.discard(code)
                else:
                    return "error unknown command"
        if verb == "remove":
            try:
                os.unlink(os.path.join(self.links, words[1]))
            except FileNotFoundError:
                pass
        return "ok"


# fusepy stops at the ioctl member of libfuse 2's operations; poll follows it there.
_poll_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(fusepy.fuse_file_info),
                              ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint))


class _Operations(ctypes.Structure):
    _fields_ = fusepy.fuse_operations._fields_ + [("poll", _poll_type)]


fusepy.fuse_operations = _Operations
fusepy._libfuse.fuse_notify_poll.argtypes = [ctypes.c_void_p]
fusepy._libfuse.fuse_pollhandle_destroy.argtypes = [ctypes.c_void_p]


class _Fuse(fusepy.FUSE):
    def poll(self, path, fip, handle, revents):
        return self.operations("poll", path.decode(), fip.contents, handle, revents)


def _control(fake):
    fake.mounted.wait()
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        try:
            answer = fake.command(words)
        except Exception as error:  # noqa: BLE001 - answered to the test, not raised
            answer = f"error {error}"
        print(answer, flush=True)
    os.kill(os.getpid(), 15)


def main():
    mountpoint, links = sys.argv[1], sys.argv[2]
    fake = FakeKeyboards(links)
    fake.mountpoint = os.path.abspath(mountpoint)
    threading.Thread(target=_control, args=(fake,), daemon=True).start()
    _Fuse(fake, mountpoint, raw_fi=True, foreground=True, allow_other=True,
          default_permissions=True, fsname="pluvo-fake-keyboards")


if __name__ == "__main__":
    main()
