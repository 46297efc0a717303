#!/usr/bin/python3
"""Latency of a global key press: from an XTest key press to the helper's `key` line, beside
`xinput test-xi2 --root` seeing the same presses in the same run (its RawKeyPress line).
Prints p50 and p99 of both and the ratio helper / xinput (lower is better; 1.0 is par)."""

import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from keys import Keyboard  # noqa: E402
from benchkit import timed_lines, wait_for, percentile  # noqa: E402

PRESSES = int(os.environ.get("PLUVO_BENCH_PRESSES", "300"))


def main():
    helper_path = os.environ.get("PLUVO_HELPER") or os.path.join(
        HERE, "..", "build", "helper", "pluvo-helper")
    with Desktop(accessibility=False, window_manager=False, session_bus=False) as d:
        kb = Keyboard(d.display, d.env)
        helper = subprocess.Popen([helper_path], env=d.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        xinput = subprocess.Popen(["stdbuf", "-oL", "xinput", "test-xi2", "--root"], env=d.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        helper_lines, xinput_lines = queue.Queue(), queue.Queue()
        for stream, out in ((helper.stdout, helper_lines), (xinput.stdout, xinput_lines)):
            threading.Thread(target=timed_lines, args=(stream, out), daemon=True).start()
        try:
            wait_for(helper_lines, b'"ready"', 0, timeout=10)
            helper.stdin.write(b'{"command":"configure","shortcut":"rightControl"}\n'
                               b'{"command":"permissions"}\n')
            helper.stdin.flush()
            wait_for(helper_lines, b'"permissions"', 0)
            time.sleep(0.5)  # xinput has selected its events by now

            ours, theirs = [], []
            for i in range(PRESSES + 10):
                start = time.monotonic()
                kb.press("RCTL")
                seen_helper = wait_for(helper_lines, b'"down"', start)
                seen_xinput = wait_for(xinput_lines, b"(RawKeyPress)", start)
                kb.release("RCTL")
                wait_for(helper_lines, b'"up"', start)
                wait_for(xinput_lines, b"(RawKeyRelease)", start)
                if i >= 10:  # warm-up
                    ours.append((seen_helper - start) * 1000)
                    theirs.append((seen_xinput - start) * 1000)
                time.sleep(0.005)
        finally:
            helper.stdin.close()
            helper.wait(timeout=5)
            xinput.terminate()
            xinput.wait(timeout=5)
            kb.close()

    rows = []
    for p in (50, 99):
        a, b = percentile(ours, p), percentile(theirs, p)
        rows.append((p, a, b, a / b if b else float("inf")))
    print(f"key press -> line, {len(ours)} presses (ms)")
    print(f"{'':6}{'helper':>10}{'xinput':>10}{'ratio':>8}")
    for p, a, b, r in rows:
        print(f"p{p:<5}{a:10.3f}{b:10.3f}{r:8.2f}")


if __name__ == "__main__":
    main()
