#!/usr/bin/env python3
"""Meshes for the quorvel-transfer benchmark: a tube of SIDE x SIDE vertices
with quads (main.obj), the same tube with a round bump on one side
(main.bump.obj) and a wider, shorter tube with its own vertices (guest.obj).

    gen_meshes.py SIDE FOLDER"""

import math
import sys


def tube(path, side, radius, height, phase, bump=0.0, faces=True):
    with open(path, "w") as f:
        lines = []
        for j in range(side):
            y = -height / 2 + height * j / (side - 1)
            for i in range(side):
                a = 2 * math.pi * (i + phase) / side
                r = radius + bump * math.exp(-((a - 1.0) ** 2 + (y - 0.2) ** 2) / 0.1)
                lines.append("v %.7g %.7g %.7g\n" % (r * math.cos(a), y, r * math.sin(a)))
        f.write("".join(lines))
        if faces:
            lines = []
            for j in range(side - 1):
                for i in range(side):
                    a, b = j * side + i + 1, j * side + (i + 1) % side + 1
                    lines.append("f %d %d %d %d\n" % (a, b, b + side, a + side))
            f.write("".join(lines))


side, folder = int(sys.argv[1]), sys.argv[2]
tube(folder + "/main.obj", side, 1.0, 2.0, 0.0)
tube(folder + "/main.bump.obj", side, 1.0, 2.0, 0.0, bump=0.3, faces=False)
tube(folder + "/guest.obj", side, 1.05, 1.5, 0.37)
