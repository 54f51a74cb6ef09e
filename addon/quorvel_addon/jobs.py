"""The add-on's three jobs, apart from the host's user interface: bind, transfer
one shape key, transfer every shape key.

Each job checks everything first (the objects, K, the shape keys) and
raises ``JobError`` with one line naming the object and what is wrong
before the library is loaded or called and before anything of the scene
changes.  Then it loads the library (the file of the running host's
profile, beside the package), sends the library's report to the log file,
brings the binding record up to date, makes the guest's missing shape
keys, calls the library, and says how it went in one line read back from
what the library wrote.
"""

import os

from .quorvel import HostMismatch, load, record, report_to, summary

REPORT_NAME = "quorvel-report.log"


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


def _guest_keys(main, guest, main_keys):
    """The guest's key index for each main key, its key made where missing (with the main
    key's value, range and relative key)."""
    if _key_blocks(guest) is None:
        guest.shape_key_add(name=_key_blocks(main)[0].name, from_mix=False)
    blocks = _key_blocks(guest)
    made = []
    for main_kb in main_keys:
        if blocks.find(main_kb.name) < 0:
            kb = guest.shape_key_add(name=main_kb.name, from_mix=False)
            # the range first, both ways, as each end is held to the other
            kb.slider_max = main_kb.slider_max
            kb.slider_min = main_kb.slider_min
            kb.slider_max = main_kb.slider_max
            kb.value = main_kb.value
            made.append((kb, main_kb))
    for kb, main_kb in made:  # once all exist: a relative key may be made after its user
        relative = blocks.get(main_kb.relative_key.name) if main_kb.relative_key else None
        kb.relative_key = relative if relative is not None else blocks[0]
    return [blocks.find(kb.name) for kb in main_keys]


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


def run(which, main, guest, k, folder):
    """Does one job ("bind", "active" or "all"); the one line that says how it went."""
    _checked(main, guest, k)
    main_keys = [] if which == "bind" else _main_keys(main, which)
    _check_guest_names(guest, main_keys)
    q = library()
    log = report_path(folder)
    redirect = report_to(log)
    try:
        redirect.__enter__()  # opens the log: a refusal here changes nothing
    except OSError as e:
        raise JobError(str(e)) from None
    try:
        rebuilt = record.reinstall_if_changed(q, main, guest, k, saved_set=None)
        indices = _guest_keys(main, guest, main_keys) if main_keys else []
        m, g = main.as_pointer(), guest.as_pointer()
        q.bind_weights(m, g, k)
        for main_kb, guest_index in zip(main_keys, indices):
            q.apply_weights(g, guest_index, m, _key_blocks(main).find(main_kb.name), k)
    finally:
        redirect.__exit__(None, None, None)
    if main_keys:
        _shown(guest)
    try:
        parts = [line(main, guest, k, main_keys)]
    except record.RecordError as e:
        parts = ["done, but the summary cannot be read: %s" % e]
    if rebuilt:
        parts.append("record made anew (%s)" % rebuilt)
    parts.append("report in " + log)
    return "; ".join(parts)


def line(main, guest, k, main_keys):
    """How the binding and the transfers went, read back from the record and the keys."""
    bound = summary.binding(main, guest, k)
    parts = [bound.line()]
    moved = [summary.transfer(guest, kb.name) for kb in main_keys]
    if len(moved) == 1:
        parts.append(moved[0].line())
    elif moved:
        parts.append("%d shape keys transferred, %d to %d of %d guest vertices moved, by up to %.6g"
                     % (len(moved), min(t.moved for t in moved), max(t.moved for t in moved),
                        bound.vertices, max(t.largest for t in moved)))
    return "; ".join(parts)
