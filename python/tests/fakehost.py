"""Host objects as the record builder and the summary see them, in plain Python.

Only the part of the host's Python API those modules use: an object's name,
type, mode, address and mesh; a mesh's vertices (len, foreach_get("co")),
edit-mode flag and shape keys; and custom properties on both, converted from
Python values the way the host converts them:

  dict                          -> a group (a dict here)
  float / int / str             -> the same value (an int must fit 32 bits)
  list or tuple of numbers      -> an array: of doubles if one is a float, else of ints
                                   (IDArray, which gives its values by the buffer protocol)
  list or tuple of sequences    -> a list, each element converted in turn
  anything else                 -> TypeError, as the host refuses it

The real host's conversions are checked in tests/realhost/test_properties.py.
"""

import array
import struct


class IDArray(array.array):
    """An array property: a typecode, its values by the buffer protocol, to_list()."""

    def to_list(self):
        return self.tolist()


def convert(value):
    if isinstance(value, bool):
        raise TypeError("a bool becomes a boolean property, which the library never reads")
    if isinstance(value, (float, str)):
        return value
    if isinstance(value, int):
        if not -2 ** 31 <= value < 2 ** 31:
            raise OverflowError("Python int too large to convert to C int")
        return value
    if isinstance(value, dict):
        return Group((k, convert(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value) and value:
            code = "d" if any(isinstance(v, float) for v in value) else "i"
            return IDArray(code, value)
        if all(isinstance(v, (list, tuple, dict)) for v in value):
            return [convert(v) for v in value]
        raise TypeError("a list mixes numbers and lists")
    raise TypeError("no custom property holds a %s" % type(value).__name__)


class Group(dict):
    def to_dict(self):
        return {k: (v.to_dict() if isinstance(v, Group) else v) for k, v in self.items()}


class Properties:
    """obj[key] = value, key in obj, del obj[key], obj.get(key); refuse names a key to refuse."""

    def __init__(self):
        self.props = Group()
        self.writes = []
        self.refuse = set()

    def __setitem__(self, key, value):
        if key in self.refuse:
            raise MemoryError("the host refused %r" % key)
        self.props[key] = convert(value)
        self.writes.append(key)

    def __getitem__(self, key):
        return self.props[key]

    def __contains__(self, key):
        return key in self.props

    def __delitem__(self, key):
        del self.props[key]
        self.writes.append("-" + key)

    def get(self, key, default=None):
        return self.props.get(key, default)

    def keys(self):
        return self.props.keys()


class Vertices:
    def __init__(self, coords):
        # the host keeps 32-bit floats
        self.flat = array.array("f", [c for co in coords for c in co])

    def __len__(self):
        return len(self.flat) // 3

    def foreach_get(self, attribute, buffer):
        assert attribute == "co"
        if len(buffer) != len(self.flat):
            raise RuntimeError("foreach_get: the buffer has the wrong length")
        memoryview(buffer).cast("B")[:] = memoryview(self.flat).cast("B")


class KeyBlock:
    def __init__(self, name, coords):
        self.name = name
        self.data = Vertices(coords)


class KeyBlocks(list):
    def find(self, name):
        return next((i for i, kb in enumerate(self) if kb.name == name), -1)


class ShapeKeys:
    def __init__(self, blocks):
        self.key_blocks = KeyBlocks(KeyBlock(n, c) for n, c in blocks)


class Mesh(Properties):
    def __init__(self, coords, keys=None):
        super().__init__()
        self.vertices = Vertices(coords)
        self.is_editmode = False
        self.shape_keys = ShapeKeys(keys) if keys else None


class Object(Properties):
    """A host object: type "MESH" with a Mesh of coords, or type "EMPTY" (coords None)."""

    _next_address = 0x10000

    def __init__(self, name, coords=None, keys=None, address=None):
        super().__init__()
        self.name = name
        self.type = "EMPTY" if coords is None else "MESH"
        self.mode = "OBJECT"
        self.data = None if coords is None else Mesh(coords, keys)
        if address is None:
            Object._next_address += 0x1000
            address = Object._next_address
        self._address = address

    def as_pointer(self):
        return self._address


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]
