"""The helper as the host sees it: a process with pipes, with no desktop at all (and, at the end,
on a private one). Every test also checks that nothing reached standard error."""

import fcntl
import json
import os
import select
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import bare_env
from desktop import Desktop
from helperproc import Helper, helper_binary
from pastekit import Target

READY = b'{"event":"ready","protocol":1}\n'
DROPPED = b'{"event":"log","level":"warn","message":"A line that could not be read was dropped."}\n'
PERMISSIONS_NONE = b'{"accessibility":false,"event":"permissions","listen":false,"post":false}\n'


def env_without_desktop():
    env = bare_env()
    # A sanitizer build must give memory back as a plain build does.
    env["ASAN_OPTIONS"] = "quarantine_size_mb=0:detect_leaks=0"
    return env


def run_helper(stdin_bytes, timeout=60):
    """Runs the helper over a whole input, all of it waiting before the helper starts, and
    gives (exit status, stdout, stderr)."""
    with tempfile.TemporaryFile() as source:
        source.write(stdin_bytes)
        source.seek(0)
        proc = subprocess.run([helper_binary()], stdin=source, capture_output=True,
                              env=env_without_desktop(), timeout=timeout)
    return proc.returncode, proc.stdout, proc.stderr


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class TestLines:
    def test_ready_comes_first_even_with_input_waiting_and_answers_keep_order(self):
        commands = b"".join([
            b'{"command":"frontApp","id":"a"}\n',
            b'{"command":"readField","id":"b","processId":1}\n',
            b'nonsense\n',
            b'{"command":"permissions"}\n',
            b'{"command":"paste","id":"c","text":"t"}\n',
            b'{"command":"escape","watch":true}\n',
            b'{"command":"frontApp","id":"d"}\n',
        ])
        status, out, err = run_helper(commands * 50)
        assert status == 0 and err == b""
        block = [
            b'{"event":"frontApp","id":"a"}\n',
            b'{"event":"field","id":"b","status":"otherApp"}\n',
            DROPPED,
            PERMISSIONS_NONE,
            b'{"event":"pasted","id":"c","result":"failed","snapshotMs":0}\n',
            b'{"event":"frontApp","id":"d"}\n',
        ]
        assert out == READY + b"".join(block) * 50

    def test_blank_padded_and_crlf_lines(self):
        status, out, err = run_helper(
            b"\n   \n\t \t\n\r\n"
            b'\t\t{"command":"frontApp","id":"tabs"}   \n'
            b'{"command":"frontApp","id":"crlf"}\r\n'
            b'\xc2\xa0\xe3\x80\x80{"command":"frontApp","id":"unicode spaces"}\xe2\x80\x89\n'
            b'{"command":"frontApp","id":"no final line feed"}')
        assert status == 0 and err == b""
        assert out == READY + (b'{"event":"frontApp","id":"tabs"}\n'
                               b'{"event":"frontApp","id":"crlf"}\n'
                               b'{"event":"frontApp","id":"unicode spaces"}\n'
                               b'{"event":"frontApp","id":"no final line feed"}\n')

    @pytest.mark.parametrize("line", [
        b'{"command":"frontApp","id":"a"} {"command":"frontApp","id":"b"}',
        b'{"command":"frontApp",',
        b'"id":"split"}',
        b'\xff\xfe{"command":"permissions"}',
        b'{"command":"frontApp","id":"\xed\xa0\x80"}',
        b'{"command":"frontApp","id":"a\x00b"}',
        b'\x00\x00\x00',
        b'[' * 100000 + b']' * 100000,
        b'{"a":' * 100000 + b'1' + b'}' * 100000,
        b'{"command":"readField","id":"r","processId":99999999999999999999999}',
        b'{"command":"readField","id":"r","processId":1e99999}',
        b'{"command":"readField","id":"r","processId":-1.5}',
        b'{"command":"escape","watch":true,"watch":"yes"}',
        b'{"command":"paste","id":7,"text":"x"}',
        b'{"command":"permissions","prompt":"true"}',
        b'{"command":"frontApp","id":"f"}\x0b',
    ])
    def test_a_bad_line_gives_exactly_one_warning_and_reading_goes_on(self, line):
        status, out, err = run_helper(line + b"\n" + b'{"command":"frontApp","id":"next"}\n')
        assert status == 0 and err == b""
        assert out == READY + DROPPED + b'{"event":"frontApp","id":"next"}\n'

    def test_repeated_members_take_the_last_value(self):
        status, out, _ = run_helper(b'{"command":"frontApp","id":"first","id":"last"}\n')
        assert out == READY + b'{"event":"frontApp","id":"last"}\n'

    def test_long_lines_are_read_or_dropped_and_memory_comes_back(self):
        with Helper(env=env_without_desktop()) as helper:
            helper.ready()
            base = rss_kb(helper.proc.pid)
            text = "é" * (20 << 20)  # 40 MB of UTF-8, read whole
            helper.send({"command": "paste", "id": "big", "text": text, "mode": "copy"})
            assert helper.next(30) == {"event": "pasted", "id": "big", "result": "failed"}
            helper.send(b"x" * (100 << 20) + b"\n")  # past the line limit: skipped as it streams
            assert helper.next(30) == json.loads(DROPPED)
            helper.send(b"[" * (30 << 20) + b"\n")
            assert helper.next(30) == json.loads(DROPPED)
            helper.send({"command": "frontApp", "id": "after"})
            assert helper.next() == {"event": "frontApp", "id": "after"}
            assert rss_kb(helper.proc.pid) < base + 16 * 1024
            helper.close_input()
            assert helper.wait() == 0
        assert helper.stderr == b""


class TestNoDesktop:
    def test_every_command_is_answered_or_quiet(self, bare_helper):
        h = bare_helper
        h.send({"command": "permissions", "prompt": False})
        assert h.next() == json.loads(PERMISSIONS_NONE)
        h.send({"command": "permissions", "prompt": True})
        assert h.next() == json.loads(PERMISSIONS_NONE)
        h.send({"command": "frontApp", "id": "f"})
        assert h.next() == {"event": "frontApp", "id": "f"}
        h.send({"command": "readField", "id": "r", "processId": os.getpid()})
        assert h.next() == {"event": "field", "id": "r", "status": "otherApp"}
        h.send({"command": "readField", "id": "big", "processId": 1 << 40})
        assert h.next() == {"event": "field", "id": "big", "status": "otherApp"}
        for mode in ("paste", "keep", "copy"):
            h.send({"command": "paste", "id": mode, "text": "t", "mode": mode})
            event = h.next()
            assert event["id"] == mode and event["result"] == "failed", event
        h.send({"command": "configure", "shortcut": "rightOption"})
        h.send({"command": "escape", "watch": True})
        h.send({"command": "configure"})
        h.no_event(0.5)
        h.close_input()
        assert h.wait() == 0
        assert h.stderr == b""


class TestStopping:
    def test_end_of_input_right_after_a_command_answers_it_first(self):
        status, out, err = run_helper(b'{"command":"permissions"}')
        assert (status, out, err) == (0, READY + PERMISSIONS_NONE, b"")

    @pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
    def test_a_stop_signal_ends_it_with_status_zero_and_nothing_more(self, sig):
        with Helper(env=env_without_desktop()) as helper:
            helper.ready()
            helper.send({"command": "frontApp", "id": "x"})
            assert helper.next() == {"event": "frontApp", "id": "x"}
            helper.proc.send_signal(sig)
            assert helper.wait() == 0
            assert helper.next() is None
        assert helper.stderr == b""

    def test_a_signal_before_ready_is_handled_after_it(self):
        proc = subprocess.Popen([helper_binary()], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env_without_desktop())
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        # Either it ended before it could write anything, or ready came first.
        assert proc.returncode in (0, -signal.SIGTERM)
        assert out in (b"", READY) and err == b""

    def test_a_closed_output_neither_kills_nor_stops_it(self):
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([helper_binary()], stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE, env=env_without_desktop())
        os.close(write_end)
        assert os.read(read_end, len(READY)) == READY
        os.close(read_end)  # the host stops listening
        for _ in range(20):
            proc.stdin.write(b'{"command":"permissions"}\n')
            proc.stdin.flush()
        time.sleep(0.3)
        assert proc.poll() is None
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
        assert proc.stderr.read() == b""

    def test_a_long_event_on_a_non_blocking_pipe_arrives_whole(self):
        read_end, write_end = os.pipe()
        flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
        fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        ident = "i" * (4 << 20)
        proc = subprocess.Popen([helper_binary()], stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE, env=env_without_desktop())
        os.close(write_end)
        proc.stdin.write(json.dumps({"command": "frontApp", "id": ident}).encode() + b"\n")
        proc.stdin.close()
        data = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 1)
            if ready:
                chunk = os.read(read_end, 4096)  # read slowly, in small pieces
                if not chunk:
                    break
                data += chunk
                time.sleep(0.0005)
        os.close(read_end)
        assert proc.wait(timeout=10) == 0
        assert data == READY + json.dumps({"event": "frontApp", "id": ident},
                                          separators=(",", ":")).encode() + b"\n"
        assert proc.stderr.read() == b""


class TestArguments:
    """--help and --version answer and exit without serving the protocol: standard input stays
    open and unread, and no ready is written."""

    @staticmethod
    def run_with(*arguments):
        proc = subprocess.Popen([helper_binary(), *arguments], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env_without_desktop())
        try:
            status = proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
        out, err = proc.stdout.read().decode(), proc.stderr.read()
        proc.stdin.close()
        assert err == b""
        return status, out

    def test_version_is_the_project_version(self):
        with open(os.path.join(os.environ["PLUVO_BUILD_DIR"], "CMakeCache.txt")) as f:
            version = next(line.split("=", 1)[1].strip() for line in f
                           if line.startswith("CMAKE_PROJECT_VERSION:"))
        assert self.run_with("--version") == (0, f"pluvo-helper {version} (protocol 1)\n")

    @pytest.mark.parametrize("arguments, status, first_line", [
        (["--help"], 0, "Usage: pluvo-helper [--help | --version | --doctor]"),
        (["-h", "--version"], 0, "Usage: pluvo-helper [--help | --version | --doctor]"),
        (["--verbose"], 2, "pluvo-helper: unknown argument '--verbose'"),
    ])
    def test_help_and_unknown_arguments(self, arguments, status, first_line):
        got_status, out = self.run_with(*arguments)
        assert (got_status, out.splitlines()[0]) == (status, first_line)
        assert '"event"' not in out.splitlines()[-1]


    def test_the_doctor_says_what_a_machine_without_a_desktop_lacks(self):
        status, out = self.run_with("--doctor")
        assert status == 0
        assert out.startswith("pluvo-helper --doctor: DISPLAY unset, WAYLAND_DISPLAY unset")
        for job in ("front window", "keys", "paste chord", "clipboard", "fields and web sites"):
            assert f"\n{job}\n" in out, out
        assert "  none: there is no X server (DISPLAY is not set)" in out
        assert "- start the helper inside a desktop session" in out
        assert '"event"' not in out


class TestOnADesktop:
    def test_the_doctor_finds_every_job_served_on_an_x11_desktop(self):
        with Desktop() as d:
            out = subprocess.run([helper_binary(), "--doctor"], env=d.env, capture_output=True,
                                 text=True, timeout=30)
        assert out.returncode == 0 and out.stderr == ""
        for served in ("_NET_ACTIVE_WINDOW (the X server): serves",
                       "XInput 2 raw key events (the X server): serves",
                       "the X11 CLIPBOARD selection (the X server): serves",
                       "XTEST (the X server): serves",
                       "the accessibility bus: serves",
                       "nothing: every job has a route that serves"):
            assert served in out.stdout, out.stdout

    def test_permissions_are_granted_on_a_full_desktop(self, desktop_helper):
        desktop_helper.send({"command": "permissions", "prompt": False})
        assert desktop_helper.next() == {"accessibility": True, "event": "permissions",
                                         "listen": True, "post": True}

    def test_prompt_turns_accessibility_on(self):
        with Desktop(accessibility_enabled=False, window_manager=False) as d:
            def enabled():
                out = d.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                             "--object-path", "/org/a11y/bus", "--method",
                             "org.freedesktop.DBus.Properties.Get", "org.a11y.Status",
                             "IsEnabled"]).stdout.decode()
                return "true" in out
            assert not enabled()
            with Helper(env=d.env) as helper:
                helper.ready()
                helper.send({"command": "permissions", "prompt": False})
                helper.next()
                assert not enabled()
                helper.send({"command": "permissions", "prompt": True})
                assert helper.next()["event"] == "permissions"
                deadline = time.monotonic() + 5
                while not enabled() and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert enabled()

    def test_an_x_server_that_comes_back_is_served_again(self, tmp_path):
        log = tmp_path / "diagnostics.txt"
        with Desktop(accessibility=False) as d:
            with Helper(env={**d.env, "PLUVO_HELPER_DIAGNOSTICS": str(log)}) as helper:
                helper.ready()
                helper.send({"command": "permissions"})
                assert helper.next()["post"] is True
                d.restart_x()

                def permissions():
                    helper.send({"command": "permissions"})
                    return helper.expect({"event": "permissions"})
                deadline = time.monotonic() + 20
                while not (permissions()["post"] and "connected again" in log.read_text()):
                    assert time.monotonic() < deadline, log.read_text()
                    time.sleep(0.2)
                # A window of the new server is named and pasted into.
                field = Target(d, True, None)
                try:
                    # The window says it is active on its focus; the window manager names it
                    # active a moment later.
                    def front():
                        helper.send({"command": "frontApp", "id": "f"})
                        return helper.expect({"event": "frontApp", "id": "f"}).get("processId")
                    deadline = time.monotonic() + 10
                    while (named := front()) != field.proc.pid and time.monotonic() < deadline:
                        time.sleep(0.1)
                    assert named == field.proc.pid
                    helper.send({"command": "paste", "id": "p", "text": "on the new server",
                                 "mode": "paste"})
                    assert helper.expect({"event": "pasted", "id": "p"}, 10)["result"] == "read"
                    field.wait_length(len("on the new server"))
                finally:
                    field.close()
            assert helper.stderr == b""
        text = log.read_text()
        assert "connection: lost the X server; connecting again once it is back" in text, text
        assert "connection: connected again to the X server" in text, text

    def test_the_x_server_going_away_is_survived(self):
        with Desktop(window_manager=False, accessibility=False) as d:
            with Helper(env=d.env) as helper:
                helper.ready()
                helper.send({"command": "permissions"})
                assert helper.next()["listen"] is True
                xvfb = dict(d.processes)["Xvfb"]
                xvfb.kill()
                xvfb.wait()
                helper.send({"command": "permissions"})
                assert helper.next() == json.loads(PERMISSIONS_NONE)
                helper.send({"command": "frontApp", "id": "f"})
                assert helper.next() == {"event": "frontApp", "id": "f"}
                helper.close_input()
                assert helper.wait() == 0
            assert helper.stderr == b""
