"""Where the add-on's binding record and the library's report go, in the host.

  addon_storage.py -- OUT

The add-on is laid out as its zip has it (the package inside it) in OUT/addons
and enabled; it loads $QUORVEL_LIBRARY.  Its buttons run as a button runs
them (the operator, then the host's undo step) on a body with three keys
and a shirt, each with a custom property of the artist's own.  What each
press said (its status line) is taken from the add-on's job as it returns.
OUT/facts.json: what the test checks; OUT/*.blend: the files saved.
"""

import math
import os
import shutil
import sys
from pathlib import Path

import addon_utils
import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402

RECORD_KEYS = ("f_oA", "f_oS", "iO", "sO", "oS", "oA")
OPERATORS = {"bind": "quorvel_bind", "all": "quorvel_transfer_all", "remove": "quorvel_remove_binding"}


def install(out):
    folder = out / "addons"
    target = folder / "quorvel_addon"
    shutil.copytree(str(inhost.CHECKOUT / "addon" / "quorvel_addon"), str(target),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copytree(str(inhost.CHECKOUT / "python" / "quorvel"), str(target / "quorvel"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    sys.path.insert(0, str(folder))
    return addon_utils.enable("quorvel_addon", default_set=True)


class Said:
    """What the add-on's job returned for each press, by the job's own function."""

    def __init__(self, jobs):
        self.lines = []
        run = jobs.run

        def kept_line(*args, **kwargs):
            line = run(*args, **kwargs)
            self.lines.append(line)
            return line
        jobs.run = kept_line

    def last(self):
        return self.lines[-1] if self.lines else None


UNDO = [True]  # off once a file is opened: headless, 2.83 has no undo stack after that


def press(step, said):
    before = len(said.lines)
    op = getattr(bpy.ops.object, OPERATORS[step])
    result = sorted(op("EXEC_DEFAULT", True) if UNDO[0] else op())
    return {"result": result, "said": said.last() if len(said.lines) > before else None}


def scene():
    inhost.empty_scene()
    body = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0)
    inhost.add_keys(body, [("Smile", inhost.bulge), ("Frown", inhost.squash),
                           ("Wide", lambda p: (p[0] * 1.3, p[1], p[2]))])
    shirt = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "shirt", segments=40, ring_count=20,
                           radius=1.15)
    body["mine"] = 7
    shirt["mine"] = "the artist's"
    shirt.quorvel.main = body
    shirt.quorvel.k = 4
    for ob in bpy.data.objects:
        ob.select_set(ob == shirt)
    bpy.context.view_layer.objects.active = shirt
    bpy.ops.ed.undo_push(message="quorvel test: scene made")
    return body, shirt


LISTS = (("f_oA", "fVerts"), ("f_oS", "fVerts"), ("f_oS", "fWeight"))


def visible(ob):
    """The record's properties the object shows, the length of its lists, and the artist's own."""
    lengths = {"%s/%s" % (group, name): len(ob[group][name]) for group, name in LISTS
               if group in ob and name in ob[group]}
    return {"record": [k for k in RECORD_KEYS if k in ob], "lengths": lengths, "mine": ob.get("mine"),
            "vertices": len(ob.data.vertices)}


def guest_keys(name="shirt"):
    keys = bpy.data.objects[name].data.shape_keys
    return None if keys is None else [[kb.name, inhost.floats(kb.data).tobytes().hex()] for kb in keys.key_blocks]


def kept(storage):
    """What is kept aside: object name -> {group/list: [address of the elements, count]}."""
    return {name: {"%s/%s" % key: [taken[0], taken[1]] for key, taken in entries.items()}
            for name, entries in storage._kept.items()}


def objects():
    return bpy.data.objects["body"], bpy.data.objects["shirt"]


def mtime(path):
    return os.stat(path).st_mtime_ns if os.path.exists(path) else None


def mesh_object(name, points):
    mesh = bpy.data.meshes.new(name)
    mesh.vertices.add(len(points))
    mesh.vertices.foreach_set("co", [c for p in points for c in p])
    ob = bpy.data.objects.new(name, mesh)
    bpy.context.scene.collection.objects.link(ob)
    return ob


def grid(n, step, shift=0.0):
    return [(shift + step * i, shift + step * j, 0.0) for i in range(n) for j in range(n)]


# main points, guest points, K: tables with empty slots, rows without any influence, many rows as far
FIGURE_CASES = {
    "a main of fewer vertices than K": ([(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)],
                                        grid(5, 0.3, 0.1), 5),
    "guest vertices out of reach": (grid(6, 0.2), grid(4, 0.25, 0.05) + [(3.0e5, 0.0, 0.0), (0.0, -4.0e5, 1.0)], 4),
    "a grid between a grid's vertices": (grid(9, 0.125), grid(8, 0.125, 0.0625), 4),
    "far from the origin": ([(1000.0 + x, y, z) for x, y, z in grid(7, 0.01)],
                            [(1000.0 + x, y, 0.001) for x, y, _z in grid(6, 0.01, 0.003)], 6),
}


def placed(points):
    """Points turned, scaled evenly and moved: a transform that keeps which of two points is nearer."""
    return [(1.5 * (0.6 * x - 0.8 * y) + 2.0, 1.5 * (0.8 * x + 0.6 * y) - 1.0, 1.5 * z + 0.5) for x, y, z in points]


def every_slot(rows, main_points, guest_points):
    """(filled, empty, unbound, farthest, farthest_at) of a table of rows of [index, weight] slots,
    every slot's distance reckoned: the first of the largest, lowest row, then lowest slot."""
    filled, unbound, best, at = 0, [], -1.0, None
    for i, row in enumerate(rows):
        mine = [int(s[0]) for s in row if s[0] >= 0]
        filled += len(mine)
        if not mine:
            unbound.append(i)
        for m in mine:
            g, p = guest_points[i], main_points[m]
            squared = (g[0] - p[0]) * (g[0] - p[0]) + (g[1] - p[1]) * (g[1] - p[1]) + (g[2] - p[2]) * (g[2] - p[2])
            if squared > best:
                best, at = squared, [i, m]
    return [filled, sum(len(r) for r in rows) - filled, unbound, math.sqrt(best) if at else 0.0, at]


def figures(jobs):
    """Each case bound by the library; its figures read in bulk (the status line's way) and
    through the host's API, where every slot is reckoned, and how many rows reach the farthest
    influence (from the API's table); its figures between the points placed elsewhere, and those
    of every slot of the API's table reckoned between them."""
    lib = jobs.library()
    got = {}
    for name, (main_points, guest_points, k) in FIGURE_CASES.items():
        main, guest = mesh_object("figures main", main_points), mesh_object("figures guest", guest_points)
        with jobs.report_to(None):
            jobs.record.install(main, guest, k, saved_set=None)
            lib.bind_weights(main.as_pointer(), guest.as_pointer(), k)
        api = jobs.summary.binding(main, guest, k, use_numpy=False)
        rest = [jobs._points(jobs._positions_bytes(ob)) for ob in (main, guest)]
        rows = guest["f_oS"].to_dict()["fWeight"]
        farthest = [max((math.dist(guest_points[i], main_points[int(s[0])]) for s in row if s[0] >= 0),
                        default=-1.0) for i, row in enumerate(rows)]
        main_placed, guest_placed = (placed([tuple(float(c) for c in v.co) for v in ob.data.vertices])
                                     for ob in (main, guest))
        between = jobs.summary.binding_between(main, guest, k, jobs._numpy.array(main_placed),
                                               jobs._numpy.array(guest_placed))
        got[name] = {"between": list(between)[4:], "between_every_slot": every_slot(rows, main_placed, guest_placed),
                     "bulk": list(jobs.summary.binding(main, guest, k)),
                     "bulk_given_rest": list(jobs.summary.binding(main, guest, k, points=rest)),
                     "bulk_read": jobs.summary._binding_bulk(
                         jobs.summary._bulk(None), main, guest, k, len(guest_points)) is not None,
                     "api": list(api), "rows_as_far": sum(f == max(farthest) for f in farthest)}
        jobs.record.remove(main, guest)
        for ob in (guest, main):
            mesh = ob.data
            bpy.data.objects.remove(ob)
            bpy.data.meshes.remove(mesh)
    return got


def main():
    out = Path(inhost.arguments()[0])
    addon = install(out)
    storage, jobs = addon.storage, addon.jobs
    prefs = bpy.context.preferences.addons["quorvel_addon"].preferences
    said = Said(jobs)
    facts = {"defaults": {"report": prefs.report, "record_in_file": prefs.record_in_file,
                          "drop_record": prefs.drop_record}}
    logs = out / "logs"
    prefs.report_folder = str(logs)
    config_log = os.path.join(bpy.utils.user_resource("CONFIG", path="quorvel"), jobs.REPORT_NAME)
    config_before = mtime(config_log)

    # ---- kept between presses, out of the objects --------------------------------------
    body, shirt = scene()
    presses = [press("all", said)]
    presses[0]["objects"] = [visible(ob) for ob in objects()]
    presses[0]["kept"] = kept(storage)
    presses[0]["keys"] = guest_keys()
    # the main's keys change; the second press follows them, with the record it kept
    kb = body.data.shape_keys.key_blocks["Smile"]
    kb.data.foreach_set("co", [c * 1.25 for c in inhost.floats(kb.data)])
    bpy.ops.ed.undo_push(message="quorvel test: main key moved")
    presses.append(press("all", said))
    presses[1]["kept"] = kept(storage)
    presses[1]["keys"] = guest_keys()
    presses[1]["objects"] = [visible(ob) for ob in objects()]
    facts["presses"] = presses

    # the summary read in bulk gives what the host's API gives
    body, shirt = objects()
    storage.put_back([body, shirt])
    bulk = [jobs.summary.binding(body, shirt, 4)] + [jobs.summary.transfer(shirt, n) for n in ("Smile", "Wide")]
    api = [jobs.summary.binding(body, shirt, 4, use_numpy=False)] + \
        [jobs.summary.transfer(shirt, n, use_numpy=False) for n in ("Smile", "Wide")]
    facts["summary"] = {"bulk": [list(t) for t in bulk], "api": [list(t) for t in api],
                        "bulk_read": jobs.summary._bulk(None) is not None and jobs.summary._binding_bulk(
                            jobs.summary._bulk(None), body, shirt, 4, len(shirt.data.vertices)) is not None}
    table = jobs.summary.influences(shirt, 4)
    facts["summary"]["influences"] = {"bulk": table.tolist(), "api": [
        [list(slot[:2]) for slot in row[:4]] for row in shirt["f_oS"].to_dict()["fWeight"]]}
    storage.put_aside([body, shirt])

    # ---- undo: the guest's keys as they were, and no record in any undo step ------------
    undo = {}
    bpy.ops.ed.undo()  # the second press undone
    undo["once"] = {"keys": guest_keys(), "objects": [visible(ob) for ob in objects()]}
    bpy.ops.ed.undo()  # the main key's move undone
    bpy.ops.ed.undo()  # the first press undone
    undo["thrice"] = {"keys": guest_keys(), "objects": [visible(ob) for ob in objects()]}
    bpy.ops.ed.redo()
    undo["redone"] = {"keys": guest_keys()}
    undo["again"] = press("all", said)
    undo["again"]["keys"] = guest_keys()
    facts["undo"] = undo

    # ---- saved files ---------------------------------------------------------------------
    saves = {}
    plain = out / "plain.blend"
    bpy.ops.wm.save_as_mainfile(filepath=str(plain))
    saves["plain"] = {"kept": kept(storage), "objects": [visible(ob) for ob in objects()],
                      "then": press("all", said)}
    prefs.record_in_file = True
    with_record = out / "with_record.blend"
    bpy.ops.wm.save_as_mainfile(filepath=str(with_record))
    saves["with_record"] = {"kept": kept(storage), "objects": [visible(ob) for ob in objects()]}
    prefs.record_in_file = False
    UNDO[0] = False
    saves["sizes"] = {"plain": plain.stat().st_size, "with_record": with_record.stat().st_size}
    bpy.ops.wm.open_mainfile(filepath=str(plain))
    saves["plain"]["opened"] = {"kept": kept(storage), "objects": [visible(ob) for ob in objects()],
                                "keys": guest_keys()}
    bpy.ops.wm.open_mainfile(filepath=str(with_record))
    saves["with_record"]["opened"] = {"objects": [visible(ob) for ob in objects()]}
    for ob in bpy.data.objects:
        ob.select_set(ob.name == "shirt")
    bpy.context.view_layer.objects.active = bpy.data.objects["shirt"]
    saves["with_record"]["then"] = press("all", said)
    saves["with_record"]["then"]["objects"] = [visible(ob) for ob in objects()]
    saves["with_record"]["then"]["kept"] = kept(storage)
    facts["saves"] = saves

    # ---- Remove binding; dropped after every press ---------------------------------------
    removal = {"remove": press("remove", said)}
    removal["remove"]["kept"] = kept(storage)
    removal["remove"]["objects"] = [visible(ob) for ob in objects()]
    removal["nothing_left"] = press("remove", said)
    removal["after"] = press("all", said)
    prefs.drop_record = True
    removal["dropped"] = [press("all", said), press("bind", said)]
    removal["dropped_kept"] = kept(storage)
    removal["dropped_objects"] = [visible(ob) for ob in objects()]
    prefs.drop_record = False
    facts["removal"] = removal

    # a guest renamed while its lists are kept aside: they are freed, and the record made anew
    renamed = {"before": press("all", said)}
    shirt = bpy.data.objects["shirt"]
    shirt.name = "shirt renamed"
    renamed["press"] = press("all", said)
    renamed["kept"] = kept(storage)
    shirt.name = "shirt"
    facts["renamed"] = renamed

    # ---- a repeat press's binding figures: reused only while what they came from holds -----
    def afresh():
        body, shirt = objects()
        storage.put_back([body, shirt])
        line = jobs.summary.binding(body, shirt, shirt.quorvel.k, use_numpy=False).line()
        storage.put_aside([body, shirt])
        return line

    def nudge(vertex, by):
        vertex.co = [c + by for c in vertex.co]

    def without_numpy(change):
        def changed(body, shirt):
            change(body, shirt)
            for module in (jobs, jobs.record, jobs.summary):
                module._numpy = None
        return changed

    numpy = jobs._numpy
    reuse = {}
    for name, change in [
            ("warm", None), ("again", None),
            ("guest vertex moved", lambda b, s: nudge(s.data.vertices[0], 0.05)),
            ("main vertex moved", lambda b, s: nudge(b.data.vertices[3], 0.1)),
            ("K 3", lambda b, s: setattr(s.quorvel, "k", 3)),
            ("K 4", lambda b, s: setattr(s.quorvel, "k", 4)),
            ("main moved in the world", lambda b, s: setattr(b, "location", (0.3, 0.0, 0.0))),
            ("main moved back", lambda b, s: setattr(b, "location", (0.0, 0.0, 0.0))),
            ("again without numpy", without_numpy(lambda b, s: None)),
            ("guest vertex moved without numpy", without_numpy(lambda b, s: nudge(s.data.vertices[5], 0.05)))]:
        if change is not None:
            change(*objects())
        try:
            reuse[name] = press("all", said)
        finally:
            for module in (jobs, jobs.record, jobs.summary):
                module._numpy = numpy
        reuse[name]["afresh"] = afresh()
    facts["reuse"] = reuse

    facts["figures"] = figures(jobs)

    # ---- the report ------------------------------------------------------------------------
    report = {"none": {"logs": sorted(os.listdir(str(logs))) if logs.exists() else [],
                       "config_log_unchanged": mtime(config_log) == config_before}}
    prefs.report = "FILE"
    report["file"] = press("all", said)
    report["file"]["logs"] = sorted(os.listdir(str(logs)))
    report["log"] = str(logs / jobs.REPORT_NAME)
    report["panel_label"] = os.path.join(addon.ui.report_target(bpy.context), jobs.REPORT_NAME)
    prefs.report = "NONE"
    report["panel_none"] = addon.ui.report_target(bpy.context)
    facts["report"] = report
    inhost.write_json(out / "facts.json", facts)


main()
