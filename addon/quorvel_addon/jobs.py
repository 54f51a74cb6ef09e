"""The add-on's three jobs, apart from the host's user interface: bind, transfer
one shape key, transfer every shape key.

Each job checks everything first (the objects, K, the shape keys, a guest
that shares the main's data, transforms it cannot bind across) and raises
``JobError`` with one line naming the object and what is wrong before the
library is loaded or called and before anything of the scene changes.
Then it loads the library (the file of the running host's profile, beside
the package), sends the library's report where asked, brings the binding
record up to date, makes the guest's missing shape keys (and the relative
keys they need), binds in world space (space.py), calls the library, gives
the guest keys what the main keys carry (carry.py), and says how it went in
one line read back from what the library wrote.
"""

import array
import os

from . import carry, space
from .quorvel import HostMismatch, load, record, report_to, summary

REPORT_NAME = "quorvel-report.log"

try:
    import numpy as _numpy
except ImportError:
    _numpy = None


class JobError(ValueError):
    """Input the job refuses; nothing was changed."""


_library = None


def library():
    """The library for this host, loaded once (its host check made on the first call)."""
    global _library
    if _library is None:
        try:
            lib = load()
            lib.functions  # the host check, here where the host allows making data
        except HostMismatch as e:
            raise JobError(str(e)) from None
        except OSError as e:
            raise JobError(str(e)) from None
        _library = lib
    return _library


def _name(obj):
    return repr(obj.name)


def _checked(main, guest, k):
    try:
        record.check_mesh_object(guest, "guest")
        if main is None:
            raise JobError("the guest object %s has no main object set: pick the main mesh in its "
                           "quorvel panel" % _name(guest))
        try:
            record.check_k(k)
        except record.RecordError as e:
            raise JobError("the guest object %s: %s" % (_name(guest), e)) from None
        record.check_pair(main, guest, k)
    except record.RecordError as e:
        raise JobError(str(e)) from None


def _check_own_data(main, guest):
    """A guest whose mesh, shape keys or any key block is the main's would have the main's own
    keys overwritten by the transfer: refused."""
    shared = None
    if guest.data == main.data:
        shared = "its mesh %r" % guest.data.name
    else:
        main_keys, guest_keys = main.data.shape_keys, guest.data.shape_keys
        if main_keys is not None and guest_keys is not None:
            if main_keys == guest_keys:
                shared = "its shape keys %r" % guest_keys.name
            else:
                mine = {kb.as_pointer(): kb.name for kb in guest_keys.key_blocks}
                common = [kb.name for kb in main_keys.key_blocks if kb.as_pointer() in mine]
                if common:
                    shared = "its shape key %r" % common[0]
    if shared is not None:
        raise JobError("the guest object %s shares %s with the main object %s (a linked duplicate or an "
                       "instance): give it data of its own (Object > Relations > Make Single User > Object "
                       "& Data)" % (_name(guest), shared, _name(main)))


def _key_blocks(obj):
    keys = obj.data.shape_keys
    return None if keys is None else keys.key_blocks


def _main_keys(main, which):
    """The main key blocks to transfer: the active one, or all but the basis."""
    blocks = _key_blocks(main)
    if blocks is None or len(blocks) == 0:
        raise JobError("the main object %s has no shape keys" % _name(main))
    if which == "active":
        index = main.active_shape_key_index
        if index <= 0:
            raise JobError("the active shape key of the main object %s is its basis %r: pick another"
                           % (_name(main), blocks[0].name))
        return [blocks[index]]
    if len(blocks) < 2:
        raise JobError("the main object %s has no shape key but its basis %r" % (_name(main), blocks[0].name))
    return list(blocks[1:])


def _check_guest_names(guest, main_keys):
    blocks = _key_blocks(guest)
    if blocks is not None and len(blocks) and any(kb.name == blocks[0].name for kb in main_keys):
        raise JobError("the shape key %r of the guest object %s is its basis, which a transfer would "
                       "overwrite: rename one of them" % (blocks[0].name, _name(guest)))


def _shown(guest):
    """The host evaluates the guest again and redraws: the viewport shows the new shapes."""
    guest.data.shape_keys.update_tag()
    guest.data.update_tag()
    guest.update_tag(refresh={"DATA"})


def report_path(folder):
    """The log file in folder (made if missing); JobError if it cannot be."""
    try:
        os.makedirs(folder, exist_ok=True)
    except (OSError, ValueError) as e:
        raise JobError("cannot make the report folder %r: %s" % (folder, getattr(e, "strerror", None) or e)) from None
    return os.path.join(folder, REPORT_NAME)


def run(which, main, guest, k, folder, world=True):
    """Does one job ("bind", "active" or "all"); the one line that says how it went.

    world: bind in world space (the default); False binds the meshes' own coordinates as they
    are, whatever the objects' transforms (for a panel option that asks for mesh space)."""
    _checked(main, guest, k)
    _check_own_data(main, guest)
    plan = carry.plan(main, guest, [] if which == "bind" else _main_keys(main, which))
    main_keys = plan.keys
    _check_guest_names(guest, main_keys)
    try:
        frame = space.frame(main, guest) if world else space.MESH_SPACE
    except space.SpaceError as e:
        raise JobError(str(e)) from None
    q = library()
    log = None if folder is None else report_path(folder)  # None: the report is discarded
    redirect = report_to(log)
    try:
        redirect.__enter__()  # opens the log: a refusal here changes nothing
    except OSError as e:
        raise JobError(str(e)) from None
    try:
        rebuilt = record.reinstall_if_changed(q, main, guest, k, saved_set=None)
        indices = carry.make_keys(main, guest, main_keys) if main_keys else []
        m, g = main.as_pointer(), guest.as_pointer()
        with space.binding(frame, main, guest) as bound_to:
            q.bind_weights(bound_to.as_pointer(), g, k)
        for main_kb, guest_index in zip(main_keys, indices):
            q.apply_weights(g, guest_index, m, _key_blocks(main).find(main_kb.name), k)
    finally:
        redirect.__exit__(None, None, None)
    table = []

    def influences():
        if not table:
            table.append(space.influences(guest, k, q.profile.offsets))
        return table[0]

    carried = []
    if main_keys:
        space.carry_keys(frame, guest, indices)
        carry.settings(main, guest, main_keys)
        carried = carry.vertex_groups(main, guest, main_keys, influences)
        carry.drivers(main, guest, main_keys)
        _shown(guest)
    try:
        parts = [line(main, guest, k, main_keys, frame, table[0] if table else None, reused=rebuilt is None)]
    except record.RecordError as e:
        parts = ["done, but the summary cannot be read: %s" % e]
    parts += _carried_lines(plan, carried)
    if rebuilt:
        parts.append("record made anew (%s)" % rebuilt)
    if log is not None:
        parts.append("report in " + log)
    return "; ".join(parts)


def _carried_lines(plan, groups):
    parts = []
    for name, user in sorted(plan.brought.items()):
        parts.append("brought %r too, the relative key of %r" % (name, user))
    if plan.existing:
        parts.append("refreshed from the main's keys, their own settings replaced: %s"
                     % ", ".join(repr(n) for n in plan.existing))
    if groups:
        parts.append("vertex groups from the main's through the binding: %s" % ", ".join(repr(n) for n in groups))
    return parts


# (what the last binding summed up was made from, its figures): see line()
_last_binding = [None, None]


def _positions_bytes(obj):
    vertices = obj.data.vertices
    if _numpy is not None:
        flat = _numpy.empty(3 * len(vertices), dtype=_numpy.float32)
    else:
        flat = array.array("f", bytes(12 * len(vertices)))
    vertices.foreach_get("co", flat)
    return flat.tobytes()


def _binding_inputs(main, guest, k, frame):
    """All that the library's binding and its figures are made from: the pair, K, both meshes'
    vertex positions (which the record check has just found to be the record's rest positions)
    and, in world space, both world matrices."""
    if frame is None or frame.same:
        where = "mesh"
    else:
        where = (frame.main_matrix.tobytes(), frame.guest_matrix.tobytes())
    return (main.as_pointer(), guest.as_pointer(), k, where, _positions_bytes(main), _positions_bytes(guest))


def _points(flat):
    """Positions of _positions_bytes() as a float32 (n, 3) array (a view of them), or None without
    numpy."""
    if _numpy is None:
        return None
    return _numpy.frombuffer(flat, dtype=_numpy.float32).reshape(-1, 3)


def line(main, guest, k, main_keys, frame=None, influences=None, reused=False):
    """How the binding and the transfers went, read back from the record and the keys; distances
    in world space.  run() calls it after the record check and the library's calls.

    influences: the influence table, where the job has read it already (for the keys' vertex
    groups); else the binding's figures read of it only the few slots they need (summary.py).

    reused: the record check kept the record as it was.  Then, when the inputs of the binding are
    those of the last line's, the library has written the same influence table from them as then,
    and that line's binding figures are this one's: reading the table back (a slot of every row
    at the least) is left out."""
    inputs = _binding_inputs(main, guest, k, frame)
    figures = _last_binding[1] if reused and _last_binding[0] == inputs else None
    _last_binding[:] = [None, None]
    if figures is not None:
        bound = summary.Binding(_name(guest), _name(main), k, *figures)
    elif frame is None or frame.same:
        # both meshes' positions are their record's rest positions: the record check has just found
        # them to be (or made the record from them)
        main_points = _points(inputs[-2])
        bound = summary.binding(main, guest, k, points=None if main_points is None else
                                (main_points, _points(inputs[-1])))
    else:  # distances in the scene, not in either mesh
        bound = summary.Binding(_name(guest), _name(main), k, len(guest.data.vertices),
                                *space.world_binding(frame, main, guest, k, influences))
    _last_binding[:] = [inputs, tuple(bound)[3:]]
    if frame is None or frame.same:
        # the guest's own positions are its record's rest positions: the record check has just
        # found them to be (or made the record from them)
        moved = [summary.transfer(guest, kb.name, rest=inputs[-1]) for kb in main_keys]
    else:
        vertices = len(guest.data.vertices)
        blocks = _key_blocks(guest)
        moved = [summary.Transfer(_name(guest), kb.name, vertices, *found) for kb, found in
                 zip(main_keys, space.world_moves(frame, guest, [blocks.find(kb.name) for kb in main_keys]))]
    parts = [bound.line()]
    if frame is not None and not frame.same:
        parts.append(frame.line())
    if len(moved) == 1:
        parts.append(moved[0].line())
    elif moved:
        parts.append("%d shape keys transferred, %d to %d of %d guest vertices moved, by up to %.6g"
                     % (len(moved), min(t.moved for t in moved), max(t.moved for t in moved),
                        bound.vertices, max(t.largest for t in moved)))
    return "; ".join(parts)
