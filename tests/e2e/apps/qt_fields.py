#!/usr/bin/python3
"""A Qt window with the text fields the helper reads: a QLineEdit, a password QLineEdit, a
QTextEdit and a QPlainTextEdit (Qt 6 where PyQt6 is installed, else Qt 5; PLUVO_TEST_QT=5 or 6
asks for one). Driven over standard input like gtk_fields.py, one JSON command a line, each
answered with one JSON line once Qt has applied it:

  {"cmd": "show", "widget": "line", "text": "abc", "select": [1, 2]}
      puts the text into the widget, gives it the keyboard focus and selects the range
      (UTF-16 code units, as Qt counts; [n, n] places the caret)
  {"cmd": "present"}                       raises the window and asks for the focus

Options: --focus WIDGET TEXT START END shows that field before the window is mapped;
--desktop-file ID names the application's desktop entry (its app id on Wayland).
"""

import importlib.util
import json
import os
import sys

QT = os.environ.get("PLUVO_TEST_QT") or ("6" if importlib.util.find_spec("PyQt6") else "5")
if QT == "6":
    from PyQt6.QtCore import QSocketNotifier, Qt
    from PyQt6.QtGui import QTextCursor
    from PyQt6.QtWidgets import (QApplication, QLineEdit, QPlainTextEdit, QPushButton, QTextEdit,
                                 QVBoxLayout, QWidget)
else:
    from PyQt5.QtCore import QSocketNotifier, Qt
    from PyQt5.QtGui import QTextCursor
    from PyQt5.QtWidgets import (QApplication, QLineEdit, QPlainTextEdit, QPushButton, QTextEdit,
                                 QVBoxLayout, QWidget)


def main():
    app = QApplication(sys.argv[:1])
    if "--desktop-file" in sys.argv:
        app.setDesktopFileName(sys.argv[sys.argv.index("--desktop-file") + 1])
    window = QWidget()
    window.setWindowTitle("Pluvo Qt fields")
    window.resize(600, 400)
    layout = QVBoxLayout(window)
    widgets = {"line": QLineEdit(), "password": QLineEdit(), "rich": QTextEdit(),
               "plain": QPlainTextEdit(), "button": QPushButton("Nothing")}
    widgets["password"].setEchoMode(QLineEdit.EchoMode.Password)
    for widget in widgets.values():
        layout.addWidget(widget)

    def show(name, text, start, end):
        widget = widgets[name]
        widget.setFocus(Qt.FocusReason.OtherFocusReason)
        if isinstance(widget, QLineEdit):
            widget.setText(text)
            widget.setSelection(start, end - start) if end != start else widget.setCursorPosition(start)
        else:
            widget.setPlainText(text)
            cursor = widget.textCursor()
            cursor.setPosition(start)
            cursor.setPosition(end, QTextCursor.MoveMode.KeepAnchor)
            widget.setTextCursor(cursor)

    if "--focus" in sys.argv:
        i = sys.argv.index("--focus")
        name, text, start, end = sys.argv[i + 1:i + 5]
        show(name, text, int(start), int(end))

    window.show()
    window.activateWindow()

    def reply(value):
        sys.stdout.write(json.dumps(value) + "\n")
        sys.stdout.flush()

    def apply(command):
        cmd = command.get("cmd")
        if cmd == "present":
            window.raise_()
            window.activateWindow()
        elif cmd == "focus":
            widgets[command["widget"]].setFocus(Qt.FocusReason.OtherFocusReason)
        elif cmd == "show":
            start, end = command.get("select", [0, 0])
            show(command["widget"], command.get("text", ""), start, end)
        return {"ok": True}

    def readable():
        line = sys.stdin.readline()
        if not line:
            app.quit()
            return
        try:
            reply(apply(json.loads(line)))
        except Exception as e:  # noqa: BLE001 - the test sees the message
            reply({"error": str(e)})

    notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Type.Read)
    notifier.activated.connect(readable)
    reply({"ready": True, "pid": os.getpid(), "qt": int(QT)})
    app.exec()


if __name__ == "__main__":
    main()
