"""Firefox ESR: the site of the page in front and its own text areas, over AT-SPI."""

import json
import os
import subprocess
import tempfile
import time
import urllib.parse

import pytest

from fieldapps import expected_field
from helperproc import Helper

EMOJI = "\U0001F600"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Field</title></head>
<body><p>A page with a text area.</p><textarea id="t" rows="5" cols="40"></textarea>
<script>
const q = new URLSearchParams(location.search), t = document.getElementById("t");
t.value = q.get("text") || "";
t.focus();
t.setSelectionRange(Number(q.get("start") || 0), Number(q.get("end") || 0));
</script></body></html>
"""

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
    """A web server on 127.0.0.1 serving the page, and a local copy of it."""
    with tempfile.TemporaryDirectory(prefix="pluvo-www-") as root:
        with open(os.path.join(root, "field.html"), "w") as f:
            f.write(PAGE)
        server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                   "0"], cwd=root, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(server.stdout.readline().split(" port ")[1].split()[0])
            yield {"http": f"http://127.0.0.1:{port}/field.html",
                   "file": "file://" + os.path.join(root, "field.html")}
        finally:
            server.terminate()
            server.wait()


def page(base, text, start, end=None):
    """The page's address with the text and selection (code points) given."""
    end = start if end is None else end
    u16 = lambda cp: len(text[:cp].encode("utf-16-le")) // 2  # noqa: E731
    return base + "?" + urllib.parse.urlencode({"text": text, "start": u16(start),
                                                "end": u16(end)})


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


def test_the_site_of_a_web_page_is_its_host(browser):
    firefox, helper, _ = browser
    event = until(lambda: (e := front(helper)).get("site") and e, 90, "no site named")
    assert event == {"event": "frontApp", "id": "f", "bundleId": "firefox-esr",
                     "name": "Firefox ESR", "processId": firefox.proc.pid, "site": "127.0.0.1"}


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
