"""Every coordinate is read once and rounded correctly to the nearest 32-bit
float, ties to even, against a reference computed here with exact rational
arithmetic.  The decimals are the hard ones: exact midpoints between two
floats, a hair above and below them, decimals of few digits that fall on a
midpoint at large magnitudes, subnormals and underflow.

Main vertex i rests at (0, 0, 10 i) and guest vertex i a quarter above it,
so with K = 1 each guest vertex follows its own main vertex with weight 1:
its new x and y are 0 + (shape - 0), which is the shape's number as read."""

import random
import struct
from decimal import Decimal, getcontext
from fractions import Fraction

import pytest

from objtools import Obj, f32_bits, obj_text, round_to_f32, run, write

FIXED = [
    "8.22e9", "2.19127e8", "-8.31191e7", "2.83e9", "-9.7377275e6", "1.4937904e9",  # midpoints in few digits
    "16777217", "0.1", "-0.3", "+0.5", "1e-40", "-1e-40", "7.006492321624086e-46", "7.0064923e-46",
    "1e-50", "-1e-50", "3.4028235e38", "-3.4028234e38", "1.17549435e-38", "0",
]


def hard_decimals(count, seed=20240601):
    """Midpoints between neighbouring floats written out exactly, and the
    same a hair above and below."""
    getcontext().prec = 80
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        x = round_to_f32(repr(rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-12, 12)))
        if x == 0:
            continue
        up = struct.unpack("<f", struct.pack("<I", struct.unpack("<I", f32_bits(x))[0] + 1))[0]  # the next float
        mid = (Fraction(x) + Fraction(up)) / 2
        for nudge in (0, Fraction(1, 10 ** 45), -Fraction(1, 10 ** 45)):
            v = mid + nudge * abs(mid)
            out.append(format(Decimal(v.numerator) / Decimal(v.denominator), ".70E"))
    return out


def test_numbers_round_correctly(tmp_path):
    numbers = FIXED + hard_decimals(120)
    if len(numbers) % 2:
        numbers.append("0.25")
    pairs = [(numbers[2 * i], numbers[2 * i + 1]) for i in range(len(numbers) // 2)]
    main = [(0.0, 0.0, 10.0 * i) for i in range(len(pairs))]
    guest = [(0.0, 0.0, 10.0 * i + 0.25) for i in range(len(pairs))]
    shape = "".join("v %s %s %r\n" % (x, y, 10.0 * i) for i, (x, y) in enumerate(pairs))
    write(tmp_path / "main.obj", obj_text(main))
    write(tmp_path / "main.moved.obj", shape)
    write(tmp_path / "guest.obj", obj_text(guest))
    result = run(["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", "guest.obj", "-k", "1",
                  "--out", "out.obj"], tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    out = Obj(tmp_path / "out.obj")
    for i, (x, y) in enumerate(pairs):
        line = out.lines[out.vertex_lines[i]].split()
        for text, got in ((x, line[1]), (y, line[2])):
            expect = 0.0 + (round_to_f32(text) - 0.0)  # float arithmetic, as the host does it
            assert f32_bits(round_to_f32(got.decode())) == f32_bits(expect), (text, got)


# name, guest text: inputs at the edges of what is valid, which must be taken
VALID_CASES = [
    ("negative-indices", "v 0.1 0.1 0\nv 0.9 0.1 0\nv 0.1 0.9 0\nf -3 -2 -1\nv 0.2 0.2 0\nf 1 -1 3\n"),
    ("forward-reference", "f 1 2 3\nv 0.1 0.1 0\nv 0.9 0.1 0\nv 0.1 0.9 0\n"),
    ("full-references", "v 0.1 0.1 0\nv 0.9 0.1 0\nv 0.1 0.9 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2//1 -1/-1/-1\nl 1 2\np 3\n"),
    ("underflow-and-plus", "v 1e-50 -1e-60 +0.25\nv 0.9 7e-46 0\nv 0.1 0.9 1e-45\n"),
]


@pytest.mark.parametrize("name,text", VALID_CASES, ids=[c[0] for c in VALID_CASES])
def test_numbers_valid_edges_are_taken(tmp_path, name, text):
    write(tmp_path / "main.obj", obj_text([(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))
    write(tmp_path / "main.moved.obj", obj_text([(0.0, 0.0, 0.5), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]))
    write(tmp_path / "guest.obj", text)
    result = run(["--main", "main.obj", "--main-shape", "main.moved.obj", "--guest", "guest.obj", "--out", "out.obj"],
                 tmp_path)
    assert result.returncode == 0, result.stderr.decode()
    assert len(Obj(tmp_path / "out.obj").vertices) == text.count("v ")
