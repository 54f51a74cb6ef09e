"""Which host layout a quorvel file was built for, read from the file's bytes.

Every deliverable carries a profile record in its read-only data: a magic,
a format version, the address width, the profile's name, the host release
it serves, where that release keeps vertex positions, and the value of every
host record field the library reads.  Reading it needs nothing but the file,
so a caller can check a file before it loads it.  The first occurrence of
the magic is the record (debug information, after the loaded sections, may
repeat it).  A file without the record is of the ``default`` profile.

Record format 2 (integers 32-bit little-endian, texts zero-padded ASCII, no
padding)::

    magic      16 bytes   b"quorvel:profile\\0"
    version    u32        2
    width      u32        64 or 32
    profile    16 bytes   the profile's name
    release    16 bytes   the host release it serves ("4.3"); empty for default
    positions  16 bytes   "mvert", "customdata" or "attributes"
    layer      16 bytes   the position layer's or attribute's name; empty: unnamed
    count      u32        how many entries follow
    entries    count x 36 bytes: a field's name (32 bytes), its value (i32)

Format 1 (files up to the 2.83 profile) had neither release, positions nor
layer and no names: ``count`` u32 offsets followed the profile, in the order
of FORMAT1_FIELDS.  Such a file keeps its positions in an array of vertex
records (``mvert``); its profile's name is also its release, except for the
default profile's, which serves no release.
"""

import collections
import struct

__all__ = ["DEFAULT_PROFILE", "FIELDS", "FORMAT1_FIELDS", "MAGIC", "PATH_FIELDS", "POSITIONS", "Profile",
           "ProfileError", "COMMON_FIELDS", "default_profile", "read_profile"]

MAGIC = b"quorvel:profile\0"
VERSIONS = (1, 2)
DEFAULT_PROFILE = "default"

# The fields every profile gives, whatever its position path.
COMMON_FIELDS = (
    "ID.name", "ID.name size", "ID.properties", "Object.data", "Mesh.key", "Mesh.totvert",
    "Key.block", "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "IDProperty.next",
    "IDProperty.name", "IDProperty.data.pointer", "IDProperty.data.group", "IDProperty.data.val",
    "IDProperty.len", "IDProperty array stride", "position stride", "position co",
)

# Where a host keeps vertex positions, and the fields of that path.
PATH_FIELDS = {
    "mvert": ("Mesh.mvert",),
    "customdata": (
        "Mesh.vdata", "CustomData.layers", "CustomData.typemap", "CustomData.typemap count",
        "CustomData.totlayer", "CustomDataLayer size", "CustomDataLayer.type", "CustomDataLayer.name",
        "CustomDataLayer.name size", "CustomDataLayer.data", "position type",
    ),
    "attributes": (
        "Mesh.attributes", "AttributeStorage.array", "AttributeStorage.count", "Attribute.name",
        "Attribute.name length", "Attribute.domain", "Attribute.type", "Attribute.data", "Attribute.count",
        "position type", "position domain",
    ),
}
POSITIONS = tuple(PATH_FIELDS)

# Format 1's offsets, in its order, under today's names (it called the
# position fields "MVert.co" and "MVert stride").  Its ID.name was 66 bytes
# in every profile, a constant of the library rather than of the record.
FORMAT1_FIELDS = (
    "ID.name", "ID.properties", "Object.data", "Mesh.key", "Mesh.mvert", "Mesh.totvert",
    "Key.block", "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "position co",
    "position stride", "IDProperty.next", "IDProperty.name", "IDProperty.data.pointer",
    "IDProperty.data.group", "IDProperty.data.val", "IDProperty.len", "IDProperty array stride",
)
FIELDS = FORMAT1_FIELDS
_FORMAT1_ID_NAME_SIZE = 66

# The offsets of the default profile, for a file that carries no record
# (files built before the record existed).  The test suite holds these to
# the record of the default builds.
_DEFAULT_OFFSETS = {
    64: (32, 112, 296, 144, 232, 1280, 176, 0, 32, 40, 0, 20, 0, 20, 88, 96, 112, 120, 128),
    32: (16, 96, 228, 112, 156, 1120, 148, 0, 24, 32, 0, 20, 0, 12, 80, 84, 92, 100, 108),
}

_START = struct.Struct("<16sII")
_HEAD1 = struct.Struct("<16sII16sI")
_HEAD2 = struct.Struct("<16sII16s16s16s16sI")
_ENTRY = struct.Struct("<32si")


class ProfileError(OSError):
    """A file whose profile record cannot be read."""


class Profile(collections.namedtuple("Profile", "name bits offsets recorded release positions layer")):
    """A host profile: its name, address width, {field: value}, whether the file recorded it, the host
    release it serves ("" for none), where that release keeps vertex positions, and the position
    layer's name ("" for an unnamed one)."""

    __slots__ = ()

    def __new__(cls, name, bits, offsets, recorded, release="", positions="mvert", layer=""):
        return super().__new__(cls, name, bits, offsets, recorded, release, positions, layer)

    def describe(self):
        serves = "Blender %s" % self.release if self.release else "no host release"
        return "the host profile %r (%d-bit, for %s)" % (self.name, self.bits, serves)


def _format1_offsets(values):
    offsets = dict(zip(FORMAT1_FIELDS, values))
    offsets["ID.name size"] = _FORMAT1_ID_NAME_SIZE
    return offsets


def default_profile(bits):
    """The default profile of a width, as a file without a record has it."""
    return Profile(DEFAULT_PROFILE, bits, _format1_offsets(_DEFAULT_OFFSETS[bits]), False, "", "mvert", "")


def _bits_of_binary(data):
    """The address width of an ELF or PE file, or None."""
    if data[:4] == b"\x7fELF" and len(data) > 4:
        return {1: 32, 2: 64}.get(data[4])
    if data[:2] == b"MZ" and len(data) >= 64:
        pe = struct.unpack_from("<I", data, 60)[0]
        if data[pe:pe + 4] == b"PE\0\0" and len(data) >= pe + 26:
            return {0x10B: 32, 0x20B: 64}.get(struct.unpack_from("<H", data, pe + 24)[0])
    return None


def _text(path, what, raw):
    """A zero-padded ASCII text of the record, or ProfileError."""
    end = raw.find(b"\0")
    if end < 0:
        raise ProfileError("%s: its profile record's %s has no terminating zero byte" % (path, what))
    try:
        return raw[:end].decode("ascii")
    except UnicodeDecodeError:
        raise ProfileError("%s: its profile record's %s is not ASCII text" % (path, what)) from None


def read_profile(path):
    """The Profile that the file at path was built for; ProfileError if its record is damaged."""
    with open(str(path), "rb") as f:
        data = f.read()
    at = data.find(MAGIC)
    if at < 0:
        bits = _bits_of_binary(data)
        if bits is None:
            raise ProfileError("%s: neither a shared library nor a quorvel file" % (path,))
        return default_profile(bits)
    if len(data) < at + _START.size:
        raise ProfileError("%s: its profile record is cut short" % (path,))
    _magic, version, bits = _START.unpack_from(data, at)
    if version not in VERSIONS:
        raise ProfileError("%s: its profile record has format %d; this package reads formats %s"
                           % (path, version, " and ".join(map(str, VERSIONS))))
    if bits not in (32, 64):
        raise ProfileError("%s: its profile record gives a %d-bit width" % (path, bits))
    return (_read_format1 if version == 1 else _read_format2)(path, data, at, bits)


def _read_format1(path, data, at, bits):
    if len(data) < at + _HEAD1.size:
        raise ProfileError("%s: its profile record is cut short" % (path,))
    name, count = _HEAD1.unpack_from(data, at)[3:]
    if count != len(FORMAT1_FIELDS) or len(data) < at + _HEAD1.size + 4 * count:
        raise ProfileError("%s: its profile record holds %d offsets, not %d" % (path, count, len(FORMAT1_FIELDS)))
    name = _text(path, "profile name", name)
    offsets = struct.unpack_from("<%dI" % count, data, at + _HEAD1.size)
    release = "" if name == DEFAULT_PROFILE else name
    return Profile(name, bits, _format1_offsets(offsets), True, release, "mvert", "")


def _read_format2(path, data, at, bits):
    if len(data) < at + _HEAD2.size:
        raise ProfileError("%s: its profile record is cut short" % (path,))
    name, release, positions, layer, count = _HEAD2.unpack_from(data, at)[3:]
    name = _text(path, "profile name", name)
    release = _text(path, "release", release)
    positions = _text(path, "position path", positions)
    layer = _text(path, "position layer", layer)
    if not name:
        raise ProfileError("%s: its profile record names no profile" % (path,))
    if positions not in PATH_FIELDS:
        raise ProfileError("%s: its profile record gives the unknown position path %r (known: %s)"
                           % (path, positions, ", ".join(POSITIONS)))
    start = at + _HEAD2.size
    if len(data) < start + _ENTRY.size * count:
        raise ProfileError("%s: its profile record holds %d entries, more than the file has room for"
                           % (path, count))
    offsets = {}
    for i in range(count):
        raw, value = _ENTRY.unpack_from(data, start + i * _ENTRY.size)
        field = _text(path, "entry %d's field name" % i, raw)
        if not field:
            raise ProfileError("%s: its profile record's entry %d has no field name" % (path, i))
        if field in offsets:
            raise ProfileError("%s: its profile record gives %r twice" % (path, field))
        offsets[field] = value
    missing = [f for f in COMMON_FIELDS + PATH_FIELDS[positions] if f not in offsets]
    if missing:
        raise ProfileError("%s: its profile record (position path %s) lacks %s"
                           % (path, positions, ", ".join(missing)))
    return Profile(name, bits, offsets, True, release, positions, layer)
