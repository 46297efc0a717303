#!/usr/bin/python3
"""frontApp and readField on a private sway session (GTK 3 native on Wayland, DISPLAY unset)
beside the same on a private X11 session, and beside an in-process AT-SPI client reading the
same field, all in one run. Targets: Wayland within 1.5x of X11, and the helper no slower than
the in-process client."""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from fieldapps import GtkFields  # noqa: E402
from helperproc import Helper, session_helper  # noqa: E402
from wayland_apps import AtspiProbe, WaylandGtkFields  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

ROUNDS = int(os.environ.get("PLUVO_BENCH_ROUNDS", "40"))
TEXT = "Dictated words go here, with some more text around the caret. \U0001F600 " * 20
READER = os.path.join(HERE, "inprocess_reader.py")


def timed(helper, command, want):
    start = time.perf_counter()
    helper.send(command)
    event = helper.next(timeout=10)
    assert want(event), event
    return time.perf_counter() - start


def measure(helper, pid):
    front = {"command": "frontApp", "id": "f"}
    read = {"command": "readField", "id": "r", "processId": pid}
    for _ in range(5):
        timed(helper, front, lambda e: e.get("processId") == pid)
        timed(helper, read, lambda e: e.get("status") == "read")
    fronts, reads = [], []
    for _ in range(ROUNDS):
        fronts.append(timed(helper, front, lambda e: e.get("processId") == pid))
        reads.append(timed(helper, read, lambda e: e.get("status") == "read"))
    return statistics.median(fronts), statistics.median(reads)


def inprocess(popen, pid):
    proc = popen(["/usr/bin/python3", READER, str(pid), str(ROUNDS)])
    out, _ = proc.communicate(timeout=120)
    return json.loads(out)["median"]


def on_x11():
    with Desktop() as d:
        app = GtkFields(d)
        app.present()
        app.show("view", TEXT, len(TEXT) // 2)
        with Helper(env=d.env) as helper:
            helper.ready()
            front, read = measure(helper, app.pid)
        client = inprocess(lambda argv: subprocess.Popen(argv, env=d.env, stdout=subprocess.PIPE),
                           app.pid)
        app.stop()
    return front, read, client


def on_sway():
    with WaylandDesktop() as d:
        probe = AtspiProbe(d)
        app = WaylandGtkFields(d, probe)
        app.present()
        app.show("view", TEXT, len(TEXT) // 2)
        with session_helper(d) as helper:
            helper.ready()
            front, read = measure(helper, app.pid)
        reader = d.runnable(READER)
        client = inprocess(lambda argv: d.popen([argv[0], reader, *argv[2:]],
                                                stdout=subprocess.PIPE), app.pid)
        probe.close()
        app.stop()
    return front, read, client


def main():
    x_front, x_read, x_client = on_x11()
    w_front, w_read, w_client = on_sway()
    ms = lambda s: f"{s * 1000:.2f} ms"  # noqa: E731
    print(f"medians of {ROUNDS} rounds")
    print(f"X11:   frontApp {ms(x_front)}, readField {ms(x_read)}, in-process client {ms(x_client)}")
    print(f"sway:  frontApp {ms(w_front)}, readField {ms(w_read)}, in-process client {ms(w_client)}")
    print(f"sway / X11: frontApp {w_front / x_front:.2f}x, readField {w_read / x_read:.2f}x "
          f"(target at most 1.5x)")
    print(f"readField / in-process client: X11 {x_read / x_client:.2f}x, "
          f"sway {w_read / w_client:.2f}x (target at most 1.0x)")
    ok = w_front / x_front <= 1.5 and w_read / x_read <= 1.5
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
