"""quorvel for Blender: a guest mesh (clothing) follows the shape keys of a main
mesh (a body) through its K nearest main vertices.

A panel in the object properties of a mesh (the guest) takes the main
object and K, and has three buttons: Bind, Transfer shape key (the main
object's active key, into the guest's key of the same name) and Transfer
all shape keys.  The native library comes with the add-on, one file per
host profile and platform in quorvel/<profile>/; the quorvel package loads
the one whose record layout is the running host's.  Install the zip made by
tools/package-addon.py, or in Blender 4.2 and later its extension package
(--extension), whose blender_manifest.toml stands in for bl_info there.
"""

bl_info = {
    "name": "quorvel: shape keys from a main mesh",
    "author": "the quorvel project",
    "version": (1, 0, 0),
    "blender": (2, 80, 0),
    "location": "Properties > Object > quorvel",
    "description": "Binds a mesh to a main mesh by the K nearest vertices and rebuilds its shape keys "
                   "from the main mesh's",
    "category": "Object",
}

from . import ui


def register():
    ui.register()


def unregister():
    ui.unregister()
