"""The package's guard against a file of another host release, in the host.

  guard.py -- OUT GOOD ALL_FOLDER OTHERS_FOLDER FILE...

GOOD is a file of this host's profile, each FILE one of another layout (of
another profile, or a copy of GOOD whose profile record was altered).  Each
is loaded through quorvel.load(path), once plainly and once inside the
host's own restriction of add-on registration (no data may be made there,
so the check waits for the first call).  ALL_FOLDER holds a folder per
profile with every profile's file, OTHERS_FOLDER the same without this
release's: quorvel.load() is asked to choose from each ($QUORVEL_LIBRARY).
Writes what happened as JSON to OUT.
"""

import os
import sys
from pathlib import Path

import bpy

try:
    from bpy_restrict_state import RestrictBlend
except ImportError:  # Blender 4.4 and later name it as private
    from _bpy_restrict_state import RestrictBlend

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402
import quorvel  # noqa: E402


def mapped(path):
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(str(path)) for line in maps)


def datablocks():
    return [len(bpy.data.objects), len(bpy.data.meshes), len(bpy.data.shape_keys)]


def attempt(path, ob):
    """What loading path and calling it once gives, plainly and deferred."""
    got = {}
    try:
        lib = quorvel.load(path)
        got["count"] = lib.vertex_count(ob.as_pointer())
        got["profile"] = lib.profile.name
    except quorvel.HostMismatch as e:
        got["refused"] = str(e)
    got["mapped"] = mapped(path)

    quorvel.hostcheck._verdicts.clear()  # check afresh, in the restricted context
    with RestrictBlend():
        try:
            lib = quorvel.load(path)
            got["deferred_load"] = "loaded" if lib.cdll is not None else "waiting"
        except quorvel.HostMismatch as e:
            got["deferred_load"] = "refused: " + str(e)
    try:
        got["deferred_count"] = lib.vertex_count(ob.as_pointer())
    except quorvel.HostMismatch as e:
        got["deferred_refused"] = str(e)
    return got


def chosen(folder, ob):
    """What load() takes from a folder of folders per profile."""
    os.environ[quorvel.LIBRARY_ENV] = str(folder)
    try:
        lib = quorvel.load()
        return {"path": lib.path, "count": lib.vertex_count(ob.as_pointer())}
    except quorvel.HostMismatch as e:
        return {"refused": str(e)}
    finally:
        del os.environ[quorvel.LIBRARY_ENV]


def main():
    out, good, every, others, *files = inhost.arguments()
    inhost.empty_scene()
    ob = inhost.made_by(bpy.ops.mesh.primitive_cube_add, "cube")
    before = datablocks()
    facts = {"files": {path: attempt(path, ob) for path in [good] + files}}
    facts["chosen"] = {"every": chosen(every, ob), "others": chosen(others, ob)}
    facts["datablocks"] = [before, datablocks()]
    facts["probe_left"] = [o.name for o in bpy.data.objects if o.name.startswith("quorvel")]
    facts["host"] = quorvel.hostcheck.host_release()
    inhost.write_json(out, facts)


main()
