"""A body with named shape keys and two garments, made by the host's
operators and exported by its own glTF exporter (io_scene_gltf2), one .glb
each: the body with its shape keys as morph targets, a plain shirt with a
material, and a cape skinned to an armature of one bone.

  gltf_export.py -- OUT_DIR
"""

import sys
from pathlib import Path

import addon_utils
import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402


def export(path, *objects):
    bpy.ops.object.select_all(action="DESELECT")
    for ob in objects:
        ob.select_set(True)
    bpy.context.view_layer.objects.active = objects[0]
    bpy.ops.export_scene.gltf(filepath=str(path), export_format="GLB", use_selection=True, export_morph=True,
                              export_skins=True, export_animations=False, export_apply=False)


def main():
    out = Path(inhost.arguments()[0])
    addon_utils.enable("io_scene_gltf2")
    inhost.empty_scene()
    body = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "body", radius=1.0)
    inhost.add_keys(body, [("Smile", inhost.bulge), ("Frown", inhost.squash)])
    shirt = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "shirt", segments=40, ring_count=20, radius=1.15)
    cloth = bpy.data.materials.new("cloth")
    cloth.diffuse_color = (0.2, 0.5, 0.3, 1.0)
    shirt.data.materials.append(cloth)
    cape = inhost.made_by(bpy.ops.mesh.primitive_uv_sphere_add, "cape", segments=24, ring_count=12, radius=1.2)
    bpy.ops.object.armature_add(location=(0.0, 0.0, 0.0))
    rig = bpy.context.active_object
    rig.name = "rig"
    cape.parent = rig
    group = cape.vertex_groups.new(name=rig.data.bones[0].name)
    group.add(range(len(cape.data.vertices)), 1.0, "REPLACE")
    cape.modifiers.new("Armature", "ARMATURE").object = rig
    export(out / "body.glb", body)
    export(out / "shirt.glb", shirt)
    export(out / "cape.glb", cape, rig)


main()
