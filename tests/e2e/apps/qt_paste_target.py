#!/usr/bin/python3
"""A Qt 5 window that takes pastes, speaking like apps/paste_target.py: a multi-line text field
with the keyboard focus. It prints {"ready": true} once it is active and focused, {"length": N}
each time its text changes, and on the lines "text" and "clear" of standard input its whole
text or {"cleared": true}."""

import json
import sys

from PyQt5.QtCore import QSocketNotifier, QTimer
from PyQt5.QtWidgets import QApplication, QPlainTextEdit


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def main():
    app = QApplication(sys.argv[:1])
    view = QPlainTextEdit()
    view.setWindowTitle("qt paste target")
    view.resize(600, 400)
    view.textChanged.connect(lambda: say(length=len(view.toPlainText())))
    view.show()

    def check_ready():
        if view.isActiveWindow() and view.hasFocus():
            say(ready=True)
            return
        view.activateWindow()
        view.setFocus()
        QTimer.singleShot(20, check_ready)

    QTimer.singleShot(20, check_ready)

    def on_input():
        line = sys.stdin.readline()
        if not line:
            app.quit()
            return
        command = line.strip()
        if command == "text":
            say(text=view.toPlainText())
        elif command == "clear":
            view.setPlainText("")
            say(cleared=True)

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
    notifier.activated.connect(on_input)
    sys.exit(app.exec_())


if __name__ == "__main__":
    main()
