"""The binding record, built on two of the host's mesh objects.

The library keeps everything that lasts between calls in the host's custom
properties and creates none of them: the caller builds them, with exactly
the keys, nesting and types it reads (docs/binding-record.md).  This module
builds them::

    from quorvel import record

    record.install(body, shirt, 4)           # before the first bind_weights(body, shirt, 4)
    record.reinstall_if_changed(q, body, shirt, 4)   # later: again only if a mesh changed

The values are handed to the host as Python lists and tuples of floats,
which the host turns into one property record each: that conversion is the
cost of a record, and building the values is kept small beside it.  The
positions are read with one ``foreach_get`` into a buffer, turned into
nested values by numpy when it is importable, else by the standard library
(the same values either way), with Python's garbage collector paused
while millions of small lists come into being.

Everything that can be wrong with the objects or K is checked before
anything is written: a ``RecordError`` (a ``ValueError``) names the object
and what is wrong, in one line.  If the host refuses a value while the
record is being written, every record key of both objects is removed again,
so that no half record remains.
"""

import array
import contextlib
import gc
import operator
import struct

try:
    import numpy as _numpy
except ImportError:  # numpy is used when present, never required
    _numpy = None

__all__ = [
    "K_MAX", "K_MIN", "RecordError", "check_pair", "guest_group", "influence_table", "install",
    "main_group", "partner_value", "positions", "record_partners", "reinstall_if_changed", "remove",
    "saved_set_group", "stale", "vertex_positions",
]

K_MIN, K_MAX = 1, 64
POINTER_BITS = struct.calcsize("P") * 8
NAME_BYTES = 63  # the host keeps at most 63 bytes of a property's name
COUNT_ROOM = 11  # sO's buffer: room for any 32-bit count as text, "-2147483648"

MAIN_KEYS = ("f_oA", "iO", "sO", "oS")
GUEST_KEYS = ("f_oS", "iO", "oA")
MESH_KEY = "Mesh"


class RecordError(ValueError):
    """Objects, K or a record that the library cannot work with; the message names which and why."""


# ---- checks ----------------------------------------------------------------------

def _name(obj):
    return repr(getattr(obj, "name", "?"))


def check_k(k):
    """k as an int from K_MIN to K_MAX; RecordError otherwise."""
    if isinstance(k, bool) or not isinstance(k, int):
        raise RecordError("K must be a whole number from %d to %d, not %s" % (K_MIN, K_MAX, type(k).__name__))
    if not K_MIN <= k <= K_MAX:
        raise RecordError("K = %d is outside %d to %d" % (k, K_MIN, K_MAX))
    return k


def check_mesh_object(obj, role):
    """Refuses what is no mesh object, a mesh in edit mode and a mesh without vertices."""
    if obj is None:
        raise RecordError("no %s object given" % role)
    if getattr(obj, "type", None) != "MESH" or getattr(obj, "data", None) is None:
        raise RecordError("the %s object %s is no mesh object (it is of type %s)"
                          % (role, _name(obj), getattr(obj, "type", type(obj).__name__)))
    if getattr(obj, "mode", "OBJECT") == "EDIT" or getattr(obj.data, "is_editmode", False):
        raise RecordError("the %s object %s is in edit mode: its mesh holds the edited vertices only "
                          "once it is back in object mode" % (role, _name(obj)))
    if len(obj.data.vertices) == 0:
        raise RecordError("the %s object %s has no vertices" % (role, _name(obj)))
    return obj


def check_pair(main_obj, guest_obj, k):
    """Everything install() and the library need of the two objects and K; RecordError otherwise."""
    check_mesh_object(main_obj, "main")
    check_mesh_object(guest_obj, "guest")
    if main_obj == guest_obj:
        raise RecordError("%s is both the main and the guest object" % _name(main_obj))
    check_k(k)


def _check_set_name(name):
    if not isinstance(name, str) or not name:
        raise RecordError("the saved set's name must be a non-empty str, not %r" % (name,))
    if name == "sActive":
        raise RecordError("a saved set cannot be named 'sActive': that key names the active set")
    if len(name.encode("utf-8")) > NAME_BYTES:
        raise RecordError("the saved set's name %r is longer than %d bytes" % (name, NAME_BYTES))
    return name


# ---- values ----------------------------------------------------------------------

@contextlib.contextmanager
def _collector_paused():
    """No garbage collection while millions of lists are made: they are all alive, and a
    collection would walk every one of them again and again."""
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()


def _use_numpy(use_numpy):
    if use_numpy is None:
        return _numpy is not None
    if use_numpy and _numpy is None:
        raise RecordError("numpy was asked for but cannot be imported")
    return bool(use_numpy)


def vertex_positions(mesh_or_obj, use_numpy=None):
    """Every vertex position of a mesh (or a mesh object's), one [x, y, z] of floats each.

    The floats are the mesh's own 32-bit coordinates, exactly.  With numpy
    (use_numpy None: when importable) they are lists, without it tuples;
    the host makes the same array of doubles of either.
    """
    mesh = mesh_or_obj if hasattr(mesh_or_obj, "vertices") else mesh_or_obj.data
    vertices = mesh.vertices
    count = len(vertices)
    with _collector_paused():
        if _use_numpy(use_numpy):
            flat = _numpy.empty(3 * count, dtype=_numpy.float32)
            vertices.foreach_get("co", flat)
            return flat.reshape(count, 3).tolist()
        flat = array.array("f", bytes(12 * count))
        vertices.foreach_get("co", flat)
        values = iter(flat)
        return list(zip(values, values, values))


def positions(coords):
    """[x, y, z] lists of floats from any sequence of three numbers each (a vertex's co, a tuple)."""
    return [[float(c) for c in co] for co in coords]


def main_group(main_positions):
    """f_oA, the main object's binding group: rest positions and the probe."""
    return {
        "fVerts": main_positions,
        "fWeight": {"1": 0.0},  # the probe: only record_count() looks for it
    }


def influence_table(vertices, k):
    """One row per guest vertex, of k slots [main index, weight], all 0.0 until bound.

    The rows are one list repeated: the host copies each into a record of
    its own, and nothing of Python's list is kept."""
    return [[[0.0, 0.0]] * k] * vertices


def guest_group(guest_positions, k):
    """f_oS, the guest object's binding group: rest positions and an influence table to fill."""
    return {
        "fVerts": guest_positions,
        "fWeight": influence_table(len(guest_positions), k),
    }


def saved_set_group(active, sets):
    """Mesh, the group of saved position sets on a mesh datablock; active names the one to copy."""
    group = {_check_set_name(name): coords for name, coords in sets.items()}
    if _check_set_name(active) not in group:
        raise RecordError("the active set %r is none of the saved sets" % (active,))
    group["sActive"] = active
    return group


# --8<-- [start:partner]
def partner_value(address, bits=POINTER_BITS):
    """The int property value that gives address back, or None when no int property can.

    A partner address lives in a 32-bit signed int, which the 64-bit library
    widens with sign: in a 64-bit host only addresses below 2 GiB fit; in
    a 32-bit host every address does, as the same 32 bits read signed."""
    if bits == 32 and address >= 2 ** 31:
        return address - 2 ** 32
    return address if address < 2 ** 31 else None


def record_partners(main_obj, guest_obj, bits=POINTER_BITS):
    """oA on the guest names the main object, oS on the main names the guest, where they fit."""
    for holder, key, partner in ((guest_obj, "oA", main_obj), (main_obj, "oS", guest_obj)):
        value = partner_value(partner.as_pointer(), bits)
        if value is not None:
            holder[key] = value
        elif key in holder:
            del holder[key]  # a stale address is worse than none
# --8<-- [end:partner]


# ---- reading back ----

_typecode = operator.attrgetter("typecode")


def _element_values(element):
    return element.to_list() if hasattr(element, "to_list") else list(element)


def _doubles(elements, per, what):
    """The first per values of each element (an array of doubles), flat, as array('d')."""
    try:
        same = set(map(_typecode, elements)) == {"d"}
    except AttributeError:  # not arrays of the host's (or array.array)
        same = False
    if same:
        # the host's arrays give their doubles by the buffer protocol: one copy, no float objects
        data = b"".join(map(bytes, elements))
        if len(data) == 8 * per * len(elements):
            values = array.array("d")
            values.frombytes(data)
            return values
    values = array.array("d")
    for at, element in enumerate(elements):
        got = _element_values(element)
        if len(got) < per or not all(isinstance(v, float) for v in got[:per]):
            raise RecordError("%s element %d holds %r, not %d doubles" % (what, at, got, per))
        values.extend(got[:per])
    return values



# ---- writing ---------------------------------------------------------------------

def remove(main_obj=None, guest_obj=None, saved_sets=True):
    """Removes every record key from the objects, and the main mesh's saved sets unless told not to."""
    for obj, keys in ((main_obj, MAIN_KEYS), (guest_obj, GUEST_KEYS)):
        if obj is None:
            continue
        for key in keys:
            if key in obj:
                del obj[key]
    mesh = getattr(main_obj, "data", None)
    if saved_sets and mesh is not None and MESH_KEY in mesh:
        del mesh[MESH_KEY]


def install(main_obj, guest_obj, k, saved_set="rest", use_numpy=None):
    """Puts the binding record for K = k on a main and a guest mesh object (in object mode).

    The rest positions are the meshes' vertex positions now.  saved_set
    names a saved position set of the main mesh's rest positions, made
    the active one (None: the main mesh's saved sets are left as they are).
    Replaces an earlier record of either object whole.
    """
    check_pair(main_obj, guest_obj, k)
    if saved_set is not None:
        _check_set_name(saved_set)
    with _collector_paused():
        main_positions = vertex_positions(main_obj, use_numpy)
        guest_positions = vertex_positions(guest_obj, use_numpy)
        writes = [
            (main_obj, "f_oA", main_group(main_positions)),
            (guest_obj, "f_oS", guest_group(guest_positions, k)),
            (main_obj, "iO", len(main_positions)),    # recorded vertex counts, for mesh_changed()
            (guest_obj, "iO", len(guest_positions)),
            (main_obj, "sO", " " * COUNT_ROOM),       # room for the count text of record_count()
        ]
        if saved_set is not None:
            writes.append((main_obj.data, MESH_KEY, saved_set_group(saved_set, {saved_set: main_positions})))
        for holder, key, partner in ((guest_obj, "oA", main_obj), (main_obj, "oS", guest_obj)):
            writes.append((holder, key, partner_value(partner.as_pointer(), POINTER_BITS)))
        _write(writes, main_obj, guest_obj, saved_set is not None)


def _write(writes, main_obj, guest_obj, with_sets):
    written = False
    try:
        for holder, key, value in writes:
            if value is None:
                if key in holder:
                    del holder[key]  # a stale address is worse than none
            else:
                holder[key] = value
            written = True
    except BaseException:
        if written:  # no half record: none at all
            remove(main_obj, guest_obj, saved_sets=with_sets)
        raise


def _bulk_reader():
    """The bulk reader of the record's property records (numpy, at the offsets of the profile the
    host guard checked against the running host), or None where there is none."""
    from . import summary  # (summary reads the record too, and imports this module)
    return summary._bulk(None)


def _table_slots(guest_obj, bulk=None):
    """(rows, slots in the first row) of the guest's influence table, or None if it has none.

    With bulk, both counts come from the property records' lengths: through the API the whole
    table would first become Python lists, millions of them, only to be counted."""
    if bulk is not None:
        table = bulk.record_list(guest_obj, "f_oS", "fWeight")
        first = bulk.elements(table, 1) if table else None
        if first is not None:
            return bulk.length(table), int(first[1][0])
    try:
        table = guest_obj["f_oS"]["fWeight"]
        return len(table), (len(table[0]) if len(table) else 0)
    except (KeyError, TypeError, IndexError):
        return None


def stale(lib, main_obj, guest_obj, k, check_positions=True):
    """Why the objects' record does not serve a binding of K = k, or None when it does.

    Through the library's mesh_changed() (which prints a line or two),
    and the record's own keys: both groups present, an influence table of
    a row per guest vertex and k slots each, the partner addresses of
    this pair; with check_positions, also the rest positions against the
    meshes' vertex positions now (mesh_changed() sees only a changed count).
    Where the host guard has checked a profile and numpy is there, the
    record's lists are read in bulk from the host's property records (their
    lengths, the rest positions compared with numpy); else through the API."""
    check_pair(main_obj, guest_obj, k)
    for obj, key in ((main_obj, "f_oA"), (guest_obj, "f_oS"), (main_obj, "iO"), (guest_obj, "iO")):
        if key not in obj:
            return "%s has no %s" % (_name(obj), key)
    for obj in (main_obj, guest_obj):
        if lib.mesh_changed(obj.as_pointer()):
            return "the vertex count of %s changed" % _name(obj)
    bulk = _bulk_reader()
    with _collector_paused():
        shape = _table_slots(guest_obj, bulk)
    if shape is None or shape[0] < len(guest_obj.data.vertices) or shape[1] != k:
        return "the influence table of %s is not one of %d slots a vertex" % (_name(guest_obj), k)
    for holder, key, partner in ((guest_obj, "oA", main_obj), (main_obj, "oS", guest_obj)):
        if holder.get(key) != partner_value(partner.as_pointer(), POINTER_BITS):
            return "%s does not name %s as its partner" % (_name(holder), _name(partner))
    if check_positions:
        for obj, group in ((main_obj, "f_oA"), (guest_obj, "f_oS")):
            if not _rest_is_mesh(obj, group, bulk):
                return "the vertices of %s moved since its record was made" % _name(obj)
    return None


def _rest_is_mesh(obj, group, bulk=None):
    """True when the recorded rest positions are the mesh's vertex positions, bit for bit.

    With bulk (and numpy), the recorded doubles are read from the property records at once and
    compared with the mesh's floats widened, all in numpy; else each element through the API."""
    count = len(obj.data.vertices)
    if bulk is not None and _numpy is not None:
        at = bulk.record_list(obj, group, "fVerts")
        rest = bulk.rows_of_doubles(at, count, 3) if at else None
        if rest is not None:
            flat = _numpy.empty(3 * count, dtype=_numpy.float32)
            obj.data.vertices.foreach_get("co", flat)
            return bool(_numpy.array_equal(rest.ravel(), flat.astype(_numpy.float64)))
    with _collector_paused():
        try:
            recorded = obj[group]["fVerts"]
            rest = _doubles(recorded[:count], 3, "fVerts") if len(recorded) >= count else None
        except (KeyError, TypeError, RecordError):
            return False
    if rest is None:
        return False
    flat = array.array("f", bytes(12 * count))
    obj.data.vertices.foreach_get("co", flat)
    return rest == array.array("d", flat)


def reinstall_if_changed(lib, main_obj, guest_obj, k, saved_set="rest", use_numpy=None,
                         check_positions=True):
    """Installs the record again when stale() finds a reason; gives the reason, or None.

    The library's mesh_changed() prints its lines on the report: call
    this inside report_to() to keep them off the console."""
    why = stale(lib, main_obj, guest_obj, k, check_positions)
    if why is not None:
        install(main_obj, guest_obj, k, saved_set, use_numpy)
    return why
