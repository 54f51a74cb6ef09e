"""Fixtures for the documentation's examples: the deliverable, the Python
module, the stand-in host records, and the example files as modules.

QUORVEL_LIBRARY names the deliverable and QUORVEL_HOST_LIBRARY the stand-in
records' C face (CTest sets both); without them both are taken from
build/linux-x64.
"""

import os
import runpy
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "docs" / "examples"
for folder in (ROOT / "python", ROOT / "python" / "tests", Path(__file__).parent):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import quorvel  # noqa: E402
import standin  # noqa: E402  (the stand-in records' Python face)


def load_example(name):
    """docs/examples/<name>.py, run afresh; its globals as attributes."""
    return types.SimpleNamespace(**runpy.run_path(str(EXAMPLES / (name + ".py"))))


@pytest.fixture(scope="session")
def library_path():
    named = os.environ.get(quorvel.LIBRARY_ENV)
    path = Path(named) if named else ROOT / "build" / "linux-x64" / quorvel.library_filename()
    if not path.is_file():
        pytest.fail("no deliverable at %s: set %s" % (path, quorvel.LIBRARY_ENV))
    return path


@pytest.fixture(scope="session", autouse=True)
def deliverable_env(library_path):
    """quorvel.load() in the examples finds the deliverable under test."""
    os.environ[quorvel.LIBRARY_ENV] = str(library_path)


@pytest.fixture(scope="session")
def host(library_path):
    named = os.environ.get("QUORVEL_HOST_LIBRARY")
    path = Path(named) if named else library_path.parent / "host" / "libquorvel_host_c.so"
    if not path.is_file():
        pytest.fail("no stand-in host library at %s: set QUORVEL_HOST_LIBRARY" % path)
    return standin.load_host(path)


@pytest.fixture
def scene(host):
    """Fresh stand-in records; afterwards no call may have written outside them."""
    s = standin.Scene(host)
    yield s
    intact = s.guards_intact()
    s.close()
    assert intact, "a call wrote outside the storage of a host record"
