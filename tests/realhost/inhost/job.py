"""The documentation's examples as written, in the host, on meshes the host's
operators make: the binding record built by docs/examples/binding_record.py,
then docs/examples/first_call.py's follow() for every shape key.

  job.py -- OUT_DIR

For each scene NAME, writes OUT_DIR/NAME.scene (the meshes as float bits,
for tests/realhost/replay), OUT_DIR/NAME.host (after each follow(): the
influence table, then the guest's key block) and OUT_DIR/NAME.report (every
byte the library printed).
"""

import sys
from pathlib import Path

import bpy
from mathutils import Matrix

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402  (sets up the rest of the path)
import binding_record  # noqa: E402
import first_call  # noqa: E402
from helpers import capture  # noqa: E402


def body_and_shirt():
    """A body with two shape keys and a shirt around it (K = 4)."""
    body = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0)
    inhost.add_keys(body, [("Smile", inhost.bulge), ("Frown", inhost.squash)])
    shirt = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "shirt", segments=40, ring_count=20,
                           radius=1.15)
    inhost.add_keys(shirt, [("Smile", lambda p: p), ("Frown", lambda p: p)])
    return body, shirt, 4, ["Smile", "Frown"]


def few_main_vertices():
    """A main mesh of 4 vertices, bound with K = 8: half of every guest vertex's slots stay empty."""
    main = inhost.made_by(bpy.ops.mesh.primitive_plane_add, "plane", size=2.0)
    inhost.add_keys(main, [("Lift", inhost.lift)])
    guest = inhost.made_by(bpy.ops.mesh.primitive_grid_add, "cloth", x_subdivisions=5, y_subdivisions=4,
                           size=1.5)
    inhost.add_keys(guest, [("Lift", lambda p: p)])
    return main, guest, 8, ["Lift"]


def out_of_reach():
    """A guest far beyond the search radius: every slot empty, nothing moves."""
    main = inhost.made_by(bpy.ops.mesh.primitive_cube_add, "box", size=2.0)
    inhost.add_keys(main, [("Lift", inhost.lift)])
    guest = inhost.made_by(bpy.ops.mesh.primitive_ico_sphere_add, "far", subdivisions=1, radius=1.0)
    guest.data.transform(Matrix.Translation((250000.0, 0.0, 0.0)))
    inhost.add_keys(guest, [("Lift", lambda p: p)])
    return main, guest, 4, ["Lift"]


SCENES = {"shirt": body_and_shirt, "few": few_main_vertices, "far": out_of_reach}


def main():
    out = Path(inhost.arguments()[0])
    for name, make in SCENES.items():
        inhost.empty_scene()
        main_ob, guest_ob, k, keys = make()
        binding_record.install(main_ob, guest_ob, k)
        results, report = [], b""
        transfers = []
        for key in keys:
            _, printed = capture(first_call.follow, main_ob, guest_ob, key, k)
            report += printed
            guest_key = guest_ob.data.shape_keys.key_blocks.find(key)
            transfers.append((guest_key, main_ob.data.shape_keys.key_blocks.find(key)))
            results.append(inhost.influences(guest_ob))
            results.append(inhost.floats(guest_ob.data.shape_keys.key_blocks[guest_key].data).tobytes())
        inhost.write_scene(out / (name + ".scene"), k, main_ob, guest_ob, transfers)
        (out / (name + ".host")).write_bytes(b"".join(results))
        (out / (name + ".report")).write_bytes(report)


main()
