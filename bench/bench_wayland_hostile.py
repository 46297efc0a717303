#!/usr/bin/python3
"""Hostile peers on a Wayland session (a private headless sway, DISPLAY unset), beside
well-behaved ones in the same run.

1. One paste against clipboard owners (tests/tools/clipboard_owner.cpp) beside the same paste
   against a well-behaved owner of the user's text and a 32 MiB image: `flood` writes one type
   without end as fast as the pipe takes it; `4000 types` offers 4,000 types of a few bytes;
   `50 types` offers 50 types of 56 KB in all; `wl-copy text` is wl-copy's text (5 types);
   `replaced` replaces the selection at the first request (the newer contents must come back).
   For each: the wall time from the `paste` command to its `pasted` event, `snapshotMs`, the
   growth of the helper's peak resident memory, and the growth of the memory it still holds
   once the user's clipboard is back (a fresh helper for each run).
2. The first `frontApp` with SWAYSOCK naming a fake IPC socket whose tree nests a million
   levels deep, beside the first `frontApp` through sway's own socket: wall time and the growth
   of the peak resident memory.
3. A paste of 200 kB by a fresh helper while a client (tests/tools/clipboard_dump.cpp --flood)
   asks for the helper's text 1,000 or 4,000 times the moment the helper owns the clipboard,
   reading every answer or none, beside the same paste without the flood: the wall time to
   `pasted`, its `readMs`, the time until the user's clipboard is back, the growth of the peak
   resident memory, and the lines that say the Wayland connection was lost (none is right).

Prints medians and the ratios to the well-behaved case of this run. Environment: PLUVO_HELPER
names the helper binary, PLUVO_TEST_CLIPBOARD_OWNER the owner tool, PLUVO_TEST_CLIPBOARD_DUMP
the flooding tool (default in PLUVO_BUILD_DIR) and PLUVO_TEST_KEYBOARD the session's keyboard
tool; HOSTILE_RUNS (default 3) the runs of each case; HOSTILE_PARTS (default "owners front
floods") the parts to run."""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from bench_wayland_paste import Field  # noqa: E402
from benchkit import FLOOD_TEXT, FLOODS, print_floods  # noqa: E402
from helperproc import memory, peak_memory, session_helper  # noqa: E402
from wayland_apps import (ClipboardOwner, FakeSwaySocket, nested_tree, offered,  # noqa: E402
                          wl_copy, wl_paste)
from wayland_desktop import WaylandDesktop, wait_until  # noqa: E402

RUNS = int(os.environ.get("HOSTILE_RUNS", "3"))
# The parts to run (1: owners, 2: front, 3: floods); all by default.
PARTS = os.environ.get("HOSTILE_PARTS", "owners front floods").split()
MiB = 1 << 20
TEXT = "text/plain;charset=utf-8"
MARK = "org.nspasteboard.TransientType"
USER = {TEXT: "the user's own text ✓".encode()}


def honest():
    return dict(types={**USER, "image/png": os.urandom(32 << 20)})


OWNERS = {
    "honest": honest,
    "flood": lambda: dict(types=USER, options=["--flood", "image/png"]),
    "4000 types": lambda: dict(types={}, options=["--many", "4000"]),
    "50 types": lambda: dict(types={f"application/x-pluvo-part-{n}": b"p" * 1120
                                    for n in range(50)}),
    "wl-copy text": None,
    "replaced": lambda: dict(types={TEXT: b"older", "text/html": b"<b>older</b>"},
                             then={TEXT: b"newer"}),
}


def one_paste(desktop, kind):
    with session_helper(desktop) as helper:
        helper.ready()
        helper.send({"command": "paste", "id": "w", "text": "w", "mode": "copy"})
        helper.expect({"event": "pasted", "id": "w"}, 10)
        # The helper's new keyboard settles before its first keystroke: not part of the figures.
        time.sleep(0.5)
        owner = None
        if OWNERS[kind] is None:
            wl_copy(desktop, b"copied text")
        else:
            owner = ClipboardOwner(desktop, **OWNERS[kind]())
        try:
            pid = helper.proc.pid
            peak, held = peak_memory(pid), memory(pid, "VmRSS")
            start = time.monotonic()
            helper.send({"command": "paste", "id": "p", "text": "dictated", "mode": "paste"})
            event = helper.expect({"event": "pasted", "id": "p"}, 60)
            wall = time.monotonic() - start
            assert event["result"] == "read", event
            wait_until(lambda: (t := offered(desktop)) and MARK not in t, 10, "the clipboard back")
            if kind == "replaced":
                newer = wl_paste(desktop, TEXT) == b"newer"
                print(f"  replaced: the newer contents {'came' if newer else 'did not come'} "
                      "back")
            grown = peak_memory(pid) - peak
            kept = memory(pid, "VmRSS") - held
            return wall, event["snapshotMs"] / 1000, grown, kept
        finally:
            if owner:
                owner.close()


def flooded_paste(desktop, field, flood):
    tool = os.environ.get("PLUVO_TEST_CLIPBOARD_DUMP") or os.path.join(
        os.environ.get("PLUVO_BUILD_DIR", ""), "tests", "pluvo-test-clipboard-dump")
    log = os.path.join(desktop.env["TMPDIR"], "flood-diagnostics.txt")
    open(log, "w").close()
    os.chown(log, desktop.uid, desktop.gid)
    owner = ClipboardOwner(desktop, USER)
    reader = None
    try:
        with session_helper(desktop, env={"PLUVO_HELPER_DIAGNOSTICS": log}) as helper:
            helper.ready()
            if flood:
                count, reading = flood
                reader = desktop.spawn([desktop.runnable(tool), "--flood", str(count), "--when",
                                        MARK, *(["--drain"] if reading else [])], name="flood",
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                assert reader.stdout.readline().strip() == "watching"
            pid = helper.proc.pid
            peak = peak_memory(pid)
            start = time.monotonic()
            helper.send({"command": "paste", "id": "p", "text": FLOOD_TEXT, "mode": "paste"})
            event = helper.expect({"event": "pasted", "id": "p"}, 60)
            wall = time.monotonic() - start
            assert event["result"] == "read", event
            field.wait_length(len(FLOOD_TEXT), 30)
            wait_until(lambda: (t := offered(desktop)) and MARK not in t, 10, "the clipboard back")
            assert wl_paste(desktop, TEXT) == USER[TEXT]
            back = time.monotonic() - start
            grown = peak_memory(pid) - peak
            if reader:
                assert reader.stdout.readline().strip() == f"flooded {flood[0]}"
            if reader and not flood[1]:
                reader.stdin.write("read\n")
                reader.stdin.flush()
            if reader:
                answered = reader.stdout.readline()
                assert answered.startswith("answered"), (flood, answered)
                reader.wait(timeout=60)
    finally:
        owner.close()
        if reader and reader.poll() is None:
            reader.kill()
            reader.wait()
    with open(log) as f:
        lost = sum("connection:" in line for line in f)
    return wall, event["readMs"] / 1000, back, grown, lost


def first_front_app(desktop, socket_path):
    env = {"SWAYSOCK": socket_path} if socket_path else None
    with session_helper(desktop, env=env) as helper:
        helper.ready()
        peak = peak_memory(helper.proc.pid)
        start = time.monotonic()
        helper.send({"command": "frontApp", "id": "f"})
        helper.expect({"event": "frontApp", "id": "f"}, 30)
        wall = time.monotonic() - start
        return wall, peak_memory(helper.proc.pid) - peak


def main():
    results, fronts, floods = {}, {}, {}
    with WaylandDesktop(accessibility=False) as desktop:
        field = Field(desktop)
        try:
            for kind in OWNERS if "owners" in PARTS else []:
                runs = []
                for _ in range(RUNS):
                    field.clear()
                    desktop.focus(field.proc.pid)
                    runs.append(one_paste(desktop, kind))
                results[kind] = tuple(statistics.median(r[i] for r in runs) for i in range(4))
            if "front" in PARTS:
                deep = FakeSwaySocket(desktop, nested_tree(1_000_000))
                try:
                    fronts = {"sway": [first_front_app(desktop, None) for _ in range(RUNS)],
                              "deep tree": [first_front_app(desktop, deep.path)
                                            for _ in range(RUNS)]}
                finally:
                    deep.close()
            for kind, flood in FLOODS.items() if "floods" in PARTS else []:
                runs = []
                for _ in range(RUNS):
                    field.clear()
                    desktop.focus(field.proc.pid)
                    runs.append(flooded_paste(desktop, field, flood))
                floods[kind] = runs
        finally:
            field.close()
    if results:
        ref_wall, _, ref_peak, _ = results["honest"]
        print(f"{'owner':<13} {'paste s':>8} {'snapshot s':>11} {'peak +MiB':>10} "
              f"{'held +MiB':>10}   ratios to honest (time, peak memory); medians of {RUNS}")
        for kind, (wall, snap, peak, held) in results.items():
            print(f"{kind:<13} {wall:8.3f} {snap:11.3f} {peak / MiB:10.1f} {held / MiB:10.1f}   "
                  f"{wall / ref_wall:5.2f}x {peak / max(ref_peak, 1):5.2f}x")
    if fronts:
        ref_front = statistics.median(r[0] for r in fronts["sway"])
        ref_front_peak = statistics.median(r[1] for r in fronts["sway"])
        print(f"{'frontApp':<13} {'first s':>8} {'peak +MiB':>10}   ratio to sway's own socket "
              f"(time); medians of {RUNS}")
        for kind, runs in fronts.items():
            wall = statistics.median(r[0] for r in runs)
            peak = statistics.median(r[1] for r in runs)
            print(f"{kind:<13} {wall:8.3f} {peak / MiB:10.1f}   {wall / ref_front:5.2f}x "
                  f"(sway's own: +{ref_front_peak / MiB:.1f} MiB)")
    if floods:
        print_floods(floods, RUNS)


if __name__ == "__main__":
    main()
