"""glTF files imported by the host's own importer (io_scene_gltf2), each
into an empty scene; of each mesh object, what the host made of it.

  gltf_import.py -- OUT_DIR FILE...

For FILE NAME.glb writes OUT_DIR/NAME.json (per mesh object: its shape keys'
names, its vertex groups, modifiers and materials) and OUT_DIR/NAME.keys
(per mesh object in that order, every key block's positions as float bits,
the basis first).  Meshes the importer makes only to draw bones with are
left out.
"""

import sys
from pathlib import Path

import addon_utils
import bpy
import numpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402


def bone_shapes():
    """Meshes the importer makes to draw bones with (4.x: an icosphere)."""
    return {pb.custom_shape for ob in bpy.data.objects if ob.pose for pb in ob.pose.bones if pb.custom_shape}


def main():
    args = inhost.arguments()
    out = Path(args[0])
    # 3.4's importer still names numpy.bool, which the numpy of its Debian
    # release no longer has; it means the builtin.
    if not hasattr(numpy, "bool"):
        numpy.bool = bool
    addon_utils.enable("io_scene_gltf2")
    for name in args[1:]:
        inhost.empty_scene()
        bpy.ops.import_scene.gltf(filepath=name)
        summary, keys = [], b""
        shapes = bone_shapes()
        meshes = (o for o in bpy.data.objects if o.type == "MESH" and o not in shapes)
        for ob in sorted(meshes, key=lambda o: o.name):
            blocks = ob.data.shape_keys.key_blocks if ob.data.shape_keys else []
            summary.append({"object": ob.name, "vertices": len(ob.data.vertices), "keys": [kb.name for kb in blocks],
                            "groups": [g.name for g in ob.vertex_groups],
                            "modifiers": [m.type for m in ob.modifiers],
                            "materials": [m.name for m in ob.data.materials if m]})
            keys += b"".join(inhost.floats(kb.data).tobytes() for kb in blocks)
        stem = Path(name).stem
        inhost.write_json(out / (stem + ".json"), summary)
        (out / (stem + ".keys")).write_bytes(keys)


main()
