"""Which host layout a quorvel file was built for, read from the file's bytes.

Every deliverable carries a profile record in its read-only data: a magic,
a format version, the address width, the profile's name and the offset of
every host record field the library reads.  Reading it needs nothing but the
file, so a caller can check a file before it loads it.  The first occurrence
of the magic is the record (debug information, after the loaded sections,
may repeat it).  A file without the record is of the ``default`` profile.

Record format 1 (integers 32-bit little-endian, no padding)::

    magic    16 bytes   b"quorvel:profile\\0"
    version  u32        1
    width    u32        64 or 32
    profile  16 bytes   the profile's name, zero-padded
    count    u32        how many offsets follow
    offsets  count u32  in the order of FIELDS
"""

import collections
import struct

__all__ = ["DEFAULT_PROFILE", "FIELDS", "MAGIC", "Profile", "ProfileError", "default_profile", "read_profile"]

MAGIC = b"quorvel:profile\0"
VERSION = 1
DEFAULT_PROFILE = "default"

# The host record fields, in the order the record gives their offsets.
FIELDS = (
    "ID.name", "ID.properties", "Object.data", "Mesh.key", "Mesh.mvert", "Mesh.totvert",
    "Key.block", "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "MVert.co",
    "MVert stride", "IDProperty.next", "IDProperty.name", "IDProperty.data.pointer",
    "IDProperty.data.group", "IDProperty.data.val", "IDProperty.len", "IDProperty array stride",
)

# The offsets of the default profile, for a file that carries no record
# (files built before the record existed).  The test suite holds these to
# the record of the default builds.
_DEFAULT_OFFSETS = {
    64: (32, 112, 296, 144, 232, 1280, 176, 0, 32, 40, 0, 20, 0, 20, 88, 96, 112, 120, 128),
    32: (16, 96, 228, 112, 156, 1120, 148, 0, 24, 32, 0, 20, 0, 12, 80, 84, 92, 100, 108),
}

_HEAD = struct.Struct("<16sII16sI")


class ProfileError(OSError):
    """A file whose profile record cannot be read."""


class Profile(collections.namedtuple("Profile", "name bits offsets recorded")):
    """A host profile: its name, address width, {field: offset}, and whether the file recorded it."""

    __slots__ = ()

    def describe(self):
        return "the host profile %r (%d-bit)" % (self.name, self.bits)


def default_profile(bits):
    """The default profile of a width, as a file without a record has it."""
    return Profile(DEFAULT_PROFILE, bits, dict(zip(FIELDS, _DEFAULT_OFFSETS[bits])), False)


def _bits_of_binary(data):
    """The address width of an ELF or PE file, or None."""
    if data[:4] == b"\x7fELF" and len(data) > 4:
        return {1: 32, 2: 64}.get(data[4])
    if data[:2] == b"MZ" and len(data) >= 64:
        pe = struct.unpack_from("<I", data, 60)[0]
        if data[pe:pe + 4] == b"PE\0\0" and len(data) >= pe + 26:
            return {0x10B: 32, 0x20B: 64}.get(struct.unpack_from("<H", data, pe + 24)[0])
    return None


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
    if len(data) < at + _HEAD.size:
        raise ProfileError("%s: its profile record is cut short" % (path,))
    _magic, version, bits, name, count = _HEAD.unpack_from(data, at)
    if version != VERSION:
        raise ProfileError("%s: its profile record has format %d; this package reads format %d"
                           % (path, version, VERSION))
    if bits not in (32, 64):
        raise ProfileError("%s: its profile record gives a %d-bit width" % (path, bits))
    if count != len(FIELDS) or len(data) < at + _HEAD.size + 4 * count:
        raise ProfileError("%s: its profile record holds %d offsets, not %d" % (path, count, len(FIELDS)))
    offsets = struct.unpack_from("<%dI" % count, data, at + _HEAD.size)
    name = name.rstrip(b"\0").decode("ascii", "replace")
    return Profile(name, bits, dict(zip(FIELDS, offsets)), True)
