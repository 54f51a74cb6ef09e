"""Fixtures for the module's tests: the deliverable and stand-in host records.

QUORVEL_LIBRARY names the deliverable under test and QUORVEL_HOST_LIBRARY
the stand-in layer's C face (CTest sets both).  Without them the module's
own search finds the deliverable, and the C face is taken from the same
build tree.
"""

import os
from pathlib import Path

import pytest

from helpers import quorvel
import standin

HOST_ENV = "QUORVEL_HOST_LIBRARY"


@pytest.fixture(scope="session")
def library_path():
    named = os.environ.get(quorvel.LIBRARY_ENV)
    return Path(named) if named else quorvel.find_library()


@pytest.fixture(scope="session")
def lib(library_path):
    return quorvel.load(library_path)


@pytest.fixture(scope="session")
def host_path(library_path):
    named = os.environ.get(HOST_ENV)
    path = Path(named) if named else library_path.parent / "host" / "libquorvel_host_c.so"
    if not path.is_file():
        pytest.fail("no stand-in host library at %s: set %s" % (path, HOST_ENV))
    return path


@pytest.fixture(scope="session")
def host(host_path):
    return standin.load_host(host_path)


@pytest.fixture
def scenes(host):
    """Makes fresh sets of stand-in records (standin.GUARD_BYTES and so on);
    afterwards no call may have written outside them."""
    made = []

    def make(bounds=standin.GUARD_BYTES):
        made.append(standin.Scene(host, bounds))
        return made[-1]

    yield make
    intact = [s.guards_intact() for s in made]
    for s in made:
        s.close()
    assert all(intact), "a call wrote outside the storage of a host record"


@pytest.fixture
def scene(scenes):
    """A fresh set of stand-in records between guard bytes."""
    return scenes()
