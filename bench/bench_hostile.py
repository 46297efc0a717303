#!/usr/bin/python3
"""One paste against clipboard owners that misbehave, beside the same paste against a
well-behaved owner, on a private desktop.

The well-behaved owner serves the user's text and a 32 MiB image in INCR steps. The hostile
ones (tests/e2e/hostile.py): `endless` sends INCR parts of the image without end, `targets`
lists a million atoms that name nothing after the text, `toucher` answers nothing but touches
the property every 50 ms, `stalled-text` announces its text in INCR steps and never sends one
(its text/html, answered at once, is checked to come back). For each: the wall time from the
`paste` command to its `pasted` event, `snapshotMs`, and how much the helper's peak resident
memory grew (a fresh helper for each run). Prints medians and the ratios to the well-behaved
owner of this run.

Then a paste of 200 kB by a fresh helper while a client (`hostile.py readers`) asks for the
helper's text 1,000 or 4,000 times the moment the helper owns the clipboard, reading every
answer or none until the end, beside the same paste without the flood: the wall time to
`pasted`, its `readMs`, the time until the user's clipboard is back, the growth of the peak
resident memory, and the lines that say the X connection was lost (none is right).

Environment: PLUVO_HELPER names the helper binary; HOSTILE_RUNS (default 3) the runs of each
case; HOSTILE_PARTS (default "owners floods") the parts to run."""

import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from helperproc import Helper  # noqa: E402
from hostile import USER_HTML  # noqa: E402
from pastekit import Client, JsonProcess, Owner, Target  # noqa: E402
from benchkit import FLOOD_TEXT, FLOODS, print_floods  # noqa: E402

RUNS = int(os.environ.get("HOSTILE_RUNS", "3"))
PARTS = os.environ.get("HOSTILE_PARTS", "owners floods").split()
HOSTILE = os.path.join(HERE, "..", "tests", "e2e", "hostile.py")
OWNERS = ["honest", "endless", "targets", "toucher", "stalled-text"]


def peak_memory(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def one_paste(desktop, kind):
    env = dict(desktop.env)
    owner = JsonProcess(desktop, ["/usr/bin/python3", HOSTILE, "owner", kind],
                        env={"READ_BYTES": str(32 << 20)})
    try:
        owner.expect(lambda m: m.get("owned"), 20)
        with Helper(env=env) as helper:
            helper.ready()
            helper.send({"command": "paste", "id": "w", "text": "w", "mode": "copy"})
            helper.expect({"event": "pasted", "id": "w"}, 10)
            # The helper took the clipboard: give it back to the owner under test.
            owner.close()
            owner = JsonProcess(desktop, ["/usr/bin/python3", HOSTILE, "owner", kind],
                                env={"READ_BYTES": str(32 << 20)})
            owner.expect(lambda m: m.get("owned"), 20)
            before = peak_memory(helper.proc.pid)
            start = time.monotonic()
            helper.send({"command": "paste", "id": "p", "text": "dictated", "mode": "paste"})
            event = helper.expect({"event": "pasted", "id": "p"}, 60)
            wall = time.monotonic() - start
            grown = peak_memory(helper.proc.pid) - before
            if kind == "stalled-text":
                clipboard = Client(desktop.display)
                try:
                    back = clipboard.read("text/html") == USER_HTML
                finally:
                    clipboard.close()
                print(f"  stalled-text: text/html {'came' if back else 'did not come'} back")
            return wall, event.get("snapshotMs", 0) / 1000, grown
    finally:
        owner.close()


USER_TEXT = b"the user's words"


def flooded_paste(desktop, field, directory, flood):
    log = os.path.join(directory, "flood-diagnostics.txt")
    open(log, "w").close()
    owner = Owner(desktop, {"UTF8_STRING": USER_TEXT}, directory)
    reader = None
    try:
        field.clear()
        with Helper(env={**desktop.env, "PLUVO_HELPER_DIAGNOSTICS": log}) as helper:
            helper.ready()
            if flood:
                count, reading = flood
                reader = JsonProcess(desktop, ["/usr/bin/python3", HOSTILE, "readers", str(count),
                                               *(["drain"] if reading else [])])
                reader.expect(lambda m: m.get("watching"), 20)
            peak = peak_memory(helper.proc.pid)
            start = time.monotonic()
            helper.send({"command": "paste", "id": "p", "text": FLOOD_TEXT, "mode": "paste"})
            event = helper.expect({"event": "pasted", "id": "p"}, 60)
            wall = time.monotonic() - start
            assert event["result"] == "read", event
            field.wait_length(len(FLOOD_TEXT), 30)
            clipboard = Client(desktop.display)
            try:
                assert clipboard.read("UTF8_STRING", timeout=10) == USER_TEXT
            finally:
                clipboard.close()
            back = time.monotonic() - start
            grown = peak_memory(helper.proc.pid) - peak
            if reader:
                if not flood[1]:
                    reader.send("read")
                reader.expect(lambda m: "notified" in m, 120)
    finally:
        owner.close()
        if reader:
            reader.close()
    with open(log) as f:
        lost = sum("connection:" in line for line in f)
    return wall, event["readMs"] / 1000, back, grown, lost


def main():
    results, floods = {}, {}
    with Desktop(accessibility=False) as desktop:
        field = Target(desktop)
        try:
            for kind in OWNERS if "owners" in PARTS else []:
                runs = [one_paste(desktop, kind) for _ in range(RUNS)]
                results[kind] = tuple(statistics.median(r[i] for r in runs) for i in range(3))
            with tempfile.TemporaryDirectory() as directory:
                for kind, flood in FLOODS.items() if "floods" in PARTS else []:
                    floods[kind] = [flooded_paste(desktop, field, directory, flood)
                                    for _ in range(RUNS)]
        finally:
            field.close()
    if results:
        ref_wall, ref_snap, ref_mem = results["honest"]
        print(f"{'owner':<12} {'paste s':>8} {'snapshot s':>11} {'peak +MiB':>10}   ratios to "
              f"honest (time, memory); medians of {RUNS}")
        for kind in OWNERS:
            wall, snap, mem = results[kind]
            print(f"{kind:<12} {wall:8.2f} {snap:11.2f} {mem / (1 << 20):10.1f}   "
                  f"{wall / ref_wall:5.2f}x {mem / max(ref_mem, 1):5.2f}x")
    if floods:
        print_floods(floods, RUNS)


if __name__ == "__main__":
    main()
