#!/usr/bin/python3
"""frontApp through each route of the wlroots family, on one private headless sway session, in
one run: a GTK 3 window (accessibility on, a GApplication that owns its id on the session bus)
and the foot terminal in front in turn, asked of helpers that each have one front-window route
forced (PLUVO_HELPER_ROUTES): sway's IPC (the reference), the compositor's toplevel list,
Hyprland's and niri's sockets (stand-ins that answer at once, tests/e2e/compositor_standin.py),
and the accessibility bus's active frame.

Medians of PLUVO_BENCH_ROUNDS (default 40) rounds, the helpers interleaved; the ratio of each
to sway's IPC. Target: the toplevel list within 1.5x of sway's IPC."""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from compositor_standin import CompositorStandIn  # noqa: E402
from fieldapps import APPS, GtkFields  # noqa: E402
from helperproc import session_helper  # noqa: E402
from wayland_desktop import WaylandDesktop  # noqa: E402

ROUNDS = int(os.environ.get("PLUVO_BENCH_ROUNDS", "40"))
ROUTES = ["sway", "foreign-toplevel", "hyprland", "niri", "accessibility"]


def front(helper, id):
    start = time.perf_counter()
    helper.send({"command": "frontApp", "id": id})
    event = helper.expect({"event": "frontApp", "id": id}, timeout=5)
    return (time.perf_counter() - start) * 1000, event


def main():
    with WaylandDesktop() as d:
        d.add_application("org.pluvo.Fields.desktop", "Name=Pluvo Fields\n")
        fields = GtkFields.__new__(GtkFields)
        fields._start(d, d.runnable(os.path.join(APPS, "gtk_fields.py")),
                      ["--name", "org.pluvo.Fields", "--app-id", "org.pluvo.Fields"], None)
        d.wait_window(fields.pid)
        terminal = d.spawn(["foot", "/bin/sh"], name="foot")
        d.wait_window(terminal.pid)
        owner = (d.uid, d.gid)
        signature = "bench_1_1"
        hypr = os.path.join(d.env["XDG_RUNTIME_DIR"], "hypr", signature)
        os.makedirs(hypr)
        for path in (os.path.dirname(hypr), hypr):
            os.chown(path, *owner)
        window = {"class": "org.pluvo.Fields", "title": "Pluvo fields", "pid": fields.pid,
                  "xwayland": False}
        standins = [
            CompositorStandIn("hyprland", os.path.join(hypr, ".socket.sock"), window,
                              owner=owner),
            CompositorStandIn("niri", os.path.join(d.env["XDG_RUNTIME_DIR"], "niri.sock"),
                              {"app_id": "org.pluvo.Fields", "title": "Pluvo fields",
                               "pid": fields.pid}, owner=owner)]
        env = {"HYPRLAND_INSTANCE_SIGNATURE": signature, "NIRI_SOCKET": standins[1].path}
        helpers = {}
        try:
            for route in ROUTES:
                h = session_helper(d, env={**env, "PLUVO_HELPER_ROUTES": f"front-window={route}"})
                h.ready()
                helpers[route] = h
            times = {(route, app): [] for route in ROUTES for app in ("gtk", "foot")}
            for app, pid in (("gtk", fields.pid), ("foot", terminal.pid)):
                d.focus(pid)
                time.sleep(0.5)
                for route, h in helpers.items():
                    front(h, "warm")
                for i in range(ROUNDS):
                    for route, h in helpers.items():
                        took, event = front(h, f"{app}{i}")
                        times[(route, app)].append(took)
                        if i == 0:
                            print(f"{app:4} {route:16} {event}")
            print()
            for app in ("gtk", "foot"):
                reference = statistics.median(times[("sway", app)])
                for route in ROUTES:
                    median = statistics.median(times[(route, app)])
                    print(f"{app:4} {route:16} median {median:6.2f} ms  "
                          f"ratio to sway's IPC {median / reference:5.2f}")
        finally:
            for h in helpers.values():
                h.stop()
            for s in standins:
                s.close()
            fields.stop()


if __name__ == "__main__":
    main()
