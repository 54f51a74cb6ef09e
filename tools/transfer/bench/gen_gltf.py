#!/usr/bin/env python3
"""Meshes for the glTF benchmark of quorvel-transfer: a tube of COLUMNS x
ROWS vertices with TARGETS morph targets, each a round bump at its own place
(main.glb), and a wider, shorter tube of half as many vertices (guest.glb).

    gen_gltf.py COLUMNS ROWS TARGETS FOLDER"""

import json
import math
import struct
import sys
from array import array


def tube(columns, rows, radius, height, phase):
    xyz = array("f")
    for j in range(rows):
        y = -height / 2 + height * j / (rows - 1)
        for i in range(columns):
            a = 2 * math.pi * (i + phase) / columns
            xyz.extend((radius * math.cos(a), y, radius * math.sin(a)))
    return xyz


def bump(columns, rows, height, t, targets):
    d = array("f")
    at, level = 2 * math.pi * t / targets, -0.6 + 1.2 * ((t * 7) % targets) / targets
    for j in range(rows):
        y = -height / 2 + height * j / (rows - 1)
        for i in range(columns):
            a = 2 * math.pi * i / columns
            da = (a - at + math.pi) % (2 * math.pi) - math.pi
            r = 0.3 * math.exp(-(da * da + (y - level) ** 2) / 0.05)
            d.extend((r * math.cos(a), 0.0, r * math.sin(a)) if r > 1e-6 else (0.0, 0.0, 0.0))
    return d


def glb(path, arrays, targets):
    data, views, accessors = bytearray(), [], []
    for xyz in arrays:
        views.append({"buffer": 0, "byteOffset": len(data), "byteLength": len(xyz) * 4})
        accessors.append({"bufferView": len(views) - 1, "componentType": 5126, "count": len(xyz) // 3, "type": "VEC3",
                          "min": [min(xyz[k::3]) for k in range(3)], "max": [max(xyz[k::3]) for k in range(3)]})
        data += xyz.tobytes()
    prim = {"attributes": {"POSITION": 0}}
    if targets:
        prim["targets"] = [{"POSITION": i + 1} for i in range(targets)]
    mesh = {"primitives": [prim]}
    if targets:
        mesh["extras"] = {"targetNames": ["bump%02d" % t for t in range(targets)]}
    doc = {"asset": {"version": "2.0"}, "buffers": [{"byteLength": len(data)}], "bufferViews": views,
           "accessors": accessors, "meshes": [mesh], "nodes": [{"mesh": 0}], "scenes": [{"nodes": [0]}], "scene": 0}
    text = json.dumps(doc).encode()
    text += b" " * (-len(text) % 4)
    body = struct.pack("<I4s", len(text), b"JSON") + text + struct.pack("<I4s", len(data), b"BIN\0") + data
    with open(path, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body)


columns, rows, targets, folder = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
main = tube(columns, rows, 1.0, 2.0, 0.0)
glb(folder + "/main.glb", [main] + [bump(columns, rows, 2.0, t, targets) for t in range(targets)], targets)
glb(folder + "/guest.glb", [tube(columns * 4 // 5, rows * 5 // 8, 1.05, 1.5, 0.37)], 0)
