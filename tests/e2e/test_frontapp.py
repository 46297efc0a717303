"""frontApp: the application in front, named from its desktop entry or window class."""

import os

import pytest

from desktop import Desktop
from fieldapps import GtkFields
from helperproc import Helper

ENTRIES = {
    "org.pluvo.Fields.desktop": "Name=Pluvo Fields\nName[de]=Pluvo Felder\n",
    "pluvo-notes.desktop": "Name=Pluvo Notes\nStartupWMClass=Pluvo-classy\n",
    "pluvo-lower.desktop": "Name=Lower Case Id\n",
    "hidden-one.desktop": "Name=Hidden\nStartupWMClass=Pluvo-hidden\nHidden=true\n",
}


@pytest.fixture(scope="module")
def desktop():
    with Desktop() as d:
        applications = os.path.join(d.env["XDG_DATA_HOME"], "applications")
        os.makedirs(applications)
        for name, body in ENTRIES.items():
            with open(os.path.join(applications, name), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nExec=true\n" + body)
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
