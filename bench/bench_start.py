#!/usr/bin/python3
"""The first useful answers of a freshly started helper on a private X desktop (GTK window in
front, accessibility on), beside `xdotool getactivewindow` run as a process in the same run:

- exec -> the first `permissions` answer (the command written at once, before `ready`);
- exec -> the first `frontApp` answer (likewise).

`ready` itself goes out before the helper has spoken to any server, so it is not measured.
Medians of PLUVO_BENCH_ROUNDS (default 40) starts. Target: the first permissions within 1.5x
of xdotool.

`accessibility` in the first permissions answer means that the accessibility bus's registry
answered, a D-Bus round trip that xdotool never makes. The second reference does both halves
with the desktop's own command-line tools: `xdotool getactivewindow`, then `gdbus call` of the
registry on the accessibility bus (the same question), one process after the other."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from fieldapps import GtkFields  # noqa: E402

HELPER = os.environ.get("PLUVO_HELPER") or os.path.join(HERE, "..", "build", "helper",
                                                        "pluvo-helper")
ROUNDS = int(os.environ.get("PLUVO_BENCH_ROUNDS", "40"))


def first_answer_ms(env, command, event):
    start = time.perf_counter()
    proc = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    proc.stdin.write(command + b"\n")
    proc.stdin.flush()
    while True:
        line = proc.stdout.readline()
        assert line, "the helper ended"
        if event in line:
            break
    elapsed = (time.perf_counter() - start) * 1000
    proc.stdin.close()
    proc.wait()
    return elapsed, line


def xdotool_ms(env):
    start = time.perf_counter()
    subprocess.run(["xdotool", "getactivewindow"], env=env, stdout=subprocess.DEVNULL,
                   check=True)
    return (time.perf_counter() - start) * 1000


def registry_call_ms(env, address):
    start = time.perf_counter()
    subprocess.run(["gdbus", "call", "--address", address, "--dest", "org.a11y.atspi.Registry",
                    "--object-path", "/org/a11y/atspi/accessible/root", "--method",
                    "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible",
                    "ChildCount"], env=env, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - start) * 1000


def accessibility_bus(env):
    out = subprocess.run(["xprop", "-root", "AT_SPI_BUS"], env=env, capture_output=True,
                         text=True, check=True).stdout
    return out.split('"')[1]


def main():
    with Desktop() as d:
        app = GtkFields(d)
        app.present()
        address = accessibility_bus(d.env)
        permissions, front, xdotool, both = [], [], [], []
        for _ in range(3):
            first_answer_ms(d.env, b'{"command":"permissions"}', b'"permissions"')
            xdotool_ms(d.env)
            registry_call_ms(d.env, address)
        for _ in range(ROUNDS):
            ms, line = first_answer_ms(d.env, b'{"command":"permissions"}', b'"permissions"')
            assert b'"accessibility":true' in line, line
            permissions.append(ms)
            ms, line = first_answer_ms(d.env, b'{"command":"frontApp","id":"f"}', b'"frontApp"')
            assert b'"processId":%d' % app.pid in line, line
            front.append(ms)
            x = xdotool_ms(d.env)
            xdotool.append(x)
            both.append(x + registry_call_ms(d.env, address))
        app.stop()
    p, f, x, b = (statistics.median(v) for v in (permissions, front, xdotool, both))
    print(f"exec -> first permissions: helper {p:.1f} ms, xdotool getactivewindow {x:.1f} ms, "
          f"ratio {p / x:.2f} (target 1.5x)")
    print(f"exec -> first frontApp:    helper {f:.1f} ms, xdotool getactivewindow {x:.1f} ms, "
          f"ratio {f / x:.2f}")
    print(f"exec -> first permissions: helper {p:.1f} ms, xdotool + gdbus call of the registry "
          f"{b:.1f} ms, ratio {p / b:.2f}")
    print(f"(medians of {ROUNDS} starts)")
    return 0 if p / x <= 1.5 else 1


if __name__ == "__main__":
    sys.exit(main())
