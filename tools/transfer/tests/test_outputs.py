"""Where the outputs land.  A device or a FIFO is written into, never
replaced, and a FIFO is opened only once the run is done; a symbolic link is
followed to its final target, which is replaced and keeps its mode; a path
under /proc is written in place; a socket is refused; the preview and the log
can be left out, and the log sent to standard output.  No case leaves a
temporary file anywhere."""

import os
import socket
import stat
import subprocess
import threading

import pytest

from objtools import TOOL, listing, obj_text, run, temporaries, write

MAIN = [(0.0, 0.0, 0.0), (10.0, 0.0, 0.0), (0.0, 10.0, 0.0), (0.0, 0.0, 10.0)]
FACES = [(0, 1, 2), (0, 2, 3), (0, 3, 1), (1, 3, 2)]
SHAPE = [(0.0, 0.0, 0.0), (10.5, 0.0, 0.0), (0.0, 10.0, 0.0), (0.0, 0.0, 10.0)]
GUEST = [(0.25, 0.25, 0.25), (9.75, 0.5, 0.125)]
REPORT_HEAD = b"# quorvel-transfer: the library's console report"
BIND_LINE = "in客索in主索=".encode("gbk")


@pytest.fixture
def scene(tmp_path):
    write(tmp_path / "main.obj", obj_text(MAIN, FACES))
    write(tmp_path / "main.moved.obj", obj_text(SHAPE))
    write(tmp_path / "guest.obj", obj_text(GUEST))
    for d in ("sub", "other"):
        (tmp_path / d).mkdir()
    return tmp_path


def arguments(*extra):
    return ["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", "guest.obj", "-k", "1",
            "--out", "out.obj", *extra]


def assert_no_temporaries(root):
    for d, _, _ in os.walk(root):
        assert temporaries(d) == [], d


# name, links made (link, what it says), existing targets (path, mode),
# the --svg argument, where the picture must land
LINK_CASES = [
    ("dangling", [("link.svg", "target.svg")], [], "link.svg", "target.svg"),
    ("target-keeps-its-mode", [("link.svg", "sub/target.svg")], [("sub/target.svg", 0o640)], "link.svg",
     "sub/target.svg"),
    ("chain-across-folders", [("a.svg", "sub/b.svg"), ("sub/b.svg", "../other/c.svg")], [], "a.svg", "other/c.svg"),
    ("absolute-link", [("abs.svg", "{root}/other/abs-target.svg")], [("other/abs-target.svg", 0o604)], "abs.svg",
     "other/abs-target.svg"),
    ("link-to-a-folder", [("pictures", "sub")], [], "pictures/p.svg", "sub/p.svg"),
]


@pytest.mark.parametrize("name,links,existing,svg,lands", LINK_CASES, ids=[c[0] for c in LINK_CASES])
def test_outputs_symlink_target_is_replaced_and_the_link_kept(scene, name, links, existing, svg, lands):
    for path, mode in existing:
        write(scene / path, "an older picture\n")
        os.chmod(scene / path, mode)
    for link, to in links:
        os.symlink(to.format(root=scene), scene / link)
    result = run(arguments("--svg", svg), scene)
    assert result.returncode == 0, result.stderr.decode()
    for link, to in links:
        assert os.readlink(scene / link) == to.format(root=scene), link
    st = os.lstat(scene / lands)
    assert stat.S_ISREG(st.st_mode)
    assert (scene / lands).read_bytes().lstrip().startswith(b"<svg")
    for path, mode in existing:
        assert stat.S_IMODE(os.stat(scene / path).st_mode) == mode
    assert_no_temporaries(scene)


def test_outputs_device_is_written_into_not_replaced(scene):
    # A character device with the null device's numbers, in the scratch
    # folder: --svg and --log both named by it, the natural way to skip them.
    try:
        os.mknod(scene / "fakenull", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root")
    result = run(arguments("--svg", "fakenull", "--log", "fakenull"), scene)
    assert result.returncode == 0, result.stderr.decode()
    st = os.lstat(scene / "fakenull")
    assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert listing(scene) == sorted(["fakenull", "guest.obj", "main.moved.obj", "main.obj", "other", "out.obj", "sub"])
    assert_no_temporaries(scene)


def test_outputs_fifo_is_opened_only_at_the_end(scene):
    os.mkfifo(scene / "report.fifo")
    proc = subprocess.Popen([TOOL, *arguments("--log", "report.fifo")], cwd=scene, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    watchdog = threading.Timer(120, proc.kill)
    watchdog.start()
    try:
        # The whole summary comes out before anyone reads the FIFO: the run
        # does not wait on its reader until it is done.
        summary = []
        for line in proc.stdout:
            summary.append(line)
            if line.startswith(b"preview"):
                break
        assert summary and summary[-1].startswith(b"preview"), summary
        with open(scene / "report.fifo", "rb") as fifo:
            report = fifo.read()
        proc.wait()
    finally:
        watchdog.cancel()
    assert proc.returncode == 0, proc.stderr.read().decode()
    assert report.startswith(REPORT_HEAD) and report.count(BIND_LINE) == len(GUEST)
    assert stat.S_ISFIFO(os.lstat(scene / "report.fifo").st_mode)
    assert_no_temporaries(scene)


def test_outputs_own_standard_output_under_proc_is_written_in_place(scene):
    # /proc/self/fd/1 is /dev/stdout by another name.  The summary moves to
    # standard error to leave standard output to the picture.
    result = run(arguments("--svg", "/proc/self/fd/1", "--no-log"), scene)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.lstrip().startswith(b"<svg") and result.stdout.rstrip().endswith(b"</svg>")
    assert b"output    out.obj" in result.stderr
    assert_no_temporaries(scene)


def test_outputs_socket_is_refused(scene, monkeypatch):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    monkeypatch.chdir(scene)  # a socket's path must be short
    try:
        sock.bind("picture.svg")
        before = listing(scene)
        result = run(arguments("--svg", "picture.svg"), scene)
    finally:
        sock.close()
    message = result.stderr.decode()
    assert result.returncode == 1
    assert message.count("\n") == 1 and "picture.svg" in message and "socket" in message, message
    assert stat.S_ISSOCK(os.lstat(scene / "picture.svg").st_mode)
    assert listing(scene) == before
    assert_no_temporaries(scene)


# name, options, files written besides out.obj, what standard output holds,
# what standard error holds
LEAVE_OUT_CASES = [
    ("no-svg-no-log", ["--no-svg", "--no-log"], [], [b"output    out.obj"], []),
    ("no-svg", ["--no-svg"], [], [b"output    out.obj"], []),
    ("log-asked-for", ["--no-svg", "--log", "out.log"], ["out.log"], [b"log       out.log"], []),
    ("log-to-standard-output", ["--log", "-", "--no-svg"], [], [REPORT_HEAD, BIND_LINE], [b"output    out.obj"]),
]


@pytest.mark.parametrize("name,options,written,stdout_has,stderr_has", LEAVE_OUT_CASES,
                         ids=[c[0] for c in LEAVE_OUT_CASES])
def test_outputs_preview_and_log_can_be_left_out(scene, name, options, written, stdout_has, stderr_has):
    before = listing(scene)
    result = run(arguments(*options), scene)
    assert result.returncode == 0, result.stderr.decode()
    assert listing(scene) == sorted(before + ["out.obj"] + written)
    for text in stdout_has:
        assert text in result.stdout, text
    for text in stderr_has:
        assert text in result.stderr, text
    if "-" in options:
        # The report, not the summary, is on standard output.
        assert b"output    " not in result.stdout
    assert_no_temporaries(scene)


def test_outputs_log_and_no_log_exclude_each_other(scene):
    before = listing(scene)
    result = run(arguments("--log", "x.log", "--no-log"), scene)
    assert result.returncode == 2
    assert b"--no-log" in result.stderr and result.stderr.count(b"\n") == 1
    assert listing(scene) == before
