"""The package's guard against a file of another host release, in the host.

  guard.py -- OUT GOOD DEFAULT ALTERED

GOOD is a file of this host's profile, DEFAULT one of the default profile,
ALTERED a copy of GOOD whose profile record names wrong offsets.  Each is
loaded through quorvel.load(path), once plainly and once inside the host's
own restriction of add-on registration (no data may be made there, so the
check waits for the first call).  Writes what happened as JSON to OUT.
"""

import sys
from pathlib import Path

import bpy
from bpy_restrict_state import RestrictBlend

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


def main():
    out, good, default, altered = inhost.arguments()
    inhost.empty_scene()
    ob = inhost.made_by(bpy.ops.mesh.primitive_cube_add, "cube")
    before = datablocks()
    facts = {name: attempt(path, ob) for name, path in (("good", good), ("default", default),
                                                        ("altered", altered))}
    facts["datablocks"] = [before, datablocks()]
    facts["probe_left"] = [o.name for o in bpy.data.objects if o.name.startswith("quorvel")]
    facts["host"] = quorvel.hostcheck.host_release()
    inhost.write_json(out, facts)


main()
