"""How a binding and a transfer went, read back from the record and the shape keys.

The library says how it went only in its console report.  These read the
answer from what it wrote, through the host's Python API::

    from quorvel import summary

    bound = summary.binding(body, shirt)       # after bind_weights(body, shirt, k)
    print(bound.line())     # guest vertices, filled and empty slots, the farthest influence
    moved = summary.transfer(shirt, "Smile")   # after apply_weights(...) into shirt's "Smile"
    print(moved.line())     # how many guest vertices moved, and how far

``binding()`` reads the guest's influence table and both objects' rest
positions (``f_oS``/``fVerts``, ``f_oA``/``fVerts``): a slot is filled when
it names a main vertex (index 0 or more), empty when it holds -1; the
distance of an influence is from the guest vertex's rest position to its
main vertex's, in double precision.  Once the package's host guard has
checked a profile against the running host (the first call of a loaded
library does), the record's arrays are read in bulk from the host's property
records at that profile's offsets, with numpy, instead of one property at a
time through the host's Python API: the same values, in a fraction of the
time (the API's way stays for everything else, and where the records do not
look as the record's layout has them).  Read that way, of the influence
table only the slots the figures need are read: the last slot of every row
(the library fills a row nearest first and leaves its empty slots last),
and every slot of the rows with an empty last slot or a last influence
within a margin of the farthest; the figures are those of every slot
reckoned.  ``binding_between()`` gives the same figures with distances
between positions of the caller's (world positions, say).  ``transfer()`` compares the guest's
shape key with its recorded rest positions narrowed to 32-bit floats, as
the library narrows them when it writes a key: a vertex moved when one of
its three floats differs in any bit.  numpy is used when importable.
A record that is missing or of the wrong shape raises ``RecordError``.
"""

import array
import collections
import ctypes
import itertools
import math
import operator
import struct

from .record import RecordError, _collector_paused, _doubles, _name, _typecode, _use_numpy

try:
    import numpy as _numpy
except ImportError:
    _numpy = None

__all__ = ["Binding", "Transfer", "binding", "binding_between", "influences", "transfer"]


class Binding(collections.namedtuple(
        "Binding", "guest main k vertices filled empty unbound farthest farthest_at")):
    """A binding read back: counts of slots, the guest vertices without any influence
    (their indices), the largest influence distance and (guest vertex, main vertex) of it."""

    __slots__ = ()

    @property
    def slots(self):
        return self.vertices * self.k

    def line(self):
        far = "no influence at all" if self.farthest_at is None else \
            "farthest influence %.6g (guest vertex %d to main vertex %d)" % (
                self.farthest, self.farthest_at[0], self.farthest_at[1])
        return ("%s bound to %s, K = %d: %d guest vertices, %d slots filled, %d empty, "
                "%d vertices without influence, %s"
                % (self.guest, self.main, self.k, self.vertices, self.filled, self.empty,
                   len(self.unbound), far))


class Transfer(collections.namedtuple("Transfer", "guest key vertices moved largest mean")):
    """A shape key read back against the rest positions: vertices moved, the largest and the
    mean distance moved (over the vertices that moved; 0.0 when none did)."""

    __slots__ = ()

    def line(self):
        return ("%s, shape key %r: %d of %d guest vertices moved, by up to %.6g (mean %.6g)"
                % (self.guest, self.key, self.moved, self.vertices, self.largest, self.mean))


# ---- reading the record in bulk ------------------------------------------------------

POINTER_BITS = struct.calcsize("P") * 8
NAME_SIZE = 64
CHUNK = 1 << 20  # influences whose distances are reckoned at once


def _checked_offsets():
    """The offsets of a profile the host guard found to be this host's layout, or None."""
    from . import hostcheck
    for key, wrong in list(hostcheck._verdicts.items()):
        if not wrong and key[0] == POINTER_BITS:
            return dict(key[3])
    return None


class _Bulk:
    """The record's arrays gathered from the host's property records with numpy.

    A list of lists is a property of the array-of-properties kind: its
    elements lie in one block, a property record (stride) apart, each
    holding the address of its own values.  Gathering reads each block's
    addresses into an array and then the values at all of them at once,
    through one view of the memory between the lowest and the highest."""

    def __init__(self, offsets):
        np = _numpy
        self.o = offsets
        self.psize = POINTER_BITS // 8
        self.pdtype = np.uint64 if self.psize == 8 else np.uint32
        self.ctype = ctypes.c_uint64 if self.psize == 8 else ctypes.c_uint32

    def pointer(self, address):
        return self.ctype.from_address(address).value

    def member(self, group, name):
        """The address of group's member named name (group: a group property's address), or 0."""
        want = name.encode("utf-8")
        at = self.pointer(group + self.o["IDProperty.data.group"])
        while at:
            if ctypes.string_at(at + self.o["IDProperty.name"], NAME_SIZE).split(b"\0", 1)[0] == want:
                return at
            at = self.pointer(at + self.o["IDProperty.next"])
        return 0

    def record_list(self, obj, group_name, name):
        """The address of obj[group_name][name] (a property record), or 0."""
        group = self.pointer(obj.as_pointer() + self.o["ID.properties"])
        inner = self.member(group, group_name) if group else 0
        return self.member(inner, name) if inner else 0

    def length(self, prop):
        return ctypes.c_int32.from_address(prop + self.o["IDProperty.len"]).value

    def gather(self, addresses, dtype, then=()):
        """The values of dtype at each address (all a whole number of values apart), or None; with then, a
        list: those, and for each n in then the values n items further on."""
        np = _numpy
        size = np.dtype(dtype).itemsize
        if not len(addresses):
            empty = np.empty(0, dtype=dtype)
            return [empty] * (1 + len(then)) if then else empty
        lo, hi = int(addresses.min()), int(addresses.max()) + size * (1 + max(then, default=0))
        # one view from the lowest address on, so each must lie a whole number of values from it
        # (in a 32-bit host the host's blocks of doubles start 4 bytes past an 8-byte boundary)
        if lo <= 0 or ((addresses - lo) & (size - 1)).any():
            return None
        view = np.frombuffer((ctypes.c_char * (hi - lo)).from_address(lo), dtype=dtype)
        at = addresses - lo
        at >>= size.bit_length() - 1  # (a power of two)
        values = [view[at]]
        for step in (n - m for n, m in zip(then, (0,) + tuple(then[:-1]))):
            at += step
            values.append(view[at])
        return values if then else values[0]

    def _field(self, block, count, stride, at, dtype):
        """Field at offset at of count records stride apart from block, as a strided view (no copy)."""
        np = _numpy
        memory = (ctypes.c_char * ((count - 1) * stride + at + np.dtype(dtype).itemsize)).from_address(block)
        return np.ndarray((count,), dtype=dtype, buffer=memory, offset=at, strides=(stride,))

    def elements(self, prop, count):
        """(addresses of the first count elements' values, their lengths) of a list property."""
        np = _numpy
        stride, dp = self.o["IDProperty array stride"], self.o["IDProperty.data.pointer"]
        block = self.pointer(prop + dp)
        if not block or count < 1 or self.length(prop) < count:
            return None
        values = self._field(block, count, stride, dp, self.pdtype).astype(np.int64)
        lengths = self._field(block, count, stride, self.o["IDProperty.len"], np.int32)
        return values, lengths

    def rows_of_doubles(self, prop, count, per):
        """A (count, per) float64 array of a list of lists of doubles (fVerts), or None."""
        np = _numpy
        got = self.elements(prop, count)
        if got is None or (got[1] < per).any():
            return None
        columns = self.gather(got[0], np.float64, then=tuple(range(1, per)))
        return None if columns is None else np.stack(columns, axis=1)

    def slot_values(self, prop, count, k):
        """(index, weight): (count, k) float64 arrays of the two values of every slot of the
        influence table, or None."""
        np = _numpy
        got = self.elements(prop, count)
        if got is None or (got[1] < k).any():
            return None
        stride, dp = self.o["IDProperty array stride"], self.o["IDProperty.data.pointer"]
        slots = (got[0][:, None] + stride * np.arange(k) + dp).ravel()
        ends = {0, len(slots) - 1}  # a slot holds two values: so the first and last say
        lengths = self.gather(slots[sorted(ends)] - dp + self.o["IDProperty.len"], np.int32)
        if lengths is None or (lengths < 2).any():
            return None
        values = self.gather(slots, self.pdtype)
        if values is None:
            return None
        pair = self.gather(values.astype(np.int64), np.float64, then=(1,))
        if pair is None:
            return None
        return pair[0].reshape(count, k), pair[1].reshape(count, k)


def _bulk(use_numpy):
    if _numpy is None or use_numpy is False:
        return None
    offsets = _checked_offsets()
    return None if offsets is None else _Bulk(offsets)


class _Slots:
    """The main index of chosen slots of the influence table, read in bulk as they are asked for.

    Reading every slot of a million rows means following millions of
    addresses; the figures need only a few of them (see _figures)."""

    def __init__(self, bulk, prop, vertices, k):
        self.bulk, self.k = bulk, k
        got = bulk.elements(prop, vertices) if prop else None
        self.rows = None if got is None or (got[1] < k).any() else got[0]

    def __call__(self, rows, columns):
        """A (len(rows), len(columns)) float64 array of the slots' main indices (rows None: every
        row), or None."""
        np, bulk = _numpy, self.bulk
        stride, dp = bulk.o["IDProperty array stride"], bulk.o["IDProperty.data.pointer"]
        columns = np.asarray(columns, dtype=np.int64)
        records = self.rows if rows is None else self.rows[rows]
        records = (records[:, None] + (stride * columns + dp)).ravel()  # each slot's values' address
        if len(records):  # a slot holds two values: so the first and last say
            ends = records[[0, -1]] - dp + bulk.o["IDProperty.len"]
            lengths = bulk.gather(ends, np.int32)
            if lengths is None or (lengths < 2).any():
                return None
        values = bulk.gather(records, bulk.pdtype)
        del records
        first = None if values is None else bulk.gather(values.astype(np.int64), np.float64)
        return None if first is None else first.reshape(-1, len(columns))


def _table_slots(table):
    """A reader of the slots (as _Slots) of a (vertices, k, 2) table in hand."""
    return lambda rows, columns: table[slice(None) if rows is None else rows][:, list(columns), 0]


REACH_MARGIN = 1e-3  # relative to the farthest of the last slots
ROUNDING_MARGIN = 1e-5  # relative to the largest coordinate: the library's distances may be of floats


def _figures(slots, guest, k, vertices, guest_points, main_points):
    """(filled, empty, unbound, farthest, farthest_at) of a binding whose slots slots(rows, columns)
    gives (a main index each, -1 for an empty slot), distances between guest_points and main_points
    ((n, 3) arrays of float32 or float64, reckoned in double); None when a read fails.

    The library fills each row nearest first and leaves the empty slots last, so a row whose
    last slot is filled is filled whole, and its last slot is its farthest influence but for the
    rounding of the library's own distances.  So the last slot of every row is read; a row with
    an empty last slot is read whole; the rows whose last influence comes within a margin of the
    farthest of them all are read whole and every slot of theirs reckoned: the farthest influence
    is among those.  The figures are those of reckoning every slot, in a fraction of the reads."""
    np = _numpy
    main_count = len(main_points)
    flat_main = main_points.reshape(-1)  # (a view: main_points is one block of (n, 3))

    def distances(rows, index):
        """Squared distances of a (len(rows), n) index array's slots (rows None: every row); -1.0
        for an empty slot.  Summed as (diff * diff).sum(axis=-1) sums them."""
        is_filled = _checked_slots(index, guest, main_count, rows)
        at = np.where(is_filled, index, 0.0).astype(np.intp)
        at *= 3  # a coordinate at a time: one-dimensional picks cost less than rows of (n, 3)
        squared = None
        for c in range(3):
            g = guest_points[:vertices, c] if rows is None else guest_points[rows, c]
            diff = np.subtract(g[:, None], flat_main.take(at), dtype=np.float64)  # (floats widened)
            diff *= diff
            if squared is None:
                squared = diff
            else:
                squared += diff
            at += 1
        squared[~is_filled] = -1.0
        return squared

    last = slots(None, [k - 1])
    if last is None:
        return None
    last_squared = distances(None, last)[:, 0]
    short = np.nonzero(last_squared < 0.0)[0]
    filled = k * (vertices - len(short))
    unbound = ()
    whole_rows, whole, indices = [], [], []
    if len(short):
        index = slots(short, range(k))
        if index is None:
            return None
        squared = distances(short, index)
        has = squared >= 0.0
        filled += int(has.sum())
        unbound = tuple(int(i) for i in short[~has.any(axis=1)])
        whole_rows.append(short)
        whole.append(squared)
        indices.append(index)
    scale = max(float(np.abs(guest_points[:vertices]).max(initial=0.0)),
                float(np.abs(main_points).max(initial=0.0)))
    top = max([float(last_squared.max(initial=-1.0))] + [float(w.max(initial=-1.0)) for w in whole])
    if not math.isfinite(top):
        return None  # a distance that is no number or infinite: the caller reckons every slot
    if top >= 0.0:
        # (a coordinate that is no number or infinite makes no margin: every filled row is read)
        reach = math.sqrt(top) * (1.0 - REACH_MARGIN) - ROUNDING_MARGIN * scale
        near = np.nonzero(last_squared >= (reach * reach if reach > 0.0 else -0.5))[0]
        index = slots(near, range(k))
        if index is None:
            return None
        whole_rows.append(near)
        whole.append(distances(near, index))
        indices.append(index)
    if not whole:
        return filled, vertices * k - filled, unbound, 0.0, None
    rows = np.concatenate(whole_rows)
    order = np.argsort(rows, kind="stable")  # the first of the largest: lowest row, then lowest slot
    squared = np.concatenate(whole)[order]
    at = int(np.argmax(squared))
    if squared.flat[at] < 0.0:
        return filled, vertices * k - filled, unbound, 0.0, None
    r, j = divmod(at, k)
    return (filled, vertices * k - filled, unbound, math.sqrt(float(squared.flat[at])),
            (int(rows[order][r]), int(np.concatenate(indices)[order][r, j])))


def binding_between(main_obj, guest_obj, k, main_points, guest_points, table=None):
    """The Binding of the guest's influence table, its distances between main_points and
    guest_points (float64 arrays of shape (n, 3): world positions, say) instead of the rest
    positions.  table: the influence table as influences() gives it, where the caller holds it;
    else it is read in bulk where the host guard has checked a profile, else through the API.
    Needs numpy."""
    if _numpy is None:
        raise RecordError("binding_between() needs numpy, which cannot be imported")
    guest, main = _name(guest_obj), _name(main_obj)
    vertices = len(guest_obj.data.vertices)
    got = None
    if len(guest_points) < vertices:
        raise RecordError("binding_between(): %d guest positions for the %d vertices of %s"
                          % (len(guest_points), vertices, guest))
    if table is None:
        bulk = _bulk(None)
        if bulk is not None:
            slots = _Slots(bulk, bulk.record_list(guest_obj, "f_oS", "fWeight"), vertices, k)
            if slots.rows is not None:
                got = _figures(slots, guest, k, vertices, guest_points, main_points)
        if got is None:
            table = influences(guest_obj, k)
    if got is None:
        got = _figures(_table_slots(table), guest, k, vertices, guest_points, main_points)
    if got is None:  # a NaN or an infinity among the distances
        got = tuple(_binding_arrays(main, guest, k, vertices, table[:, :, 0], guest_points, main_points))[4:]
    return Binding(guest, main, k, vertices, *got)


def _binding_bulk(bulk, main_obj, guest_obj, k, vertices, points=None):
    """The figures of the binding read in bulk (as _figures), or None.

    points: (main, guest) positions as (n, 3) float32 or float64 arrays that the caller holds and
    knows to be the record's rest positions; then those are not read."""
    slots = _Slots(bulk, bulk.record_list(guest_obj, "f_oS", "fWeight"), vertices, k)
    if slots.rows is None:
        return None
    if points is not None:
        main_rest, guest_rest = points
    else:
        guest_verts = bulk.record_list(guest_obj, "f_oS", "fVerts")
        main_verts = bulk.record_list(main_obj, "f_oA", "fVerts")
        if not (guest_verts and main_verts):
            return None
        guest_rest = bulk.rows_of_doubles(guest_verts, vertices, 3)
        main_rest = bulk.rows_of_doubles(main_verts, bulk.length(main_verts), 3)
        if guest_rest is None or main_rest is None:
            return None
        if not (_first_and_last_agree(guest_obj, guest_rest) and _first_and_last_agree(main_obj, main_rest)):
            return None
    if len(guest_rest) < vertices:
        return None
    return _figures(slots, _name(guest_obj), k, vertices, guest_rest, main_rest)


def _first_and_last_agree(obj, rest):
    """The rest positions read in bulk against the mesh's first and last vertex through the
    API, which the record's are when it is up to date (reading a list of lists of the record
    through the API would convert the whole of it): a check that the bulk reading reads the
    record.  When they differ the API's way reads it instead."""
    vertices = obj.data.vertices
    if len(rest) < len(vertices):
        return False
    return all(list(rest[i]) == [float(c) for c in vertices[i].co] for i in {0, len(vertices) - 1})


# ---- reading the record -------------------------------------------------------------

def _member(obj, group, key):
    try:
        return obj[group][key]
    except (KeyError, TypeError):
        raise RecordError("%s has no %s/%s: install the record and bind first" % (_name(obj), group, key)) from None


def _rows(table, vertices, k, guest):
    if not isinstance(table, list) or not all(isinstance(row, list) for row in table[:vertices]):
        raise RecordError("the influence table of %s (f_oS/fWeight) is not a list of rows of slots" % guest)
    if len(table) < vertices:
        raise RecordError("the influence table of %s has %d rows for %d guest vertices"
                          % (guest, len(table), vertices))
    rows = table[:vertices]
    short = next((i for i, row in enumerate(rows) if len(row) < k), None)
    if short is not None:
        raise RecordError("the influence table of %s has %d slots in row %d, not %d"
                          % (guest, len(rows[short]), short, k))
    if all(len(row) == k for row in rows):
        return rows
    return [row[:k] for row in rows]


def binding(main_obj, guest_obj, k=None, use_numpy=None, points=None):
    """The Binding that the guest's influence table and both rest positions hold now.

    k: the slots to read in each row (default: the table's first row's).
    points: (main, guest) vertex positions, float32 or float64 arrays of shape (n, 3) (distances
    are reckoned in double), where the caller holds them and knows them to be the record's rest
    positions (the record check has just found them to be): then, when the table is read in
    bulk, the record's are not read."""
    guest, main = _name(guest_obj), _name(main_obj)
    vertices = len(guest_obj.data.vertices)
    bulk = _bulk(use_numpy)
    if bulk is not None and k is not None and k >= 1:
        got = _binding_bulk(bulk, main_obj, guest_obj, k, vertices, points)
        if got is not None:
            return Binding(guest, main, k, vertices, *got)
    with _collector_paused():
        table = _member(guest_obj, "f_oS", "fWeight")
        if k is None:
            k = len(table[0]) if isinstance(table, list) and table and isinstance(table[0], list) else 0
        if k < 1:
            raise RecordError("the influence table of %s has no slots" % guest)
        rows = _rows(table, vertices, k, guest)
        index = _indices(list(itertools.chain.from_iterable(rows)), "%s f_oS/fWeight slot" % guest)
        guest_rest = _doubles(_member(guest_obj, "f_oS", "fVerts")[:vertices], 3, "%s f_oS/fVerts" % guest)
        if len(guest_rest) < 3 * vertices:
            raise RecordError("%s f_oS/fVerts has fewer elements than its %d vertices" % (guest, vertices))
        main_verts = _member(main_obj, "f_oA", "fVerts")
        main_rest = _doubles(main_verts, 3, "%s f_oA/fVerts" % main)
        del table, rows
        if _use_numpy(use_numpy):
            return _binding_numpy(main, guest, k, vertices, index, guest_rest, main_rest)
        return _binding_python(main, guest, k, vertices, index, guest_rest, main_rest)


_first = operator.itemgetter(0)


def _indices(slots, what):
    """Value 0 of every slot, the main vertex index, as array('d').  Only it is read: one
    item of each of the host's arrays of doubles, no copy of the weights."""
    try:
        doubles = set(map(_typecode, slots)) == {"d"}
    except AttributeError:  # not the host's arrays
        doubles = False
    if doubles:
        try:
            return array.array("d", map(_first, slots))
        except IndexError:
            pass
    return _doubles(slots, 2, what)[0::2]  # names the slot that is not [index, weight]


def _check_index(index, guest, i, j, main_count):
    if index != math.floor(index) or index >= main_count:
        raise RecordError("slot %d of guest vertex %d of %s names main vertex %r, which the main "
                          "record (%d vertices) does not hold" % (j, i, guest, index, main_count))


def _binding_python(main, guest, k, vertices, slots, guest_rest, main_rest):
    """slots: the main index of every slot, row by row."""
    main_count = len(main_rest) // 3
    filled, unbound, farthest, farthest_at = 0, [], 0.0, None
    for i in range(vertices):
        g = guest_rest[3 * i:3 * i + 3]
        row_filled = 0
        for j in range(k):
            index = slots[i * k + j]
            if index < 0:
                continue
            _check_index(index, guest, i, j, main_count)
            row_filled += 1
            v = int(index)
            d = math.dist(g, main_rest[3 * v:3 * v + 3])
            if farthest_at is None or d > farthest:
                farthest, farthest_at = d, (i, v)
        filled += row_filled
        if not row_filled:
            unbound.append(i)
    return Binding(guest, main, k, vertices, filled, vertices * k - filled, tuple(unbound),
                   farthest, farthest_at)


def _binding_numpy(main, guest, k, vertices, slots, guest_rest, main_rest):
    np = _numpy
    index = np.frombuffer(slots, dtype=np.float64).reshape(vertices, k)
    main_points = np.frombuffer(main_rest, dtype=np.float64).reshape(-1, 3)
    guest_points = np.frombuffer(guest_rest, dtype=np.float64).reshape(-1, 3)[:vertices]
    return _binding_arrays(main, guest, k, vertices, index, guest_points, main_points)


def _checked_slots(index, guest, main_count, rows=None):
    """Which slots of an index array (one row per guest vertex of rows, None: every vertex) are
    filled; the first index that names no main vertex raises RecordError (_check_index)."""
    np = _numpy
    is_filled = index >= 0
    bad = is_filled & ((index != np.floor(index)) | (index >= main_count))
    if bad.any():
        r, j = (int(x) for x in np.argwhere(bad)[0])
        _check_index(float(index[r, j]), guest, r if rows is None else int(rows[r]), j, main_count)
    return is_filled


def _binding_arrays(main, guest, k, vertices, index, guest_points, main_points):
    """Every slot's distance reckoned, a chunk of rows at a time."""
    np = _numpy
    is_filled = _checked_slots(index, guest, len(main_points))
    farthest, farthest_at, best = 0.0, None, -1.0
    step = max(1, CHUNK // k)  # rows at a time: memory of a few (CHUNK, 3) tables
    for start in range(0, vertices, step):
        rows = index[start:start + step]
        filled = is_filled[start:start + step]
        target = np.where(filled, rows, 0.0).astype(np.intp)
        diff = guest_points[start:start + step, None, :] - main_points[target]
        squared = (diff * diff).sum(axis=2)
        squared[~filled] = -1.0
        at = int(np.argmax(squared))  # the first of the largest: lowest row, then lowest slot
        if squared.flat[at] > best:
            i, j = divmod(at, k)
            best = float(squared.flat[at])
            farthest, farthest_at = math.sqrt(best), (start + i, int(target[i, j]))
    filled = int(is_filled.sum())
    unbound = tuple(int(i) for i in np.nonzero(~is_filled.any(axis=1))[0])
    return Binding(guest, main, k, vertices, filled, vertices * k - filled, unbound, farthest, farthest_at)


def influences(guest_obj, k):
    """The guest's influence table as a numpy (vertices, k, 2) array of (main index, weight), read
    in bulk where the host guard has checked a profile, else through the host's Python API.
    Needs numpy; a record missing or of the wrong shape raises RecordError."""
    if _numpy is None:
        raise RecordError("influences() needs numpy, which cannot be imported")
    np = _numpy
    guest = _name(guest_obj)
    vertices = len(guest_obj.data.vertices)
    bulk = _bulk(None)
    if bulk is not None:
        table = bulk.record_list(guest_obj, "f_oS", "fWeight")
        got = bulk.slot_values(table, vertices, k) if table else None
        if got is not None:
            return np.stack(got, axis=2)
    with _collector_paused():
        rows = _rows(_member(guest_obj, "f_oS", "fWeight"), vertices, k, guest)
        flat = _doubles(list(itertools.chain.from_iterable(rows)), 2, "%s f_oS/fWeight slot" % guest)
    return np.frombuffer(flat, dtype=np.float64).reshape(vertices, k, -1)[:, :, :2].copy()


# ---- a shape key against the rest ---------------------------------------------------

def _key_block(guest_obj, key):
    keys = getattr(guest_obj.data, "shape_keys", None)
    blocks = getattr(keys, "key_blocks", None)
    if blocks is None:
        raise RecordError("%s has no shape keys" % _name(guest_obj))
    if isinstance(key, bool) or not isinstance(key, (int, str)):
        raise TypeError("transfer(): key must be a shape key's name or index, not %s" % type(key).__name__)
    if isinstance(key, int):
        if not 0 <= key < len(blocks):
            raise RecordError("%s has no shape key %d (it has %d)" % (_name(guest_obj), key, len(blocks)))
        return blocks[key]
    found = blocks.find(key)
    if found < 0:
        raise RecordError("%s has no shape key %r" % (_name(guest_obj), key))
    return blocks[found]


def _key_floats(block, vertices, use_numpy):
    """The key block's floats, 3 a vertex, as array('f').

    Where the host guard has checked a profile, they are copied at once from the key block's
    data (the array the library writes a key into), checked against the API at the first and
    last point: some releases' foreach_get goes through a key's points one at a time."""
    bulk = _bulk(use_numpy)
    if bulk is not None and vertices and {"KeyBlock.totelem", "KeyBlock.data"} <= set(bulk.o):
        at = block.as_pointer()
        count = ctypes.c_int32.from_address(at + bulk.o["KeyBlock.totelem"]).value
        data = bulk.pointer(at + bulk.o["KeyBlock.data"])
        if count == vertices and data:
            shaped = array.array("f")
            shaped.frombytes(ctypes.string_at(data, 12 * vertices))
            points = block.data
            if all(list(shaped[3 * i:3 * i + 3]) == list(points[i].co) for i in {0, vertices - 1}):
                return shaped
    shaped = array.array("f", bytes(12 * vertices))
    block.data.foreach_get("co", shaped)
    return shaped


def _narrowed_rest(guest_obj, guest, vertices, use_numpy):
    """The guest's recorded rest positions narrowed to 32-bit floats, as array('f')."""
    bulk = _bulk(use_numpy)
    rest = None
    if bulk is not None:
        at = bulk.record_list(guest_obj, "f_oS", "fVerts")
        fast = bulk.rows_of_doubles(at, vertices, 3) if at else None
        if fast is not None and _first_and_last_agree(guest_obj, fast):
            rest = fast.ravel()
    with _collector_paused():
        if rest is None:
            rest = _doubles(_member(guest_obj, "f_oS", "fVerts")[:vertices], 3, "%s f_oS/fVerts" % guest)
    if len(rest) < 3 * vertices:
        raise RecordError("%s f_oS/fVerts has fewer elements than its %d vertices" % (guest, vertices))
    if isinstance(rest, array.array):
        return array.array("f", rest[:3 * vertices])  # to the nearest float, as the library writes a key
    narrowed = array.array("f")
    narrowed.frombytes(rest[:3 * vertices].astype(_numpy.float32).tobytes())
    return narrowed


def transfer(guest_obj, key, use_numpy=None, rest=None):
    """The Transfer that the guest's shape key key (a name or an index) holds against its rest positions.

    rest: the recorded rest positions as the library writes them (narrowed to 32-bit floats), a
    buffer of 3 floats a guest vertex, where the caller holds them (the guest mesh's own positions
    when the record check has just found the record's to be those): then the record is not read."""
    guest = _name(guest_obj)
    block = _key_block(guest_obj, key)
    vertices = len(guest_obj.data.vertices)
    shaped = _key_floats(block, vertices, use_numpy)
    if rest is not None:
        narrowed = array.array("f")
        narrowed.frombytes(memoryview(rest).cast("B"))
        if len(narrowed) != 3 * vertices:
            raise RecordError("transfer(): rest holds %d floats for the %d vertices of %s"
                              % (len(narrowed), vertices, guest))
    else:
        narrowed = _narrowed_rest(guest_obj, guest, vertices, use_numpy)
    name = block.name
    if _use_numpy(use_numpy):
        np = _numpy
        a = np.frombuffer(shaped, dtype=np.float32).reshape(-1, 3)
        b = np.frombuffer(narrowed, dtype=np.float32).reshape(-1, 3)
        moved = (a.view(np.uint32) != b.view(np.uint32)).any(axis=1)
        # every row's distance, then the moved rows' (picking rows of a 2-D array costs more than
        # reckoning them all; an unmoved infinite coordinate gives a NaN that is not kept); a
        # coordinate at a time, widened inside the ufuncs: no widened copies of both arrays, and
        # summed in the order ((a - b) ** 2).sum(axis=1) sums them
        squared, part = np.empty(len(a)), np.empty(len(a))
        with np.errstate(invalid="ignore", over="ignore"):
            for c in range(3):
                out = squared if c == 0 else part
                np.subtract(a[:, c], b[:, c], out=out, dtype=np.float64)
                np.multiply(out, out, out=out)
                if c:
                    squared += part
            d = np.sqrt(squared[moved])
        count = int(moved.sum())
        largest = float(d.max()) if count else 0.0
        mean = float(d.mean()) if count else 0.0
        return Transfer(guest, name, vertices, count, largest, mean)
    a, b = shaped.tobytes(), narrowed.tobytes()
    count, largest, total = 0, 0.0, 0.0
    for i in range(vertices):
        if a[12 * i:12 * i + 12] != b[12 * i:12 * i + 12]:
            d = math.dist(shaped[3 * i:3 * i + 3], narrowed[3 * i:3 * i + 3])
            count += 1
            total += d
            largest = max(largest, d)
    return Transfer(guest, name, vertices, count, largest, total / count if count else 0.0)
