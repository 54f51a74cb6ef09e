"""Bad input: one clear line on standard error naming the file or option,
a non-zero exit status, and nothing written, not even a temporary file."""

import os
from pathlib import Path

import pytest

from objtools import listing, obj_text, run, write

MAIN = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]
GUEST = [(0.1, 0.1, 0.0), (0.9, 0.1, 0.0)]


@pytest.fixture
def files(tmp_path):
    d = tmp_path
    write(d / "main.obj", obj_text(MAIN, [(0, 1, 2)]))
    write(d / "shape.obj", obj_text([(0.0, 0.0, 0.5), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))
    write(d / "guest.obj", obj_text(GUEST))
    write(d / "short.obj", obj_text(MAIN[:2]))
    write(d / "empty.obj", "# no vertices at all\no nothing\n")
    write(d / "damaged.obj", "v 0 0 0\nv 1 0\nv 0 1 0\n")
    write(d / "words.obj", "v 0 0 0\nv 1 zero 0\nv 0 1 0\n")
    for name, text in NUMBER_FILES.items():
        write(d / name, text)
    (d / "folder.obj").mkdir()
    os.mkfifo(d / "pipe.obj")
    return d


# Numbers no float reader should take, and faces that name no vertex: each
# file's second line is at fault.
TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\n"
NUMBER_FILES = {
    "nan.obj": "v 0.1 0.1 0\nv nan 0.25 0.25\n",
    "inf.obj": "v 0.1 0.1 0\nv 0.9 inf 0\n",
    "infinity.obj": "v 0.1 0.1 0\nv 0.9 0.1 -infinity\n",
    "hex.obj": "v 0.1 0.1 0\nv 0x1p-3 0.1 0\n",
    "overflow.obj": "v 0.1 0.1 0\nv 0.9 4e38 0\n",
    "trailing.obj": "v 0.1 0.1 0\nv 0.9 0.1e 0\n",
    "main-nan.obj": "v 0 0 0\nv NaN 0 0\nv 0 1 0\nf 1 2 3\n",
    "face-out-of-range.obj": "v 0.1 0.1 0\nf 1 2 999\n" + TRIANGLE,
    "face-zero.obj": TRIANGLE[:8] + "f 0 1 2\n" + TRIANGLE[8:],
    "face-words.obj": TRIANGLE[:8] + "f a b c\n" + TRIANGLE[8:],
    "face-back-too-far.obj": TRIANGLE[:8] + "f -1 -2 -3\n" + TRIANGLE[8:],
    "face-texture-missing.obj": "vt 0 0\nf 1/1 2/2 3/1\n" + TRIANGLE,
    "nul-in-a-number.obj": "v 0.1 0.1 0\nv 0.9\0junk 0.1 0\n" + TRIANGLE,
    "nul-in-a-comment.obj": "v 0.1 0.1 0\n# \0\n" + TRIANGLE,
    "control-byte.obj": "v 0.1 0.1 0\nv 0.9 0.1 0\x0b\n" + TRIANGLE,
    "nul-bytes-only.obj": "\n" + "\0" * 100000,
}


GOOD = {"--main": "main.obj", "--main-shape": "shape.obj", "--guest": "guest.obj"}

# name, options changed from GOOD (None drops one), text the message must hold
CASES = [
    ("missing-main", {"--main": "absent.obj"}, "absent.obj"),
    ("missing-shape", {"--main-shape": "absent.obj"}, "absent.obj"),
    ("missing-guest", {"--guest": "absent.obj"}, "absent.obj"),
    ("directory-as-file", {"--guest": "folder.obj"}, "folder.obj"),
    # Opened, a FIFO without a writer would hold the run up for good.
    ("guest-a-fifo", {"--guest": "pipe.obj"}, "pipe.obj: not a regular file"),
    ("shape-a-fifo", {"--main-shape": "pipe.obj"}, "pipe.obj: not a regular file"),
    ("no-vertices", {"--guest": "empty.obj"}, "empty.obj"),
    ("no-vertices-main", {"--main": "empty.obj"}, "empty.obj"),
    ("vertex-lacks-z", {"--guest": "damaged.obj"}, "damaged.obj:2"),
    ("vertex-not-a-number", {"--guest": "words.obj"}, "words.obj:2"),
    ("vertex-nan", {"--guest": "nan.obj"}, "nan.obj:2: 'nan'"),
    ("vertex-inf", {"--guest": "inf.obj"}, "inf.obj:2: 'inf'"),
    ("vertex-infinity", {"--guest": "infinity.obj"}, "infinity.obj:2: '-infinity'"),
    ("vertex-hex", {"--guest": "hex.obj"}, "hex.obj:2: '0x1p-3'"),
    ("vertex-overflows-float", {"--guest": "overflow.obj"}, "overflow.obj:2: '4e38'"),
    ("vertex-trailing-exponent", {"--guest": "trailing.obj"}, "trailing.obj:2: '0.1e'"),
    ("main-vertex-nan", {"--main": "main-nan.obj"}, "main-nan.obj:2: 'NaN'"),
    ("shape-vertex-nan", {"--main-shape": "nan.obj"}, "nan.obj:2: 'nan'"),
    ("face-index-out-of-range", {"--guest": "face-out-of-range.obj"}, "face-out-of-range.obj:2: vertex index 999"),
    ("face-index-zero", {"--guest": "face-zero.obj"}, "face-zero.obj:2: vertex index 0"),
    ("face-index-not-a-number", {"--guest": "face-words.obj"}, "face-words.obj:2: 'a'"),
    ("face-index-back-too-far", {"--guest": "face-back-too-far.obj"}, "face-back-too-far.obj:2: vertex index -2"),
    ("face-texture-index-missing", {"--guest": "face-texture-missing.obj"}, "face-texture-missing.obj:2: texture"),
    ("nul-in-a-number", {"--guest": "nul-in-a-number.obj"}, "nul-in-a-number.obj:2: byte 0x00 at column 6"),
    ("nul-in-a-comment", {"--main": "nul-in-a-comment.obj"}, "nul-in-a-comment.obj:2: byte 0x00"),
    ("control-byte", {"--main-shape": "control-byte.obj"}, "control-byte.obj:2: byte 0x0B"),
    ("nul-bytes-only", {"--guest": "nul-bytes-only.obj"}, "nul-bytes-only.obj:2: byte 0x00"),
    ("shape-count-differs", {"--main-shape": "short.obj"}, "short.obj"),
    ("k-zero", {"-k": "0"}, "-k 0"),
    ("k-above-64", {"-k": "65"}, "-k 65"),
    ("k-negative", {"-k": "-3"}, "-k -3"),
    ("k-not-a-number", {"-k": "four"}, "-k four"),
    ("guest-left-out", {"--guest": None}, "--guest"),
    ("main-left-out", {"--main": None}, "--main"),
    ("missing-library", {"--lib": "absent.so"}, "--lib absent.so"),
    ("not-a-library", {"--lib": "main.obj"}, "--lib main.obj"),
    ("library-without-exports", {"--lib": "/lib/x86_64-linux-gnu/libm.so.6"}, "libm.so.6"),
    ("output-directory-missing", {"--out": "nowhere/out.obj"}, "nowhere"),
    ("output-onto-input", {"--out": "guest.obj"}, "guest.obj"),
    ("unknown-option", {"--colour": "red"}, "--colour"),
]


def arguments(changes):
    opts = dict(GOOD, **changes)
    args = []
    for key, value in opts.items():
        if value is not None:
            args += [key, value]
    return args


@pytest.mark.parametrize("name,changes,named", CASES, ids=[c[0] for c in CASES])
def test_bad_input_is_refused_in_one_line(files, name, changes, named):
    if changes.get("--lib", "").startswith("/") and not os.path.exists(changes["--lib"]):
        pytest.skip("no " + changes["--lib"] + " on this system")
    before = listing(files)
    result = run(arguments(changes), files)
    message = result.stderr.decode()
    assert result.returncode != 0
    assert message.startswith("quorvel-transfer: ") and message.endswith("\n")
    assert message.count("\n") == 1, message
    assert named in message, message
    assert listing(files) == before
    assert result.stdout == b""


def other_profile(library, tmp_path):
    """A copy of the library whose profile record names another profile."""
    data = bytearray(library.read_bytes())
    at = data.index(b"quorvel:profile\0") + 24
    mine = bytes(data[at:at + 16]).rstrip(b"\0")
    other = b"2.83" if mine == b"default" else b"default"
    data[at:at + 16] = other.ljust(16, b"\0")
    path = tmp_path / "other" / library.name
    path.parent.mkdir()
    path.write_bytes(bytes(data))
    return path, other.decode()


def test_bad_input_library_of_another_host_profile(files, tmp_path):
    tool = os.environ["QUORVEL_TRANSFER"]
    libs = [p for p in Path(tool).parent.glob("libquorvel*.so")]
    assert len(libs) == 1, libs
    path, other = other_profile(libs[0], tmp_path)
    before = listing(files)
    result = run(arguments({"--lib": str(path)}), files)
    message = result.stderr.decode()
    assert result.returncode == 1
    assert message.count("\n") == 1 and "'%s'" % other in message and str(path) in message, message
    assert listing(files) == before


def test_bad_input_unreadable_file(files):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    os.chmod(files / "guest.obj", 0)
    before = listing(files)
    result = run(arguments({}), files)
    assert result.returncode != 0
    assert "guest.obj" in result.stderr.decode() and result.stderr.decode().count("\n") == 1
    assert listing(files) == before


def test_bad_input_unwritable_output_leaves_nothing(files):
    # The second output's directory is missing: the first, writable one must
    # not appear either, and no temporary file may be left in its directory.
    before = listing(files)
    result = run(arguments({"--svg": "nowhere/preview.svg"}), files)
    assert result.returncode != 0
    assert "nowhere/preview.svg" in result.stderr.decode()
    assert listing(files) == before


def test_bad_input_library_that_binds_nothing_leaves_nothing(files):
    # The outputs are already open under temporary names when the empty
    # influence table comes to light; all of them must go.
    idle = os.environ.get("QUORVEL_IDLE_LIBRARY")
    idle = idle and os.path.abspath(idle)
    if not idle:
        pytest.skip("QUORVEL_IDLE_LIBRARY not set")
    before = listing(files)
    result = run(arguments({"--lib": idle, "--out": "out.obj"}), files)
    message = result.stderr.decode()
    assert result.returncode != 0
    assert "influences without a main vertex" in message and message.count("\n") == 1, message
    assert listing(files) == before


@pytest.mark.parametrize("folder", ["missing", "read-only"])
def test_bad_input_outputs_are_checked_before_any_work(files, folder):
    # The guest is damaged as well, but an output's folder is found wanting
    # first, before any input is read.
    if folder == "read-only":
        if os.geteuid() == 0:
            pytest.skip("root writes into every folder")
        (files / "locked").mkdir()
        os.chmod(files / "locked", 0o555)
    svg = ("nowhere" if folder == "missing" else "locked") + "/preview.svg"
    before = listing(files)
    result = run(arguments({"--guest": "damaged.obj", "--svg": svg}), files)
    message = result.stderr.decode()
    assert result.returncode != 0
    assert message.count("\n") == 1 and svg in message and "damaged.obj" not in message, message
    assert listing(files) == before


def test_a_byte_order_mark_is_no_part_of_the_first_line(files):
    text = "\ufeff" + obj_text(GUEST)
    with open(files / "bom.obj", "w", encoding="utf-8", newline="") as f:
        f.write(text)
    done = run(["--main", "main.obj", "--main-shape", "shape.obj", "--guest", "bom.obj", "--out", "bom.out.obj",
                "--no-svg"], files)
    assert done.returncode == 0, done.stderr.decode()
    assert ("guest     %d vertices" % len(GUEST)) in done.stdout.decode()
    out = (files / "bom.out.obj").read_bytes()
    assert out.startswith(b"\xef\xbb\xbf") and out.count(b"\nv ") + 1 == len(GUEST)
