"""frontApp: the application in front, named from its desktop entry or window class."""

import os

import pytest

from desktop import Desktop
from fieldapps import APPS, GtkFields, Gtk4Fields, wait_in_front
from helperproc import Helper

FIELDS_COMMAND = f"/usr/bin/python3 {APPS}/gtk_fields.py"
ENTRIES = {
    "org.pluvo.Fields.desktop": "Name=Pluvo Fields\nName[de]=Pluvo Felder\n",
    "pluvo-notes.desktop": "Name=Pluvo Notes\nStartupWMClass=Pluvo-classy\n",
    "pluvo-lower.desktop": "Name=Lower Case Id\n",
    "hidden-one.desktop": "Name=Hidden\nStartupWMClass=Pluvo-hidden\nHidden=true\n",
    # Named through the process behind the window.
    "org.pluvo.Fields4.desktop": "Name=Pluvo Fields 4\n",
    "pluvo-launched.desktop": "Name=Pluvo Launched\nNoDisplay=true\n",
    "pluvo-by-command.desktop": f"Name=Pluvo Command\nExec={FIELDS_COMMAND} --name pluvo-command\n",
    "pluvo-terminal.desktop": f"Name=In A Terminal\nExec={FIELDS_COMMAND} --name pluvo-t\n"
                              "Terminal=true\n",
}


@pytest.fixture(scope="module")
def desktop():
    with Desktop() as d:
        applications = os.path.join(d.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        for name, body in ENTRIES.items():
            exec_line = "" if "Exec=" in body else "Exec=true\n"
            with open(os.path.join(applications, name), "w") as f:
                f.write("[Desktop Entry]\nType=Application\n" + exec_line + body)
        yield d


def front(helper, id="f"):
    helper.send({"command": "frontApp", "id": id})
    return helper.expect({"event": "frontApp", "id": id}, timeout=10)


@pytest.mark.parametrize("args,bundle,name", [
    (["--app-id", "org.pluvo.Fields"], "org.pluvo.Fields", "Pluvo Fields"),
    (["--name", "pluvo-classy"], "pluvo-notes", "Pluvo Notes"),
    (["--name", "pluvo-lower"], "pluvo-lower", "Lower Case Id"),
    (["--name", "pluvo-plain"], "Pluvo-plain", "Pluvo-plain"),
    (["--name", "pluvo-hidden"], "Pluvo-hidden", "Pluvo-hidden"),
], ids=["application id", "startup class", "class as id", "no entry", "hidden entry"])
def test_names_the_application_in_front(desktop, args, bundle, name):
    app = GtkFields(desktop, *args)
    try:
        app.present()
        with Helper(env=desktop.env) as helper:
            helper.ready()
            assert front(helper) == {"event": "frontApp", "id": "f", "bundleId": bundle,
                                     "name": name, "processId": app.pid}
    finally:
        app.stop()


def test_without_accessibility_there_is_no_site_but_the_names_stay():
    with Desktop(accessibility=False) as d:
        app = GtkFields(d, "--name", "pluvo-plain", env={"NO_AT_BRIDGE": "1"})
        try:
            app.present()
            with Helper(env=d.env) as helper:
                helper.ready()
                assert front(helper) == {"event": "frontApp", "id": "f",
                                         "bundleId": "Pluvo-plain", "name": "Pluvo-plain",
                                         "processId": app.pid}
        finally:
            app.stop()


def test_without_a_window_manager_nothing_is_in_front():
    with Desktop(window_manager=False) as d:
        app = GtkFields(d)
        try:
            with Helper(env=d.env) as helper:
                helper.ready()
                assert front(helper) == {"event": "frontApp", "id": "f"}
        finally:
            app.stop()


def test_without_a_desktop_the_event_holds_the_id_alone(bare_helper):
    assert front(bare_helper, "x") == {"event": "frontApp", "id": "x"}


def _active_window(desktop):
    out = desktop.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"]).stdout.decode()
    return out.rsplit(" ", 1)[-1].strip()


def test_follows_the_active_window_and_the_names_it_is_given(desktop):
    # The helper keeps what it read of the active window until the server tells of a change:
    # every change of the front window, and of a name on it, must show in the next answer.
    first = GtkFields(desktop, "--name", "pluvo-plain")
    second = GtkFields(desktop, "--name", "pluvo-lower")
    try:
        with Helper(env=desktop.env) as helper:
            helper.ready()
            for app, bundle in ((first, "Pluvo-plain"), (second, "pluvo-lower"),
                                (first, "Pluvo-plain")):
                app.present()
                event = front(helper)
                assert (event.get("bundleId"), event.get("processId")) == (bundle, app.pid)
            window = _active_window(desktop)
            desktop.run(["xprop", "-id", window, "-f", "_GTK_APPLICATION_ID", "8u", "-set",
                         "_GTK_APPLICATION_ID", "org.pluvo.Fields"])
            assert front(helper) == {"event": "frontApp", "id": "f",
                                     "bundleId": "org.pluvo.Fields", "name": "Pluvo Fields",
                                     "processId": first.pid}
            desktop.run(["xprop", "-id", window, "-remove", "_GTK_APPLICATION_ID"])
            assert front(helper).get("bundleId") == "Pluvo-plain"
    finally:
        first.stop()
        second.stop()


def test_a_new_window_that_gets_the_id_of_a_closed_one_is_named_anew(desktop):
    # X gives the ids of a client that has gone to the next one: one window after another, each
    # closed before the next opens, often share the id of their top-level window.
    with Helper(env=desktop.env) as helper:
        helper.ready()
        for name in ("pluvo-plain", "pluvo-lower", "pluvo-classy"):
            app = GtkFields(desktop, "--name", name)
            try:
                app.present()
                assert front(helper).get("processId") == app.pid, name
            finally:
                app.stop()


def launched_from(entry, pid_of_launch=None):
    """A launcher that starts a command the way GIO starts a desktop entry's: with the entry's
    file and the process id in GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID (or
    another process's id, as a process started by the launched one inherits them)."""
    pid = str(pid_of_launch) if pid_of_launch else "$$"
    return ["/bin/sh", "-c", f'export GIO_LAUNCHED_DESKTOP_FILE="$XDG_DATA_HOME/applications/'
            f'{entry}" GIO_LAUNCHED_DESKTOP_FILE_PID={pid}; exec "$0" "$@"']


# Where the accessibility bus names the window in front (a Wayland session without a
# compositor IPC, here a helper that sees no X server), the application's own name there is
# its program name: its desktop entry is found through its process.
ACCESSIBLE = [
    # GTK 4 owns its application id on the session bus.
    (Gtk4Fields, ["--name", "pluvo-fields4", "--app-id", "org.pluvo.Fields4"], (),
     "org.pluvo.Fields4", "Pluvo Fields 4"),
    # Launched from an entry (hidden from menus, so not found by its command).
    (GtkFields, ["--name", "pluvo-launched-program"], launched_from("pluvo-launched.desktop"),
     "pluvo-launched", "Pluvo Launched"),
    # The command of an entry; one that runs in a terminal is passed over (then the program
    # name the application gives itself stands for both names).
    (GtkFields, ["--name", "pluvo-command"], (), "pluvo-by-command", "Pluvo Command"),
    (GtkFields, ["--name", "pluvo-t"], (), "pluvo-t", "pluvo-t"),
    # Variables inherited from a launched process name no other process.
    (GtkFields, ["--name", "pluvo-x"], launched_from("pluvo-launched.desktop", 1), "pluvo-x",
     "pluvo-x"),
]


@pytest.mark.parametrize("kind,args,launcher,bundle,name", ACCESSIBLE,
                         ids=["gtk4 application id", "launched", "command", "terminal passed over",
                              "inherited launch"])
def test_names_the_application_the_accessibility_bus_shows(desktop, kind, args, launcher, bundle,
                                                           name):
    app = kind(desktop, *args, launcher=launcher)
    try:
        app.present()
        env = {k: v for k, v in desktop.env.items() if k != "DISPLAY"}
        with Helper(env=env) as helper:
            helper.ready()
            assert front(helper) == {"event": "frontApp", "id": "f", "bundleId": bundle,
                                     "name": name, "processId": app.pid}
    finally:
        app.stop()
