"""glTF files for the tool's tests, written here rather than by hand, and
read back here on the format's own terms (Python's struct for the float
bits), independently of the tool's reader."""

import base64
import copy
import json
import os
import struct



def f32(x):
    """x rounded to the nearest 32-bit float (as objtools has it; this file
    is also used where the tool's own test setup is not)."""
    return struct.unpack("<f", struct.pack("<f", x))[0]

FLOAT, UBYTE, USHORT, UINT = 5126, 5121, 5123, 5125
SIZE = {5120: 1, 5121: 1, 5122: 2, 5123: 2, 5125: 4, 5126: 4}
CODE = {5120: "b", 5121: "B", 5122: "h", 5123: "H", 5125: "I", 5126: "f"}
WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4}


def pad4(data, byte=b"\0"):
    return data + byte * (-len(data) % 4)


class Builder:
    """A glTF document and its one buffer, grown a view at a time."""

    def __init__(self):
        self.doc = {"asset": {"version": "2.0", "generator": "quorvel-transfer tests"}}
        self.data = bytearray()

    def add(self, array, item):
        self.doc.setdefault(array, []).append(item)
        return len(self.doc[array]) - 1

    def view(self, data, stride=None, target=None):
        while len(self.data) % 4:
            self.data.append(0)
        v = {"buffer": 0, "byteOffset": len(self.data), "byteLength": len(data)}
        if stride:
            v["byteStride"] = stride
        if target:
            v["target"] = target
        self.data += data
        return self.add("bufferViews", v)

    def accessor(self, values, type="VEC3", ctype=FLOAT, minmax=False, normalized=False, **extra):
        """values: a list of tuples (or numbers for SCALAR)."""
        width = WIDTH[type]
        flat = [c for v in values for c in (v if width > 1 else (v,))]
        a = {"bufferView": self.view(struct.pack("<%d%s" % (len(flat), CODE[ctype]), *flat)),
             "componentType": ctype, "count": len(values), "type": type}
        if normalized:
            a["normalized"] = True
        if minmax:
            cols = [flat[i::width] for i in range(width)]
            a["min"] = [min(c) for c in cols]
            a["max"] = [max(c) for c in cols]
        a.update(extra)
        return self.add("accessors", a)

    def positions(self, vertices):
        return self.accessor([tuple(f32(c) for c in v) for v in vertices], minmax=True)

    def interleaved(self, vertices, normals):
        """POSITION and NORMAL in one view, 24 bytes a vertex."""
        data = b"".join(struct.pack("<6f", *p, *n) for p, n in zip(vertices, normals))
        view = self.view(data, stride=24, target=34962)
        pos = self.add("accessors", {"bufferView": view, "componentType": FLOAT, "count": len(vertices),
                                     "type": "VEC3", "min": [min(f32(v[i]) for v in vertices) for i in range(3)],
                                     "max": [max(f32(v[i]) for v in vertices) for i in range(3)]})
        nor = self.add("accessors", {"bufferView": view, "byteOffset": 12, "componentType": FLOAT,
                                     "count": len(vertices), "type": "VEC3"})
        return pos, nor

    def sparse(self, count, changes):
        """A VEC3 float accessor of zeros but for {index: (x, y, z)}: no bufferView of its own."""
        idx = sorted(changes)
        iv = self.view(struct.pack("<%dH" % len(idx), *idx))
        vv = self.view(b"".join(struct.pack("<3f", *changes[i]) for i in idx))
        return self.add("accessors", {"componentType": FLOAT, "count": count, "type": "VEC3",
                                      "min": [0, 0, 0], "max": [0, 0, 0],
                                      "sparse": {"count": len(idx), "indices": {"bufferView": iv, "componentType": USHORT},
                                                 "values": {"bufferView": vv}}})

    def save(self, path, buffer="bin", indent=None):
        """buffer: "bin" (the .glb's chunk, or NAME.bin beside a .gltf), "data" (a data URI), or a file name."""
        path = str(path)
        doc = json.loads(json.dumps(self.doc))
        data = bytes(self.data)
        if data:
            b = {"byteLength": getattr(self, "buffer_length", len(data))}
            glb = path.endswith(".glb")
            if buffer == "data":
                b["uri"] = "data:application/octet-stream;base64," + base64.b64encode(data).decode()
            elif buffer != "bin" or not glb:
                name = buffer if buffer != "bin" else os.path.basename(path).rsplit(".", 1)[0] + ".bin"
                b["uri"] = name
                with open(os.path.join(os.path.dirname(path), name), "wb") as f:
                    f.write(data)
            doc["buffers"] = [b] + doc.get("buffers", [])
        write_gltf(path, doc, data if (buffer == "bin" and path.endswith(".glb")) else None, indent)
        return path


def write_gltf(path, doc, chunk=None, indent=None):
    text = json.dumps(doc, indent=indent).encode()
    with open(path, "wb") as f:
        if str(path).endswith(".glb"):
            body = struct.pack("<I4s", len(pad4(text, b" ")), b"JSON") + pad4(text, b" ")
            if chunk is not None:
                body += struct.pack("<I4s", len(pad4(chunk)), b"BIN\0") + pad4(chunk)
            f.write(struct.pack("<4sII", b"glTF", 2, 12 + len(body)) + body)
        else:
            f.write(text)


class Gltf:
    """A glTF file read back: its JSON, its buffers, its accessors."""

    def __init__(self, path):
        self.path = str(path)
        raw = open(self.path, "rb").read()
        self.chunk = None
        if raw[:4] == b"glTF":
            magic, version, length = struct.unpack_from("<4sII", raw)
            assert version == 2 and length == len(raw)
            jl, jt = struct.unpack_from("<I4s", raw, 12)
            assert jt == b"JSON" and jl % 4 == 0
            self.text = raw[20:20 + jl]
            at = 20 + jl
            if at < len(raw):
                bl, bt = struct.unpack_from("<I4s", raw, at)
                assert bt == b"BIN\0" and bl % 4 == 0
                self.chunk = raw[at + 8:at + 8 + bl]
        else:
            self.text = raw
        self.doc = json.loads(self.text)
        self.buffers = []
        for i, b in enumerate(self.doc.get("buffers", [])):
            uri = b.get("uri")
            if uri is None:
                data = self.chunk
            elif uri.startswith("data:"):
                data = base64.b64decode(uri.split(",", 1)[1])
            else:
                from urllib.parse import unquote
                data = open(os.path.join(os.path.dirname(self.path), unquote(uri)), "rb").read()
            assert len(data) >= b["byteLength"]
            self.buffers.append(data[:b["byteLength"]])

    def raw(self, i):
        """The elements of accessor i, as tuples of their stored values (floats as float32 values)."""
        a = self.doc["accessors"][i]
        width, size = WIDTH[a["type"]], SIZE[a["componentType"]]
        fmt = "<%d%s" % (width, CODE[a["componentType"]])
        out = [(0,) * width] * a["count"]
        if "bufferView" in a:
            v = self.doc["bufferViews"][a["bufferView"]]
            stride = v.get("byteStride", width * size)
            base = v.get("byteOffset", 0) + a.get("byteOffset", 0)
            data = self.buffers[v["buffer"]]
            out = [struct.unpack_from(fmt, data, base + e * stride) for e in range(a["count"])]
        s = a.get("sparse")
        if s:
            iv, vv = self.doc["bufferViews"][s["indices"]["bufferView"]], self.doc["bufferViews"][s["values"]["bufferView"]]
            ic = CODE[s["indices"]["componentType"]]
            idx = struct.unpack_from("<%d%s" % (s["count"], ic), self.buffers[iv["buffer"]],
                                     iv.get("byteOffset", 0) + s["indices"].get("byteOffset", 0))
            for n, e in enumerate(idx):
                out[e] = struct.unpack_from(fmt, self.buffers[vv["buffer"]],
                                            vv.get("byteOffset", 0) + s["values"].get("byteOffset", 0) + n * width * size)
        return [tuple(x) for x in out]

    def raw_bytes(self, i):
        """The stored bytes of a dense, tightly packed accessor."""
        a = self.doc["accessors"][i]
        v = self.doc["bufferViews"][a["bufferView"]]
        n = a["count"] * WIDTH[a["type"]] * SIZE[a["componentType"]]
        start = v.get("byteOffset", 0) + a.get("byteOffset", 0)
        return self.buffers[v["buffer"]][start:start + n]

    def parts(self, mesh=0):
        """(primitive, POSITION accessor) of each distinct POSITION accessor, in primitive order."""
        seen, out = set(), []
        for p, prim in enumerate(self.doc["meshes"][mesh]["primitives"]):
            acc = prim["attributes"]["POSITION"]
            if acc not in seen:
                seen.add(acc)
                out.append((p, acc))
        return out

    def vertices(self, mesh=0):
        return [v for _p, acc in self.parts(mesh) for v in self.raw(acc)]

    def target(self, t, mesh=0):
        """Target t's deltas over the vertex list."""
        out = []
        prims = self.doc["meshes"][mesh]["primitives"]
        for p, acc in self.parts(mesh):
            tacc = prims[p].get("targets", [])[t].get("POSITION")
            n = self.doc["accessors"][acc]["count"]
            out += self.raw(tacc) if tacc is not None else [(0.0, 0.0, 0.0)] * n
        return out

    def names(self, mesh=0):
        return self.doc["meshes"][mesh].get("extras", {}).get("targetNames")


def bits(values):
    """Float triples as their bytes, for comparisons bit for bit (0.0 and -0.0 differ)."""
    return b"".join(struct.pack("<3f", *v) for v in values)


def sub(a, b):
    return tuple(f32(x - y) for x, y in zip(a, b))


def add(a, b):
    return tuple(f32(x + y) for x, y in zip(a, b))


def same_but_targets(before, after, mesh=0):
    """Everything of the guest's JSON but what counts its targets and the
    appended accessors, views and the buffer that took them."""
    a, b = copy.deepcopy(before.doc), copy.deepcopy(after.doc)
    # Accessors and views at the end that only replaced targets and
    # animation outputs used may be gone; none that anything else names.
    for key in ("accessors", "bufferViews"):
        keep = 0
        while keep < min(len(a[key]), len(b[key])) and a[key][keep] == b[key][keep]:
            keep += 1
        assert keep >= len(a[key]) - 2 * len(a["meshes"][mesh]["primitives"][0].get("targets", [])) - 2, key
    for doc in (a, b):
        for key in ("accessors", "bufferViews", "buffers"):
            doc.pop(key, None)
        m = doc["meshes"][mesh]
        m.pop("weights", None)
        m.get("extras", {}).pop("targetNames", None)
        if m.get("extras") == {}:
            m.pop("extras")
        for prim in m["primitives"]:
            prim.pop("targets", None)
        for node in doc.get("nodes", []):
            if node.get("mesh") == mesh:
                node.pop("weights", None)
        for anim in doc.get("animations", []):
            for s in anim["samplers"]:
                s.pop("output")
    assert a == b
