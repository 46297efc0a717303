"""The helper binary, started with pipes the way the host starts it."""

import json
import os
import queue
import subprocess
import threading
import time

from protocolschema import event_errors


def helper_binary():
    path = os.environ.get("PLUVO_HELPER")
    if not path:
        raise RuntimeError("PLUVO_HELPER names the helper binary to test")
    return path


def sanitized(pid):
    """Whether the process runs under AddressSanitizer, whose quarantine keeps freed memory."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


def memory(pid, field="VmHWM"):
    """A figure of the process's memory in bytes: its peak resident memory (VmHWM), or what it
    holds now (VmRSS)."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field}")


def peak_memory(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    return memory(pid, "VmHWM")


def session_helper(session, env=None, binary=None, **kwargs):
    """The helper on a session whose programs run as another user (wayland_desktop's
    `WaylandDesktop`): a copy of the binary that user can run, started as that user in the
    session's environment. `env` adds to that environment; a value of None removes a variable.
    Use it like `Helper`: `with session_helper(session) as helper: helper.ready()`."""
    return Helper(env=session.env_with(env), binary=session.runnable(binary or helper_binary()),
                  popen_kwargs=session.credentials(cwd=True), **kwargs)


def read_until(helper, pid, want, timeout=20):
    """readField until it answers `want` (an application shows a new focus or text on the
    accessibility bus a moment after it takes it); the last answer is compared."""
    deadline = time.monotonic() + timeout
    while True:
        helper.send({"command": "readField", "id": "r", "processId": pid})
        got = helper.expect({"event": "field", "id": "r"}, timeout=10)
        del got["id"]
        if got == want or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert got == want


class Helper:
    """Starts the helper; `send` writes command lines, `next`/`expect` read event lines.

    Every line the helper writes is checked against docs/protocol.schema.json as it is read: a
    line that is read through `next_line` fails there, and any other fails the test when the
    helper is stopped."""

    def __init__(self, env=None, binary=None, stdin_data=None, start=True, popen_kwargs=None):
        self.binary = binary or helper_binary()
        self.env = dict(env if env is not None else {"PATH": os.environ.get("PATH", "")})
        self.popen_kwargs = dict(popen_kwargs or {})  # e.g. the user to run as
        self.lines = queue.Queue()
        self.raw_lines = []  # every line, as bytes, in order
        self.schema_errors = []  # (line, errors) of each line the schema refuses
        self.stderr = b""
        self.proc = None
        if start:
            self.start(stdin_data)

    def start(self, stdin_data=None):
        self.proc = subprocess.Popen([self.binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, **self.popen_kwargs)
        if stdin_data is not None:
            self.proc.stdin.write(stdin_data)
            self.proc.stdin.flush()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._err = threading.Thread(target=self._read_err, daemon=True)
        self._err.start()

    def _read(self):
        for line in self.proc.stdout:
            self.raw_lines.append(line)
            errors = event_errors(line)
            if errors:
                self.schema_errors.append((line, errors))
            self.lines.put(line)
        self.lines.put(None)

    def _read_err(self):
        self.stderr = self.proc.stderr.read()

    # -- talking ---------------------------------------------------------------------------

    def send(self, command):
        """Writes one command: a dict is sent as JSON, a str or bytes as it stands."""
        if isinstance(command, dict):
            data = (json.dumps(command, ensure_ascii=False) + "\n").encode()
        elif isinstance(command, str):
            data = command.encode()
            if not data.endswith(b"\n"):
                data += b"\n"
        else:
            data = command
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def next_line(self, timeout=5.0):
        """The next raw line (bytes), or None at the end of output."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise TimeoutError("no event line in time") from None
        if line is not None:
            self._check_schema(line)
        return line

    def _check_schema(self, line=None):
        for bad, errors in self.schema_errors:
            if line is None or bad is line:
                raise AssertionError(f"the helper wrote a line outside the protocol schema: "
                                     f"{bad[:300]!r}: {errors}")

    def next(self, timeout=5.0):
        """The next event as a dict, or None at the end of output."""
        line = self.next_line(timeout)
        return None if line is None else json.loads(line)

    def expect(self, predicate, timeout=5.0):
        """Skips events until one matches `predicate` (a dict of members, or a function)."""
        if isinstance(predicate, dict):
            wanted = predicate
            predicate = lambda e: all(e.get(k) == v for k, v in wanted.items())
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no matching event in time")
            event = self.next(left)
            if event is None:
                raise EOFError("the helper ended before the event came")
            if predicate(event):
                return event

    def no_event(self, within=0.5):
        """Asserts that nothing is written for `within` seconds."""
        try:
            line = self.lines.get(timeout=within)
        except queue.Empty:
            return
        raise AssertionError(f"unexpected event: {line!r}")

    def ready(self, timeout=10.0):
        event = self.next(timeout)
        assert event == {"event": "ready", "protocol": 1}, event
        return self

    # -- ending ----------------------------------------------------------------------------

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def stop(self, check=True):
        if self.proc and self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self._reader.join(timeout=5)
            self._err.join(timeout=5)
        if check:
            self._check_schema()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        # A failure of the test itself is not hidden behind a schema failure.
        self.stop(check=exc_type is None)
