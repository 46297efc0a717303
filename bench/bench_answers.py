#!/usr/bin/python3
"""readField and frontApp beside in-process clients that ask the same servers, on the same
windows of a private X desktop (GTK 3, accessibility on), in one run:

- readField on a text view holding 1 kB, 100 kB and 1 MB, caret in the middle, beside an
  in-process libatspi client (python3-gi Atspi) that finds everything again on every call:
  the registry's applications -> the one of the process -> its focused element (Collection)
  -> caret -> the text around it (the same 500 + 150 characters the helper cuts);
- frontApp on a small GTK window and on one with 500 labels, beside an in-process python-xlib
  client on a kept connection that reads _NET_ACTIVE_WINDOW, then the window's _NET_WM_PID and
  WM_CLASS. The helper also looks for a web page in the window (there is none here): the
  difference to the X client bounds the time of that search. A GTK application that starts no
  process cannot show one, so the search is skipped there; the same 500-label window from a
  process with a child process shows the search itself (one Collection query).

Medians of PLUVO_BENCH_ROUNDS (default 40) rounds, the helper and its reference interleaved.
Targets: readField within 1.5x, frontApp within 2x, the site search within 5 ms."""

import os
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


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000


def interleaved(ours, theirs, rounds=ROUNDS):
    for _ in range(5):
        ours()
        theirs()
    a, b = [], []
    for _ in range(rounds):
        a.append(timed(ours))
        b.append(timed(theirs))
    return statistics.median(a), statistics.median(b)


class XClient:
    """The active window over a kept python-xlib connection."""

    def __init__(self, display):
        from Xlib import X, display as xdisplay
        self.X = X
        self.d = xdisplay.Display(display)
        self.root = self.d.screen().root
        self.active = self.d.intern_atom("_NET_ACTIVE_WINDOW")
        self.pid = self.d.intern_atom("_NET_WM_PID")

    def front(self):
        X = self.X
        active = self.root.get_full_property(self.active, X.AnyPropertyType)
        window = self.d.create_resource_object("window", active.value[0])
        pid = window.get_full_property(self.pid, X.AnyPropertyType)
        wm_class = window.get_wm_class()
        return pid.value[0], wm_class


class AtspiClient:
    """The focused text of a process through libatspi, found again on every call."""

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        self.rule = Atspi.MatchRule.new(Atspi.StateSet.new([Atspi.StateType.FOCUSED]),
                                        Atspi.CollectionMatchType.ALL, {},
                                        Atspi.CollectionMatchType.ALL, [],
                                        Atspi.CollectionMatchType.ALL, [],
                                        Atspi.CollectionMatchType.ALL, False)

    def read(self, pid):
        Atspi = self.Atspi
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app and app.get_process_id() == pid:
                found = Atspi.Collection.get_matches(app, self.rule,
                                                     Atspi.CollectionSortOrder.CANONICAL, 1,
                                                     True)
                element = found[0]
                caret = Atspi.Text.get_caret_offset(element)
                return Atspi.Text.get_text(element, max(0, caret - 500), caret + 150)
        raise RuntimeError("no application of that process")


def main():
    with Desktop() as d:
        os.environ.update(d.env)
        xclient = XClient(d.env["DISPLAY"])
        atspi = AtspiClient()
        small = GtkFields(d, "--name", "pluvo-small")
        large = GtkFields(d, "--name", "pluvo-labels", "--labels", "500")
        parent = GtkFields(d, "--name", "pluvo-parent", "--labels", "500", "--child")
        # The applications finish starting (and announcing themselves) before any figure.
        time.sleep(3)
        results = []
        with Helper(env=d.env) as helper:
            helper.ready()
            n = [0]

            def ask(command):
                n[0] += 1
                ident = f"b{n[0]}"
                helper.send({**command, "id": ident})
                return helper.expect({"id": ident}, timeout=10)

            def read_field(pid):
                event = ask({"command": "readField", "processId": pid})
                assert event["status"] == "read", event

            def front_app(pid):
                event = ask({"command": "frontApp"})
                assert event.get("processId") == pid and "site" not in event, event

            for label, size in (("1 kB", 1000), ("100 kB", 100_000), ("1 MB", 1_000_000)):
                small.present()
                text = text_of(size)
                small.show("view", text, len(text) // 2)
                # GTK marks the field focused once it has handled the window's activation.
                deadline = time.monotonic() + 10
                while ask({"command": "readField", "processId": small.pid})["status"] != "read":
                    assert time.monotonic() < deadline, "the field never had the focus"
                    time.sleep(0.05)
                ours, theirs = interleaved(lambda: read_field(small.pid),
                                           lambda: atspi.read(small.pid))
                results.append((f"readField, {label} view", ours, theirs, 1.5))

            front = {}
            for label, app in (("small GTK window", small), ("500-label window", large),
                               ("500 labels, searched", parent)):
                app.present()
                app.show("entry", "x", 1)
                ours, theirs = interleaved(lambda: front_app(app.pid),
                                           lambda: xclient.front())
                front[label] = (ours, theirs)
                results.append((f"frontApp, {label}", ours, theirs, 2.0))

        print(f"{'figure':<32} {'helper':>9} {'in-process':>11} {'ratio':>6}  target")
        ok = True
        for label, ours, theirs, target in results:
            ratio = ours / theirs
            ok = ok and ratio <= target
            print(f"{label:<32} {ours:7.2f} ms {theirs:8.2f} ms {ratio:6.2f}  <= {target}x")
        search = front["500-label window"][0] - front["500-label window"][1]
        searched = front["500 labels, searched"][0] - front["500 labels, searched"][1]
        print(f"site search of the 500-label window (frontApp minus the X client): at most "
              f"{search:.2f} ms (target 5 ms); where it is not skipped: {searched:.2f} ms")
        print(f"(medians of {ROUNDS} rounds; readField reference: python3-gi Atspi finding "
              f"app, focus, caret and text each call; frontApp reference: python-xlib, kept "
              f"connection)")
        for app in (small, large, parent):
            app.stop()
    return 0 if ok and search <= 5 else 1


if __name__ == "__main__":
    sys.exit(main())
