#!/usr/bin/python3
"""A Qt window that takes pastes, speaking like apps/paste_target.py: a multi-line text field
with the keyboard focus. It prints {"ready": true, "qt": 6} once it is active and focused,
{"length": N} each time its text changes, and on the lines "text" and "clear" of standard input
its whole text or {"cleared": true}. Qt 6 where PyQt6 is installed, else Qt 5; PLUVO_TEST_QT=5
or 6 asks for one."""

import importlib.util
import json
import os
import sys

QT = os.environ.get("PLUVO_TEST_QT") or ("6" if importlib.util.find_spec("PyQt6") else "5")
if QT == "6":
    from PyQt6.QtCore import QSocketNotifier, QTimer
    from PyQt6.QtWidgets import QApplication, QPlainTextEdit
else:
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
            say(ready=True, qt=int(QT))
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

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Type.Read)
    notifier.activated.connect(on_input)
    sys.exit(app.exec())


if __name__ == "__main__":
    main()
