"""What a main shape key carries to the guest's key of its name.

A guest key follows its main key whole: its positions (the library's job),
and everything else that decides what the key does in the guest's mix, so
that the guest keys come out the same whatever the order of the buttons:

- the keys a key is relative to: a main key relative to a key that the
  guest lacks brings that key along (relative keys of relative keys too);
- mute, value, slider range, interpolation and the relative key (the main's
  basis stands for the guest's basis, any other key for the guest's key of
  its name);
- the vertex group that masks the key: a guest vertex group of the same
  name, each guest vertex weighted by its influences' weights over its
  main vertices' weights in the main's group (the binding's own influences),
  used by the guest key;
- a driver on the key's value: a copy of the main's F-curve with its
  driver, every variable still pointing where the main's points, but a
  target that is the main's own shape keys, which becomes the guest's.

Guest keys that the main does not have are left as they are; a guest key of
a main key's name has its settings replaced by the main key's.
"""

import array

try:
    import numpy as _numpy
except ImportError:
    _numpy = None


def blocks_of(obj):
    keys = obj.data.shape_keys
    return None if keys is None else keys.key_blocks


class Plan:
    """The main keys a job transfers, in the main's order: those asked for and the relative
    keys they bring; and which of them the guest has already."""

    def __init__(self, keys, asked, brought, existing):
        self.keys = keys          # main key blocks
        self.asked = asked        # their names, as asked for
        self.brought = brought    # {name of a brought key: name of the key that needs it}
        self.existing = existing  # names of those the guest had before the job


def plan(main, guest, asked):
    """The Plan for transferring the main key blocks asked into the guest."""
    blocks = blocks_of(main)
    basis = blocks[0]
    guest_blocks = blocks_of(guest)
    has = set() if guest_blocks is None else {kb.name for kb in guest_blocks}
    names = {kb.name for kb in asked}
    brought = {}
    pending = list(asked)
    while pending:
        kb = pending.pop()
        relative = kb.relative_key
        if relative is None or relative == basis or relative.name in names:
            continue
        if relative.name in has:  # the guest's own key of that name serves as it is
            continue
        names.add(relative.name)
        brought[relative.name] = kb.name
        pending.append(relative)
    keys = [kb for kb in blocks[1:] if kb.name in names]
    return Plan(keys, [kb.name for kb in asked], brought, sorted(names & has))


def make_keys(main, guest, keys):
    """The guest's key for each main key (made where missing, the guest's basis too, named as the
    main's, when it has no keys at all); their indices in the guest's key list."""
    if blocks_of(guest) is None:
        guest.shape_key_add(name=blocks_of(main)[0].name, from_mix=False)
    blocks = blocks_of(guest)
    for main_kb in keys:
        if blocks.find(main_kb.name) < 0:
            guest.shape_key_add(name=main_kb.name, from_mix=False)
    return [blocks.find(kb.name) for kb in keys]


def settings(main, guest, keys):
    """Every setting of each main key onto the guest's key of its name (they exist)."""
    main_basis = blocks_of(main)[0]
    blocks = blocks_of(guest)
    for main_kb in keys:
        kb = blocks[main_kb.name]
        # the range first, both ways, as each end is held to the other
        kb.slider_max = main_kb.slider_max
        kb.slider_min = main_kb.slider_min
        kb.slider_max = main_kb.slider_max
        kb.value = main_kb.value
        kb.mute = main_kb.mute
        kb.interpolation = main_kb.interpolation
        relative = main_kb.relative_key
        if relative is None or relative == main_basis:
            kb.relative_key = blocks[0]
        else:
            kb.relative_key = blocks[relative.name]  # made or kept by plan()


# ---- vertex groups ----------------------------------------------------------------

def _main_group_weights(main, name):
    """Each main vertex's weight in its vertex group name (0 where it is not in it), or None when the
    main has no group of that name (its key is then not masked at all)."""
    group = main.vertex_groups.get(name)
    if group is None:
        return None
    index = group.index
    weights = array.array("d", bytes(8 * len(main.data.vertices)))
    for v in main.data.vertices:
        for g in v.groups:
            if g.group == index:
                weights[v.index] = g.weight
    return weights


def guest_weights(influences, main_weights):
    """Each guest vertex's weight: its influences' weights times their main vertices' weights.
    influences: (index, weight) pairs of every slot, row by row, as a numpy (n, k, 2) array."""
    np = _numpy
    index = influences[:, :, 0]
    filled = index >= 0
    w = np.frombuffer(main_weights, dtype=np.float64)
    at = np.where(filled, index, 0).astype(np.int64)
    return (np.where(filled, influences[:, :, 1], 0.0) * w[at]).sum(axis=1)


def vertex_groups(main, guest, keys, influences):
    """The vertex groups of the keys that have one, made on the guest from the binding; the names
    made or replaced.  influences: a callable giving the (n, k, 2) influence array, read once."""
    blocks = blocks_of(guest)
    done = {}
    table = None
    for main_kb in keys:
        kb = blocks[main_kb.name]
        name = main_kb.vertex_group
        if not name:
            kb.vertex_group = ""
            continue
        if name not in done:
            weights = _main_group_weights(main, name)
            if weights is None:
                done[name] = None
            else:
                if table is None:
                    table = influences()
                done[name] = _write_group(guest, name, guest_weights(table, weights))
        kb.vertex_group = name if done[name] is not None else ""
    return sorted(n for n, g in done.items() if g is not None)


def _write_group(guest, name, weights):
    group = guest.vertex_groups.get(name)
    if group is None:
        group = guest.vertex_groups.new(name=name)
    else:
        group.remove(list(range(len(guest.data.vertices))))
    np = _numpy
    positive = np.nonzero(weights > 0.0)[0]
    values = weights[positive].astype(np.float32)
    # one call per distinct weight: the API takes a list of vertices with one weight
    order = np.argsort(values, kind="stable")
    values, positive = values[order], positive[order]
    starts = np.flatnonzero(np.r_[True, values[1:] != values[:-1]]) if len(values) else []
    ends = list(starts[1:]) + [len(values)]
    for s, e in zip(starts, ends):
        group.add(positive[s:e].tolist(), float(values[s]), "REPLACE")
    return group


# ---- drivers ----------------------------------------------------------------------

def _driver(key_id, path):
    ad = key_id.animation_data
    return None if ad is None else ad.drivers.find(path)


def drivers(main, guest, keys):
    """The drivers of the main keys' values, copied onto the guest keys (which lose their own);
    the names of the keys given a driver."""
    main_id, guest_id = main.data.shape_keys, guest.data.shape_keys
    blocks = blocks_of(guest)
    copied = []
    for main_kb in keys:
        kb = blocks[main_kb.name]
        path = kb.path_from_id("value")
        own = _driver(guest_id, path)
        if own is not None:
            guest_id.animation_data.drivers.remove(own)
        source = _driver(main_id, main_kb.path_from_id("value"))
        if source is None:
            continue
        ad = guest_id.animation_data or guest_id.animation_data_create()
        fc = ad.drivers.from_existing(src_driver=source)
        fc.data_path = path
        for variable in fc.driver.variables:
            for target in variable.targets:
                if target.id == main_id:
                    target.id = guest_id
                elif target.id == main and target.data_path.startswith("data.shape_keys"):
                    target.id = guest
        copied.append(main_kb.name)
    return copied
