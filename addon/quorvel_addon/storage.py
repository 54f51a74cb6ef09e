"""Where the binding record lives between presses, and where it goes when the file is saved.

The library reads and writes the record only as custom properties of the
two objects, so during a press it is there.  Left there, every copy the
host makes of an object takes a copy of it: each undo step (the host
writes the objects into its undo memory after every button), the
evaluated object the viewport draws, and the saved file.  At a million
vertices that is more than a gigabyte per copy.

So after a press the record's three large lists (the rest positions of
both meshes and the influence table) are taken out of their properties,
whole and unchanged, and kept aside in this module, outside the host's
data; the properties stay, each an empty list, so that no undo step,
evaluated copy or saved file holds more than those.  The next press gives
each list back to its property (also to the property an undo step brought
back) before it looks at the record, and the record check then says
whether it still fits the meshes.  Taking a list out and giving it back is
swapping its elements' address and count in the property record, at the
offsets of the library's own profile, which the host guard checked against
the running host before anything of the library was used; nothing is
copied, and the property groups themselves (which from 5.x on keep an
index of their members' names beside their list) are never touched.

The preferences decide otherwise where asked: keep the record in the
saved file (given back before the file is written, taken out again after),
or drop it after every press (for artists short of memory; every press
then makes it anew).  Without the first, the record is removed whole
before a file is saved and made again when next needed.  Remove binding
frees it at once; a file being loaded frees it with the objects it belongs
to.
"""

import atexit
import contextlib
import ctypes

import bpy
from bpy.app.handlers import persistent

from .quorvel import record

MAIN_KEYS = record.MAIN_KEYS
GUEST_KEYS = record.GUEST_KEYS
LISTS = (("f_oA", "fVerts"), ("f_oS", "fVerts"), ("f_oS", "fWeight"))  # the record's large lists
NAME_SIZE = 64  # a property's name field, its terminating zero included

# object name -> {(group, list): (elements' address, count, the property record's bytes then)}
_kept = {}


class _Layout:
    """The property records' fields at the checked profile's offsets."""

    def __init__(self, profile):
        o = profile.offsets
        self.psize = profile.bits // 8
        self.ptype = ctypes.c_uint64 if self.psize == 8 else ctypes.c_uint32
        self.properties = o["ID.properties"]
        self.next = o["IDProperty.next"]
        self.first = o["IDProperty.data.group"]
        self.name = o["IDProperty.name"]
        self.pointer = o["IDProperty.data.pointer"]
        self.len = o["IDProperty.len"]
        self.stride = o["IDProperty array stride"]

    def get(self, address):
        return self.ptype.from_address(address).value

    def put(self, address, value):
        self.ptype.from_address(address).value = value

    def count(self, prop):
        return ctypes.c_int32.from_address(prop + self.len)

    def member(self, group, name):
        want = name.encode("utf-8")
        at = self.get(group + self.first) if group else 0
        while at:
            if ctypes.string_at(at + self.name, NAME_SIZE).split(b"\0", 1)[0] == want:
                return at
            at = self.get(at + self.next)
        return 0

    def list_of(self, obj, group_name, name):
        """The property record of obj[group_name][name], or 0."""
        group = self.get(obj.as_pointer() + self.properties)
        return self.member(self.member(group, group_name), name) if group else 0

    def take(self, prop):
        """The list's elements out of the property, which is left an empty list."""
        taken = (self.get(prop + self.pointer), self.count(prop).value, ctypes.string_at(prop, self.stride))
        self.put(prop + self.pointer, 0)
        self.count(prop).value = 0
        return taken

    def give(self, prop, taken):
        self.put(prop + self.pointer, taken[0])
        self.count(prop).value = taken[1]

    def become(self, prop, taken):
        """prop made the property record taken was taken from, in prop's place and name."""
        saved = taken[2]
        links, name_end = 2 * self.psize, self.name + NAME_SIZE
        ctypes.memmove(prop + links, saved[links:self.name], self.name - links)  # kind and flags
        ctypes.memmove(prop + name_end, saved[name_end:], self.stride - name_end)  # data, length
        self.give(prop, taken)

    def empty(self, prop):
        return self.count(prop).value == 0 and self.get(prop + self.pointer) == 0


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
    """The lists kept aside: of the object named name, or of all, as (group, list) pairs."""
    if name is None:
        return {n: sorted(entries) for n, entries in _kept.items()}
    return sorted(_kept.get(name, {}))


def put_aside(objects, layout=None):
    """Takes the record's large lists out of the objects' properties and keeps them here."""
    layout = layout or _layout()
    if layout is None:
        return
    for obj in objects:
        if obj is None:
            continue
        entries = {}
        for group, name in LISTS:
            prop = layout.list_of(obj, group, name)
            if prop and not layout.empty(prop):
                entries[(group, name)] = layout.take(prop)
        if entries:
            _free(_kept.pop(obj.name, {}))  # an older one, superseded
            _kept[obj.name] = entries


def put_back(objects, layout=None):
    """Gives the objects' lists kept aside back to their properties, where the library reads
    them.  A property that is gone, or holds a list of its own meanwhile, gets nothing: the
    kept list is freed, and the record check finds the record to be made anew."""
    layout = layout or _layout()
    if layout is None:  # nothing is kept aside before the library is loaded
        return
    for obj in objects:
        entries = _kept.pop(obj.name, None) if obj is not None else None
        if not entries:
            continue
        left = {}
        for (group, name), taken in entries.items():
            prop = layout.list_of(obj, group, name)
            if prop and layout.empty(prop):
                layout.give(prop, taken)
            else:
                left[(group, name)] = taken
        _free(left)
    # of objects renamed or deleted since
    for name in [n for n in _kept if n not in bpy.data.objects]:
        _free(_kept.pop(name))


def _free(entries):
    """Frees lists kept aside through the host: each becomes again a property like the one it
    was taken from (that record's bytes as they were then, but for its place in a group and its
    name), on a datablock made for it, which is removed: the host frees the list, its elements
    and theirs."""
    if not entries:
        return
    layout = _layout()
    holder = bpy.data.texts.new("quorvel freed")
    try:
        for n, taken in enumerate(entries.values()):
            key = "list %d" % n
            holder[key] = 0  # a property that holds nothing to free
            layout.become(_top(layout, holder, key), taken)
    finally:
        bpy.data.texts.remove(holder)


def _top(layout, id_block, key):
    return layout.member(layout.get(id_block.as_pointer() + layout.properties), key)


def free(names=None):
    """Frees the records kept aside (of the objects named, or all)."""
    for name in list(_kept) if names is None else names:
        entries = _kept.pop(name, None)
        if entries:
            _free(entries)


def remove(objects):
    """Remove binding: the objects' records, kept aside or on the objects, freed now; how many
    objects had one."""
    had = 0
    for obj in objects:
        if obj is None:
            continue
        found = bool(_kept.get(obj.name)) or bool(record_keys(obj))
        put_back([obj])  # the host frees the lists with their properties
        for key in record_keys(obj):
            del obj[key]
        had += found
    return had


@contextlib.contextmanager
def shown(objects):
    """For scripts that read the record (obj["f_oS"]...): it is whole on the objects while the
    block runs, and its lists are kept aside again after it."""
    put_back(objects)
    try:
        yield
    finally:
        put_aside(objects)


def after_press(objects, drop):
    """The record after a press: dropped (the preference), or its lists kept aside for the next."""
    if drop:
        remove(objects)
    else:
        put_aside(objects)


# ---- saving and loading ----------------------------------------------------------

def _prefs():
    addon = bpy.context.preferences.addons.get(__package__)
    return None if addon is None else addon.preferences


def _with_record():
    return [obj for obj in bpy.data.objects if record_keys(obj)]


def _objects_kept():
    return [bpy.data.objects.get(name) for name in list(_kept)]


@persistent
def _save_pre(*_args):
    prefs = _prefs()
    put_back(_objects_kept())
    if prefs is not None and prefs.record_in_file:
        return  # whole in the file; kept aside again once it is written
    for obj in _with_record():  # the file gets none of it: made again when next needed
        for key in record_keys(obj):
            del obj[key]


@persistent
def _save_post(*_args):
    put_aside(_with_record())


@persistent
def _load_pre(*_args):
    put_back(_objects_kept())  # freed with the objects they belong to


HANDLERS = ((bpy.app.handlers.save_pre, _save_pre), (bpy.app.handlers.save_post, _save_post),
            (bpy.app.handlers.load_pre, _load_pre))


def _at_exit():
    """At the host's exit its data is gone and no datablock can be made: the lists kept aside
    are freed by the host's own function where its binary exports it (2.83 does, and counts
    the memory still in use after this), given the property records they were taken from as
    they were; elsewhere the process's end gives them back."""
    entries = [taken for kept_entries in _kept.values() for taken in kept_entries.values()]
    _kept.clear()
    try:
        free_content = ctypes.CDLL(None).IDP_FreePropertyContent
    except (OSError, AttributeError):
        return
    free_content.argtypes = (ctypes.c_void_p,)
    free_content.restype = None
    for taken in entries:
        prop = ctypes.create_string_buffer(taken[2], len(taken[2]))
        free_content(ctypes.addressof(prop))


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
        put_back(_objects_kept())  # the objects hold their records whole again, as without the add-on
    except Exception:  # in a context where the host makes no data
        _at_exit()
