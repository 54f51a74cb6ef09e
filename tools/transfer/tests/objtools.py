"""What the tool's tests share: running it, and reading OBJ files on their own
terms (Python's float parsing, rounded to 32-bit float like the host's data),
independently of the tool's reader."""

import math
import os
import struct
import subprocess
import time
from fractions import Fraction

TOOL = os.path.abspath(os.environ["QUORVEL_TRANSFER"])


def f32(x):
    """x rounded to the nearest 32-bit float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


VALIDATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "validate.js")


def validator_issues(path):
    """The Khronos glTF validator's issues on a file: (severity, code, pointer) each."""
    import json
    done = subprocess.run(["node", VALIDATOR, str(path)], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    return [(m["severity"], m["code"], m["pointer"]) for m in map(json.loads, done.stdout.decode().splitlines())]


def check_gltf_output(output, guest, errors_of_the_guest=False):
    """No error in the output, and no warning of a kind its guest did not
    have; with errors_of_the_guest (files broken on purpose, not made by
    these tests) the errors the guest has are allowed too."""
    issues = validator_issues(output)
    had = {(severity, code) for severity, code, _ in validator_issues(guest)
           if severity == 1 or (severity == 0 and errors_of_the_guest)}
    new = [i for i in issues if i[0] <= 1 and (i[0], i[1]) not in had]
    assert not new, (output, new)


def run(args, cwd, errors_of_the_guest=False, **kwargs):
    if "stdout" not in kwargs and "stderr" not in kwargs:
        kwargs["capture_output"] = True
    done = subprocess.run([TOOL, *args], cwd=cwd, timeout=600, **kwargs)
    # Every glTF file the tool writes goes past the validator.
    if done.returncode == 0 and "--guest" in args:
        guest = os.path.join(str(cwd), str(args[args.index("--guest") + 1]))
        said = b"".join(x for x in (done.stdout, done.stderr) if isinstance(x, bytes)).decode(errors="replace")
        for line in said.splitlines():
            if line.startswith("output    ") and line.lower().endswith((".glb", ".gltf")):
                output = os.path.join(str(cwd), line[10:])
                if os.path.isfile(output) and os.path.isfile(guest):
                    check_gltf_output(output, guest, errors_of_the_guest)
    return done


def split_lines(data):
    """Lines with their terminators, split where OBJ readers split them."""
    lines, start, i = [], 0, 0
    while i < len(data):
        if data[i:i + 2] == b"\r\n":
            lines.append(data[start:i + 2]); i += 2; start = i
        elif data[i:i + 1] in (b"\n", b"\r"):
            lines.append(data[start:i + 1]); i += 1; start = i
        else:
            i += 1
    if start < len(data):
        lines.append(data[start:])
    return lines


def is_vertex_line(line):
    s = line.lstrip(b" \t")
    return len(s) > 1 and s[:1] == b"v" and s[1:2] in (b" ", b"\t")


def vertex(line):
    return tuple(f32(float(t)) for t in line.split()[1:4])


class Obj:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        self.lines = split_lines(self.data)
        self.vertex_lines = [i for i, ln in enumerate(self.lines) if is_vertex_line(ln)]
        self.vertices = [vertex(self.lines[i]) for i in self.vertex_lines]


def write(path, text):
    with open(path, "w", newline="") as f:
        f.write(text)
    return str(path)


def obj_text(vertices, faces=(), head=""):
    out = head
    out += "".join("v %r %r %r\n" % v for v in vertices)
    out += "".join("f " + " ".join(str(i + 1) for i in face) + "\n" for face in faces)
    return out


def listing(directory):
    return sorted(os.listdir(directory))


def f32_bits(x):
    return struct.pack("<f", x)


def round_to_f32(text):
    """The binary32 value nearest to the decimal text, ties to even, by
    exact rational arithmetic (no float parser in between); None when it
    overflows."""
    value = Fraction(text)
    if value == 0:
        return -0.0 if text.lstrip().startswith("-") else 0.0
    sign = -1.0 if value < 0 else 1.0
    a = abs(value)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    q = max(e - 23, -149)  # 24 significant bits, subnormals below 2^-126
    scaled = a / Fraction(2) ** q
    n = scaled.numerator // scaled.denominator
    rest = scaled - n
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2 == 1):
        n += 1
    exact = Fraction(n) * Fraction(2) ** q
    if exact >= Fraction(2) ** 128:  # rounded up to infinity
        return None
    return sign * float(exact)


def cylinder(columns, rows, radius=1.0, height=2.0, phase=0.0, bulge=0.0):
    """A closed tube of columns x rows vertices with quads between them; with
    bulge, a round bump on one side (as a shape of the plain tube)."""
    vertices = []
    for j in range(rows):
        y = -height / 2 + height * j / (rows - 1)
        for i in range(columns):
            a = 2 * math.pi * (i + phase) / columns
            r = radius + bulge * math.exp(-((a - 1.0) ** 2 + (y - 0.2) ** 2) / 0.1)
            vertices.append((r * math.cos(a), y, r * math.sin(a)))
    faces = []
    for j in range(rows - 1):
        for i in range(columns):
            a, b = j * columns + i, j * columns + (i + 1) % columns
            faces.append((a, b, b + columns, a + columns))
    return vertices, faces


def obj_text_fast(vertices, faces=()):
    """obj_text for large meshes: fixed decimals, one join."""
    out = ["v %.6f %.6f %.6f\n" % v for v in vertices]
    out += ["f %d %d %d %d\n" % (a + 1, b + 1, c + 1, d + 1) for a, b, c, d in faces]
    return "".join(out)


def temporaries(directory):
    """The hidden staged files an interrupted or failed run could leave."""
    return [n for n in os.listdir(directory) if n.startswith(".") and n not in (".", "..")]


def staged(directory, name, order):
    """The size of the staged file of output `name` in directory, or None
    while there is none.  A file staged without a name (O_TMPFILE) is seen
    through the descriptors of the process that holds it, which opens them
    in the order the outputs are listed in `order`."""
    for t in temporaries(directory):
        if t.startswith("." + name + "."):
            try:
                return os.stat(os.path.join(directory, t)).st_size
            except FileNotFoundError:
                return None
    prefix = os.path.realpath(str(directory)) + "/#"
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = sorted(int(fd) for fd in os.listdir("/proc/%s/fd" % pid)
                         if int(fd) > 2 and os.readlink("/proc/%s/fd/%s" % (pid, fd)).startswith(prefix))
            if fds:
                i = order.index(name)
                return os.stat("/proc/%s/fd/%d" % (pid, fds[i])).st_size if i < len(fds) else None
        except OSError:
            continue
    return None


def interrupt_at(proc, reached, sig, timeout=120):
    """Sends sig to a running tool once reached() holds, and waits for it to
    end; fails if the tool ends first or the moment never comes."""
    deadline = time.monotonic() + timeout
    try:
        while not reached():
            assert proc.poll() is None, "the run ended before the point was reached: %r" % proc.stderr.read()
            assert time.monotonic() < deadline, "the point never came"
            time.sleep(0.0005)
        proc.send_signal(sig)
        proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
