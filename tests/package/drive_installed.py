#!/usr/bin/python3
"""Drives the helper that the Debian package installed: the files it holds, --version and
--help, and a short session with no desktop (ready, permissions, frontApp, a line that is not
a command, end of input). Prints each check; exits 1 on the first failure."""

import os
import subprocess
import sys

HELPER = "/usr/libexec/pluvo/pluvo-helper"
DOCS = "/usr/share/doc/pluvo-helper"
GRANT = "/usr/share/applications/org.pluvo.Helper.desktop"
READY = '{"event":"ready","protocol":1}'
# With no desktop, the answers are fixed.
SESSION = [
    ('{"command":"permissions","prompt":false}',
     '{"accessibility":false,"event":"permissions","listen":false,"post":false}'),
    ('{"command":"frontApp","id":"f1"}', '{"event":"frontApp","id":"f1"}'),
    ('this is not a command',
     '{"event":"log","level":"warn","message":"A line that could not be read was dropped."}'),
    ('{"command":"readField","id":"r1","processId":1}',
     '{"event":"field","id":"r1","status":"otherApp"}'),
]


def fail(message):
    print(f"FAILED: {message}")
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print(f"   ok: {message}")


def field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def main():
    deb = sys.argv[1]
    contents = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True,
                              check=True).stdout
    files = {line.split()[-1].lstrip(".") for line in contents.splitlines()}
    for path in (HELPER, f"{DOCS}/protocol.md", f"{DOCS}/protocol.schema.json",
                 f"{DOCS}/README.md", f"{DOCS}/desktops.md", GRANT):
        check(path in files, f"the package holds {path}")
    check(not any("fnstub" in f or "fn_stub" in f or "test" in f for f in files),
          "the package holds no tests and no stand-in library")
    depends = field(deb, "Depends")
    check("libc6" in depends and "libxcb" in depends and "libglib2.0-0" in depends,
          f"dependencies come from the linked libraries: {depends}")

    status = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "pluvo-helper"],
                            capture_output=True, text=True).stdout
    check(status == f"install ok installed {field(deb, 'Version')}",
          f"the package is installed: {status}")
    check(os.access(HELPER, os.X_OK), f"{HELPER} is executable")
    with open(GRANT) as f:
        grant = f.read().splitlines()
    check(f"Exec={HELPER}" in grant and
          "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_window_management"
          in grant and "NoDisplay=true" in grant,
          "KWin's grant names the installed helper's exact path")

    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}  # no display, no session bus
    version = subprocess.run([HELPER, "--version"], stdin=subprocess.PIPE, capture_output=True,
                             text=True, env=env, timeout=10)
    check(version.returncode == 0 and version.stderr == "" and
          version.stdout.startswith(f"pluvo-helper {field(deb, 'Version')} "),
          f"--version answers and exits: {version.stdout.strip()}")
    usage = subprocess.run([HELPER, "--help"], stdin=subprocess.PIPE, capture_output=True,
                           text=True, env=env, timeout=10)
    check(usage.returncode == 0 and usage.stdout.startswith("Usage: pluvo-helper"),
          "--help answers and exits")

    lines = "".join(command + "\n" for command, _ in SESSION)
    try:
        run = subprocess.run([HELPER], input=lines, capture_output=True, text=True, env=env,
                             timeout=30)
    except subprocess.TimeoutExpired:
        fail("the installed helper did not stop at the end of its input")
    got = run.stdout.splitlines()
    want = [READY] + [answer for _, answer in SESSION]
    for command, _ in SESSION:
        print(f"   → {command}")
    for line in got:
        print(f"   ← {line}")
    check(got == want, "the session with no desktop gives the expected lines in order")
    check(run.stderr == "", "nothing on standard error")
    check(run.returncode == 0, "exit status 0 at the end of input")
    print("== package: the installed helper works")


if __name__ == "__main__":
    main()
