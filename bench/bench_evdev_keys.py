#!/usr/bin/python3
"""Latency of a key read from an evdev node: from a key event written to a fake keyboard (an
evdev node served over FUSE, tests/tools/fake_keyboards.py) to the helper's `key` line, beside
python3-evdev reading the same node in the same run (its line for the same event). Prints p50
and p99 of both and the ratio helper / python-evdev (lower is better; 1.0 is par)."""

import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from fake_keyboards import KEY_RIGHTCTRL, FakeKeyboards  # noqa: E402
from benchkit import timed_lines, wait_for, percentile  # noqa: E402

PRESSES = int(os.environ.get("PLUVO_BENCH_PRESSES", "300"))

# Prints one line per key event of the node, as soon as it is read.
READER = r"""
import sys, evdev
device = evdev.InputDevice(sys.argv[1])
print("open", flush=True)
for event in device.read_loop():
    if event.type == evdev.ecodes.EV_KEY:
        print(f"key {event.code} {event.value}", flush=True)
"""


def main():
    helper_path = os.environ.get("PLUVO_HELPER") or os.path.join(
        HERE, "..", "build", "helper", "pluvo-helper")
    with FakeKeyboards() as kb:
        kb.add("event0")
        node = os.path.join(kb.directory, "event0")
        env = {"PATH": "/usr/bin:/bin", "XDG_SESSION_TYPE": "wayland",
               "PLUVO_INPUT_DIRECTORY": kb.directory, "XKB_DEFAULT_LAYOUT": "us"}
        helper = subprocess.Popen([helper_path], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        reader = subprocess.Popen(["/usr/bin/python3", "-c", READER, node],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        helper_lines, reader_lines = queue.Queue(), queue.Queue()
        for stream, out in ((helper.stdout, helper_lines), (reader.stdout, reader_lines)):
            threading.Thread(target=timed_lines, args=(stream, out), daemon=True).start()
        try:
            wait_for(helper_lines, b'"ready"', 0, timeout=10)
            wait_for(reader_lines, b"open", 0, timeout=10)
            helper.stdin.write(b'{"command":"configure","shortcut":"rightControl"}\n'
                               b'{"command":"permissions"}\n')
            helper.stdin.flush()
            wait_for(helper_lines, b'"permissions"', 0)

            ours, theirs = [], []
            press, release = f"key {KEY_RIGHTCTRL} 1".encode(), f"key {KEY_RIGHTCTRL} 0".encode()
            for i in range(PRESSES + 10):
                start = time.monotonic()
                kb.press("event0", KEY_RIGHTCTRL)
                seen_helper = wait_for(helper_lines, b'"down"', start)
                seen_reader = wait_for(reader_lines, press, start)
                kb.release("event0", KEY_RIGHTCTRL)
                wait_for(helper_lines, b'"up"', start)
                wait_for(reader_lines, release, start)
                if i >= 10:  # warm-up
                    ours.append((seen_helper - start) * 1000)
                    theirs.append((seen_reader - start) * 1000)
                time.sleep(0.005)
        finally:
            helper.stdin.close()
            helper.wait(timeout=5)
            reader.terminate()
            reader.wait(timeout=5)

    print(f"evdev key event -> line, {len(ours)} presses (ms)")
    print(f"{'':6}{'helper':>10}{'evdev.py':>10}{'ratio':>8}")
    for p in (50, 99):
        a, b = percentile(ours, p), percentile(theirs, p)
        print(f"p{p:<5}{a:10.3f}{b:10.3f}{a / b if b else float('inf'):8.2f}")


if __name__ == "__main__":
    main()
