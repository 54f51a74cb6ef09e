"""What the add-on's buttons carry and refuse, in the host: the add-on zip
installed as a legacy add-on (as addon.py does it), then its operators run
headless on scenes the host's operators make.

  addon_carry.py -- OUT ZIP FOLDER

Cases, each on a scene of its own:
- shared: a guest that shares the main's mesh (a linked duplicate made by
  the host's Alt+D operator, an object made on the main's mesh): each button
  refused, the scene as it was;
- fitted: a shirt fitted to a body by its object transform (scaled 1.5,
  or unevenly, turned, moved 1 m; the body moved and turned too), Transfer
  all: both meshes, both world matrices, the influence table, the keys, the
  status line, what is left in the scene; a guest flattened by a scale of
  0, refused;
- orders: the same scene pressed in three orders of Transfer shape key and
  Transfer all (and a guest whose keys are set otherwise beforehand): the
  guest's keys after each;
- settings: a main with a muted key, a key masked by a vertex group, a
  driven key, odd slider ranges and interpolations: the guest's keys, its
  vertex groups, the drivers, what the drivers give.
OUT/facts.json holds it all.
"""

import sys
from pathlib import Path

import bpy
from mathutils import Matrix

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402

ADDON = "quorvel_addon"
OPERATORS = {"bind": "quorvel_bind", "key": "quorvel_transfer_key", "all": "quorvel_transfer_all"}


def install(zip_path, scripts):
    """The add-on zip into a scripts folder of the test's, enabled: as its users install it."""
    inhost.install_addon_zip(zip_path, scripts, ADDON)
    return sys.modules[ADDON]


def press(step):
    """A button on the active object: (result, the status line or the error)."""
    op = getattr(bpy.ops.object, OPERATORS[step])
    try:
        result = sorted(op())
    except RuntimeError as e:
        return None, str(e)
    return result, LAST[0]


LAST = [None, None]  # the last press's status line and influence table


def activate(ob):
    for other in bpy.context.view_layer.objects:
        other.select_set(False)
    ob.select_set(True)
    bpy.context.view_layer.objects.active = ob


def pair(main, guest, k=4):
    guest.quorvel.main = main
    guest.quorvel.k = k
    activate(guest)


def state():
    """What a refusal must leave as it was: every object, mesh, key and custom property."""
    def props(id_block):
        return {k: repr(id_block[k].to_dict() if hasattr(id_block[k], "to_dict") else id_block[k])
                for k in id_block.keys()}

    found = {}
    for ob in bpy.data.objects:
        entry = {"props": props(ob), "type": ob.type, "data": ob.data.name if ob.data else None}
        if ob.type == "MESH":
            entry["mesh_props"] = props(ob.data)
            entry["vertices"] = inhost.floats(ob.data.vertices).tobytes().hex()
            entry["groups"] = [g.name for g in ob.vertex_groups]
            keys = ob.data.shape_keys
            entry["keys"] = [] if keys is None else [settings_of(kb) + [inhost.floats(kb.data).tobytes().hex()]
                                                     for kb in keys.key_blocks]
            ad = None if keys is None else keys.animation_data
            entry["drivers"] = [] if ad is None else sorted(fc.data_path for fc in ad.drivers)
        found[ob.name] = entry
    return {"objects": found, "counts": [len(bpy.data.objects), len(bpy.data.meshes), len(bpy.data.shape_keys)]}


def settings_of(kb):
    return [kb.name, kb.value, kb.slider_min, kb.slider_max, kb.mute, kb.interpolation, kb.relative_key.name,
            kb.vertex_group]


def floats3(seq):
    values = inhost.floats(seq)
    return [list(values[3 * i:3 * i + 3]) for i in range(len(seq))]


def table(guest):
    rows = guest["f_oS"].to_dict()["fWeight"]
    return [[list(slot[:2]) for slot in row] for row in rows]


def keys_of(ob):
    keys = ob.data.shape_keys
    if keys is None:
        return {}
    return {kb.name: {"settings": settings_of(kb), "co": inhost.floats(kb.data).tobytes().hex()}
            for kb in keys.key_blocks}


def matrix(ob):
    return [list(row) for row in ob.matrix_world]


# ---- shared data ---------------------------------------------------------------------

def body():
    ob = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0, segments=16, ring_count=8)
    inhost.add_keys(ob, [("Smile", inhost.bulge), ("Frown", inhost.squash)])
    ob.active_shape_key_index = 1
    return ob


def shared():
    facts = {}
    for how in ("alt_d", "same_mesh"):
        for step in ("bind", "key", "all"):
            inhost.empty_scene()
            main = body()
            if how == "alt_d":
                activate(main)
                bpy.ops.object.duplicate(linked=True)  # Alt+D
                guest = bpy.context.active_object
            else:
                guest = bpy.data.objects.new("instance", main.data)
                bpy.context.scene.collection.objects.link(guest)
            guest.name = "shirt"
            pair(main, guest)
            before = state()
            result, said = press(step)
            facts["%s.%s" % (how, step)] = {"result": result, "said": said, "unchanged": state() == before,
                                            "same_mesh": guest.data == main.data}
    return facts


# ---- transforms ----------------------------------------------------------------------

def fitted(guest_scale=(1.5, 1.5, 1.5)):
    """A body moved and turned; a shirt whose mesh is small and off to the side, fitted to the body
    by its object transform (scaled, turned, moved 1 m)."""
    inhost.empty_scene()
    main = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0, segments=20, ring_count=10)
    inhost.add_keys(main, [("Smile", inhost.bulge), ("Wide", lambda p: (p[0] * 1.3, p[1], p[2] - 0.2))])
    main.location = (0.3, -0.2, 0.1)
    main.rotation_euler = (0.0, 0.0, 0.5)
    guest = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "shirt", subdivisions=3, radius=1.1)
    guest.location = (1.3, -0.2, 0.1)  # 1 m beside the body
    guest.rotation_euler = (0.3, 0.0, 0.0)
    guest.scale = guest_scale
    bpy.context.view_layer.update()
    # the mesh brought back inside the body in world space: the transform is what fits it
    guest.data.transform(guest.matrix_world.inverted() @ Matrix.Translation(main.location))
    pair(main, guest, 4)
    return main, guest


def transforms():
    facts = {}
    for case, scale in (("even", (1.5, 1.5, 1.5)), ("uneven", (1.5, 1.2, 0.9)), ("mesh", (1.5, 1.5, 1.5))):
        main, guest = fitted(scale)
        if case == "mesh":
            guest.quorvel.space = "MESH"  # the panel's choice: the meshes' own coordinates
        counts = [len(bpy.data.objects), len(bpy.data.meshes)]
        names = sorted(o.name for o in bpy.data.objects) + sorted(m.name for m in bpy.data.meshes)
        own = inhost.floats(guest.data.vertices).tobytes()
        result, said = press("all")
        facts[case] = {
            "result": result, "said": said, "k": 4,
            "main_matrix": matrix(main), "guest_matrix": matrix(guest),
            "main": floats3(main.data.vertices), "guest": floats3(guest.data.vertices),
            "main_keys": {kb.name: floats3(kb.data) for kb in main.data.shape_keys.key_blocks},
            "guest_keys": {kb.name: floats3(kb.data) for kb in guest.data.shape_keys.key_blocks},
            "table": LAST[1],
            "left_behind": [counts != [len(bpy.data.objects), len(bpy.data.meshes)],
                            names != sorted(o.name for o in bpy.data.objects) + sorted(m.name for m in bpy.data.meshes),
                            own != inhost.floats(guest.data.vertices).tobytes()],
        }
    # flattened along an axis: refused, nothing changed
    main, guest = fitted()
    guest.scale = (1.5, 0.0, 1.5)
    before = state()
    result, said = press("all")
    facts["flat"] = {"result": result, "said": said, "unchanged": state() == before}
    return facts


# ---- the order of the buttons -------------------------------------------------------

def ordered_scene(guest_keys=False):
    """A body whose key B is relative to A, and C to B; a shirt, K = 4."""
    inhost.empty_scene()
    main = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0, segments=16, ring_count=8)
    inhost.add_keys(main, [("A", inhost.bulge), ("B", inhost.squash), ("C", inhost.lift)])
    blocks = main.data.shape_keys.key_blocks
    blocks["B"].relative_key = blocks["A"]
    blocks["C"].relative_key = blocks["B"]
    blocks["B"].value = 0.5
    guest = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "shirt", subdivisions=2, radius=1.1)
    if guest_keys:
        # the guest's own keys, set otherwise: A and B of the main's names, and one of its own
        inhost.add_keys(guest, [("A", lambda p: p), ("B", inhost.lift), ("Own", inhost.squash)])
        gb = guest.data.shape_keys.key_blocks
        gb["B"].value, gb["B"].mute, gb["B"].slider_max = 0.1, True, 3.0
        gb["Own"].value = 0.3
    pair(main, guest, 4)
    return main, guest


def orders():
    facts = {}
    for name, steps, guest_keys in [("key_then_all", ["key", "all"], False), ("all", ["all"], False),
                                    ("all_then_key", ["all", "key"], False), ("key_only", ["key"], False),
                                    ("guest_had_keys", ["all"], True), ("guest_had_keys_key", ["key"], True)]:
        main, guest = ordered_scene(guest_keys)
        main.active_shape_key_index = main.data.shape_keys.key_blocks.find("C" if name == "key_only" else "B")
        before = keys_of(guest)
        said = []
        for step in steps:
            result, line = press(step)
            said.append([result, line])
        facts[name] = {"said": said, "keys": keys_of(guest), "before": before,
                       "main": {kb.name: settings_of(kb) for kb in main.data.shape_keys.key_blocks}}
    return facts


# ---- what a key carries ----------------------------------------------------------------

def carrying_scene():
    inhost.empty_scene()
    main = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0, segments=16, ring_count=8)
    inhost.add_keys(main, [("Muted", inhost.bulge), ("Masked", inhost.squash), ("Driven", inhost.lift)])
    blocks = main.data.shape_keys.key_blocks
    blocks["Muted"].mute = True
    blocks["Muted"].interpolation = "KEY_BSPLINE"
    blocks["Masked"].slider_max = 2.5
    blocks["Masked"].slider_min = -0.5
    blocks["Masked"].value = 1.75
    blocks["Masked"].interpolation = "KEY_CARDINAL"
    mask = main.vertex_groups.new(name="Mask")
    for v in main.data.vertices:  # a gradient over the right side
        if v.co.x > -0.2:
            mask.add([v.index], min(1.0, (v.co.x + 0.2) / 1.0), "REPLACE")
    main.vertex_groups.new(name="Other").add([0, 1, 2], 1.0, "REPLACE")
    blocks["Masked"].vertex_group = "Mask"
    # a driver: twice the Masked key's slider_max over 5, times an empty's height
    empty = bpy.data.objects.new("handle", None)
    bpy.context.scene.collection.objects.link(empty)
    empty.location = (0.0, 0.0, 0.4)
    fc = blocks["Driven"].driver_add("value")
    driver = fc.driver
    driver.type = "SCRIPTED"
    driver.expression = "own * 2 / 5 * h"
    var = driver.variables.new()
    var.name, var.type = "own", "SINGLE_PROP"
    var.targets[0].id_type = "KEY"
    var.targets[0].id = main.data.shape_keys
    var.targets[0].data_path = 'key_blocks["Masked"].slider_max'
    var = driver.variables.new()
    var.name, var.type = "h", "TRANSFORMS"
    var.targets[0].id = empty
    var.targets[0].transform_type = "LOC_Z"
    guest = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "shirt", subdivisions=2, radius=1.1)
    pair(main, guest, 4)
    return main, guest


def undone():
    """Transfer all as a button does it (one undo step), then undo: the scene as it was, the guest's
    vertex group and driver gone with its keys."""
    main, guest = carrying_scene()
    main.location = (0.0, 0.0, 0.05)  # the binding in world space too, with its temporary data
    bpy.ops.ed.undo_push(message="quorvel test: before")
    before = state()
    result = sorted(bpy.ops.object.quorvel_transfer_all("EXEC_DEFAULT", True))
    after = state()
    bpy.ops.ed.undo()
    return {"result": result, "changed": after != before, "undone": state() == before,
            "made": [after["objects"]["shirt"]["groups"], after["objects"]["shirt"]["drivers"]]}


def carried():
    main, guest = carrying_scene()
    blocks = main.data.shape_keys.key_blocks
    result, said = press("all")
    bpy.context.scene.frame_set(1)  # the drivers evaluated
    gkey = guest.data.shape_keys

    def weights(ob, name):
        group = ob.vertex_groups.get(name)
        if group is None:
            return None
        found = [0.0] * len(ob.data.vertices)
        for v in ob.data.vertices:
            for g in v.groups:
                if g.group == group.index:
                    found[v.index] = g.weight
        return found

    def drivers_of(key_id):
        ad = key_id.animation_data
        return {} if ad is None else {fc.data_path: {
            "expression": fc.driver.expression, "type": fc.driver.type,
            "variables": [[v.name, v.type, [[t.id_type, t.id.name if t.id else None, t.data_path,
                                             t.transform_type] for t in v.targets]] for v in fc.driver.variables]}
            for fc in ad.drivers}

    return {
        "result": result, "said": said, "table": LAST[1],
        "main": {kb.name: settings_of(kb) for kb in blocks}, "guest": {kb.name: settings_of(kb)
                                                                         for kb in gkey.key_blocks},
        "main_mask": weights(main, "Mask"), "guest_mask": weights(guest, "Mask"),
        "guest_groups": [g.name for g in guest.vertex_groups],
        "main_drivers": drivers_of(main.data.shape_keys), "guest_drivers": drivers_of(gkey),
        "names": {"main_key": main.data.shape_keys.name, "guest_key": gkey.name},
        "values": [blocks["Driven"].value, gkey.key_blocks["Driven"].value],
    }


def main():
    out, zip_path, folder = (Path(a) for a in inhost.arguments()[:3])
    addon = install(zip_path, folder)
    bpy.context.preferences.addons[ADDON].preferences.report_folder = str(out / "logs")
    # the status line: what the operator reports, caught where it is said
    said = addon.jobs.run

    def run(which, main, guest, k, *args, **options):
        LAST[0] = said(which, main, guest, k, *args, **options)
        # the influence table as the job left it, before the add-on puts the record wherever it keeps it
        LAST[1] = table(guest)
        return LAST[0]

    addon.jobs.run = run
    facts = {"shared": shared(), "transforms": transforms(), "orders": orders(), "carried": carried(),
             "undo": undone()}
    inhost.write_json(out / "facts.json", facts)


main()
