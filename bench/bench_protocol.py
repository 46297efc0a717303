#!/usr/bin/python3
"""The line protocol through the built binary, each figure beside a reference from the same run:

- throughput: a 1,000,000-line stream of commands that need no desktop, helper vs `cat` of the
  same stream, each writing into a pipe that `wc -l` drains (target: within 10x of cat);
- start-up: exec to the `ready` line, helper vs `/bin/echo` exec to its line (target 10 ms),
  with no desktop (on a desktop, `ready` goes out before the helper speaks to any server, so
  the same figure says nothing there: bench_start.py measures the first answers instead);
- peak resident memory of a helper serving a short stream, beside `cat` (target 12 MB).
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from desktop import Desktop  # noqa: E402

HELPER = os.environ.get("PLUVO_HELPER") or os.path.join(
    os.path.dirname(__file__), "..", "build", "helper", "pluvo-helper")
BARE = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
LINES = 1_000_000


def stream_file(directory):
    """1,000,000 commands of the kinds that need no desktop, in a fixed random mix."""
    rng = random.Random(7)
    kinds = [
        lambda i: '{"command":"frontApp","id":"f%d"}' % i,
        lambda i: '{"command":"readField","id":"r%d","processId":%d}' % (i, 1000 + i),
        lambda i: '{"command":"escape","watch":%s}' % ("true" if i % 2 else "false"),
        lambda i: '{"command":"configure"}',
        lambda i: '{"command":"paste","id":"p%d","text":"dictated text %d","mode":"copy"}' % (i, i),
    ]
    path = os.path.join(directory, "stream.jsonl")
    with open(path, "w") as f:
        for i in range(LINES):
            f.write(rng.choice(kinds)(i) + "\n")
    return path


def timed_pipeline(argv, stream, env):
    start = time.perf_counter()
    with open(stream, "rb") as src:
        producer = subprocess.Popen(argv, stdin=src, stdout=subprocess.PIPE, env=env)
        counted = subprocess.run(["wc", "-l"], stdin=producer.stdout, capture_output=True)
        producer.stdout.close()
        producer.wait()
    elapsed = time.perf_counter() - start
    return elapsed, int(counted.stdout.split()[0])


def timed_to_null(argv, stream, env):
    start = time.perf_counter()
    with open(stream, "rb") as src, open(os.devnull, "wb") as sink:
        subprocess.run(argv, stdin=src, stdout=sink, env=env, check=True)
    return time.perf_counter() - start


def throughput():
    with tempfile.TemporaryDirectory() as d:
        stream = stream_file(d)
        size = os.path.getsize(stream)
        helper_runs, cat_runs = [], []
        for _ in range(3):
            t, out_lines = timed_pipeline([HELPER], stream, BARE)
            helper_runs.append(t)
            c, _ = timed_pipeline(["cat"], stream, BARE)
            cat_runs.append(c)
        h, c = min(helper_runs), min(cat_runs)
        hn = min(timed_to_null([HELPER], stream, BARE) for _ in range(3))
        cn = min(timed_to_null(["cat"], stream, BARE) for _ in range(3))
        print(f"throughput: {LINES:,} lines ({size / 1e6:.1f} MB), {out_lines:,} event lines out")
        print(f"  into a pipe (wc -l): helper {h * 1000:8.1f} ms ({LINES / h / 1e6:.2f} M lines/s), "
              f"cat {c * 1000:6.1f} ms, ratio {h / c:.1f}x (target: within 10x)")
        print(f"  into /dev/null:      helper {hn * 1000:8.1f} ms ({LINES / hn / 1e6:.2f} M lines/s), "
              f"cat {cn * 1000:6.1f} ms, ratio {hn / cn:.1f}x")


def first_line_ms(argv, env):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env)
    proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()
    return elapsed * 1000


def startup(label, env, runs=40):
    helper = [first_line_ms([HELPER], env) for _ in range(runs)]
    echo = [first_line_ms(["/bin/echo", "ready"], env) for _ in range(runs)]
    h, e = statistics.median(helper), statistics.median(echo)
    print(f"exec to ready, {label}: helper median {h:.2f} ms (p90 "
          f"{statistics.quantiles(helper, n=10)[-1]:.2f}), /bin/echo median {e:.2f} ms, "
          f"ratio {h / e:.1f}x (target 10 ms)")


def peak_memory(label, env):
    commands = b"".join([
        b'{"command":"permissions"}\n',
        b'{"command":"frontApp","id":"f"}\n',
        b'{"command":"readField","id":"r","processId":1}\n',
        b'{"command":"paste","id":"p","text":"hello","mode":"copy"}\n',
        b'{"command":"configure","shortcut":"rightOption"}\n',
    ]) * 200

    def peak(argv):
        out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], input=commands,
                             capture_output=True, env=env)
        return int(out.stderr.split()[-1])

    h = peak([HELPER])
    c = peak(["cat"])
    print(f"peak resident memory, {label}: helper {h / 1024:.1f} MB, cat {c / 1024:.1f} MB, "
          f"ratio {h / c:.1f}x (target 12 MB)")


def main():
    throughput()
    startup("no desktop", BARE)
    peak_memory("no desktop", BARE)
    with Desktop() as d:
        peak_memory("private X desktop", d.env)


if __name__ == "__main__":
    main()
