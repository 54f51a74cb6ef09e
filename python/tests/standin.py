"""Stand-in host records for the module's tests, built by the C face of host/standin.h.

The records come from the same stand-in layer as the C++ suites use, through
the shared library quorvel_host_c of the build tree, so no offset is stated
here.  Every address is a plain int, as an add-on gets it from as_pointer().
"""

import ctypes

_P = ctypes.c_void_p
_I = ctypes.c_int32
_S = ctypes.c_char_p
_D = ctypes.c_double

# name -> (restype, argtypes) of the C face (host/standin_c.cpp).
_SIGNATURES = {
    "qh_scene_new": (_P, (_I,)),
    "qh_scene_free": (None, (_P,)),
    "qh_error": (_S, (_P,)),
    "qh_guards_intact": (_I, (_P,)),
    "qh_snapshot": (ctypes.c_size_t, (_P, _P, ctypes.c_size_t)),
    "qh_floats": (_P, (_P, _P, _I)),
    "qh_mesh": (_P, (_P, _S, _P, _I)),
    "qh_mesh_raw": (_P, (_P, _S, _I, _P)),
    "qh_object": (_P, (_P, _S, _P)),
    "qh_low_object": (_P, (_P, _S, _P)),
    "qh_address_value": (_I, (_P, ctypes.POINTER(_I))),
    "qh_add_key_block": (_P, (_P, _P, _P, _I)),
    "qh_add_key_block_raw": (_P, (_P, _P, _I, _P)),
    "qh_properties": (_P, (_P, _P)),
    "qh_group": (_P, (_P, _S)),
    "qh_add": (_P, (_P, _P, _P)),
    "qh_int": (_P, (_P, _S, _I)),
    "qh_double": (_P, (_P, _S, _D)),
    "qh_string": (_P, (_P, _S, _S, _I)),
    "qh_double_array": (_P, (_P, _S, _P, _I)),
    "qh_list": (_P, (_P, _S, _I)),
    "qh_set_doubles": (_P, (_P, _P, _P, _I)),
    "qh_set_list": (_P, (_P, _P, _I)),
    "qh_position_list": (_P, (_P, _S, _P, _I)),
    "qh_influence_table": (_P, (_P, _I, _I, _D)),
    "qh_object_mesh": (_P, (_P,)),
    "qh_mesh_key": (_P, (_P,)),
    "qh_id_properties": (_P, (_P,)),
    "qh_key_block_count": (_I, (_P,)),
    "qh_key_block_data": (_P, (_P,)),
    "qh_prop_pointer": (_P, (_P,)),
    "qh_prop_len": (_I, (_P,)),
    "qh_prop_int": (_I, (_P,)),
    "qh_element": (_P, (_P, _I)),
    "qh_value": (_D, (_P, _I)),
}


def load_host(path):
    """The C face at path, its functions typed."""
    lib = ctypes.CDLL(str(path))
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def _floats(values):
    values = list(values)
    return (ctypes.c_float * max(len(values), 1))(*values), len(values)


def _doubles(values):
    values = list(values)
    return (ctypes.c_double * max(len(values), 1))(*values), len(values)


def _name(text):
    return text.encode("utf-8")


# Where a Scene checks the bounds of its allocations.
GUARD_BYTES, FENCE_AFTER, FENCE_BEFORE = 0, 1, 2


class Scene:
    """One host::Scene: every record it makes lives until close().

    With GUARD_BYTES, guards_intact() tells whether a call wrote outside a
    record; with FENCE_AFTER or FENCE_BEFORE each allocation lies against an
    inaccessible page, so a read or write past it faults at once.
    """

    def __init__(self, host, bounds=GUARD_BYTES):
        self.c = host
        self.s = host.qh_scene_new(bounds)
        if not self.s:
            raise MemoryError("qh_scene_new failed")

    def close(self):
        if self.s:
            self.c.qh_scene_free(self.s)
            self.s = None

    def _made(self, address):
        if not address:
            raise RuntimeError("stand-in host: " + self.c.qh_error(self.s).decode())
        return address

    # ---- whole-scene checks
    def guards_intact(self):
        return self.c.qh_guards_intact(self.s) == 1

    def snapshot(self):
        size = self.c.qh_snapshot(self.s, None, 0)
        buf = ctypes.create_string_buffer(max(size, 1))
        self.c.qh_snapshot(self.s, buf, size)
        return buf.raw[:size]

    # ---- datablocks
    def floats(self, values):
        arr, n = _floats(values)
        return self._made(self.c.qh_floats(self.s, arr, n))

    def mesh(self, name, positions):
        """A mesh with one vertex per (x, y, z) of positions."""
        arr, n = _floats(c for p in positions for c in p)
        return self._made(self.c.qh_mesh(self.s, _name(name), arr, n))

    def object(self, name, mesh):
        return self._made(self.c.qh_object(self.s, _name(name), mesh))

    def low_object(self, name, mesh):
        """An object whose address a partner property (oA, oS) can hold."""
        return self._made(self.c.qh_low_object(self.s, _name(name), mesh))

    def address_value(self, address):
        """The 32-bit partner property value that stands for address."""
        ok = _I(0)
        value = self.c.qh_address_value(address, ctypes.byref(ok))
        if not ok.value:
            raise ValueError("address %#x has no 32-bit partner value" % address)
        return value

    def mesh_object(self, name, positions):
        """An object "OB<name>" with a mesh "ME<name>" at these positions."""
        return self.object("OB" + name, self.mesh("ME" + name, positions))

    def add_key_block(self, mesh, positions):
        arr, n = _floats(c for p in positions for c in p)
        return self._made(self.c.qh_add_key_block(self.s, mesh, arr, n))

    # ---- custom properties
    def properties(self, id_):
        return self._made(self.c.qh_properties(self.s, id_))

    def group(self, name, *members):
        g = self._made(self.c.qh_group(self.s, _name(name)))
        for m in members:
            self.add(g, m)
        return g

    def add(self, group, member):
        return self._made(self.c.qh_add(self.s, group, member))

    def put(self, id_, *members):
        """Adds members to the root group of an object's or a mesh's properties."""
        root = self.properties(id_)
        for m in members:
            self.add(root, m)
        return root

    def int_prop(self, name, value):
        return self._made(self.c.qh_int(self.s, _name(name), value))

    def double_prop(self, name, value):
        return self._made(self.c.qh_double(self.s, _name(name), value))

    def string_prop(self, name, text, buffer_size):
        return self._made(self.c.qh_string(self.s, _name(name), text.encode("utf-8"), buffer_size))

    def double_array(self, name, values):
        arr, n = _doubles(values)
        return self._made(self.c.qh_double_array(self.s, _name(name), arr, n))

    def list_prop(self, name, count):
        return self._made(self.c.qh_list(self.s, _name(name), count))

    def set_doubles(self, prop, values):
        arr, n = _doubles(values)
        return self._made(self.c.qh_set_doubles(self.s, prop, arr, n))

    def position_list(self, name, positions):
        arr, n = _doubles(c for p in positions for c in p)
        return self._made(self.c.qh_position_list(self.s, _name(name), arr, n))

    def influence_table(self, vertices, slots, fill=0.0):
        return self._made(self.c.qh_influence_table(self.s, vertices, slots, fill))

    # ---- fields
    def object_mesh(self, ob):
        return self.c.qh_object_mesh(ob)

    def key_block_data(self, kb):
        """Every float of a key block, as Python floats."""
        n = 3 * self.c.qh_key_block_count(kb)
        data = self.c.qh_key_block_data(kb)
        return list((ctypes.c_float * n).from_address(data)) if n and data else []

    def element(self, list_, k):
        return self.c.qh_element(list_, k)

    def value(self, prop, k):
        return self.c.qh_value(prop, k)

    def values(self, prop):
        return [self.c.qh_value(prop, k) for k in range(self.c.qh_prop_len(prop))]

    def prop_int(self, prop):
        return self.c.qh_prop_int(prop)

    def string_bytes(self, prop):
        """The whole buffer of a string property, terminating zero included."""
        n = self.c.qh_prop_len(prop)
        return ctypes.string_at(self.c.qh_prop_pointer(prop), n) if n > 0 else b""
