"""What several benchmarks share: the texts they paste or read, lines timed as they arrive,
percentiles, a run of timed pastes into a field, and the table of the pastes under a flood of
readers."""

import os
import statistics
import time

# 200 kB of dictated text, every line numbered.
FLOOD_TEXT = "".join(f"{n:05d} words dictated at length, line by line ✓\n" for n in range(4200))
# The floods of readers the hostile benchmarks try (readers, whether they read), beside none.
FLOODS = {"no flood": None, "1000 reading": (1000, True), "1000 unread": (1000, False),
          "4000 reading": (4000, True), "4000 unread": (4000, False)}


def text_of(size):
    """About `size` bytes of UTF-8 text, emoji included."""
    line = "Dictated words go here, line after line, with some more text. \U0001F600\n"
    return line * max(1, size // len(line.encode()))


def dictated(length):
    """`length` characters of plain dictated words."""
    words = "the quick brown fox jumps over the lazy dog and then dictates a little more "
    return (words * (length // len(words) + 1))[:length]


def timed_lines(stream, out):
    """Puts (arrival time, line) of each line of `stream` on the queue `out`; (time, None) at
    its end."""
    for line in iter(stream.readline, b""):
        out.put((time.monotonic(), line))
    out.put((time.monotonic(), None))


def wait_for(lines, marker, since, timeout=2.0):
    """The arrival time of the first line from `lines` (see timed_lines) holding `marker` that
    came at `since` or later."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {marker!r} in time")
        stamp, line = lines.get(timeout=left)
        if line is None:
            raise EOFError("the program ended")
        if marker in line and stamp >= since:
            return stamp


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def timed_paste(helper, field, text, i):
    """Pastes `text` into the emptied `field` as paste `b{i}`: when it was sent (monotonic
    seconds), the seconds until the whole text is in the field, and the `pasted` event."""
    field.clear()
    start = time.monotonic()
    helper.send({"command": "paste", "id": f"b{i}", "text": text, "mode": "paste"})
    field.wait_length(len(text), 30)
    elapsed = time.monotonic() - start
    event = helper.expect({"event": "pasted", "id": f"b{i}"}, 10)
    assert event["result"] == "read", event
    if os.environ.get("BENCH_VERBOSE"):
        print(f"  paste {elapsed * 1000:.0f} ms: {event}")
    return start, elapsed, event


def timed_pastes(helper, field, text, n, pause=0.0):
    """`timed_paste` `n` times; per run, the seconds until the whole text is in the field and
    the `pasted` event. `pause` seconds pass after each run."""
    runs = []
    for i in range(n):
        _, elapsed, event = timed_paste(helper, field, text, i)
        runs.append((elapsed, event))
        time.sleep(pause)
    return runs


def print_floods(floods, runs):
    """The table of the pastes under a flood: for each kind, the runs' (paste s, readMs s,
    clipboard back s, peak memory growth, connection lost lines); medians, the losses of all
    runs, and the ratios to the paste without a flood."""
    medians = {kind: [statistics.median(r[i] for r in results) for i in range(4)]
               for kind, results in floods.items()}
    ref_wall, _, ref_back, _ = medians["no flood"]
    print(f"{'200 kB paste':<13} {'paste s':>8} {'readMs':>7} {'back s':>7} {'peak +MiB':>10} "
          f"{'lost':>5}   ratios to no flood (paste, back); medians of {runs}")
    for kind, (wall, read, back, peak) in medians.items():
        lost = sum(r[4] for r in floods[kind])
        print(f"{kind:<13} {wall:8.3f} {read * 1000:7.0f} {back:7.3f} {peak / (1 << 20):10.1f} "
              f"{lost:5d}   {wall / ref_wall:5.2f}x {back / ref_back:5.2f}x")
