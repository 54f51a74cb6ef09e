"""What the tool's tests share: running it, and reading OBJ files on their own
terms (Python's float parsing, rounded to 32-bit float like the host's data),
independently of the tool's reader."""

import os
import struct
import subprocess

TOOL = os.path.abspath(os.environ["QUORVEL_TRANSFER"])


def f32(x):
    """x rounded to the nearest 32-bit float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def run(args, cwd):
    return subprocess.run([TOOL, *args], cwd=cwd, capture_output=True, timeout=600)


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
