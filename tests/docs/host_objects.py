"""Host objects for running the documentation's examples without the host.

FakeObject and FakeMesh offer exactly the part of the host's Python API that
the examples and the package's kit use (obj[key] = value, obj[key],
obj.get(key), key in obj, del obj[key], obj.data, obj.type, obj.mode,
obj.as_pointer(), mesh.vertices[i].co, mesh.vertices.foreach_get("co"),
mesh.shape_keys.key_blocks: find(), [i].name, [i].data.foreach_get("co"))
over stand-in host records.  Assigning a value builds custom properties the
way the host's Python API converts Python values:

  float            -> double property
  int              -> 32-bit int property (OverflowError outside that range)
  str              -> string property, buffer = its UTF-8 bytes + a zero byte
  dict             -> group, one member per key
  list of numbers  -> array of doubles when one of them is a float,
                      else an array of ints
  list of lists    -> array of property records, each converted in turn

The library reads no int or boolean array, so a value that would become one
fails here instead of binding nothing later.

Reading a property back gives what the host's API gives, read from the
stand-in records at that moment: a group as a mapping, an array of records
as a list, an array of doubles as an array.array("d") with to_list().
"""

import array


class ShapeError(TypeError):
    """A value that would not become the property shape the library reads."""


class Vertex:
    def __init__(self, co):
        self.co = tuple(co)  # the host gives a vector of three floats


def _fill_floats(buffer, floats):
    if len(buffer) != len(floats):
        raise RuntimeError("foreach_get: the buffer holds %d values, not %d" % (len(buffer), len(floats)))
    memoryview(buffer).cast("B")[:] = memoryview(array.array("f", floats)).cast("B")


class Vertices(list):
    def foreach_get(self, attribute, buffer):
        assert attribute == "co"
        _fill_floats(buffer, [c for v in self for c in v.co])


class KeyBlockData:
    def __init__(self, scene, address):
        self._scene, self._address = scene, address

    def foreach_get(self, attribute, buffer):
        assert attribute == "co"
        _fill_floats(buffer, self._scene.key_block_data(self._address))


class KeyBlock:
    def __init__(self, scene, name, address):
        self.name = name
        self.data = KeyBlockData(scene, address)


class KeyBlocks(list):
    def find(self, name):
        return next((i for i, kb in enumerate(self) if kb.name == name), -1)


class ShapeKeys:
    def __init__(self, scene, names, addresses):
        self.key_blocks = KeyBlocks(KeyBlock(scene, n, a) for n, a in zip(names, addresses))


class _DoubleArray(array.array):
    def to_list(self):
        return self.tolist()


def _read(scene, made, path, prop, value):
    """What the host's API gives for the stand-in property prop (at path), made from value."""
    if isinstance(value, dict):
        return {key: _read(scene, made, path + "/" + key, made[path + "/" + key], member)
                for key, member in value.items()}
    if isinstance(value, (list, tuple)):
        if value and _kind(value) == "doubles":
            return _DoubleArray("d", scene.values(prop))
        return [_read(scene, made, None, scene.element(prop, k), item) for k, item in enumerate(value)]
    if isinstance(value, int) and not isinstance(value, bool):
        return scene.prop_int(prop)
    return value


class _Properties:
    """obj[key] = value over the root property group of a datablock."""

    def __init__(self, scene, address):
        self._scene = scene
        self._address = address
        self._keys = {}
        self._made = {}  # "f_oS/fWeight" -> address, for every group member made
        self._values = {}  # key -> the Python value it was made from

    def __setitem__(self, key, value):
        if key in self._keys:
            raise NotImplementedError("the stand-in cannot replace %r" % key)
        made = {}
        prop = to_property(self._scene, key, value, made)
        self._keys[key] = self._scene.add(self._scene.properties(self._address), prop)
        self._made.update(made)
        self._values[key] = value

    def __getitem__(self, key):
        return _read(self._scene, self._made, key, self._keys[key], self._values[key])

    def get(self, key, default=None):
        return self[key] if key in self._keys else default

    def __contains__(self, key):
        return key in self._keys

    def __delitem__(self, key):
        raise NotImplementedError("the stand-in cannot remove %r" % key)

    def prop(self, path):
        """The address of the property made for a key or a path such as "f_oS/fWeight"."""
        return self._made[path]

    def as_pointer(self):
        return self._address


class FakeMesh(_Properties):
    is_editmode = False

    def __init__(self, scene, name, coords, keys=()):
        """A mesh at coords; keys is a list of (name, positions) shape keys."""
        super().__init__(scene, scene.mesh("ME" + name, coords))
        self.vertices = Vertices(Vertex(co) for co in coords)
        self.key_block_addresses = [scene.add_key_block(self._address, p) for _n, p in keys]
        self.shape_keys = ShapeKeys(scene, [n for n, _p in keys], self.key_block_addresses)


class FakeObject(_Properties):
    type = "MESH"
    mode = "OBJECT"

    def __init__(self, scene, name, coords, keys=(), low=False):
        mesh = FakeMesh(scene, name, coords, keys)
        make = scene.low_object if low else scene.object
        super().__init__(scene, make("OB" + name, mesh.as_pointer()))
        self.name = name
        self.data = mesh


# ---- the host's conversion of Python values ------------------------------------

def _kind(values):
    """'doubles', 'ints' or 'records', as the host types a Python sequence."""
    kinds = set()
    for v in values:
        if isinstance(v, bool):
            raise ShapeError("a bool in a list becomes a boolean array")
        if isinstance(v, float):
            kinds.add("doubles")
        elif isinstance(v, int):
            kinds.add("ints")
        elif isinstance(v, (list, tuple, dict)):
            kinds.add("records")
        else:
            raise ShapeError("a list may hold only floats, ints, lists and dicts, not %s"
                             % type(v).__name__)
    if "records" in kinds:
        if len(kinds) > 1:
            raise ShapeError("a list mixes numbers and lists")
        return "records"
    return "doubles" if "doubles" in kinds else "ints"


def _check_int(value):
    if not -2**31 <= value < 2**31:
        raise OverflowError("Python int too large to convert to C int")
    return value


def _fill(scene, prop, value):
    """Makes the existing record prop (a list element) hold value."""
    if isinstance(value, dict):
        raise NotImplementedError("the stand-in has no group elements")
    if not isinstance(value, (list, tuple)):
        raise ShapeError("a list element that is no list: %r" % (value,))
    kind = _kind(value) if value else "records"  # empty: length 0 either way
    if kind == "ints":
        raise ShapeError("%r would become an int array; write floats (0.0, not 0)" % (value,))
    if kind == "doubles":
        scene.set_doubles(prop, [float(v) for v in value])
        return
    scene._made(scene.c.qh_set_list(scene.s, prop, len(value)))
    for k, item in enumerate(value):
        _fill(scene, scene.element(prop, k), item)


def to_property(scene, name, value, made=None, path=None):
    """A new stand-in property named name holding value, typed as the host types it.

    made, when given, receives the address of this property and of every
    group member below it, by path ("f_oS", "f_oS/fWeight")."""
    path = name if path is None else path
    prop = _new_property(scene, name, value, made, path)
    if made is not None:
        made[path] = prop
    return prop


def _new_property(scene, name, value, made, path):
    if isinstance(value, bool):
        raise ShapeError("a bool becomes a boolean property")
    if isinstance(value, float):
        return scene.double_prop(name, value)
    if isinstance(value, int):
        return scene.int_prop(name, _check_int(value))
    if isinstance(value, str):
        return scene.string_prop(name, value, len(value.encode("utf-8")) + 1)
    if isinstance(value, dict):
        group = scene.group(name)
        for key, member in value.items():
            scene.add(group, to_property(scene, key, member, made, path + "/" + key))
        return group
    if isinstance(value, (list, tuple)):
        kind = _kind(value) if value else "records"
        if kind == "ints":
            raise ShapeError("%s = %r would become an int array; write floats" % (name, value))
        if kind == "doubles":
            return scene.double_array(name, [float(v) for v in value])
        prop = scene.list_prop(name, len(value))
        for k, item in enumerate(value):
            _fill(scene, scene.element(prop, k), item)
        return prop
    raise ShapeError("%s: no custom property holds a %s" % (name, type(value).__name__))
