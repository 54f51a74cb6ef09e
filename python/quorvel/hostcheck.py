"""Does a profile's layout match the records of the host we run in?

A quorvel file reads and writes the host's records at the offsets of the
profile it was built for.  Loaded into a host release with another layout it
would read and write the wrong memory of the host, so inside the host (where
``bpy`` imports) the package checks the offsets before the first export is
called: it makes a small mesh object with two shape keys and a few custom
properties, linked to no scene, reads its records at the profile's offsets
and compares what it finds with what the host's Python API says (addresses
from ``as_pointer()``, counts, names and values), then removes the object
again.  It only reads, and only memory that is mapped and readable
(/proc/self/maps on Linux, VirtualQuery on Windows).

The host forbids making data in some contexts (an add-on's ``register()``, a
panel's ``draw()``); there ``check()`` says so with ``NotNow``, and the
package checks again at the first call.  A verdict is kept per layout, so
every file of one profile is checked once per process.
"""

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
        self.ranges = []
        with open("/proc/self/maps") as maps:
            for line in maps:
                span, perms = line.split()[:2]
                if perms.startswith("r"):
                    lo, hi = span.split("-")
                    self.ranges.append((int(lo, 16), int(hi, 16)))

    def readable(self, address, size):
        end = address + size
        while address < end:
            for lo, hi in self.ranges:
                if lo <= address < hi:
                    address = hi
                    break
            else:
                return False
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


# ---- the probe ------------------------------------------------------------------

def _make_probe():
    import bpy
    try:
        meshes, objects = bpy.data.meshes, bpy.data.objects
        mesh = meshes.new(_PROBE)
    except (AttributeError, RuntimeError) as e:
        raise NotNow(str(e)) from None
    ob = None
    try:
        mesh.vertices.add(3)
        mesh.vertices.foreach_set("co", [0.5, 1.0, 1.5, -2.0, 2.5, 3.0, 4.25, -5.5, 6.75])
        ob = objects.new(_PROBE, mesh)
        ob.shape_key_add(name="Basis")
        ob.shape_key_add(name="Probe")
        ob["qv_int"] = _INT_VALUE
        ob["qv_text"] = _TEXT
        ob["qv_list"] = _LIST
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


def _compare(profile, ob, mesh):
    """The fields whose offsets do not hold, each with what was found."""
    o = profile.offsets
    r = _Reader(profile.bits)
    wrong = []

    def bad(field, why):
        wrong.append("%s (offset %d): %s" % (field, o[field], why))

    def name_at(address, text):
        want = text.encode("utf-8") + b"\0"
        return r.bytes(address, len(want)) == want

    ob_at, mesh_at = ob.as_pointer(), mesh.as_pointer()
    if not name_at(ob_at + o["ID.name"], "OB" + ob.name):
        bad("ID.name", "the object's name is not there")
    if r.pointer(ob_at + o["Object.data"]) != mesh_at:
        bad("Object.data", "does not hold the mesh's address")

    verts = mesh.vertices
    if r.int32(mesh_at + o["Mesh.totvert"]) != len(verts):
        bad("Mesh.totvert", "does not hold the vertex count")
    mvert = r.pointer(mesh_at + o["Mesh.mvert"])
    if mvert != verts[0].as_pointer():
        bad("Mesh.mvert", "does not hold the first vertex's address")
    stride = verts[1].as_pointer() - verts[0].as_pointer()
    if stride != o["MVert stride"]:
        bad("MVert stride", "the host's vertices lie %d bytes apart" % stride)
    if mvert == verts[0].as_pointer() and stride == o["MVert stride"]:
        for i, v in enumerate(verts):
            if r.unpack("<3f", mvert + i * stride + o["MVert.co"]) != tuple(v.co):
                bad("MVert.co", "vertex %d's position is not there" % i)
                break

    key = mesh.shape_keys
    blocks = key.key_blocks
    if r.pointer(mesh_at + o["Mesh.key"]) != key.as_pointer():
        bad("Mesh.key", "does not hold the shape keys' address")
    if r.pointer(key.as_pointer() + o["Key.block"]) != blocks[0].as_pointer():
        bad("Key.block", "does not hold the first key block's address")
    for i, kb in enumerate(blocks):
        following = blocks[i + 1].as_pointer() if i + 1 < len(blocks) else 0
        if r.pointer(kb.as_pointer() + o["KeyBlock.next"]) != following:
            bad("KeyBlock.next", "key block %d does not lead to the next" % i)
            break
    for i, kb in enumerate(blocks):
        if r.int32(kb.as_pointer() + o["KeyBlock.totelem"]) != len(kb.data):
            bad("KeyBlock.totelem", "key block %d does not hold its count" % i)
            break
    for i, kb in enumerate(blocks):
        data = r.pointer(kb.as_pointer() + o["KeyBlock.data"])
        if data != kb.data[0].as_pointer() or \
                r.unpack("<%df" % (3 * len(kb.data)), data) != tuple(c for p in kb.data for c in p.co):
            bad("KeyBlock.data", "key block %d's positions are not there" % i)
            break

    group = r.pointer(ob_at + o["ID.properties"])
    if not group or r.bytes(group, 1) is None:
        bad("ID.properties", "does not lead to the custom properties")
        return wrong
    _compare_properties(r, o, group, ob, bad)
    return wrong


def _compare_properties(r, o, group, ob, bad):
    """The custom properties' group: members in order, an int, a string, a list of lists."""
    names = list(ob.keys())
    members = []
    member = r.pointer(group + o["IDProperty.data.group"])
    while member and len(members) <= len(names):
        members.append(member)
        member = r.pointer(member + o["IDProperty.next"])
    found = [r.bytes(m + o["IDProperty.name"], len(n.encode()) + 1) for m, n in zip(members, names)]
    if not members or found[0] != names[0].encode() + b"\0":
        bad("IDProperty.data.group", "does not lead to the first custom property")
        return
    if len(members) != len(names) or member is None:
        bad("IDProperty.next", "does not lead through the custom properties in order")
        return
    if found != [n.encode() + b"\0" for n in names]:
        bad("IDProperty.name", "the custom properties' names are not there")
        return
    prop = dict(zip(names, members))
    if r.int32(prop["qv_int"] + o["IDProperty.data.val"]) != _INT_VALUE:
        bad("IDProperty.data.val", "the int property's value is not there")
    text = _TEXT.encode() + b"\0"
    if r.int32(prop["qv_text"] + o["IDProperty.len"]) != len(text):
        bad("IDProperty.len", "the string property's length is not there")
    if r.bytes(r.pointer(prop["qv_text"] + o["IDProperty.data.pointer"]) or 0, len(text)) != text:
        bad("IDProperty.data.pointer", "the string property's text is not there")
        return
    first = r.pointer(prop["qv_list"] + o["IDProperty.data.pointer"])
    if r.int32(prop["qv_list"] + o["IDProperty.len"]) != len(_LIST) or not first:
        bad("IDProperty.len", "the list property's length is not there")
        return
    for k, values in enumerate(_LIST):
        element = first + k * o["IDProperty array stride"]
        doubles = r.pointer(element + o["IDProperty.data.pointer"])
        if r.int32(element + o["IDProperty.len"]) != len(values) or \
                r.unpack("<%dd" % len(values), doubles or 0) != tuple(values):
            bad("IDProperty array stride", "list element %d is not there" % k)
            return


# ---- verdicts ---------------------------------------------------------------------

_verdicts = {}


def check(profile):
    """The fields of profile that do not hold in this host ([] when all do); NotNow if it cannot tell yet."""
    key = (profile.bits, tuple(sorted(profile.offsets.items())))
    if key not in _verdicts:
        ob, mesh = _make_probe()
        try:
            _verdicts[key] = _compare(profile, ob, mesh)
        finally:
            _remove_probe(ob, mesh)
    return _verdicts[key]


def verify(profile, path):
    """Raises HostMismatch unless profile's offsets are this host's; NotNow if it cannot tell yet."""
    wrong = check(profile)
    if wrong:
        raise HostMismatch(
            "%s is built for %s, whose record layout is not that of this host, %s: %s. "
            "Nothing of it was called; use the file built for this host release."
            % (path, profile.describe(), host_release(), "; ".join(wrong)))
