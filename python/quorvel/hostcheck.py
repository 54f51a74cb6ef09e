"""Does a profile's layout match the records of the host we run in?

A quorvel file reads and writes the host's records at the offsets of the
profile it was built for.  Loaded into a host release with another layout it
would read and write the wrong memory of the host, so inside the host (where
``bpy`` imports) the package checks the profile before the first export is
called: it makes a small mesh object (three vertices, three shape keys, an
int, a string and a list of lists as custom properties, and for the custom
data and attribute paths a vertex attribute of every kind), linked to no
scene, reads its records at the profile's values and compares what it finds
with what the host's Python API says (addresses from ``as_pointer()``,
counts, names and values), then removes the object again.  It only reads,
and only memory that is mapped and readable (/proc/self/maps on Linux,
VirtualQuery on Windows).

Every field is checked on its own wherever the API gives a route to it, so
that the verdict names each field that differs, not only the first: both
ends of each list (the first and the last key block, the first and the last
custom property, each chain ending in null); the name field's size by the
length the host cuts an overlong object name to; the vertex positions along
the profile's own path (``Mesh.mvert``; the custom data's layer found
through its type map, the layers' size and fields placed by the data
addresses the API gives for the probe's attributes; the attribute storage's
array and count); the custom properties also where ``ID.properties`` is
wrong, by finding the group in the object's record.  Fields that can only be
reached through a wrong one are listed as not checked.

The host forbids making data in some contexts (an add-on's ``register()``, a
panel's ``draw()``); there ``check()`` says so with ``NotNow``, and the
package checks again at the first call.  A verdict is kept per layout, so
every file of one profile is checked once per process.
"""

import bisect
import ctypes
import struct
import sys

__all__ = ["HostMismatch", "NotNow", "check", "host_release", "in_host", "verify"]

_PROBE = "quorvel-layout-probe"
_INT_VALUE = 1234567
_TEXT = "abc"
_LIST = [[0.25, 0.75, -1.5], [2.5]]


class HostMismatch(OSError):
    """A quorvel file whose record layout is not the running host's."""


class NotNow(Exception):
    """The host does not allow making data here; check again later."""


def in_host():
    """True inside the host application (its Python API imports)."""
    try:
        import bpy  # noqa: F401
    except ImportError:
        return False
    return True


def host_release():
    """The running host's name and version, e.g. "Blender 2.83.5"."""
    import bpy
    return "Blender " + bpy.app.version_string


# ---- reading mapped memory only ----------------------------------------------------

class _LinuxMemory:
    def __init__(self):
        spans = []
        with open("/proc/self/maps") as maps:
            for line in maps:
                span, perms = line.split()[:2]
                if perms.startswith("r"):
                    lo, hi = span.split("-")
                    spans.append((int(lo, 16), int(hi, 16)))
        spans.sort()
        self.starts = [lo for lo, _ in spans]
        self.ranges = spans

    def readable(self, address, size):
        end = address + size
        while address < end:
            i = bisect.bisect_right(self.starts, address) - 1
            if i < 0 or not self.ranges[i][0] <= address < self.ranges[i][1]:
                return False
            address = self.ranges[i][1]
        return True


class _WindowsMemory:
    class _Info(ctypes.Structure):
        _fields_ = [("BaseAddress", ctypes.c_void_p), ("AllocationBase", ctypes.c_void_p),
                    ("AllocationProtect", ctypes.c_uint32), ("PartitionId", ctypes.c_uint16),
                    ("RegionSize", ctypes.c_size_t), ("State", ctypes.c_uint32),
                    ("Protect", ctypes.c_uint32), ("Type", ctypes.c_uint32)]

    _MEM_COMMIT = 0x1000
    _READABLE = 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80  # READONLY .. EXECUTE_WRITECOPY
    _GUARD_OR_NOACCESS = 0x100 | 0x01

    def __init__(self):
        self._query = ctypes.windll.kernel32.VirtualQuery
        self._query.argtypes = (ctypes.c_void_p, ctypes.POINTER(self._Info), ctypes.c_size_t)
        self._query.restype = ctypes.c_size_t

    def readable(self, address, size):
        end = address + size
        info = self._Info()
        while address < end:
            if not self._query(address, ctypes.byref(info), ctypes.sizeof(info)):
                return False
            if (info.State != self._MEM_COMMIT or not info.Protect & self._READABLE
                    or info.Protect & self._GUARD_OR_NOACCESS):
                return False
            address = (info.BaseAddress or 0) + info.RegionSize
        return True


class _Reader:
    """Reads host memory at the profile's offsets; None where it is not mapped."""

    def __init__(self, bits):
        self.psize = bits // 8
        self.pfmt = "<Q" if bits == 64 else "<I"
        self.memory = _WindowsMemory() if sys.platform.startswith("win") else _LinuxMemory()

    def bytes(self, address, size):
        if not address or address < 0 or not self.memory.readable(address, size):
            return None
        return ctypes.string_at(address, size)

    def unpack(self, fmt, address):
        data = self.bytes(address, struct.calcsize(fmt))
        return None if data is None else struct.unpack(fmt, data)

    def pointer(self, address):
        got = self.unpack(self.pfmt, address)
        return None if got is None else got[0]

    def int32(self, address):
        got = self.unpack("<i", address)
        return None if got is None else got[0]


    def int64(self, address):
        got = self.unpack("<q", address)
        return None if got is None else got[0]

    def uint8(self, address):
        got = self.unpack("<B", address)
        return None if got is None else got[0]

    def pointers(self, address, count):
        data = self.bytes(address, count * self.psize)
        return None if data is None else struct.unpack("<%d%s" % (count, self.pfmt[1]), data)

    def chunk(self, address, size):
        """Up to size bytes from address: as many of them as are mapped, halving down to 64."""
        while size >= 64:
            data = self.bytes(address, size)
            if data is not None:
                return data
            size //= 2
        return None


# ---- the probe ------------------------------------------------------------------

# Positions are compared with the probe's own values, chosen to be exact in
# 32-bit floats and distinct.  The object asks for a name longer than any
# host keeps: the host cuts it to what its name field holds, which tells
# that field's size.  Three shape keys and three custom properties give
# every list a first, a middle and a last element, so both ends of each
# list are compared; the int comes first, the list last.
_POSITIONS = [0.5, 1.0, 1.5, -2.0, 2.5, 3.0, 4.25, -5.5, 6.75, 8.0, -9.5, 10.25]
_OBJECT_NAME = _PROBE + "-" + "q" * 1000
_KEYS = ("Basis", "Probe", "Last")


def _api_name_bound():
    """The bytes an attribute's name may have, its terminator included, as
    the host's API states it; 0 where it states none."""
    import bpy
    try:
        return bpy.types.Attribute.bl_rna.properties["name"].length_max
    except (AttributeError, KeyError):
        return 0


def _layer_name(size):
    """The probe attribute that tests a layer name field of size bytes: a
    name that just fits it.  None that would not fit is made: a release that
    refuses one says so on the process's standard output, in the middle of
    whatever the add-on prints there."""
    return "qv" + "n" * (size - 3)


def _make_probe(profile):
    import bpy
    try:
        meshes, objects = bpy.data.meshes, bpy.data.objects
        mesh = meshes.new(_PROBE)
    except (AttributeError, RuntimeError) as e:
        raise NotNow(str(e)) from None
    ob = None
    try:
        mesh.vertices.add(len(_POSITIONS) // 3)
        mesh.vertices.foreach_set("co", _POSITIONS)
        ob = objects.new(_OBJECT_NAME, mesh)
        for name in _KEYS:
            ob.shape_key_add(name=name)
        ob["qv_int"] = _INT_VALUE
        ob["qv_text"] = _TEXT
        ob["qv_list"] = _LIST
        attributes = getattr(mesh, "attributes", None)
        if attributes is not None and profile.positions in ("customdata", "attributes"):
            # Boolean point attributes sort after the positions in the custom data.
            if profile.positions == "customdata" and profile.offsets.get("CustomDataLayer.name size", 0) > 3:
                attributes.new(_layer_name(profile.offsets["CustomDataLayer.name size"]), "BOOLEAN", "POINT")
            attributes.new("qv_face", "FLOAT", "FACE")
            attributes.new("qv_point", "INT", "POINT")
            if profile.positions == "customdata":
                # every kind of layer the API makes: the type map's highest entries in use
                kinds = bpy.types.Attribute.bl_rna.properties["data_type"].enum_items.keys()
                for kind in kinds:
                    try:
                        attributes.new("qv_" + kind.lower(), kind, "POINT")
                    except (TypeError, RuntimeError, ValueError):
                        pass
    except BaseException:
        _remove_probe(ob, mesh)
        raise
    return ob, mesh


def _remove_probe(ob, mesh):
    import bpy
    if ob is not None:
        if ob.data is not None and ob.data.shape_keys is not None:
            ob.shape_key_clear()  # frees the Key, which removing the mesh would leave behind
        bpy.data.objects.remove(ob)
    if mesh is not None:
        bpy.data.meshes.remove(mesh)


# ---- the comparison ---------------------------------------------------------------

# Fields whose value is a size, a count, a stride or a type number rather
# than an offset.
_VALUES = frozenset(("ID.name size", "IDProperty array stride", "position stride", "CustomData.typemap count",
                     "CustomDataLayer size", "CustomDataLayer.name size", "position type", "position domain"))


class _Faults:
    """What the comparison found wrong: one entry per field, and the fields it could not reach."""

    def __init__(self, profile):
        self.profile = profile
        self.o = profile.offsets
        self.items = []
        self.named = []
        self.unreached = []

    def bad(self, field, why):
        if field in self.named:
            return
        self.named.append(field)
        kind = "value" if field in _VALUES else "offset"
        self.items.append("%s (%s %d): %s" % (field, kind, self.o[field], why))

    def layer(self, why):
        self.items.append("the position layer %r: %s" % (self.profile.layer, why))

    def cannot_reach(self, fields):
        self.unreached.extend(f for f in fields if f not in self.unreached and f not in self.named)

    def result(self):
        items = list(self.items)
        if self.unreached:
            items.append("not checked, as the fields above lead to them: " + ", ".join(self.unreached))
        return items


def _compare(profile, ob, mesh):
    """The fields whose values do not hold, each with what was found."""
    from .profile import COMMON_FIELDS, PATH_FIELDS
    if profile.positions not in PATH_FIELDS:
        return ["positions: %r is no known position path" % (profile.positions,)]
    missing = [f for f in COMMON_FIELDS + PATH_FIELDS[profile.positions] if f not in profile.offsets]
    if missing:
        return ["the profile gives no value for %s" % ", ".join(missing)]
    c = _Faults(profile)
    r = _Reader(profile.bits)
    _compare_ids(r, c, ob, mesh)
    _compare_keys(r, c, mesh)
    _compare_positions(r, c, mesh)
    _compare_properties(r, c, ob)
    return c.result()


def _compare_ids(r, c, ob, mesh):
    o = c.o
    name = ("OB" + ob.name).encode("utf-8")
    kept = len(name) + 1
    if len(ob.name) >= len(_OBJECT_NAME):
        c.bad("ID.name size", "the host kept the probe's whole name of %d bytes" % kept)
    elif kept != o["ID.name size"]:
        c.bad("ID.name size", "the host keeps names of %d bytes with the terminator" % kept)
    # Compared within the profile's field only, never past its end.
    want = (name + b"\0")[:max(0, o["ID.name size"])]
    if not want or r.bytes(ob.as_pointer() + o["ID.name"], len(want)) != want:
        c.bad("ID.name", "the object's name is not there")
    if r.pointer(ob.as_pointer() + o["Object.data"]) != mesh.as_pointer():
        c.bad("Object.data", "does not hold the mesh's address")
    if r.int32(mesh.as_pointer() + o["Mesh.totvert"]) != len(mesh.vertices):
        c.bad("Mesh.totvert", "does not hold the vertex count")


def _compare_keys(r, c, mesh):
    o = c.o
    key = mesh.shape_keys
    blocks = [kb.as_pointer() for kb in key.key_blocks]
    if r.pointer(mesh.as_pointer() + o["Mesh.key"]) != key.as_pointer():
        c.bad("Mesh.key", "does not hold the shape keys' address")
    ends = r.pointers(key.as_pointer() + o["Key.block"], 2)
    if ends != (blocks[0], blocks[-1]):
        c.bad("Key.block", "does not hold the first and the last key block's addresses")
    chain, at = [], blocks[0]
    while at and len(chain) <= len(blocks):
        chain.append(at)
        at = r.pointer(at + o["KeyBlock.next"])
    if chain != blocks or at != 0:
        c.bad("KeyBlock.next", "does not lead from the first key block through the others to the end")
    for i, kb in enumerate(key.key_blocks):
        if r.int32(blocks[i] + o["KeyBlock.totelem"]) != len(kb.data):
            c.bad("KeyBlock.totelem", "key block %d does not hold its count" % i)
        data = r.pointer(blocks[i] + o["KeyBlock.data"])
        n = len(kb.data)
        if data != kb.data[0].as_pointer() or r.unpack("<3f", data) != tuple(kb.data[0].co) or \
                r.unpack("<3f", data + 12 * (n - 1)) != tuple(kb.data[n - 1].co):
            c.bad("KeyBlock.data", "key block %d's positions are not there" % i)


# ---- positions ------------------------------------------------------------------------

def _compare_positions(r, c, mesh):
    o = c.o
    verts = mesh.vertices
    # The host may move the array when Python touches the vertices: the
    # addresses are taken once, after the last touch, and used at once.
    coords = [tuple(verts[0].co), tuple(verts[len(verts) - 1].co)]
    first, second, last = verts[0].as_pointer(), verts[1].as_pointer(), verts[len(verts) - 1].as_pointer()
    stride = second - first
    if stride != o["position stride"]:
        c.bad("position stride", "the host's vertices lie %d bytes apart" % stride)
    if r.unpack("<3f", first + o["position co"]) != coords[0] or \
            r.unpack("<3f", last + o["position co"]) != coords[1]:
        c.bad("position co", "the first and the last vertex's positions are not there")
    if c.profile.positions == "mvert":
        if r.pointer(mesh.as_pointer() + o["Mesh.mvert"]) != first:
            c.bad("Mesh.mvert", "does not hold the first vertex's address")
    elif c.profile.positions == "customdata":
        _compare_customdata(r, c, mesh, first)
    else:
        _compare_attributes(r, c, mesh, first)


_CUSTOMDATA_REACHED = ("CustomData.typemap", "CustomData.typemap count", "CustomData.totlayer",
                       "CustomDataLayer size", "CustomDataLayer.type", "CustomDataLayer.name",
                       "CustomDataLayer.data", "position type")


def _layer_pointers(mesh):
    """{address of a vertex attribute's data: its data type} for every vertex attribute the host's API
    gives with data; the layers holding them tell the layer records' size and fields."""
    found = {}
    for a in getattr(mesh, "attributes", None) or ():
        if a.domain == "POINT" and len(a.data):
            found[a.data[0].as_pointer()] = a.data_type
    return found


def _gcd(values):
    out = 0
    for v in values:
        while v:
            out, v = v, out % v
    return out


def _compare_customdata(r, c, mesh, positions):
    """The position layer, reached as the library reaches it: the vertex custom data's type map gives
    the first layer of the position type, the layer name picks among those of that type.  The layers
    of the probe's attributes, whose data addresses the host's API gives, tell where the layers lie
    and how far apart, so that each field is checked with the host's values of the others."""
    o = c.o
    mesh_at, psize = mesh.as_pointer(), r.psize
    known = _layer_pointers(mesh)
    known.setdefault(positions, "positions")
    ptype, count = o["position type"], o["CustomData.typemap count"]
    name_size = o["CustomDataLayer.name size"]

    def slots_in(layers):
        """{offset in the layer array: data type} of the known data addresses, or None."""
        chunk = r.chunk(layers, 16384) if layers else None
        if chunk is None:
            return None
        found = {}
        for at in range(0, len(chunk) - psize + 1, psize):
            value = struct.unpack_from(r.pfmt, chunk, at)[0]
            if value in known:
                found.setdefault(value, at)
        return found if positions in found else None

    vdata = o["Mesh.vdata"]
    layers = r.pointer(mesh_at + vdata + o["CustomData.layers"])
    slots = slots_in(layers)
    if slots is None:
        found = [x for x in range(0, 4096, psize)
                 if slots_in(r.pointer(mesh_at + x + o["CustomData.layers"])) is not None]
        if not found:
            c.bad("Mesh.vdata", "no layer array holding the positions' address is reached through it "
                                "and CustomData.layers")
            c.bad("CustomData.layers", "no layer array holding the positions' address is reached through it")
            c.cannot_reach(_CUSTOMDATA_REACHED)
            return
        vdata = min(found, key=lambda x: abs(x - vdata))
        c.bad("Mesh.vdata", "the vertex custom data's layer array is not reached through it "
                            "(with CustomData.layers, the host has the custom data at %d)" % vdata)
        layers = r.pointer(mesh_at + vdata + o["CustomData.layers"])
        slots = slots_in(layers)
    cd = mesh_at + vdata

    # The layers' size and where a layer holds its data's address.
    size, data_at = o["CustomDataLayer size"], o["CustomDataLayer.data"]
    offsets = sorted(slots.values())
    step = _gcd(b - a for a, b in zip(offsets, offsets[1:]))
    if step >= 4 * psize:
        if step != size:
            c.bad("CustomDataLayer size", "the host's layers lie %d bytes apart" % step)
            size = step
        if offsets[0] % step != data_at:
            c.bad("CustomDataLayer.data", "the host's layers hold their data's address at %d" % (offsets[0] % step))
            data_at = offsets[0] % step
    elif size <= 0 or any((at - data_at) % size or at < data_at for at in offsets):
        c.bad("CustomDataLayer size", "the layers' data addresses do not lie that far apart")
        c.bad("CustomDataLayer.data", "the layers' data addresses do not lie there")
        c.cannot_reach(_CUSTOMDATA_REACHED)
        return
    index = {(slots[a] - data_at) // size: kind for a, kind in known.items() if a in slots}
    position = (slots[positions] - data_at) // size
    last_known = max(index)

    type_at = o["CustomDataLayer.type"]

    def layer_type(i):
        return r.int32(layers + i * size + type_at)

    # The type field: one number per kind of data, ascending with the layers.
    by_kind = sorted(((i, layer_type(i), kind) for i, kind in index.items()))
    numbers = {}
    for _, t, kind in by_kind:
        numbers.setdefault(kind, set()).add(t)
    typed = [t for _, t, _ in by_kind]
    if None in typed or typed != sorted(typed) or any(len(v) != 1 for v in numbers.values()) or \
            len(set(typed)) != len(numbers):
        c.bad("CustomDataLayer.type", "the layers' types read there do not follow the host's data types")
        c.cannot_reach(("CustomData.typemap", "CustomData.typemap count", "CustomData.totlayer", "position type"))
        types = None
    else:
        # A fresh mesh has no vertex layers but those its attributes give,
        # and the positions' where the API does not list them.
        total = r.int32(cd + o["CustomData.totlayer"])
        expected = sum(1 for a in getattr(mesh, "attributes", None) or () if a.domain == "POINT") + \
            (0 if known[positions] != "positions" else 1)
        if total != expected or not last_known < total <= 512:
            c.bad("CustomData.totlayer", "holds %s; the host's probe mesh has %d vertex layers" % (total, expected))
            total = last_known + 1
        types = [layer_type(i) for i in range(total)]
        if types[position] != ptype:
            c.bad("position type", "the positions' layer is of type %d" % types[position])
        typemap = r.unpack("<%di" % count, cd + o["CustomData.typemap"]) if 0 < count <= 4096 else None
        if typemap is None:
            c.bad("CustomData.typemap count", "%d entries cannot be read" % count)
        else:
            firsts = {}
            for i, t in enumerate(types):
                firsts.setdefault(t, i)
            wrong = [t for t, e in enumerate(typemap) if e != firsts.get(t, -1)]
            if max(types) >= count:
                c.bad("CustomData.typemap count", "the type map of %d entries has none for type %d"
                      % (count, max(types)))
            elif wrong and min(wrong) > max(types):
                c.bad("CustomData.typemap count", "the type map of %d entries reads past its end (types %s)"
                      % (count, ", ".join(map(str, wrong[:4]))))
            elif wrong:
                c.bad("CustomData.typemap", "does not give the first layer of types %s"
                      % ", ".join(map(str, wrong[:6])))

    name_at = o["CustomDataLayer.name"]

    def layer_name(i):
        raw = r.bytes(layers + i * size + name_at, max(1, min(name_size, size)))
        return None if raw is None else raw.split(b"\0", 1)[0]

    # The name's size: the API's own bound on an attribute's name, where it
    # gives one (the terminator included), and the probe's attribute whose
    # name just fits it kept whole; the name field, on that attribute.
    attributes = getattr(mesh, "attributes", None)
    fits = _layer_name(name_size) if name_size > 3 else None
    api_names = [a.name for a in attributes] if attributes is not None else []
    bound = _api_name_bound()
    if name_size <= 3 or name_at < 0 or name_at + name_size > size:
        c.bad("CustomDataLayer.name size", "%d bytes at CustomDataLayer.name do not fit a layer" % name_size)
    elif bound and bound != name_size:
        c.bad("CustomDataLayer.name size", "the host's layer names have %d bytes" % bound)
    elif fits not in api_names:
        c.bad("CustomDataLayer.name size", "the host keeps layer names of another length (%s)" % (
            "it has no attribute API" if attributes is None else "a name of %d bytes was not kept" % len(fits)))
    elif fits.encode() not in [layer_name(i) for i in range(last_known + 1)]:
        c.bad("CustomDataLayer.name", "no layer's name there is the probe attribute's %r" % fits)
    if layer_name(position) != c.profile.layer.encode():
        c.layer("the positions' layer is named %r" % (layer_name(position) or b"").decode("utf-8", "replace"))


_ATTRIBUTE_REACHED = ("AttributeStorage.array", "AttributeStorage.count", "Attribute.name", "Attribute.name length",
                      "Attribute.domain", "Attribute.type", "Attribute.data", "Attribute.count",
                      "position type", "position domain")


def _compare_attributes(r, c, mesh, positions):
    """The position attribute, reached as the library reaches it: the vertex attribute of the
    position type named as the profile's layer, in the mesh's attribute storage (a dense array of
    the attributes' addresses and their count).  The array is read as long as the host's API says,
    so that the count field is checked on its own."""
    o = c.o
    attributes = getattr(mesh, "attributes", None)
    api = {a.name: (a.domain, a.data_type) for a in attributes} if attributes is not None else {}
    storage = r.pointer(mesh.as_pointer() + o["Mesh.attributes"])
    if not storage or r.chunk(storage, 256) is None or not api:
        c.bad("Mesh.attributes", "does not lead to the attribute storage")
        c.cannot_reach(_ATTRIBUTE_REACHED)
        return
    if r.int64(storage + o["AttributeStorage.count"]) != len(api):
        c.bad("AttributeStorage.count", "does not hold the host's %d attributes' count" % len(api))

    def name_of(p):
        data, length = r.pointer(p + o["Attribute.name"]), r.int64(p + o["Attribute.name length"])
        if data is None or length is None or not 0 < length <= 4096:
            return None
        raw = r.bytes(data, length)
        return None if raw is None else raw.decode("utf-8", "replace")

    def attributes_at(array_at):
        items = r.pointers(r.pointer(storage + array_at) or 0, len(api))
        return items if items is not None and all(r.bytes(p, 64) for p in items) else None

    items = attributes_at(o["AttributeStorage.array"])
    names = [name_of(p) for p in items] if items else None
    if names is None or set(names) != set(api):
        # Another array in the storage whose attributes carry the host's names at the profile's
        # offsets: then the array field is wrong, not the name's.
        elsewhere = [x for x in range(0, 256, r.psize) if x != o["AttributeStorage.array"] and attributes_at(x)
                     and set(name_of(p) for p in attributes_at(x)) == set(api)]
        if elsewhere or items is None:
            c.bad("AttributeStorage.array", "does not lead to the attributes%s"
                  % (" (the host has them at %d)" % elsewhere[0] if elsewhere else ""))
            if not elsewhere:
                c.cannot_reach(_ATTRIBUTE_REACHED[2:])
                return
            items = attributes_at(elsewhere[0])
            names = [name_of(p) for p in items]
        else:
            readable = all(r.bytes(r.pointer(p + o["Attribute.name"]) or 0, 1) for p in items)
            c.bad("Attribute.name length" if readable else "Attribute.name",
                  "the attributes' names read are %s; the host's are %s" % (sorted(map(str, names)), sorted(api)))
    by_name = {n: p for n, p in zip(names, items) if n is not None}
    for field, which, want in (("Attribute.domain", 0, "position domain"), ("Attribute.type", 1, "position type")):
        # One number per kind of the host's API, the same for the same kind.
        seen = {}
        for n, p in by_name.items():
            if n in api:
                seen.setdefault(api[n][which], set()).add(r.uint8(p + o[field]))
        numbers = [s for s in seen.values()]
        if not seen or any(len(s) != 1 or None in s for s in numbers) or \
                len(set().union(*numbers)) != len(numbers):
            c.bad(field, "the attributes' %s read there do not follow the host's" % ("domains" if which == 0 else "types"))
        elif c.profile.layer in by_name:
            got = r.uint8(by_name[c.profile.layer] + o[field])
            if got != o[want]:
                c.bad(want, "the host's attribute %r has %d" % (c.profile.layer, got))
    attribute = by_name.get(c.profile.layer)
    if attribute is None or api.get(c.profile.layer, ("POINT",))[0] != "POINT":
        c.layer("no vertex attribute of that name is read in the storage")
        c.cannot_reach(("Attribute.data", "Attribute.count"))
        return
    if r.pointer(attribute + o["Attribute.data"]) != positions:
        c.bad("Attribute.data", "the position attribute does not hold the positions' address")
    point = by_name.get("qv_point")
    if r.int64(attribute + o["Attribute.count"]) != len(mesh.vertices) or \
            (point is not None and r.int64(point + o["Attribute.count"]) != len(mesh.vertices)):
        c.bad("Attribute.count", "the vertex attributes do not hold the vertex count")


# ---- custom properties --------------------------------------------------------------

def _find_group(r, ob_at, names):
    """(ID.properties, the group, IDProperty.data.group, IDProperty.name) as found in the host: the
    pointer of the object record that leads to a list whose first and last members carry the first
    and last custom property's names; None if there is none."""
    first, last = names[0].encode() + b"\0", names[-1].encode() + b"\0"
    record = r.chunk(ob_at, 1024)
    if record is None:
        return None
    for at in range(0, len(record) - r.psize + 1, r.psize):
        group = struct.unpack_from(r.pfmt, record, at)[0]
        head = r.chunk(group, 256) if group else None
        if head is None:
            continue
        for g in range(0, len(head) - 2 * r.psize + 1, r.psize):
            head_first, head_last = struct.unpack_from("<2" + r.pfmt[1], head, g)
            member = r.chunk(head_first, 128) if head_first else None
            n = member.find(first) if member else -1
            if n >= 0 and r.bytes(head_last + n, len(last)) == last:
                return at, group, g, n
    return None


_PROPERTY_FIELDS = ("IDProperty.next", "IDProperty.name", "IDProperty.data.pointer", "IDProperty.data.group",
                    "IDProperty.data.val", "IDProperty.len", "IDProperty array stride")


def _compare_properties(r, c, ob):
    """The custom properties' group: members in order, an int, a string, a list of lists.  Each field
    is checked with the host's own values of the fields before it, found in the host where the
    profile's are wrong, so that one wrong field does not hide the others."""
    o = c.o
    ob_at, psize = ob.as_pointer(), r.psize
    names = list(ob.keys())
    coded = [n.encode() + b"\0" for n in names]

    def named(address, n, offset):
        return address and r.bytes(address + offset, len(coded[n])) == coded[n]

    group = r.pointer(ob_at + o["ID.properties"])
    ends = r.pointers(group + o["IDProperty.data.group"], 2) if group else None
    G, N = o["IDProperty.data.group"], o["IDProperty.name"]
    if not (ends and named(ends[0], 0, N) and named(ends[1], -1, N)):
        found = _find_group(r, ob_at, names)
        if found is None:
            c.bad("ID.properties", "does not lead to the custom properties, nor are they found elsewhere")
            c.cannot_reach(_PROPERTY_FIELDS)
            return
        at, group, G, N = found
        if at != o["ID.properties"]:
            c.bad("ID.properties", "does not lead to the custom properties (the host has them at %d)" % at)
        if G != o["IDProperty.data.group"]:
            c.bad("IDProperty.data.group", "does not lead to the first and last custom property "
                                           "(the host has them at %d)" % G)
        if N != o["IDProperty.name"]:
            c.bad("IDProperty.name", "the custom properties' names are not there (the host has them at %d)" % N)
        ends = r.pointers(group + G, 2)
    first, last = ends

    # The members in order: through the profile's next field, else the host's.
    def walk(next_at):
        chain, at = [], first
        while at and len(chain) <= len(names):
            chain.append(at)
            at = r.pointer(at + next_at)
        ok = at == 0 and len(chain) == len(names) and chain[-1] == last and \
            all(named(m, i, N) for i, m in enumerate(chain))
        return chain if ok else None

    members = walk(o["IDProperty.next"])
    if members is None:
        c.bad("IDProperty.next", "does not lead from the first custom property through the others to the end")
        members = next((m for m in (walk(x) for x in range(0, max(N, psize), psize)) if m), None)
    prop = dict(zip(names, members)) if members else {names[0]: first, names[-1]: last}

    if r.int32(prop["qv_int"] + o["IDProperty.data.val"]) != _INT_VALUE:
        c.bad("IDProperty.data.val", "the int property's value is not there")

    text = _TEXT.encode() + b"\0"
    lengths = [(p, n) for p, n in ((prop.get("qv_text"), len(text)), (prop["qv_list"], len(_LIST))) if p]
    if any(r.int32(p + o["IDProperty.len"]) != n for p, n in lengths):
        c.bad("IDProperty.len", "the string's and the list's lengths are not there")

    def text_at(offset):
        return r.bytes(r.pointer(prop["qv_text"] + offset) or 0, len(text)) == text

    def list_at(offset):
        elements = r.pointer(prop["qv_list"] + offset)
        doubles = r.pointer(elements + offset) if elements else None
        return r.unpack("<%dd" % len(_LIST[0]), doubles or 0) == tuple(_LIST[0])

    pointer = o["IDProperty.data.pointer"]
    checks = [list_at] + ([text_at] if "qv_text" in prop else [])
    if not all(check(pointer) for check in checks):
        c.bad("IDProperty.data.pointer", "the string's text and the list's elements are not reached through it")
        pointer = next((x for x in range(0, 256, psize) if all(check(x) for check in checks)), None)
    if pointer is None:
        c.cannot_reach(("IDProperty array stride",))
        return
    elements = r.pointer(prop["qv_list"] + pointer)
    k = len(_LIST) - 1
    doubles = r.pointer(elements + k * o["IDProperty array stride"] + pointer)
    if r.unpack("<%dd" % len(_LIST[k]), doubles or 0) != tuple(_LIST[k]):
        c.bad("IDProperty array stride", "the list's last element is not there")


# ---- verdicts ---------------------------------------------------------------------

_verdicts = {}


def check(profile):
    """The fields of profile that do not hold in this host ([] when all do); NotNow if it cannot tell yet."""
    key = (profile.bits, profile.positions, profile.layer, tuple(sorted(profile.offsets.items())))
    if key not in _verdicts:
        ob, mesh = _make_probe(profile)
        try:
            _verdicts[key] = _compare(profile, ob, mesh)
        except (NotNow, KeyboardInterrupt):
            raise
        except Exception as e:  # a check that cannot finish vouches for nothing
            _verdicts[key] = ["the layout could not be checked (%s: %s)" % (type(e).__name__, e)]
        finally:
            _remove_probe(ob, mesh)
    return _verdicts[key]


def verify(profile, path):
    """Raises HostMismatch unless profile's layout is this host's; NotNow if it cannot tell yet."""
    wrong = check(profile)
    if wrong:
        raise HostMismatch(
            "%s is built for %s, whose record layout is not that of this host, %s: %s. "
            "Nothing of it was called; use the file built for this host release."
            % (path, profile.describe(), host_release(), "; ".join(wrong)))
