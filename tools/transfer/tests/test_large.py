"""Large meshes.  The preview of some 150 000 polygons stays a small file of
few elements that rsvg-convert renders, and the rendering shows the four
panels with the meshes in their colours, the moved part in orange, and the
colour key.  A step longer than a second gets a progress line on a
terminal, and none elsewhere.  A run that needs more memory than the process
may have is refused before it allocates, with the figure."""

import math
import os
import pty
import re
import resource
import shutil
import struct
import subprocess
import zlib

import pytest

from objtools import TOOL, cylinder, listing, obj_text, obj_text_fast, run, write


def read_png(path):
    """Width, height and rows of RGB(A) tuples of an 8-bit, non-interlaced
    PNG, as rsvg-convert writes them."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat = 8, b""
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0
        elif kind == b"IDAT":
            idat += body
        at += 12 + size
    channels = 3 if colour == 2 else 4
    raw, stride = zlib.decompress(idat), width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


@pytest.fixture(scope="module")
def tubes(tmp_path_factory):
    d = tmp_path_factory.mktemp("tubes")
    v, f = cylinder(160, 160)
    write(d / "main.obj", obj_text_fast(v, f))
    v, _ = cylinder(160, 160, bulge=0.3)
    write(d / "main.bulge.obj", obj_text_fast(v))
    v, f = cylinder(150, 150, radius=1.05, height=1.5, phase=0.37)
    write(d / "guest.obj", obj_text_fast(v, f))
    return d


def tube_arguments(d, *extra):
    return ["--main", str(d / "main.obj"), "--main-shape", str(d / "main.bulge.obj"), "--guest", str(d / "guest.obj"),
            *extra]


def test_large_preview_is_small_and_renders(tubes, tmp_path):
    result = run(tube_arguments(tubes, "--out", "out.obj"), tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    svg = (tmp_path / "out.svg").read_bytes()
    # 4 panels of 25 000 to 47 000 polygons each: as one element per
    # polygon, some 12 MB.
    assert len(svg) < 2_000_000, len(svg)
    assert svg.count(b"<") < 100
    assert svg.count(b"<image ") == 4
    for text in (b"main at rest", b"main in its shape", b"guest at rest", b"guest deformed",
                 b"colour: distance moved from rest", b"linearGradient"):
        assert text in svg, text
    if not shutil.which("rsvg-convert"):
        pytest.skip("no rsvg-convert (Debian: librsvg2-bin)")
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "out.png"), str(tmp_path / "out.svg")], check=True,
                   capture_output=True, timeout=120)
    width, height, rows = read_png(tmp_path / "out.png")
    size = re.search(rb'<svg [^>]*width="([0-9.]+)" height="([0-9.]+)"', svg)
    assert (width, height) == (round(float(size.group(1))), round(float(size.group(2))))

    boxes = [tuple(float(v) for v in m) for m in
             re.findall(rb'<image x="([0-9.]+)" y="([0-9.]+)" width="([0-9.]+)" height="([0-9.]+)"', svg)]
    def pixel(box, fx, fy):
        x, y, w, h = box
        return rows[int(y + fy * h)][int(x + fx * w)]

    def bluish(p): return p[2] > p[0] + 40 and p[2] > p[1]
    def greenish(p): return p[1] > p[0] + 30 and p[1] > p[2]
    def orange(p): return p[0] > 150 and p[0] > p[1] + 60 and p[0] > p[2] + 80

    # The tubes stand upright in the front view: the main is blue in the
    # middle of the first two panels, the guest green over grey in the
    # others, and somewhere the bulge shows orange.
    assert bluish(pixel(boxes[0], 0.5, 0.5)) and bluish(pixel(boxes[1], 0.3, 0.5))
    assert greenish(pixel(boxes[2], 0.5, 0.5)) and greenish(pixel(boxes[3], 0.3, 0.5))
    assert any(orange(pixel(boxes[b], fx / 20, fy / 20)) for b in (1, 3) for fx in range(20) for fy in range(20))
    assert rows[2][2] == (255, 255, 255)


def slow_library():
    path = os.environ.get("QUORVEL_SLOW_LIBRARY")
    if not path:
        pytest.skip("QUORVEL_SLOW_LIBRARY not set")
    return os.path.abspath(path)


SMALL_MAIN = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


def small_scene(d):
    write(d / "main.obj", obj_text(SMALL_MAIN, [(0, 1, 2)]))
    write(d / "main.moved.obj", obj_text([(0.0, 0.0, 0.5), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))
    write(d / "guest.obj", obj_text([(0.1, 0.1, 0.0), (0.9, 0.1, 0.0)]))
    return ["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", "guest.obj", "--out", "out.obj"]


def test_large_progress_on_a_terminal_only(tmp_path):
    args = small_scene(tmp_path) + ["--lib", slow_library()]
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([TOOL, *args], cwd=tmp_path, stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end closed
                break
            if not chunk:
                break
            seen += chunk
        proc.stdout.read()
        assert proc.wait(timeout=120) == 0, seen
    finally:
        os.close(master)
    assert re.search(rb"quorvel-transfer: binding \.\.\. done in [0-9.]+ s\r?\n", seen), seen
    for short in (b"reading", b"applying", b"writing"):
        assert short not in seen, seen  # steps of a few milliseconds say nothing

    # The same run with standard error going to a pipe: not a line.
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stderr == b""


@pytest.mark.skipif(bool(os.environ.get("QUORVEL_SANITIZED")),
                    reason="AddressSanitizer reserves more address space than the cap allows")
def test_large_memory_beyond_reach_is_refused_with_the_figure(tmp_path):
    guest_count, k = 200_000, 64
    write(tmp_path / "main.obj", obj_text(SMALL_MAIN))
    write(tmp_path / "main.moved.obj", obj_text([(0.0, 0.0, 0.5), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))
    write(tmp_path / "guest.obj", "".join("v %d.5 0.25 0\n" % (i % 1000) for i in range(guest_count)))
    limit = 1 << 30

    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    before = listing(tmp_path)
    result = run(["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", "guest.obj", "-k", str(k),
                  "--out", "out.obj"], tmp_path, preexec_fn=cap)
    message = result.stderr.decode()
    assert result.returncode == 1, message
    assert message.count("\n") == 1 and "guest.obj" in message and "ulimit -v" in message, message
    need = re.search(r"needs about ([0-9.]+) GB", message)
    # Each influence slot is a 128-byte property record and two doubles.
    assert need and float(need.group(1)) * 1e9 >= 0.95 * guest_count * k * 144, message
    assert listing(tmp_path) == before


def capped(limit):
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return cap


def huge_accessor_glb(path, count):
    """A small .glb whose one mesh's POSITION accessor has `count` elements
    and no bufferView: legal, all zeros, and as large as the count says."""
    from gltftools import write_gltf
    doc = {"asset": {"version": "2.0"}, "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
           "nodes": [{"mesh": 0}], "accessors": [{"componentType": 5126, "count": count, "type": "VEC3",
                                                  "min": [0, 0, 0], "max": [0, 0, 0]}]}
    write_gltf(path, doc)
    return str(path)


# name, the guest file made, -k, cap of the address space (None: none), what the one line says
READING = [
    ("accessor-larger-than-the-memory", lambda d: huge_accessor_glb(d / "shirt.glb", 268_435_455), "1", 2 << 30,
     "of memory to be read"),
    ("accessor-more-than-a-binding", lambda d: huge_accessor_glb(d / "shirt.glb", 10 ** 8), "4", 1 << 30,
     "more vertices than one binding takes"),
    ("obj-larger-than-the-memory", lambda d: sparse_file(d / "shirt.obj", 1 << 30), "4", 700 << 20,
     "of memory to be read"),
]


def sparse_file(path, size):
    """A file of NUL bytes that takes no room on the disk."""
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


@pytest.mark.skipif(bool(os.environ.get("QUORVEL_SANITIZED")),
                    reason="AddressSanitizer reserves more address space than the cap allows")
@pytest.mark.parametrize("name,make,k,limit,message", READING, ids=[c[0] for c in READING])
def test_reading_is_under_the_memory_check(tmp_path, name, make, k, limit, message):
    write(tmp_path / "main.obj", obj_text(SMALL_MAIN))
    write(tmp_path / "main.moved.obj", obj_text([(0.0, 0.0, 0.5), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))
    guest = make(tmp_path)
    before = listing(tmp_path)
    done = run(["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", guest, "-k", k,
                "--out", "out" + (".glb" if guest.endswith(".glb") else ".obj")], tmp_path,
               preexec_fn=capped(limit) if limit else None)
    err = done.stderr.decode()
    assert done.returncode == 1, err
    assert err.count("\n") == 1 and guest in err and message in err, err
    assert listing(tmp_path) == before


def open_tube(columns, rows, radius, height):
    """Walls only: every polygon stands upright, edge-on from above."""
    v = [(radius * math.cos(2 * math.pi * c / columns), -height / 2 + height * r / (rows - 1),
          radius * math.sin(2 * math.pi * c / columns)) for r in range(rows) for c in range(columns)]
    f = [(r * columns + c, r * columns + (c + 1) % columns, (r + 1) * columns + (c + 1) % columns, (r + 1) * columns + c)
         for r in range(rows - 1) for c in range(columns)]
    return v, f


@pytest.mark.parametrize("size", ["vector", "raster"])
def test_top_view_shows_upright_walls_and_captions_fit(tmp_path, size):
    if not shutil.which("rsvg-convert"):
        pytest.skip("no rsvg-convert (Debian: librsvg2-bin)")
    n = 24 if size == "vector" else 300
    main, mf = open_tube(n, n, 1.0, 2.0)
    guest, gf = open_tube(n, n // 2, 1.1, 1.5)
    long_name = "shirt-" + "x" * 120 + ".obj"
    write(tmp_path / "main.obj", obj_text_fast(main, mf))
    write(tmp_path / "main.s.obj", obj_text_fast([(x * 1.1, y, z * 1.1) for x, y, z in main]))
    write(tmp_path / long_name, obj_text_fast(guest, gf))
    done = run(["--main", "main.obj", "--main-shape", "main.s.obj", "--guest", long_name, "--out", "out.obj",
                "--svg", "out.svg", "--view", "top"], tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    svg = (tmp_path / "out.svg").read_text()
    captions = re.findall(r'<text x="([0-9.]+)" y="[0-9.]+" font-size="11" fill="#555">([^<]*)</text>', svg)
    lefts = sorted({float(x) for x, _ in captions})
    for x, text in captions:
        # no caption reaches the next panel at 6.7 units a character
        nxt = [l for l in lefts if l > float(x)]
        if nxt:
            assert len(text) * 6.7 <= nxt[0] - float(x), text
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "out.png"), str(tmp_path / "out.svg")], check=True,
                   capture_output=True, timeout=120)
    width, height, rows = read_png(tmp_path / "out.png")
    # The guest at rest (third panel) in its green, seen from above: a ring.
    third = lefts[2] if len(lefts) > 2 else width / 2
    green = sum(1 for row in rows for p in row[int(third):int(third) + 250] if p[1] > p[0] + 15 and p[1] > p[2] + 5)
    assert green > 200, green
