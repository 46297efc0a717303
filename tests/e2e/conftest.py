import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from desktop import Desktop  # noqa: E402
from helperproc import Helper  # noqa: E402


def bare_env():
    """An environment with no desktop at all: no display, no session bus."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}


@pytest.fixture
def bare_helper():
    with Helper(env=bare_env()) as helper:
        helper.ready()
        yield helper


@pytest.fixture(scope="module")
def desktop():
    with Desktop() as d:
        yield d


@pytest.fixture
def desktop_helper(desktop):
    with Helper(env=desktop.env) as helper:
        helper.ready()
        yield helper
