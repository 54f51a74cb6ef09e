"""An interrupted run leaves nothing behind.  Each of SIGINT, SIGTERM,
SIGHUP and SIGPIPE is sent at three points of a run of some 200 000
vertices, found by watching its staged files rather than by the clock: when
they have all appeared, while the library writes its report during the
binding, and while the output is being written.  The tool must die of that
very signal, take every temporary file with it, and leave the outputs of an
earlier run as they were.  A reader that goes away (| head -1) does the same
with SIGPIPE."""

import os
import signal
import subprocess

import pytest

from objtools import TOOL, cylinder, interrupt_at, obj_text_fast, staged, temporaries

SIDE = 450  # vertices around and along each tube: 202 500
OUTPUTS = ["guest.bulge.obj", "guest.log", "guest.svg"]
EARLIER = b"from an earlier run\n"


@pytest.fixture(scope="module")
def meshes(tmp_path_factory):
    d = tmp_path_factory.mktemp("meshes")
    v, f = cylinder(SIDE, SIDE)
    (d / "main.obj").write_text(obj_text_fast(v, f))
    v, _ = cylinder(SIDE, SIDE, bulge=0.3)
    (d / "main.bulge.obj").write_text(obj_text_fast(v))
    v, f = cylinder(SIDE, SIDE, radius=1.05, height=1.5, phase=0.37)
    (d / "guest.obj").write_text(obj_text_fast(v, f))
    return d


# Where in the run the signal falls, told by the staged files.
POINTS = {
    "all-staged": lambda out: all(staged(out, n, OUTPUTS) is not None for n in OUTPUTS),
    "binding": lambda out: (staged(out, "guest.log", OUTPUTS) or 0) >= 1 << 20,
    "writing": lambda out: (staged(out, "guest.bulge.obj", OUTPUTS) or 0) > 0,
}
# SIGKILL too: nothing can clean up after it, so nothing may be left to.
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE, signal.SIGKILL]


def start(meshes, out, **kwargs):
    args = ["--main", str(meshes / "main.obj"), "--main-shape", str(meshes / "main.bulge.obj"),
            "--guest", str(meshes / "guest.obj"), "-k", "8", "--out", str(out) + "/", "--log", str(out / "guest.log")]
    return subprocess.Popen([TOOL, *args], **kwargs)


def earlier_run(out):
    out.mkdir()
    for name in OUTPUTS:
        (out / name).write_bytes(EARLIER)


def assert_as_before(out):
    assert temporaries(out) == []
    assert sorted(os.listdir(out)) == sorted(OUTPUTS)
    for name in OUTPUTS:
        assert (out / name).read_bytes() == EARLIER, name


@pytest.mark.parametrize("point", list(POINTS), ids=list(POINTS))
@pytest.mark.parametrize("sig", SIGNALS, ids=[s.name for s in SIGNALS])
def test_interrupts_leave_nothing(meshes, tmp_path, sig, point):
    out = tmp_path / "out"
    earlier_run(out)
    proc = start(meshes, out, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    interrupt_at(proc, lambda: POINTS[point](out), sig)
    assert proc.returncode == -sig, proc.stderr.read()
    assert_as_before(out)


def test_interrupts_reader_gone_is_a_broken_pipe(meshes, tmp_path):
    out = tmp_path / "out"
    earlier_run(out)
    proc = start(meshes, out, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first = proc.stdout.readline()
        proc.stdout.close()  # as head -1 does
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert first.startswith(b"library")
    assert proc.returncode == -signal.SIGPIPE, proc.stderr.read()
    assert_as_before(out)


def test_outputs_are_all_replaced_or_none(meshes, tmp_path):
    """The preview's folder goes away during the run: the commit fails before
    any output is replaced, and says so."""
    out = tmp_path / "out"
    earlier_run(out)
    away = tmp_path / "away"
    away.mkdir()
    proc = subprocess.Popen([TOOL, "--main", str(meshes / "main.obj"), "--main-shape", str(meshes / "main.bulge.obj"),
                             "--guest", str(meshes / "guest.obj"), "-k", "8", "--out", str(out) + "/",
                             "--log", str(out / "guest.log"), "--svg", str(away / "guest.svg")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    order = ["guest.bulge.obj", "guest.log"]
    try:
        while (staged(out, "guest.log", order) or 0) < 1 << 20:
            assert proc.poll() is None, proc.stderr.read()
        os.rmdir(away)  # empty: its staged file has no name
        proc.wait(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    err = proc.stderr.read().decode()
    assert proc.returncode == 1 and err.count("\n") == 1, err
    assert "guest.svg" in err and "no output was replaced" in err, err
    assert_as_before(out)
