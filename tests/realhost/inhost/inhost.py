"""What the scripts run inside the host share: the checkout's Python on the
path, the arguments after "--", meshes made by the host's own operators,
and a scene written out of the host as the exact bits of its floats.
"""

import array
import json
import struct
import sys
from pathlib import Path

import bpy

CHECKOUT = Path(__file__).resolve().parents[3]
for folder in (CHECKOUT / "python", CHECKOUT / "python" / "tests", CHECKOUT / "docs" / "examples"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

BITS = struct.calcsize("P") * 8


def arguments():
    """The script's own arguments: those after "--"."""
    return sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)


def empty_scene():
    """No objects at all: the factory scene's cube, camera and light removed."""
    for ob in list(bpy.data.objects):
        bpy.data.objects.remove(ob)
    for mesh in list(bpy.data.meshes):
        bpy.data.meshes.remove(mesh)


def made_by(operator, name, **options):
    """The mesh object a primitive operator makes, renamed."""
    operator(**options)
    ob = bpy.context.active_object
    ob.name = name
    ob.data.name = name
    return ob


def add_keys(ob, shapes):
    """A basis and one shape key per (name, function of a position) pair."""
    ob.shape_key_add(name="Basis")
    for name, move in shapes:
        kb = ob.shape_key_add(name=name, from_mix=False)
        for point in kb.data:
            point.co = move(tuple(point.co))


# ---- shapes for shape keys: functions of a position ---------------------------

def bulge(p):
    """The side at x > 0 pushed out, with a twist."""
    x, y, z = p
    return (x * 1.25 if x > 0 else x, y, z + 0.1 * x * y)


def squash(p):
    x, y, z = p
    return (x * 1.1, y * 1.1, z * 0.8)


def lift(p):
    x, y, z = p
    return (x, y, z + 0.5 + 0.25 * x)


def floats(seq, attribute="co"):
    """The float bits of a vertex or key-block collection, exactly."""
    values = array.array("f", [0.0]) * (3 * len(seq))
    seq.foreach_get(attribute, values)
    return values


def write_scene(path, k, main, guest, transfers):
    """Both meshes and their key blocks as float bits, and the transfers
    (guest key index, main key index) made, for tests/realhost/replay."""
    def name(id_block, code):
        text = (code + id_block.name).encode("utf-8")
        return struct.pack("<I", len(text)) + text

    out = [b"qvscene1", struct.pack("<I", k)]
    out += [name(main, "OB"), name(main.data, "ME"), name(guest, "OB"), name(guest.data, "ME")]
    for ob in (main, guest):
        blocks = ob.data.shape_keys.key_blocks if ob.data.shape_keys else []
        out.append(struct.pack("<II", len(ob.data.vertices), len(blocks)))
        out.append(floats(ob.data.vertices).tobytes())
        out += [floats(kb.data).tobytes() for kb in blocks]
    out.append(struct.pack("<I", len(transfers)))
    out += [struct.pack("<II", g, m) for g, m in transfers]
    Path(path).write_bytes(b"".join(out))


def influences(guest):
    """The influence table as the host holds it, 2 doubles a slot, row by row."""
    rows = guest["f_oS"].to_dict()["fWeight"]
    return struct.pack("<%dd" % (2 * sum(len(r) for r in rows)), *(v for r in rows for s in r for v in s))


def install_addon_zip(zip_path, scripts, module):
    """An add-on zip installed and enabled from a scripts folder of the caller's, as the release's
    users install it: (what the install operator said, what the enable operator said, None where
    the install enables it)."""
    paths = bpy.context.preferences.filepaths
    if hasattr(paths, "script_directories"):  # a list of folders from 3.6 on, each named
        folder = paths.script_directories.new()
        folder.name, folder.directory = "quorvel test", str(scripts)
        target = folder.name
    else:
        paths.script_directory = str(scripts)
        target = "PREFS"
    bpy.utils.refresh_script_paths()
    if bpy.app.version >= (4, 2, 0):
        # Install from Disk: a zip without a manifest goes to the legacy installer, which
        # enables it; the operator itself then says CANCELLED, having no package to install
        installed = bpy.ops.extensions.package_install_files(
            filepath=str(zip_path), repo="user_default", target=target, enable_on_install=True)
        return sorted(installed), None
    installed = bpy.ops.preferences.addon_install(filepath=str(zip_path), target=target, overwrite=True)
    return sorted(installed), sorted(bpy.ops.preferences.addon_enable(module=module))
