#!/usr/bin/python3
"""An in-process AT-SPI client that reads the focused field of a process the way a minimal
reader would, from scratch on every round: the registry's applications, the one of the
process, its focused element by one Collection query, the caret, the text around it.
Usage: inprocess_reader.py PID ROUNDS — prints the median seconds of a round as JSON."""

import json
import statistics
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def read_once(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_process_id() != pid:
            continue
        rule = Atspi.MatchRule.new(Atspi.StateSet.new([Atspi.StateType.FOCUSED]),
                                   Atspi.CollectionMatchType.ALL, {},
                                   Atspi.CollectionMatchType.ALL, [],
                                   Atspi.CollectionMatchType.ALL, [],
                                   Atspi.CollectionMatchType.ALL, False)
        found = Atspi.Collection.get_matches(app, rule, Atspi.CollectionSortOrder.CANONICAL, 1,
                                             True)
        caret = Atspi.Text.get_caret_offset(found[0])
        return Atspi.Text.get_text(found[0], max(0, caret - 500), caret + 150)
    raise RuntimeError("no application of that process")


def main():
    pid, rounds = int(sys.argv[1]), int(sys.argv[2])
    for _ in range(5):
        read_once(pid)
    samples = []
    for _ in range(rounds):
        # A fresh look every round: libatspi's cache would otherwise answer in its place.
        Atspi.get_desktop(0).clear_cache()
        start = time.perf_counter()
        read_once(pid)
        samples.append(time.perf_counter() - start)
    print(json.dumps({"median": statistics.median(samples)}))


if __name__ == "__main__":
    main()
