"""Driving the real host: the Blender release of this tree's profile in a
chroot of this tree's width (tools/blender-host.sh), with the library of
this tree.

CTest sets QUORVEL_REALHOST_HOST (the host: RELEASE-ARCH, e.g. 4.3-amd64),
QUORVEL_LIBRARY (the deliverable under test), QUORVEL_REPLAY (the stand-in
replay of the same profile) and QUORVEL_OTHER_FILES (the files of every
other profile of this width, colon-separated).
The tests never pass without the host: a host that cannot be made fails
them with the reason.
"""

import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
INHOST = Path(__file__).resolve().parent / "inhost"
SCRIPT = ROOT / "tools" / "blender-host.sh"
for folder in (ROOT / "python", ROOT / "python" / "tests"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail("%s is not set: run these tests through CTest" % name)
    return value


@pytest.fixture(scope="session")
def host_name():
    return setting("QUORVEL_REALHOST_HOST")


@pytest.fixture(scope="session")
def arch(host_name):
    return host_name.rsplit("-", 1)[1]


@pytest.fixture(scope="session")
def release(host_name):
    """The host release this tree's profile serves, e.g. "4.3"."""
    return host_name.rsplit("-", 1)[0]


@pytest.fixture(scope="session")
def bits(arch):
    return 64 if arch == "amd64" else 32


@pytest.fixture(scope="session")
def library():
    path = Path(setting("QUORVEL_LIBRARY"))
    if not path.is_file():
        pytest.fail("no deliverable at %s" % path)
    return path


@pytest.fixture(scope="session")
def host(host_name):
    """Makes the host once (a no-op when it exists); then runs scripts in it."""
    made = subprocess.run([str(SCRIPT), "make", host_name], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if made.returncode != 0:
        lines = made.stdout.decode("utf-8", "replace").strip().splitlines() or ["(no output)"]
        pytest.fail("the real host (%s) could not be made: %s" % (host_name, lines[-1]), pytrace=False)

    def run(script, *args, env=None, check=True):
        """Runs inhost/<script> in the host; (stdout bytes, stderr text)."""
        environ = dict(os.environ)
        environ.update(env or {})
        done = subprocess.run([str(SCRIPT), "run", host_name, str(INHOST / script), *map(str, args)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environ, timeout=600)
        err = done.stderr.decode("utf-8", "replace")
        if check and done.returncode != 0:
            out = done.stdout.decode("utf-8", "replace")
            pytest.fail("%s failed in the host (exit %d):\n%s\n%s" % (script, done.returncode, out[-4000:],
                                                                     err[-4000:]), pytrace=False)
        return done.stdout, err, done.returncode

    return run


def read_scene(path):
    """A scene file written out of the host (inhost.write_scene): K, the main
    and guest rest positions (tuples of the float bits, widened), and the
    transfers made (guest key index, main key index)."""
    data = path.read_bytes()
    k = struct.unpack_from("<I", data, 8)[0]
    at = 12
    for _ in range(4):
        at += 4 + struct.unpack_from("<I", data, at)[0]
    meshes = []
    for _ in range(2):
        n, blocks = struct.unpack_from("<II", data, at)
        flat = struct.unpack_from("<%df" % (3 * n), data, at + 8)
        meshes.append([flat[3 * i:3 * i + 3] for i in range(n)])
        at += 8 + 12 * n * (1 + blocks)
    count = struct.unpack_from("<I", data, at)[0]
    transfers = [struct.unpack_from("<II", data, at + 4 + 8 * t) for t in range(count)]
    return k, meshes[0], meshes[1], transfers
