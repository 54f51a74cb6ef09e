"""Measures, inside the running host, where its records keep the fields the
library reads: every offset is found by searching a record's bytes for a value
the host's Python API gives (an address from as_pointer(), a count, a name),
never by reading at an offset taken from the library.

Writes {"host": version, "bits": 64|32, "positions": "mvert" | "customdata" |
"attributes", "layer": the position layer's name ("" for an unnamed one),
"offsets": {field: value}} as JSON to the path after "--".  Which way the
host keeps vertex positions is measured too: a mesh record field that points
at them (mvert), a layer array that holds their address (customdata), or an
attribute storage object reached through two more indirections (attributes).
Only mapped, readable memory is read.
"""

import ctypes
import json
import struct
import sys
from functools import reduce
from math import gcd

import bpy

BITS = struct.calcsize("P") * 8
PTR = "<Q" if BITS == 64 else "<I"
PSIZE = BITS // 8


def readable_ranges():
    ranges = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            span, perms = line.split()[:2]
            if perms[0] == "r":
                lo, hi = (int(x, 16) for x in span.split("-"))
                ranges.append((lo, hi))
    return ranges


RANGES = readable_ranges()


def remap():
    """The host allocates as the measurement goes: read the map afresh."""
    global RANGES
    RANGES = readable_ranges()


def mapped(address, size=1):
    return any(lo <= address and address + size <= hi for lo, hi in RANGES)


def read(address, size):
    for lo, hi in RANGES:
        if lo <= address and address + size <= hi:
            return ctypes.string_at(address, size)
    raise ValueError("0x%x (+%d) is not mapped" % (address, size))


def read_upto(address, size):
    """Up to size bytes from address, as far as the memory there is mapped."""
    for lo, hi in RANGES:
        if lo <= address < hi:
            return ctypes.string_at(address, min(size, hi - address))
    raise ValueError("0x%x is not mapped" % address)


def words(address, size, fmt, step):
    data = read_upto(address, size)
    size = len(data)
    width = struct.calcsize(fmt)
    return [(off, struct.unpack_from(fmt, data, off)[0]) for off in range(0, size - width + 1, step)]


def pointer_at(address):
    return struct.unpack(PTR, read(address, PSIZE))[0]


def only(found, what):
    found = sorted(set(found))
    if len(found) != 1:
        raise AssertionError("%s: found at %r" % (what, found))
    return found[0]


def find_pointer(record, size, value, what):
    return only([off for off, v in words(record, size, PTR, PSIZE) if v == value], what)


def find_int(records, size, values, what):
    """The one offset where each record holds its own count."""
    common = None
    for record, value in zip(records, values):
        hits = {off for off, v in words(record, size, "<i", 4) if v == value}
        common = hits if common is None else common & hits
    return only(common, what)


def holds(address, size, value):
    """The address-aligned offsets in [address, address + size) that hold value."""
    if not address or not mapped(address):
        return []
    return [off for off, v in words(address, size, PTR, PSIZE) if v == value]


def mesh_object(name, count):
    """A mesh of count vertices with a strip of triangles (so that vertices,
    edges, faces and corners come in different numbers) and two shape keys."""
    mesh = bpy.data.meshes.new(name)
    verts = [(0.25 * i, 0.25 * i + 0.125, 0.25 * i + 0.25) for i in range(count)]
    faces = [(i, i + 1, i + 2) for i in range(0, count - 2, 2)]
    mesh.from_pydata(verts, [], faces)
    mesh.update()
    ob = bpy.data.objects.new(name, mesh)
    ob.shape_key_add(name="Basis")
    ob.shape_key_add(name="Second")
    return ob, mesh


def longest_name(collection_new, remove):
    """How many bytes the longest name the host keeps has: it cuts a longer
    one to what its fixed-size field holds (less the terminating zero), or
    refuses it; then the longest it takes is the one."""
    def kept(length):
        try:
            item = collection_new("q" * length)
        except (RuntimeError, ValueError):
            item = None
        if item is None:
            return None
        kept_length = len(item.name.encode())
        remove(item)
        return kept_length

    cut = kept(1000)
    if cut is not None:
        assert cut < 1000, "a name of 1000 bytes kept whole"
        return cut
    lo, hi = 1, 1000
    assert kept(lo) == lo, "a one-letter name refused"
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if kept(mid) is None:
            hi = mid
        else:
            lo = mid
    assert kept(lo) == lo, "a name of %d bytes cut" % lo
    return lo


# ---- vertex positions --------------------------------------------------------

# Attributes the measurement adds to each mesh: several on the vertices, of
# two kinds that share a type and two that do not, and some on the other
# domains, so that a layer's size, its type numbering and the choice by name
# all rest on more than one layer.
EXTRA = (("qvextra", "FLOAT_VECTOR", "POINT"), ("qvextra2", "FLOAT_VECTOR", "POINT"),
         ("qvfloat", "FLOAT", "POINT"), ("qvint", "INT", "POINT"),
         ("qvface", "FLOAT", "FACE"), ("qvedge", "FLOAT_VECTOR", "EDGE"), ("qvcorner", "INT", "CORNER"))


def add_attributes(mesh):
    for name, kind, domain in EXTRA:
        attr = mesh.attributes.new(name, kind, domain)
        values = [0.5 + 0.25 * i for i in range(len(attr.data) * (3 if kind == "FLOAT_VECTOR" else 1))]
        if kind == "INT":
            values = [int(7 + 3 * v) for v in values]
        attr.data.foreach_set("vector" if kind == "FLOAT_VECTOR" else "value", values)


def element_address(mesh, name):
    """Where the host keeps element 0 of a vertex attribute's values."""
    return mesh.attributes[name].data[0].as_pointer()


def position_stride(mesh, o):
    v0, v1 = mesh.vertices[0].as_pointer(), mesh.vertices[1].as_pointer()
    o["position stride"] = v1 - v0
    o["position co"] = only([off for off in range(0, o["position stride"] - 11, 4)
                             if struct.unpack_from("<3f", read(v1 + off, 12)) == tuple(mesh.vertices[1].co)],
                            "position co")


def layer_arrays(mesh):
    """The offsets of the address-sized fields of the mesh record that lead
    to memory holding the addresses of the positions and of every added
    vertex attribute's values: a vertex layer array."""
    wanted = [mesh.vertices[0].as_pointer()] + [element_address(mesh, n) for n, _kind, domain in EXTRA
                                                 if domain == "POINT"]
    return [off for off, v in words(mesh.as_pointer(), 2048, PTR, PSIZE)
            if v and all(holds(v, 8192, w) for w in wanted)]


def measure_customdata(obs, o):
    """The vertex custom data: a layer array, a type map and a layer count,
    with one layer whose data pointer is the position array."""
    (_ob, mesh), (_ob2, mesh2) = obs
    # The custom data record begins at its layer array pointer: the fields
    # that belong to it (type map, count) all follow that pointer.
    vdata = only(layer_arrays(mesh), "Mesh.vdata")
    o["Mesh.vdata"] = vdata
    o["CustomData.layers"] = 0

    def array(m):
        return pointer_at(m.as_pointer() + vdata)

    # The layer count: the one int of the custom data that goes up by one
    # each time the host adds a vertex layer, whatever its type (the
    # capacity grows in steps; the type map's entries, which also move up
    # when a layer of a lower type comes in, stay put for the higher types).
    def ints(m):
        return dict(words(m.as_pointer() + vdata, 512, "<i", 4))

    steps = [ints(mesh2)]
    for kind in [item.identifier for item in bpy.types.Attribute.bl_rna.properties["data_type"].enum_items]:
        try:
            mesh2.attributes.new("qvgrow_" + kind.lower(), kind, "POINT")
        except (RuntimeError, TypeError):
            continue
        remap()
        steps.append(ints(mesh2))
    assert len(steps) > 5, "the host made only %d vertex layers" % (len(steps) - 1)
    totlayer = only([off for off in steps[0]
                     if all(b[off] - a[off] == 1 for a, b in zip(steps, steps[1:]))], "CustomData.totlayer")
    o["CustomData.totlayer"] = totlayer
    count = ints(mesh)[totlayer]

    # The layer records: the positions' and each added vertex attribute's
    # data pointer and name are somewhere in the array; the records are the
    # greatest common step of those places apart (two layers of one type lie
    # side by side, so the step is one record, not a multiple).
    base = array(mesh)
    names = [n for n, _kind, domain in EXTRA if domain == "POINT"]
    datas = {"": only(holds(base, 8192, mesh.vertices[0].as_pointer()), "the position layer")}
    for n in names:
        datas[n] = only(holds(base, 8192, element_address(mesh, n)), "the layer of %s" % n)
    block = read_upto(base, 8192)
    name_at = {n: only([i for i in range(len(block)) if block[i:i + len(n) + 1] == n.encode() + b"\0"
                        and (i == 0 or block[i - 1] == 0)], "the name of %s" % n) for n in names}
    size = reduce(gcd, [abs(a - b) for a in datas.values() for b in datas.values() if a != b])
    assert size >= 2 * PSIZE, "layer records %d bytes apart" % size
    o["CustomDataLayer size"] = size
    o["CustomDataLayer.data"] = only([at % size for at in datas.values()], "CustomDataLayer.data")
    o["CustomDataLayer.name"] = only([at % size for at in name_at.values()], "CustomDataLayer.name")
    index = {n: at // size for n, at in datas.items()}
    assert max(index.values()) < count, "a layer past the count"

    # The type: an int of each record, equal for two layers of one kind,
    # different for layers of different kinds, and such that a run of ints
    # right after the layer pointer maps every type to its first layer and
    # every absent type to -1 (the type map); the run ends where an int no
    # longer fits that (the layer count, or padding before it).
    kinds = {n: kind for n, kind, _domain in EXTRA}
    found = []
    layers = read(base, count * size)
    cd = read(mesh.as_pointer() + vdata, 512)
    for toff in range(0, size - 3, 4):
        types = [struct.unpack_from("<i", layers, i * size + toff)[0] for i in range(count)]
        by_name = {n: types[index[n]] for n in names}
        if any((by_name[a] == by_name[b]) != (kinds[a] == kinds[b]) for a in names for b in names):
            continue
        if min(types) < 0:
            continue
        first = {}
        for i, t in enumerate(types):
            first.setdefault(t, i)
        for start in range(PSIZE, totlayer, 4):
            n = 0
            while start + 4 * n + 4 <= totlayer:
                entry = struct.unpack_from("<i", cd, start + 4 * n)[0]
                if entry != first.get(n, -1):
                    break
                n += 1
            if n > max(types):
                found.append((toff, start, n))
    o["CustomDataLayer.type"], o["CustomData.typemap"], o["CustomData.typemap count"] = only(
        found, "CustomDataLayer.type and CustomData.typemap")
    toff = o["CustomDataLayer.type"]
    pos = index[""]
    o["position type"] = struct.unpack_from("<i", layers, pos * size + toff)[0]
    noff = o["CustomDataLayer.name"]
    layer = layers[pos * size + noff:pos * size + o["CustomDataLayer.data"]].split(b"\0")[0].decode()
    # The layer is told from the others by its type and its name: no other
    # layer has both.
    same = [i for i in range(count)
            if struct.unpack_from("<i", layers, i * size + toff)[0] == o["position type"]
            and layers[i * size + noff:i * size + noff + len(layer) + 1] == layer.encode() + b"\0"]
    assert same == [pos], "the position layer is not the only one of its type and name: %r" % same

    # The name's size: the longest name the host keeps, and its zero.  The
    # bytes alone cannot tell it (padding may follow the name before the
    # data pointer); a layer of that name shows it whole, its zero right
    # after, all before the data pointer.
    longest = longest_name(lambda n: mesh.attributes.new(n, "FLOAT", "POINT"), mesh.attributes.remove)
    o["CustomDataLayer.name size"] = longest + 1
    assert noff + longest + 1 <= o["CustomDataLayer.data"], "the name runs into the data pointer"
    far = mesh.attributes.new("q" * longest, "FLOAT", "POINT")
    remap()
    count = ints(mesh)[totlayer]
    layers = read(array(mesh), count * size)
    only([i for i in range(count)
          if layers[i * size + noff:i * size + noff + longest + 1] == b"q" * longest + b"\0"], "the longest name")
    mesh.attributes.remove(far)
    return layer


def measure_attributes(obs, o):
    """The attribute storage: a mesh field leads to an object holding the
    address of a dense array of attribute addresses and their count; each
    attribute holds its name (a std::string: data pointer, length), domain,
    type, data pointer and element count."""
    (_ob, mesh), (_ob2, mesh2) = obs
    assert not layer_arrays(mesh), "a layer array of the mesh holds the position array's address"
    # The second mesh has one attribute more, so that the count tells.
    mesh2.attributes.new("qvmore", "FLOAT", "POINT")
    remap()

    def names_of(record):
        """The names a Python attribute has that a field of record leads to, by field."""
        hits = {}
        for off, v in words(record, 256, PTR, PSIZE):
            if v and mapped(v, 2):
                text = read_upto(v, 300).split(b"\0")[0].decode("utf-8", "replace")
                hits[off] = text
        return hits

    def arrays(m):
        """(mesh field, storage field) pairs: the storage field leads to as
        many attribute addresses as the host's Python lists attributes, each
        to a record naming one of them, all named, one holding the position
        array's address."""
        py = sorted(a.name for a in m.attributes)
        positions = m.vertices[0].as_pointer()
        found = []
        for off, storage in words(m.as_pointer(), 2048, PTR, PSIZE):
            if not storage or not mapped(storage, 256):
                continue
            for koff, keys in words(storage, 256, PTR, PSIZE):
                if not keys or not mapped(keys, len(py) * PSIZE):
                    continue
                attrs = [v for _o, v in words(keys, len(py) * PSIZE, PTR, PSIZE)][:len(py)]
                if not all(a and mapped(a, 256) for a in attrs):
                    continue
                if not any(holds(a, 256, positions) for a in attrs):
                    continue
                named = [set(names_of(a).values()) & set(py) for a in attrs]
                if all(named) and set.union(*named) == set(py):
                    found.append((off, koff))
        return found

    o["Mesh.attributes"], o["AttributeStorage.array"] = only(
        set(arrays(mesh)) & set(arrays(mesh2)), "Mesh.attributes")

    def storage(m):
        return pointer_at(m.as_pointer() + o["Mesh.attributes"])

    o["AttributeStorage.count"] = only(
        reduce(set.intersection, [{off for off, v in words(storage(m), 256, PTR, PSIZE) if v == len(m.attributes)}
                                  for m in (mesh, mesh2)]), "AttributeStorage.count")

    def records(m):
        keys = pointer_at(storage(m) + o["AttributeStorage.array"])
        count = pointer_at(storage(m) + o["AttributeStorage.count"])
        return [v for _o, v in words(keys, count * PSIZE, PTR, PSIZE)]

    attrs = records(mesh)
    py = {a.name: a for a in mesh.attributes}
    size = 256
    # The name: the one address-sized field of every attribute that leads to
    # a zero-terminated name the host's Python gives, and the one field
    # holding that name's length.
    named = {a: {(off, t) for off, t in names_of(a).items() if t in py} for a in attrs}
    name_offs = reduce(set.intersection, [{off for off, _t in hits} for hits in named.values()])
    o["Attribute.name"] = only(name_offs, "Attribute.name")
    by_name = {}
    for a in attrs:
        text = [t for off, t in named[a] if off == o["Attribute.name"]][0]
        by_name[text] = a
    assert set(by_name) == set(py), "attributes %r, the host's Python gives %r" % (sorted(by_name), sorted(py))
    o["Attribute.name length"] = only(
        reduce(set.intersection, [{off for off, v in words(a, size, PTR, PSIZE) if v == len(n.encode())}
                                  for n, a in by_name.items()]), "Attribute.name length")

    # Domain and type: the byte of every attribute whose values are equal
    # exactly when the host's Python gives the same domain (type).
    bytes_of = {n: read(a, size) for n, a in by_name.items()}

    def telling(key):
        return [off for off in range(size)
                if all((bytes_of[a][off] == bytes_of[b][off]) == (key(py[a]) == key(py[b]))
                       for a in py for b in py)]

    o["Attribute.domain"] = only(telling(lambda a: a.domain), "Attribute.domain")
    o["Attribute.type"] = only(telling(lambda a: a.data_type), "Attribute.type")
    o["position domain"] = bytes_of["position"][o["Attribute.domain"]]
    o["position type"] = bytes_of["position"][o["Attribute.type"]]
    assert py["position"].domain == "POINT" and py["position"].data_type == "FLOAT_VECTOR"

    # The data pointer: the one field holding, in each attribute with values,
    # the address of its element 0 (for the positions: vertices[0]); and the
    # count: the one field holding each attribute's element count.  An
    # attribute the host made with one value for all its elements keeps
    # that value alone, in another form of these fields, until Python asks
    # for its elements: every attribute's are asked for first.
    element0 = {n: py[n].data[0].as_pointer() for n in py if len(py[n].data)}
    remap()
    o["Attribute.data"] = only(
        reduce(set.intersection, [set(holds(by_name[n], size, address)) for n, address in element0.items()]),
        "Attribute.data")
    # It leads to the floats themselves, not to a record that shares them.
    data = pointer_at(by_name["position"] + o["Attribute.data"])
    assert data == mesh.vertices[0].as_pointer()
    assert struct.unpack("<3f", read(data, 12)) == tuple(mesh.vertices[0].co)
    o["Attribute.count"] = only(
        reduce(set.intersection, [{off for off, v in words(by_name[n], size, PTR, PSIZE) if v == len(py[n].data)}
                                  for n in py]), "Attribute.count")
    return "position"


def main():
    out = sys.argv[sys.argv.index("--") + 1]
    obs = [mesh_object("qvmeasure%d" % i, n) for i, n in enumerate((37, 41))]
    remap()
    ob, mesh = obs[0]
    key = mesh.shape_keys
    kb0, kb1 = key.key_blocks[0], key.key_blocks[1]
    o = {}

    name = b"OB" + ob.name.encode()
    o["ID.name"] = read(ob.as_pointer(), 256).index(name + b"\0")
    # The name's size: the two-letter code, the longest name the host keeps,
    # and its zero (checked in the record of an object of that name).
    longest = longest_name(lambda n: bpy.data.objects.new(n, None), bpy.data.objects.remove)
    o["ID.name size"] = 2 + longest + 1
    far = bpy.data.objects.new("q" * 1000, None)
    remap()
    assert read(far.as_pointer() + o["ID.name"], o["ID.name size"]) == b"OB" + b"q" * longest + b"\0"
    bpy.data.objects.remove(far)

    o["Object.data"] = find_pointer(ob.as_pointer(), 2048, mesh.as_pointer(), "Object.data")
    o["Mesh.key"] = find_pointer(mesh.as_pointer(), 2048, key.as_pointer(), "Mesh.key")
    o["Mesh.totvert"] = find_int([m.as_pointer() for _o, m in obs], 2048,
                                 [len(m.vertices) for _o, m in obs], "Mesh.totvert")
    # The ListBase: first block, then last block (the reference key also
    # points at the first).
    key_words = dict(words(key.as_pointer(), 1024, PTR, PSIZE))
    o["Key.block"] = only([off for off, v in key_words.items()
                           if v == kb0.as_pointer() and key_words.get(off + PSIZE) == kb1.as_pointer()],
                          "Key.block")
    o["KeyBlock.next"] = find_pointer(kb0.as_pointer(), 256, kb1.as_pointer(), "KeyBlock.next")
    o["KeyBlock.totelem"] = find_int([kb0.as_pointer()], 64, [len(mesh.vertices)], "KeyBlock.totelem")
    o["KeyBlock.data"] = find_pointer(kb0.as_pointer(), 256, kb0.data[0].as_pointer(), "KeyBlock.data")

    # Positions: a field of the mesh record holding their address (an array
    # of vertex records), else a layer of the vertex custom data, else the
    # attribute storage.
    direct = holds(mesh.as_pointer(), 2048, mesh.vertices[0].as_pointer())
    layer = ""
    if direct:
        positions = "mvert"
        o["Mesh.mvert"] = only(direct, "Mesh.mvert")
    else:
        for m in obs:
            add_attributes(m[1])
        remap()
        if layer_arrays(mesh):
            positions = "customdata"
            layer = measure_customdata(obs, o)
        else:
            positions = "attributes"
            layer = measure_attributes(obs, o)
    remap()
    position_stride(mesh, o)

    # ID.properties: the one address-sized field of the object that changes
    # from null when it gets its first custom property and leads to a group
    # whose member carries that property's name (a host that keeps a second
    # group for its own properties leaves that one null here).
    before = dict(words(ob.as_pointer(), 1024, PTR, PSIZE))
    probe = "qvmeasure_member"
    ob[probe] = 1234567
    ob["qvmeasure_second"] = 2.5
    ob["qvmeasure_list"] = [[0.5, 1.5, 2.5], [3.5, 4.5]]
    remap()
    after = dict(words(ob.as_pointer(), 1024, PTR, PSIZE))
    changed = [off for off in after if before[off] == 0 and after[off] != 0]
    o["ID.properties"] = only(changed, "ID.properties")
    group = after[o["ID.properties"]]

    # The group's members: its ListBase holds the address of a record whose
    # name is the first property's.
    def named(address, text):
        try:
            data = read(address, 128 + len(text) + 1)
        except ValueError:
            return []
        return [off for off in range(0, 128, 4) if data[off:off + len(text) + 1] == text + b"\0"]

    member_ptrs = [(off, v) for off, v in words(group, 160, PTR, PSIZE) if v]
    o["IDProperty.data.group"], first = only(
        [(off, v) for off, v in member_ptrs if named(v, probe.encode())], "IDProperty.data.group")
    o["IDProperty.name"] = only(named(first, probe.encode()), "IDProperty.name")
    # next: the field that leads from each member to the following one.
    members = [v for off, v in words(first, 160, PTR, PSIZE) if v and named(v, b"qvmeasure_second")]
    assert members, "no member named qvmeasure_second after the first"
    second = members[0]
    third = [v for off, v in words(second, 160, PTR, PSIZE) if v and named(v, b"qvmeasure_list")]
    assert third, "no member named qvmeasure_list after the second"
    third = third[0]
    o["IDProperty.next"] = only(
        [off for off, v in words(first, 160, PTR, PSIZE)
         if v == second and struct.unpack(PTR, read(second + off, PSIZE))[0] == third], "IDProperty.next")
    o["IDProperty.data.val"] = only([off for off, v in words(first, 160, "<i", 4) if v == 1234567],
                                    "IDProperty.data.val")
    assert only([off for off, v in words(second, 160, "<d", 4) if v == 2.5], "double") == o["IDProperty.data.val"]
    # The list: its len is 2 and its data pointer leads to records one
    # stride apart whose data pointers lead to the doubles and whose len is
    # their count.
    lens = [off for off, v in words(third, 160, "<i", 4) if v == 2]
    found = []
    for off, element in words(third, 160, PTR, PSIZE):
        if not element:
            continue
        try:
            for stride in range(64, 257, 4):
                for poff, values in words(element, 160, PTR, PSIZE):
                    if not values or poff >= 128:
                        continue
                    try:
                        if struct.unpack("<3d", read(values, 24)) != (0.5, 1.5, 2.5):
                            continue
                        nxt = struct.unpack(PTR, read(element + stride + poff, PSIZE))[0]
                        if struct.unpack("<2d", read(nxt, 16)) == (3.5, 4.5):
                            found.append((off, poff, stride))
                    except ValueError:
                        pass
        except ValueError:
            pass
    pointer_off, element_pointer, stride = only(found, "IDProperty.data.pointer")
    assert pointer_off == element_pointer, "the list and its elements keep their data apart"
    o["IDProperty.data.pointer"] = pointer_off
    o["IDProperty array stride"] = stride
    element = struct.unpack(PTR, read(third + pointer_off, PSIZE))[0]
    o["IDProperty.len"] = only(set(lens) & {off for off, v in words(element, 160, "<i", 4) if v == 3},
                               "IDProperty.len")

    with open(out, "w") as f:
        json.dump({"host": bpy.app.version_string, "bits": BITS, "positions": positions, "layer": layer,
                   "offsets": o}, f, indent=1, sort_keys=True)
    for ob_, mesh_ in obs:
        bpy.data.objects.remove(ob_)
        bpy.data.meshes.remove(mesh_)


main()
