"""readField against the document editors of Debian, each started once, on a private desktop
with accessibility on: LibreOffice Writer (its GTK 3 plugin: the one that shows AT-SPI), whose
focused element is the paragraph with the caret and whose document is read like a web editor,
paragraph by paragraph; and KWrite (Qt 5, KF5), which leaves the state FOCUSED on the
containers of its view. The caret and the selection are moved with keys, as a user does."""

import os
import time

import pytest

from fieldapps import expected_field, front_process
from helperproc import Helper

EMOJI = "\U0001F600"


def read(helper, pid):
    helper.send({"command": "readField", "id": "r", "processId": pid})
    event = helper.expect({"event": "field", "id": "r"}, timeout=10)
    del event["id"]
    return event


def read_until(helper, pid, want, timeout=20):
    """Reads the field until it is `want` (the editor takes its keys in its own time); the
    last reading shows in a failure."""
    deadline = time.monotonic() + timeout
    while (got := read(helper, pid)) != want and time.monotonic() < deadline:
        time.sleep(0.2)
    assert got == want


def keys(desktop, *names):
    desktop.run(["xdotool", "key", "--delay", "40", *names])


def front_window(desktop, title, timeout=90):
    """The process of the window in front once its title holds `title`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = desktop.run(["xdotool", "getactivewindow", "getwindowname"], check=False)
        if title in out.stdout.decode(errors="replace"):
            pid = front_process(desktop.env)
            if pid:
                return pid
        time.sleep(0.25)
    raise TimeoutError(f"no window with {title!r} in front")


# -- LibreOffice Writer ------------------------------------------------------------------------

PARAGRAPHS = ["Hello there", "second " + EMOJI + " paragraph", "third one"]
DOCUMENT = "\n".join(PARAGRAPHS)
FLAT_ODT = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"
 office:mimetype="application/vnd.oasis.opendocument.text">
 <office:body><office:text>{}</office:text></office:body>
</office:document>
"""


@pytest.fixture(scope="module")
def writer(desktop):
    path = os.path.join(desktop.root, "pluvo-letter.fodt")
    with open(path, "w") as f:
        f.write(FLAT_ODT.format("".join(f"<text:p>{p}</text:p>" for p in PARAGRAPHS)))
    proc = desktop.spawn(["soffice", "--writer", "--norestore", "--nologo", "--nodefault",
                          "-env:UserInstallation=file://" + os.path.join(desktop.root, "lo"),
                          path], env={"SAL_USE_VCLPLUGIN": "gtk3"})
    pid = front_window(desktop, "pluvo-letter")
    with Helper(env=desktop.env) as helper:
        helper.ready()
        yield helper, pid
    proc.terminate()


def test_writer_reads_the_paragraphs_around_the_caret(desktop, writer):
    helper, pid = writer
    # The caret at the start of the document once it is open.
    read_until(helper, pid, expected_field(DOCUMENT, 0), timeout=60)
    keys(desktop, "ctrl+End")
    read_until(helper, pid, expected_field(DOCUMENT, len(DOCUMENT)))
    keys(desktop, "ctrl+Home", "Down", "End")
    end_of_second = len(PARAGRAPHS[0]) + 1 + len(PARAGRAPHS[1])
    read_until(helper, pid, expected_field(DOCUMENT, end_of_second))


def test_writer_reads_a_selection_across_paragraphs(desktop, writer):
    helper, pid = writer
    keys(desktop, "ctrl+Home", "Down", "End")
    # Back over the second paragraph and into the end of the first.
    back = len(PARAGRAPHS[1]) + 1 + 3
    keys(desktop, *["shift+Left"] * back)
    end_of_second = len(PARAGRAPHS[0]) + 1 + len(PARAGRAPHS[1])
    read_until(helper, pid, expected_field(DOCUMENT, end_of_second - back, end_of_second))
    # Forward from the start of the second paragraph into the third.
    keys(desktop, "ctrl+Home", "Down", *["shift+Right"] * (len(PARAGRAPHS[1]) + 1 + 5))
    start = len(PARAGRAPHS[0]) + 1
    read_until(helper, pid, expected_field(DOCUMENT, start, start + len(PARAGRAPHS[1]) + 1 + 5))


# -- KWrite ------------------------------------------------------------------------------------

KWRITE_TEXT = "first line of the file\nsecond " + EMOJI + " line\nthird\n"


@pytest.fixture(scope="module")
def kwrite(desktop):
    path = os.path.join(desktop.root, "pluvo-notes.txt")
    with open(path, "w") as f:
        f.write(KWRITE_TEXT)
    proc = desktop.spawn(["kwrite", path], env={"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    pid = front_window(desktop, "pluvo-notes")
    assert pid == proc.pid
    with Helper(env=desktop.env) as helper:
        helper.ready()
        yield helper, pid
    proc.terminate()


def test_kwrite_reads_the_document_at_the_caret_and_the_selection(desktop, kwrite):
    helper, pid = kwrite
    read_until(helper, pid, expected_field(KWRITE_TEXT, 0), timeout=60)
    keys(desktop, "Down", "Right", "Right")
    caret = KWRITE_TEXT.index("second") + 2
    read_until(helper, pid, expected_field(KWRITE_TEXT, caret))
    # Over the emoji: Qt counts UTF-16 code units.
    keys(desktop, *["shift+Right"] * 6)
    read_until(helper, pid, expected_field(KWRITE_TEXT, caret, caret + 6))
    keys(desktop, "ctrl+End")
    read_until(helper, pid, expected_field(KWRITE_TEXT, len(KWRITE_TEXT)))
