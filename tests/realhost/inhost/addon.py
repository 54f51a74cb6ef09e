"""The add-on as a user gets it, installed the way the host release's users
install it, into folders of the test's, then its three buttons' operators
run headless.

  addon.py -- OUT ZIP FOLDER WAY [OTHER_ZIP]

WAY "zip": the add-on zip, installed and enabled as a legacy add-on into a
scripts folder FOLDER (2.83 and 3.4: the preferences' Install button,
addon_install, then addon_enable; 4.2 and later: Install from Disk,
extensions.package_install_files, which hands a zip without a manifest to
the legacy installer and enables it).  WAY "extension" (4.2 and later): the
extension package installed from disk into the "User Default" repository,
its folder set to FOLDER, after OTHER_ZIP, the same package for another
platform, which the host must refuse.

First every refusal (before the add-on's library is ever loaded): each one
on a scene of its own, with the scene's state before and after and the
error the operator raised.  Then, for each scene NAME, the jobs in order:
bind, transfer the main object's active shape key, transfer all, and the
active key once more after the main key moved.  For each job STEP writes
OUT/NAME.STEP.scene (the meshes as float bits and the transfers made, for
tests/realhost/replay --once), OUT/NAME.STEP.host (the influence table, then
the guest's key block of each transfer) and OUT/NAME.STEP.log (the report's
log after the job).  OUT/facts.json: what else the test checks.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import addon_utils
import bpy
from mathutils import Matrix

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402

ADDON = "quorvel_addon"
STORAGE = []  # the add-on's storage module, once it is enabled
OPERATORS = {"bind": "quorvel_bind", "key": "quorvel_transfer_key", "all": "quorvel_transfer_all",
             "again": "quorvel_transfer_key"}


def run(step, undo_step=False):
    """Runs a button's operator on the active object; (result, error text).  With undo_step,
    as a button does it: the host pushes an undo step after the operator."""
    op = getattr(bpy.ops.object, OPERATORS[step])
    try:
        return sorted(op("EXEC_DEFAULT", True) if undo_step else op()), None
    except RuntimeError as e:
        return None, str(e)


def mapped(fragment):
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if fragment in line})


def state():
    """Everything of the scene a refusal must leave as it was."""
    def props(id_block):
        return {k: repr(id_block[k].to_dict() if hasattr(id_block[k], "to_dict") else id_block[k])
                for k in id_block.keys()}

    objects = {}
    for ob in bpy.data.objects:
        entry = {"props": props(ob), "mode": ob.mode, "type": ob.type}
        if ob.type == "MESH":
            entry["mesh_props"] = props(ob.data)
            entry["vertices"] = inhost.floats(ob.data.vertices).tobytes().hex()
            keys = ob.data.shape_keys
            entry["keys"] = [] if keys is None else [
                (kb.name, kb.value, kb.slider_min, kb.slider_max, kb.relative_key.name,
                 inhost.floats(kb.data).tobytes().hex()) for kb in keys.key_blocks]
        objects[ob.name] = entry
    return {"objects": objects, "counts": [len(bpy.data.objects), len(bpy.data.meshes),
                                           len(bpy.data.shape_keys)]}


def activate(ob):
    for other in bpy.context.view_layer.objects:
        other.select_set(False)
    ob.select_set(True)
    bpy.context.view_layer.objects.active = ob


# ---- scenes --------------------------------------------------------------------

def key_settings(ob, settings):
    """(name, value, slider_min, slider_max, relative key name) for the main's keys."""
    blocks = ob.data.shape_keys.key_blocks
    for name, value, low, high, relative in settings:
        kb = blocks[name]
        kb.slider_max = high
        kb.slider_min = low
        kb.value = value
        kb.relative_key = blocks[relative]


def body_and_shirt():
    """A body with three keys (one relative to another) and a shirt without keys, K = 4."""
    body = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0)
    inhost.add_keys(body, [("Smile", inhost.bulge), ("Frown", inhost.squash),
                           ("Wide", lambda p: (p[0] * 1.3, p[1], p[2]))])
    key_settings(body, [("Smile", 1.0, 0.0, 1.0, "Basis"), ("Frown", 0.5, -1.0, 2.0, "Basis"),
                        ("Wide", 0.25, 0.0, 1.0, "Smile")])
    body.active_shape_key_index = 2  # Frown
    shirt = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "shirt", segments=40, ring_count=20,
                           radius=1.15)
    return body, shirt, 4


def few_main_vertices():
    """4 main vertices, K = 8: half of every row empty; the guest has the key already."""
    main = inhost.made_by(bpy.ops.mesh.primitive_plane_add, "plane", size=2.0)
    inhost.add_keys(main, [("Lift", inhost.lift)])
    key_settings(main, [("Lift", 0.75, 0.0, 1.0, "Basis")])
    main.active_shape_key_index = 1
    guest = inhost.made_by(bpy.ops.mesh.primitive_grid_add, "cloth", x_subdivisions=5, y_subdivisions=4,
                           size=1.5)
    inhost.add_keys(guest, [("Lift", lambda p: p)])
    guest.data.shape_keys.key_blocks["Lift"].value = 0.5
    return main, guest, 8


def out_of_reach():
    """A guest beyond the search radius: no influence at all, nothing moves."""
    main = inhost.made_by(bpy.ops.mesh.primitive_cube_add, "box", size=2.0)
    inhost.add_keys(main, [("Lift", inhost.lift)])
    key_settings(main, [("Lift", 1.0, 0.0, 1.0, "Basis")])
    main.active_shape_key_index = 1
    guest = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "far", subdivisions=1, radius=1.0)
    guest.data.transform(Matrix.Translation((250000.0, 0.0, 0.0)))
    return main, guest, 4


SCENES = {"shirt": body_and_shirt, "few": few_main_vertices, "far": out_of_reach}


# ---- refusals ------------------------------------------------------------------

def refusal_scene():
    inhost.empty_scene()
    body = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0, segments=8, ring_count=6)
    inhost.add_keys(body, [("Smile", inhost.bulge)])
    body.active_shape_key_index = 1
    shirt = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "shirt", subdivisions=1, radius=1.1)
    shirt.quorvel.main = body
    shirt.quorvel.k = 4
    activate(shirt)
    return body, shirt


def bare_mesh(name):
    ob = bpy.data.objects.new(name, bpy.data.meshes.new(name))
    bpy.context.scene.collection.objects.link(ob)
    return ob


def case_not_mesh(body, shirt):
    empty = bpy.data.objects.new("empty", None)
    bpy.context.scene.collection.objects.link(empty)
    activate(empty)


def case_main_not_mesh(body, shirt):
    empty = bpy.data.objects.new("empty", None)
    bpy.context.scene.collection.objects.link(empty)
    shirt.quorvel["main"] = empty  # past the panel's choice, which offers meshes only


def case_no_main(body, shirt):
    shirt.quorvel.main = None


def case_same(body, shirt):
    shirt.quorvel["main"] = shirt


def case_k(value):
    def case(body, shirt):
        shirt.quorvel["k"] = value  # past the field's own limits
    return case


def case_main_no_vertices(body, shirt):
    shirt.quorvel.main = bare_mesh("hollow")


def case_guest_no_vertices(body, shirt):
    hollow = bare_mesh("hollow")
    hollow.quorvel.main = body
    activate(hollow)


def case_main_no_keys(body, shirt):
    body.shape_key_clear()


def case_main_active_basis(body, shirt):
    body.active_shape_key_index = 0


def case_main_only_basis(body, shirt):
    body.shape_key_remove(body.data.shape_keys.key_blocks["Smile"])


def case_guest_edit_mode(body, shirt):
    bpy.ops.object.mode_set(mode="EDIT")


def case_main_edit_mode(body, shirt):
    activate(body)
    bpy.ops.object.mode_set(mode="EDIT")
    bpy.context.view_layer.objects.active = shirt


def case_guest_basis_named_like_the_key(body, shirt):
    shirt.shape_key_add(name="Smile", from_mix=False)


REFUSALS = [
    ("not_mesh", "bind", case_not_mesh),
    ("main_not_mesh", "bind", case_main_not_mesh),
    ("no_main", "bind", case_no_main),
    ("same", "bind", case_same),
    ("k_0", "bind", case_k(0)),
    ("k_65", "all", case_k(65)),
    ("main_no_vertices", "bind", case_main_no_vertices),
    ("guest_no_vertices", "bind", case_guest_no_vertices),
    ("main_no_keys_key", "key", case_main_no_keys),
    ("main_no_keys_all", "all", case_main_no_keys),
    ("main_active_basis", "key", case_main_active_basis),
    ("main_only_basis", "all", case_main_only_basis),
    ("guest_edit_mode", "bind", case_guest_edit_mode),
    ("main_edit_mode", "key", case_main_edit_mode),
    ("guest_basis_named_like_the_key", "key", case_guest_basis_named_like_the_key),
]


def refusals(log):
    facts = {}
    for name, step, case in REFUSALS:
        body, shirt = refusal_scene()
        case(body, shirt)
        before = state()
        result, error = run(step)
        after = state()
        if bpy.context.object is not None and bpy.context.object.mode != "OBJECT":
            bpy.ops.object.mode_set(mode="OBJECT")
        for ob in bpy.data.objects:
            if ob.mode != "OBJECT":
                activate(ob)
                bpy.ops.object.mode_set(mode="OBJECT")
        facts[name] = {"result": result, "error": error, "unchanged": before == after}
    facts["library_mapped"] = mapped("quorvel")
    facts["log_written"] = log.exists()
    return facts


# ---- jobs ----------------------------------------------------------------------

def evaluated(guest):
    """The guest's positions as the viewport shows them: the host's evaluated mesh."""
    dg = bpy.context.evaluated_depsgraph_get()
    shown = guest.evaluated_get(dg)
    mesh = shown.to_mesh()
    try:
        return list(inhost.floats(mesh.vertices))
    finally:
        shown.to_mesh_clear()


def mix(guest):
    """The positions the guest's keys make together: basis + value x (key - its relative key)."""
    blocks = guest.data.shape_keys.key_blocks
    basis = list(inhost.floats(blocks[0].data))
    total = list(basis)
    for kb in blocks[1:]:
        if kb.mute:
            continue
        key, rel = inhost.floats(kb.data), inhost.floats(kb.relative_key.data)
        for c in range(len(total)):
            total[c] += kb.value * (key[c] - rel[c])
    return total


def transferred(main, step):
    blocks = main.data.shape_keys.key_blocks
    if step in ("key", "again"):
        return [blocks[main.active_shape_key_index].name]
    return [kb.name for kb in blocks[1:]] if step == "all" else []


def job(out, name, step, main, guest, k, log, facts):
    shown_before = evaluated(guest)
    result, error = run(step)
    if error:
        raise RuntimeError("%s %s: %s" % (name, step, error))
    names = transferred(main, step)
    gkeys = guest.data.shape_keys.key_blocks if guest.data.shape_keys else []
    pairs = [(gkeys.find(n), main.data.shape_keys.key_blocks.find(n)) for n in names]
    inhost.write_scene(out / ("%s.%s.scene" % (name, step)), k, main, guest, pairs)
    with STORAGE[0].shown([main, guest]):  # the record, kept aside between presses
        host = [inhost.influences(guest)] + [inhost.floats(gkeys[g].data).tobytes() for g, _m in pairs]
    (out / ("%s.%s.host" % (name, step))).write_bytes(b"".join(host))
    shutil.copy(str(log), str(out / ("%s.%s.log" % (name, step))))
    shown = evaluated(guest)
    expected = mix(guest) if guest.data.shape_keys else list(inhost.floats(guest.data.vertices))
    facts[step] = {
        "result": result,
        "keys": [(kb.name, kb.value, kb.slider_min, kb.slider_max, kb.relative_key.name) for kb in gkeys],
        "shown_off_by": max(abs(a - b) / max(1.0, abs(b)) for a, b in zip(shown, expected)),
        "shown_changed": shown != shown_before,
    }


def jobs(out, log):
    facts = {}
    for name, make in SCENES.items():
        inhost.empty_scene()
        main, guest, k = make()
        guest.quorvel.main = main
        guest.quorvel.k = k
        activate(guest)
        facts[name] = {"vertices": [len(main.data.vertices), len(guest.data.vertices)], "k": k,
                       "main_keys": [(kb.name, kb.value, kb.slider_min, kb.slider_max, kb.relative_key.name)
                                     for kb in main.data.shape_keys.key_blocks]}
        for step in ("bind", "key", "all"):
            job(out, name, step, main, guest, k, log, facts[name])
        # the main's active key moves; pressing the button again shows it at once
        kb = main.data.shape_keys.key_blocks[main.active_shape_key_index]
        kb.data.foreach_set("co", [c * 1.5 for c in inhost.floats(kb.data)])
        job(out, name, "again", main, guest, k, log, facts[name])
    return facts


def undo():
    """Bind, then Transfer all, then undo twice: each button is one step of the host's undo."""
    inhost.empty_scene()
    main, guest, k = body_and_shirt()
    guest.quorvel.main = main
    guest.quorvel.k = k
    activate(guest)
    bpy.ops.ed.undo_push(message="quorvel test: before")
    states = [state()]
    kept = []
    for step in ("bind", "all"):
        run(step, undo_step=True)
        states.append(state())
        kept.append(sorted(STORAGE[0].kept()))
    undone = []
    for _ in range(2):
        bpy.ops.ed.undo()
        undone.append(state())
    return {"each_changed": [states[1] != states[0], states[2] != states[1]], "kept": kept,
            "undone": [undone[0] == states[1], undone[1] == states[0]]}


class Layout:
    """Takes down what a panel's draw() puts in its layout."""

    def __init__(self, shown):
        self.shown = shown

    def prop(self, data, name, **options):
        self.shown.append(["prop", name])

    def operator(self, idname, text="", **options):
        self.shown.append(["operator", idname, text])

    def label(self, text="", **options):
        self.shown.append(["label", text])

    def row(self, **options):
        return self


def panel(addon):
    """What the panel shows for the shirt with its main object set: its draw() run on a layout that
    takes it down (the host draws nothing headless)."""
    inhost.empty_scene()
    main, guest, k = body_and_shirt()
    guest.quorvel.main = main
    activate(guest)
    shown = []
    drawn = type("Drawn", (), {"layout": Layout(shown)})()
    poll = addon.ui.OBJECT_PT_quorvel.poll(bpy.context)
    addon.ui.OBJECT_PT_quorvel.draw(drawn, bpy.context)
    return {"poll": poll, "shown": shown, "active_key": main.active_shape_key.name}


def files_in(folder):
    """The files below folder, but the interpreter's own byte code."""
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts)


def install_zip(facts, zip_path, scripts):
    """The add-on zip into a scripts folder of the test's; the module's name."""
    facts["install"], facts["enable"] = inhost.install_addon_zip(zip_path, scripts, ADDON)
    facts["folder"] = str(scripts / "addons" / ADDON)
    return ADDON


def validated(zip_path):
    """What the host's own extension validator says of a package: (exit status, its output)."""
    done = subprocess.run([bpy.app.binary_path, "--command", "extension", "validate", str(zip_path)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return [done.returncode, done.stdout.decode("utf-8", "replace")]


def install_extension(facts, zip_path, folder, other_zip):
    """The extension package from disk into the "User Default" repository, whose folder is the
    test's; first the package of another platform, which must be refused."""
    repo = next(r for r in bpy.context.preferences.extensions.repos if r.module == "user_default")
    repo.use_custom_directory = True
    repo.custom_directory = str(folder)
    module = "bl_ext.%s.%s" % (repo.module, ADDON)
    facts["validate"] = validated(zip_path)
    bpy.ops.extensions.package_install_files(filepath=str(other_zip), repo=repo.module, enable_on_install=True)
    facts["other_platform"] = {"files": files_in(folder / ADDON) if (folder / ADDON).exists() else [],
                               "enabled": list(addon_utils.check(module)), "loaded": module in sys.modules}
    facts["install"] = sorted(bpy.ops.extensions.package_install_files(
        filepath=str(zip_path), repo=repo.module, enable_on_install=True))
    facts["enable"] = None
    facts["folder"] = str(folder / ADDON)
    return module


def main():
    args = inhost.arguments()
    out, zip_path, folder = (Path(a) for a in args[:3])
    way = args[3]
    facts = {"way": way, "release": "%d.%d" % bpy.app.version[:2]}
    prefs = bpy.context.preferences
    if way == "extension":
        module = install_extension(facts, zip_path, folder, Path(args[4]))
    else:
        module = install_zip(facts, zip_path, folder)
    facts["enabled"] = list(addon_utils.check(module))
    addon = sys.modules[module]
    facts["module"] = module
    facts["module_file"] = addon.__file__
    facts["installed_files"] = files_in(facts["folder"])
    facts["bl_options"] = {step: sorted(getattr(bpy.types, "OBJECT_OT_" + op).bl_options)
                           for step, op in OPERATORS.items()}
    # with no folder chosen, the log goes to quorvel/ in the host's configuration folder
    facts["default_report_folder"] = [addon.ui.report_folder(bpy.context),
                                      os.path.join(bpy.utils.user_resource("CONFIG"), "quorvel")]
    logs = out / "logs"
    prefs.addons[module].preferences.report_folder = str(logs)
    prefs.addons[module].preferences.report = "FILE"  # the last press's report in the folder's log
    STORAGE.append(addon.storage)
    log = logs / addon.jobs.REPORT_NAME

    facts["refusals"] = refusals(log)
    facts["jobs"] = jobs(out, log)
    facts["undo"] = undo()
    facts["panel"] = panel(addon)
    lib = addon.jobs.library()
    facts["library"] = {"path": lib.path, "profile": lib.profile.name}
    # nothing written into the add-on's own folder (an extension must not)
    facts["files_after"] = files_in(facts["folder"])
    facts["disable"] = sorted(bpy.ops.preferences.addon_disable(module=module))
    facts["panel_gone"] = not hasattr(bpy.types, "OBJECT_PT_quorvel")
    inhost.write_json(out / "facts.json", facts)


main()
