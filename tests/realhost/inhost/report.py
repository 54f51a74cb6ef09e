"""The library's report on the host process's standard output: a line of
Python's, a report, quorvel.flush(), another line of Python's.  The caller
reads the process's output (not a terminal) and finds them in that order."""

import sys
from pathlib import Path

import bpy

sys.path.insert(0, str(Path(__file__).resolve().parent))  # the host runs scripts by path only
import inhost  # noqa: E402
import quorvel  # noqa: E402

inhost.empty_scene()
ob = inhost.made_by(bpy.ops.mesh.primitive_plane_add, "plane")
inhost.add_keys(ob, [("Up", lambda p: (p[0], p[1], p[2] + 1.0))])
q = quorvel.load()
print("quorvel-report: before")
sys.stdout.flush()
q.print_key_block(ob.as_pointer(), 1)
q.reset_count(ob.as_pointer())
quorvel.flush()
print("quorvel-report: after")
sys.stdout.flush()
