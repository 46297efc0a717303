"""scripts/demo.py, which the README offers to newcomers, still runs its dictation round."""

import os
import subprocess
import sys

from helperproc import helper_binary

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.py")


def test_the_demo_round_passes_and_saves_a_screenshot(tmp_path):
    shot = tmp_path / "demo.png"
    run = subprocess.run([sys.executable, DEMO, helper_binary(), str(shot)], capture_output=True,
                         text=True, timeout=180)
    assert run.returncode == 0, run.stdout + run.stderr
    assert '→ {"command":"paste"' in run.stdout and '← {"event":"pasted"' in run.stdout
    assert shot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
