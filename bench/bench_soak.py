#!/usr/bin/python3
"""A long day: many pastes with clipboards of every kind (a text, a 1 MB PNG, 50 types),
interleaved with `readField` and `frontApp`, on a private sway session (DISPLAY unset) and on a
private X server. Every user clipboard must come back byte for byte; the helper's resident
memory and open file descriptors are reported every 100 operations and must stay flat.

Prints, per session, the table of RSS and open descriptors every 100 operations, and the
growth from the first report after warm-up to the last, beside a reference measured in the
same run: the same figures of a second helper that only answered `permissions` for as long
(a helper at rest). Environment: PLUVO_HELPER names the helper, PLUVO_TEST_CLIPBOARD_OWNER and
PLUVO_TEST_CLIPBOARD_DUMP the sway session's clipboard tools; SOAK_PASTES (default 2000) the
pastes of each session; SKIP_X11=1 or SKIP_WAYLAND=1 leave one out."""

import hashlib
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from helperproc import Helper, session_helper  # noqa: E402
from pastekit import Owner, Target, png  # noqa: E402
from selection import Client  # noqa: E402
from wayland_apps import AtspiProbe, ClipboardOwner, WaylandGtkFields  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

PASTES = int(os.environ.get("SOAK_PASTES", "2000"))
REPORT_EVERY = 100


def kinds():
    """The user's clipboards, in turn: a text, a 1 MB image, 50 types."""
    image = png(1 << 20)
    many = {f"application/x-pluvo-soak-{i}": os.urandom(1000 + 37 * i) for i in range(50)}
    many["text/plain;charset=utf-8"] = b"fifty types and a text"
    return [{"text/plain;charset=utf-8": "the user's own words ✓".encode()},
            {"image/png": image, "text/plain;charset=utf-8": b"an image's name"}, many]


def usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def report(name, rows, rest):
    print(f"{name}: operations, RSS (kB), open descriptors")
    for ops, rss, fds in rows:
        print(f"  {ops:6d} {rss:8d} {fds:4d}")
    first = rows[1] if len(rows) > 1 else rows[0]  # after warm-up
    last = rows[-1]
    print(f"{name}: from {first[0]} to {last[0]} operations RSS {last[1] - first[1]:+d} kB, "
          f"descriptors {last[2] - first[2]:+d}; a helper at rest over the same time: "
          f"RSS {rest[1] - rest[0]:+d} kB")


def soak(name, helper, paste_into, read_field, front_app, user_clipboard_back, rest_helper):
    rows = [(0, *usage(helper.proc.pid))]
    rest = [usage(rest_helper.proc.pid)[0]]
    clipboards = kinds()
    ops = 0
    for i in range(PASTES):
        contents = clipboards[i % len(clipboards)]
        paste_into(contents, f"paste {i} ")
        user_clipboard_back(contents)
        ops += 1
        read_field()
        front_app()
        ops += 2
        if (i + 1) % (REPORT_EVERY // 3 + 1) == 0:
            rows.append((ops, *usage(helper.proc.pid)))
    rest.append(usage(rest_helper.proc.pid)[0])
    report(name, rows, rest)


def expect_read(helper, text):
    helper.send({"command": "paste", "id": "s", "text": text, "mode": "paste"})
    event = helper.expect({"event": "pasted", "id": "s"}, 20)
    assert event["result"] == "read", event


def wayland():
    tool = os.environ.get("PLUVO_TEST_CLIPBOARD_DUMP") or os.path.join(
        os.environ.get("PLUVO_BUILD_DIR", ""), "tests", "pluvo-test-clipboard-dump")
    with WaylandDesktop() as session:
        session.probe = AtspiProbe(session)
        app = WaylandGtkFields(session, session.probe, "--name", "org.pluvo.Soak")
        app.present()
        dump = session.runnable(tool)
        with session_helper(session) as helper, session_helper(session) as rest:
            helper.ready()
            rest.ready()
            owner = [None]

            def paste_into(contents, text):
                app.show("entry", "", 0)
                if owner[0]:
                    owner[0].close()
                owner[0] = ClipboardOwner(session, contents)
                expect_read(helper, text)

            def back(contents):
                out = session.run([dump], text=True).stdout.split("\n")
                got = dict(line.split(" ", 1) for line in out if line)
                want = {t: hashlib.sha256(d).hexdigest() for t, d in contents.items()}
                assert got == want, (sorted(got), sorted(want))

            def read_field():
                helper.send({"command": "readField", "id": "r", "processId": app.pid})
                helper.expect({"event": "field", "id": "r"}, 10)

            def front_app():
                helper.send({"command": "frontApp", "id": "f"})
                helper.expect({"event": "frontApp", "id": "f"}, 10)

            soak("sway", helper, paste_into, read_field, front_app, back, rest)
            if owner[0]:
                owner[0].close()
        app.stop()


def x11():
    with Desktop() as d:
        field = Target(d, True, None)
        client = Client(d.display)
        files = d.env["TMPDIR"]
        with Helper(env=d.env) as helper, Helper(env=d.env) as rest:
            helper.ready()
            rest.ready()
            owner = [None]

            def paste_into(contents, text):
                field.clear()
                if owner[0]:
                    owner[0].close()
                targets = {("UTF8_STRING" if t.startswith("text/plain") else t): v
                           for t, v in contents.items()}
                owner[0] = Owner(d, targets, files)
                owner[0].targets = targets
                expect_read(helper, text)

            def back(contents):
                for target, data in owner[0].targets.items():
                    assert client.read(target) == data, target

            def read_field():
                helper.send({"command": "readField", "id": "r", "processId": field.proc.pid})
                helper.expect({"event": "field", "id": "r"}, 10)

            def front_app():
                helper.send({"command": "frontApp", "id": "f"})
                helper.expect({"event": "frontApp", "id": "f"}, 10)

            soak("X11", helper, paste_into, read_field, front_app, back, rest)
            if owner[0]:
                owner[0].close()
        client.close()
        field.close()


def main():
    start = time.monotonic()
    if os.environ.get("SKIP_WAYLAND") != "1":
        wayland()
    if os.environ.get("SKIP_X11") != "1":
        x11()
    print(f"soak done in {time.monotonic() - start:.0f} s")


if __name__ == "__main__":
    main()
