"""Measures, inside the running host, where its records keep the fields the
library reads: every offset is found by searching a record's bytes for a value
the host's Python API gives (an address from as_pointer(), a count, a name),
never by reading at an offset taken from the library.

Writes {"host": version, "bits": 64|32, "offsets": {field: offset}} as JSON
to the path after "--".  Only mapped, readable memory is read.
"""

import ctypes
import json
import struct
import sys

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


def mesh_object(name, count):
    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(count)
    mesh.vertices.foreach_set("co", [0.25 * i + 0.125 * a for i in range(count) for a in range(3)])
    ob = bpy.data.objects.new(name, mesh)
    ob.shape_key_add(name="Basis")
    ob.shape_key_add(name="Second")
    return ob, mesh


def main():
    out = sys.argv[sys.argv.index("--") + 1]
    obs = [mesh_object("qvmeasure%d" % i, n) for i, n in enumerate((37, 41))]
    global RANGES
    RANGES = readable_ranges()
    ob, mesh = obs[0]
    key = mesh.shape_keys
    kb0, kb1 = key.key_blocks[0], key.key_blocks[1]
    o = {}

    name = b"OB" + ob.name.encode()
    o["ID.name"] = read(ob.as_pointer(), 256).index(name + b"\0")
    o["Object.data"] = find_pointer(ob.as_pointer(), 2048, mesh.as_pointer(), "Object.data")
    o["Mesh.key"] = find_pointer(mesh.as_pointer(), 2048, key.as_pointer(), "Mesh.key")
    o["Mesh.mvert"] = find_pointer(mesh.as_pointer(), 2048, mesh.vertices[0].as_pointer(), "Mesh.mvert")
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
    v0, v1 = mesh.vertices[0].as_pointer(), mesh.vertices[1].as_pointer()
    o["MVert stride"] = v1 - v0
    o["MVert.co"] = only([off for off in range(0, o["MVert stride"] - 11, 4)
                          if struct.unpack_from("<3f", read(v1 + off, 12)) == tuple(mesh.vertices[1].co)],
                         "MVert.co")

    # ID.properties: the one address-sized field of the object that changes
    # from null when it gets its first custom property and leads to a group
    # whose member carries that property's name.
    before = dict(words(ob.as_pointer(), 1024, PTR, PSIZE))
    probe = "qvmeasure_member"
    ob[probe] = 1234567
    ob["qvmeasure_second"] = 2.5
    ob["qvmeasure_list"] = [[0.5, 1.5, 2.5], [3.5, 4.5]]
    RANGES = readable_ranges()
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
        json.dump({"host": bpy.app.version_string, "bits": BITS, "offsets": o}, f, indent=1, sort_keys=True)
    for ob_, mesh_ in obs:
        bpy.data.objects.remove(ob_)
        bpy.data.meshes.remove(mesh_)


main()
