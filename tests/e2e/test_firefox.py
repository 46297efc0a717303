"""Firefox ESR: the site of the page in front and its own text areas, over AT-SPI."""

import json
import os
import subprocess
import time

import pytest

from Xlib import X, display as xdisplay

from fieldapps import expected_field, front_process
from helperproc import Helper
from webfields import page, serve

EMOJI = "\U0001F600"

# A fresh profile that stays off the network and skips first-run pages.
PREFERENCES = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.tabs.warnOnClose": False,
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.search.update": False,
    "browser.region.update.enabled": False,
    "browser.ping-centre.telemetry": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.auto": False,
    "app.normandy.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
}


def until(test, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        result = test()
        if result:
            return result
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.25)


class Firefox:
    def __init__(self, desktop, url):
        self.desktop = desktop
        self.profile = os.path.join(desktop.root, "firefox-profile")
        os.makedirs(self.profile)
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in PREFERENCES.items():
                f.write(f"user_pref({json.dumps(name)}, {json.dumps(value)});\n")
        self.env = {"MOZ_CRASHREPORTER_DISABLE": "1"}
        self.proc = desktop.spawn(["firefox-esr", "--profile", self.profile, url], env=self.env)

    def open_tab(self, url):
        """Opens `url` in a new tab in front, through the running browser."""
        env = dict(self.desktop.env, **self.env)
        subprocess.run(["firefox-esr", "--profile", self.profile, "--new-tab", url], env=env,
                       check=True, timeout=60, capture_output=True)


@pytest.fixture(scope="module")
def site():
    with serve() as addresses:
        yield addresses


@pytest.fixture(scope="module")
def browser(desktop, site):
    text = "a" + EMOJI + "b line two " + EMOJI + EMOJI + " end"
    firefox = Firefox(desktop, page(site["http"], text, 3, 8))
    with Helper(env=desktop.env) as helper:
        helper.ready()
        yield firefox, helper, text


def front(helper):
    helper.send({"command": "frontApp", "id": "f"})
    return helper.expect({"event": "frontApp", "id": "f"}, timeout=10)


def field(helper, pid):
    helper.send({"command": "readField", "id": "r", "processId": pid})
    event = helper.expect({"event": "field", "id": "r"}, timeout=10)
    del event["id"]
    return event


def front_title(env):
    d = xdisplay.Display(env["DISPLAY"])
    try:
        root = d.screen().root
        active = root.get_full_property(d.intern_atom("_NET_ACTIVE_WINDOW"), X.AnyPropertyType)
        window = d.create_resource_object("window", active.value[0])
        name = window.get_full_property(d.intern_atom("_NET_WM_NAME"), X.AnyPropertyType)
        return name.value.decode() if name else ""
    except Exception:
        return ""
    finally:
        d.close()


def test_the_first_reading_after_start_is_right(desktop, browser):
    firefox, helper, text = browser
    # Firefox builds its accessibility tree when it is first asked: the first reading waits
    # for it, within its bounds, rather than answering before it is there.
    until(lambda: front_process(desktop.env) == firefox.proc.pid and
          front_title(desktop.env).startswith("Field"), 90, "the page is not in front")
    assert field(helper, firefox.proc.pid) == expected_field(text, 3, 8)


def test_the_site_of_a_web_page_is_its_host(browser):
    firefox, helper, _ = browser
    event = until(lambda: (e := front(helper)).get("site") and e, 90, "no site named")
    assert event == {"event": "frontApp", "id": "f", "bundleId": "firefox-esr",
                     "name": "Firefox ESR", "processId": firefox.proc.pid, "site": "127.0.0.1"}


def test_named_by_its_desktop_entry_where_the_accessibility_bus_names_it(desktop, browser):
    # Without a window manager to ask (DISPLAY unset), the front window is the frame the
    # accessibility bus shows active: Firefox calls its application "Firefox", and its entry
    # is found by the program it runs (firefox-esr.desktop, whose Exec is that program).
    firefox, _, _ = browser
    env = {k: v for k, v in desktop.env.items() if k != "DISPLAY"}
    with Helper(env=env) as helper:
        helper.ready()
        event = until(lambda: (e := front(helper)).get("processId") and e, 30, "nothing in front")
        event.pop("site", None)
        assert event == {"event": "frontApp", "id": "f", "bundleId": "firefox-esr",
                         "name": "Firefox ESR", "processId": firefox.proc.pid}


def test_a_text_area_with_emoji_is_read_in_utf16(browser):
    firefox, helper, text = browser
    want = expected_field(text, 3, 8)
    assert until(lambda: field(helper, firefox.proc.pid) == want, 30, "text area not read")


@pytest.mark.parametrize("text,start,end", [
    ("x" + EMOJI * 300 + "z", 302, None),  # the before window starts inside a pair
    ("x" + EMOJI * 700 + "z", 0, 701),  # the selected window ends inside one
    ("".join(f"{i:03d} {EMOJI} " for i in range(300)), 900, 1000),
], ids=["before", "selected", "long"])
def test_windows_are_cut_in_utf16_code_units(browser, site, text, start, end):
    firefox, helper, _ = browser
    firefox.open_tab(page(site["http"], text, start, end))
    want = expected_field(text, start, end)
    assert until(lambda: field(helper, firefox.proc.pid) == want, 30, "text area not read")


editor_text = "first line " + EMOJI + "\nsecond \u4f60\u597d line\nthird"


@pytest.mark.parametrize("text,start,end", [
    (editor_text, 3, 25),  # a selection across paragraphs, with an emoji in it
    (editor_text, 13, None),  # a caret after an emoji
    ("x" + EMOJI * 300 + "z\nnext", 302, None),  # the before window starts inside a pair
], ids=["across", "caret", "cut"])
def test_a_content_editable_editor_reads_like_a_text_area(browser, site, text, start, end):
    firefox, helper, _ = browser
    firefox.open_tab(page(site["http"], text, start, end, "editable"))
    want = expected_field(text, start, end)
    assert until(lambda: field(helper, firefox.proc.pid) == want, 30, "editor not read")


def test_read_only_text_is_not_a_text_field(browser, site):
    firefox, helper, _ = browser
    firefox.open_tab(page(site["http"], "read only", 3, None, "readonly"))
    assert until(lambda: field(helper, firefox.proc.pid)["status"] == "notTextField", 30,
                 "read-only text read")


def test_a_local_page_in_front_names_no_site(browser, site):
    firefox, helper, _ = browser
    firefox.open_tab(page(site["file"], "local", 2))
    # The local page's field is in front once it reads; the web pages stay in the tabs
    # behind it and are not named.
    until(lambda: field(helper, firefox.proc.pid).get("before") == "lo", 30, "no local page")
    for _ in range(3):
        event = front(helper)
        assert event["processId"] == firefox.proc.pid
        assert "site" not in event
