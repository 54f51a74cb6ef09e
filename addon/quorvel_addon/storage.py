"""Where the binding record lives between presses, and where it goes when the file is saved.

The library reads and writes the record only as custom properties of the
two objects, so during a press it is there.  Left there, every copy the
host makes of an object takes a copy of it: each undo step (the host
writes the objects into its undo memory after every button), the
evaluated object the viewport draws, and the saved file.  At a million
vertices that is more than a gigabyte per copy.

So after a press the record's properties are taken out of the objects'
property groups, whole and unchanged, and kept aside in this module,
outside the host's data: no undo step, evaluated copy or saved file sees
them.  The next press puts them back where they were before it looks at
the record (and the record check then says whether they still fit the
meshes).  Taking them out and putting them back is unlinking them from the
group's list of members and linking them in again, at the offsets of the
library's own profile, which the host guard checked against the running
host before anything of the library was used; nothing is copied.

The preferences decide otherwise where asked: keep the record in the
saved file (put back before the file is written, taken out again after),
or drop it after every press (for artists short of memory; every press
then makes it anew).  Remove binding frees it at once.  A file being
loaded frees every record kept aside, which belongs to the file before it.
"""

import atexit
import ctypes

import bpy
from bpy.app.handlers import persistent

from .quorvel import record

MAIN_KEYS = record.MAIN_KEYS
GUEST_KEYS = record.GUEST_KEYS
NAME_SIZE = 64  # a property's name field, its terminating zero included

# object name -> [(property name, address of its property record)], kept aside
_kept = {}


class _Layout:
    """The property group's fields at the checked profile's offsets."""

    def __init__(self, profile):
        o = profile.offsets
        self.psize = profile.bits // 8
        self.ptype = ctypes.c_uint64 if self.psize == 8 else ctypes.c_uint32
        self.properties = o["ID.properties"]
        self.next = o["IDProperty.next"]
        self.prev = self.next + self.psize  # a list link: next, then prev
        self.first = o["IDProperty.data.group"]  # the members' list: first, then last
        self.last = self.first + self.psize
        self.name = o["IDProperty.name"]
        self.len = o["IDProperty.len"]

    def get(self, address):
        return self.ptype.from_address(address).value

    def put(self, address, value):
        self.ptype.from_address(address).value = value

    def group(self, id_block):
        return self.get(id_block.as_pointer() + self.properties)

    def name_of(self, member):
        return ctypes.string_at(member + self.name, NAME_SIZE).split(b"\0", 1)[0].decode("utf-8", "replace")

    def members(self, group):
        found, at = [], self.get(group + self.first)
        while at:
            found.append(at)
            at = self.get(at + self.next)
        return found

    def unlink(self, group, member):
        before, after = self.get(member + self.prev), self.get(member + self.next)
        self.put((before + self.next) if before else (group + self.first), after)
        self.put((after + self.prev) if after else (group + self.last), before)
        self.put(member + self.next, 0)
        self.put(member + self.prev, 0)
        count = ctypes.c_int32.from_address(group + self.len)
        count.value -= 1

    def link(self, group, member):
        last = self.get(group + self.last)
        self.put(member + self.prev, last)
        self.put(member + self.next, 0)
        self.put((last + self.next) if last else (group + self.first), member)
        self.put(group + self.last, member)
        count = ctypes.c_int32.from_address(group + self.len)
        count.value += 1


def _layout():
    """The layout of the loaded, host-checked library; None before the first press."""
    from . import jobs
    lib = jobs._library
    return None if lib is None or lib.profile is None else _Layout(lib.profile)


def record_keys(obj):
    """The record's property names that obj holds now."""
    keys = []
    if "f_oA" in obj:
        keys += MAIN_KEYS
    if "f_oS" in obj:
        keys += [k for k in GUEST_KEYS if k not in keys]
    return [k for k in keys if k in obj]


def kept(name=None):
    """The record properties kept aside: of the object named name, or all of them."""
    if name is None:
        return {n: [k for k, _a in entries] for n, entries in _kept.items()}
    return [k for k, _a in _kept.get(name, [])]


def put_aside(objects, layout=None):
    """Takes the record out of the objects' property groups and keeps it here, unchanged."""
    layout = layout or _layout()
    for obj in objects:
        if obj is None:
            continue
        keys = record_keys(obj)
        if not keys:
            continue
        group = layout.group(obj)
        by_name = {layout.name_of(m): m for m in layout.members(group)}
        _free(_kept.pop(obj.name, []), layout)  # an older one, superseded
        entries = []
        for key in keys:
            member = by_name.get(key)
            if member:
                layout.unlink(group, member)
                entries.append((key, member))
        _kept[obj.name] = entries


def put_back(objects, layout=None):
    """Puts the objects' records kept aside back into their property groups, where the
    library reads them.  What the object has of its own meanwhile (a record it got from a
    file) wins; the kept one is freed."""
    layout = layout or _layout()
    if layout is None:  # nothing is kept aside before the library is loaded
        return
    for obj in objects:
        entries = _kept.pop(obj.name, None) if obj is not None else None
        if not entries:
            continue
        if not layout.group(obj):
            obj["quorvel group"] = 0  # makes the object's property group, which stays when emptied
            del obj["quorvel group"]
        group = layout.group(obj)
        stale = []
        for key, member in entries:
            if not group or key in obj:
                stale.append((key, member))
            else:
                layout.link(group, member)
        _free(stale, layout)
    # of objects renamed or deleted since
    for name in [n for n in _kept if n not in bpy.data.objects]:
        _free(_kept.pop(name), layout)


def _free(entries, layout):
    """Hands properties kept aside to a datablock made for it and removes that: the host frees them."""
    if not entries:
        return
    holder = bpy.data.texts.new("quorvel freed")
    try:
        holder["quorvel group"] = 0
        del holder["quorvel group"]
        group = layout.group(holder)
        for _key, member in entries:
            layout.link(group, member)
    finally:
        bpy.data.texts.remove(holder)


def free(names=None):
    """Frees the records kept aside (of the objects named, or all)."""
    if not _kept:
        return
    layout = _layout()
    for name in list(_kept) if names is None else names:
        entries = _kept.pop(name, None)
        if entries and layout is not None:
            _free(entries, layout)


def remove(objects):
    """Remove binding: the objects' records, kept aside or on the objects, freed now; how many
    objects had one."""
    had = 0
    for obj in objects:
        if obj is None:
            continue
        found = bool(_kept.get(obj.name)) or bool(record_keys(obj))
        free([obj.name])
        for key in record_keys(obj):
            del obj[key]
        had += found
    return had


def after_press(objects, drop):
    """The record after a press: dropped (the preference), or kept aside for the next one."""
    layout = _layout()
    if drop:
        remove(objects)
    elif layout is not None:
        put_aside(objects, layout)


# ---- saving and loading ----------------------------------------------------------

def _prefs():
    addon = bpy.context.preferences.addons.get(__package__)
    return None if addon is None else addon.preferences


def _with_record():
    return [obj for obj in bpy.data.objects if record_keys(obj)]


@persistent
def _save_pre(*_args):
    prefs = _prefs()
    if prefs is not None and prefs.record_in_file:
        layout = _layout()
        if layout is not None:
            put_back([bpy.data.objects.get(name) for name in list(_kept)], layout)
        free()  # of objects that are gone
        return
    # a record on an object (from a file saved with it) stays out of this one
    layout = _layout()
    for obj in _with_record():
        if layout is not None:
            put_aside([obj], layout)
        else:
            for key in record_keys(obj):
                del obj[key]


@persistent
def _save_post(*_args):
    prefs = _prefs()
    if prefs is not None and prefs.record_in_file:
        layout = _layout()
        if layout is not None:
            put_aside(_with_record(), layout)


@persistent
def _load_pre(*_args):
    free()


HANDLERS = ((bpy.app.handlers.save_pre, _save_pre), (bpy.app.handlers.save_post, _save_post),
            (bpy.app.handlers.load_pre, _load_pre))


def _at_exit():
    """At the host's exit its data is gone and no datablock can be made: what is kept aside is
    freed by the host's own function where its binary exports it (2.83 does, and counts the
    memory still in use after this); elsewhere the process's end gives it back."""
    entries = [member for kept_entries in _kept.values() for _key, member in kept_entries]
    _kept.clear()
    try:
        free_property = ctypes.CDLL(None).IDP_FreeProperty
    except (OSError, AttributeError):
        return
    free_property.argtypes = (ctypes.c_void_p,)
    free_property.restype = None
    for member in entries:
        free_property(member)


def register():
    for handlers, fn in HANDLERS:
        if fn not in handlers:
            handlers.append(fn)
    # the host quits without unregistering add-ons: what is kept aside is freed before it
    # counts the memory still in use
    atexit.register(_at_exit)


def unregister():
    for handlers, fn in HANDLERS:
        while fn in handlers:
            handlers.remove(fn)
    atexit.unregister(_at_exit)
    try:
        free()
    except Exception:  # in a context where the host makes no data
        _at_exit()
