#!/usr/bin/python3
"""readField on a GTK text view holding 1 kB and 1 MB of text, caret in the middle, beside
reading the whole text through AT-SPI in the same run. The reading cuts three short windows
around the caret, so its time should not grow with the text: the 1 MB reading is expected
within 1.5x of the 1 kB one. Also shown: a reading while the application is stopped."""

import os
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from desktop import Desktop  # noqa: E402
from fieldapps import GtkFields  # noqa: E402
from helperproc import Helper  # noqa: E402
from benchkit import text_of  # noqa: E402

ROUNDS = int(os.environ.get("PLUVO_BENCH_ROUNDS", "40"))


def main():
    with Desktop() as d:
        app = GtkFields(d)
        app.present()
        os.environ.update(d.env)
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi

        def focused_text():
            for i in range(Atspi.get_desktop(0).get_child_count()):
                a = Atspi.get_desktop(0).get_child_at_index(i)
                if a and a.get_process_id() == app.pid:
                    rule = Atspi.MatchRule.new(Atspi.StateSet.new([Atspi.StateType.FOCUSED]),
                                               Atspi.CollectionMatchType.ALL, {},
                                               Atspi.CollectionMatchType.ALL, [],
                                               Atspi.CollectionMatchType.ALL, [],
                                               Atspi.CollectionMatchType.ALL, False)
                    found = Atspi.Collection.get_matches(a, rule,
                                                         Atspi.CollectionSortOrder.CANONICAL,
                                                         1, True)
                    return found[0]
            raise RuntimeError("no focused text")

        with Helper(env=d.env) as helper:
            helper.ready()

            def read_field():
                start = time.perf_counter()
                helper.send({"command": "readField", "id": "b", "processId": app.pid})
                event = helper.next(timeout=10)
                assert event["status"] == "read", event
                return time.perf_counter() - start

            # Two passes of each size, one after the other, so that a drift of the machine's
            # speed touches both; the readings of a pass run apart from the whole-text reads.
            samples = {"1 kB": ([], []), "1 MB": ([], [])}
            for _ in range(2):
                for label, size in (("1 kB", 1000), ("1 MB", 1_000_000)):
                    text = text_of(size)
                    app.show("view", text, len(text) // 2)
                    element = focused_text()
                    Atspi.set_timeout(10000, 0)

                    def whole_text():
                        start = time.perf_counter()
                        got = Atspi.Text.get_text(element, 0, -1)
                        assert len(got) == len(text)
                        return time.perf_counter() - start

                    for _ in range(5):
                        read_field()
                    samples[label][0].extend(read_field() for _ in range(ROUNDS))
                    whole_text()
                    samples[label][1].extend(whole_text() for _ in range(ROUNDS))
            results = {}
            for label, (fields, wholes) in samples.items():
                results[label] = (statistics.median(fields), statistics.median(wholes))
                print(f"{label}: readField {results[label][0] * 1000:.2f} ms, whole text through"
                      f" AT-SPI {results[label][1] * 1000:.2f} ms (medians of {len(fields)})")

            small, large = results["1 kB"][0], results["1 MB"][0]
            print(f"readField 1 MB / 1 kB: {large / small:.2f}x (target at most 1.5x)")
            print(f"whole text 1 MB / readField 1 MB: {results['1 MB'][1] / large:.1f}x")

            os.kill(app.pid, signal.SIGSTOP)
            try:
                stopped = statistics.median(
                    [read_field_status(helper, app.pid) for _ in range(5)])
            finally:
                os.kill(app.pid, signal.SIGCONT)
            print(f"readField of a stopped application: {stopped * 1000:.0f} ms (median of 5)")
            ok = large / small <= 1.5
        app.stop()
    return 0 if ok else 1


def read_field_status(helper, pid):
    start = time.perf_counter()
    helper.send({"command": "readField", "id": "s", "processId": pid})
    helper.next(timeout=10)
    return time.perf_counter() - start


if __name__ == "__main__":
    sys.exit(main())
