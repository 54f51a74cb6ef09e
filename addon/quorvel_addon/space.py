"""The space the artist sees: the binding made in world space.

The library measures distances between the two meshes' own vertex
positions and adds main displacements to guest rest positions as they are,
in mesh coordinates.  A shirt fitted to a body by its object transform
(scaled, moved) would be bound to the wrong vertices and moved by
displacements of the body's mesh space.  So, when the two objects' world
matrices differ:

- the binding is made on world positions: the guest's mesh holds its
  vertices in world space for the one library call that binds (and its own
  positions again, bit for bit, at once after it), and the main is a
  temporary object whose mesh holds the main's vertices in world space; the
  influence table lands on the guest, as always;
- each key the library wrote (guest rest plus main displacements in the
  main's mesh space) has its displacements carried into the guest's mesh
  space by the linear part of (guest world matrix)^-1 x (main world matrix);
- the status line's distances are world distances.

The temporary object and mesh are removed before the job ends; nothing of
them is left in the file.  When both world matrices are the same, nothing
of this happens and the library's numbers are used as they are.  A guest
whose transform flattens it (a scale of 0) has no mesh space to carry
displacements into, and is refused.
"""

import contextlib

import bpy

from .quorvel import summary

try:
    import numpy as _numpy
except ImportError:
    _numpy = None

class SpaceError(ValueError):
    """A pair of transforms the job cannot bind in world space."""


def _matrix(obj):
    return _numpy.array([list(row) for row in obj.matrix_world], dtype=_numpy.float64)


def _scale_text(obj):
    return ", ".join("%.6g" % s for s in obj.matrix_world.to_scale())


class Frame:
    """The two world matrices and what follows from them."""

    def __init__(self, main, guest):
        # (the host's own comparison takes matrices a float's step apart as the same)
        self.same = main.matrix_world == guest.matrix_world
        self.same_linear = self.same
        if self.same:
            return
        if _numpy is None:
            raise SpaceError("the objects %r and %r have other transforms: a binding in world space needs "
                             "numpy, which this host's Python lacks" % (main.name, guest.name))
        np = _numpy
        self.main_matrix = _matrix(main)
        self.guest_matrix = _matrix(guest)
        self.same_linear = bool(np.array_equal(self.main_matrix[:3, :3], self.guest_matrix[:3, :3]))
        linear = self.guest_matrix[:3, :3]
        size = float(np.abs(linear).max())
        if not size > 0.0 or abs(np.linalg.det(linear)) < 1e-9 * size ** 3:
            raise SpaceError("the guest object %r is flattened by its transform (scale %s): give it a scale "
                             "other than 0 along every axis" % (guest.name, _scale_text(guest)))
        self.to_guest = np.linalg.inv(self.guest_matrix) @ self.main_matrix  # main mesh -> guest mesh

    def line(self):
        return "" if self.same else "bound in world space (the objects' transforms differ)"


class _MeshSpace:
    """The meshes' own coordinates, as the library takes them."""
    same = same_linear = True

    def line(self):
        return ""


MESH_SPACE = _MeshSpace()


def frame(main, guest):
    return Frame(main, guest)


def _positions(vertices):
    np = _numpy
    flat = np.empty(3 * len(vertices), dtype=np.float32)
    vertices.foreach_get("co", flat)
    return flat.reshape(-1, 3).astype(np.float64)


def _world(points, matrix):
    return points @ matrix[:3, :3].T + matrix[:3, 3]


@contextlib.contextmanager
def binding(frame, main, guest):
    """The object to bind the guest to: the main itself, or, while the block runs, a temporary
    object of the main's vertices in world space, the guest's mesh holding its own in world space."""
    if frame.same:
        yield main
        return
    np = _numpy
    vertices = guest.data.vertices
    own = np.empty(3 * len(vertices), dtype=np.float32)
    vertices.foreach_get("co", own)
    mesh = bpy.data.meshes.new("quorvel temporary")
    ob = None
    try:
        carried = _world(_positions(main.data.vertices), frame.main_matrix).astype(np.float32)
        mesh.vertices.add(len(carried))
        mesh.vertices.foreach_set("co", carried.ravel())
        ob = bpy.data.objects.new("quorvel temporary", mesh)
        vertices.foreach_set("co", _world(own.reshape(-1, 3).astype(np.float64),
                                          frame.guest_matrix).astype(np.float32).ravel())
        yield ob
    finally:
        vertices.foreach_set("co", own)  # the guest's own positions, bit for bit
        if ob is not None:
            bpy.data.objects.remove(ob)
        bpy.data.meshes.remove(mesh)


def carry_keys(frame, guest, indices):
    """The displacements of the guest keys at indices, written in the main's mesh space, carried
    into the guest's."""
    if frame.same_linear or not indices:
        return
    np = _numpy
    linear = frame.to_guest[:3, :3]
    rest = _positions(guest.data.vertices)  # the record's guest rest positions, checked this job
    blocks = guest.data.shape_keys.key_blocks
    for i in indices:
        data = blocks[i].data
        written = _positions(data)
        data.foreach_set("co", (rest + (written - rest) @ linear.T).astype(np.float32).ravel())


def world_moves(frame, guest, indices):
    """(moved, largest, mean) of each guest key at indices against the guest's rest positions: moved
    counts vertices whose floats differ in any bit, the distances are world distances."""
    np = _numpy
    vertices = guest.data.vertices
    rest = np.empty(3 * len(vertices), dtype=np.float32)
    vertices.foreach_get("co", rest)
    rest = rest.reshape(-1, 3)
    linear = frame.guest_matrix[:3, :3]
    blocks = guest.data.shape_keys.key_blocks
    found = []
    for i in indices:
        # (the key's floats copied at once where the host guard has checked a profile)
        shaped = np.frombuffer(summary._key_floats(blocks[i], len(vertices), None), dtype=np.float32)
        shaped = shaped.reshape(-1, 3)
        moved = (shaped.view(np.uint32) != rest.view(np.uint32)).any(axis=1)
        count = int(moved.sum())
        rows = slice(None) if count == len(moved) else moved  # (no copies of the rows when all moved)
        d = np.sqrt(((np.subtract(shaped[rows], rest[rows], dtype=np.float64) @ linear.T) ** 2).sum(axis=1))
        found.append((count, float(d.max()) if count else 0.0, float(d.mean()) if count else 0.0))
    return found


def influences(guest, k, offsets=None):
    """The guest's influence table as a numpy (n, k, 2) array of (main index, weight).

    Read in bulk from the host's property records where the host guard has checked a profile
    (summary.influences(), the same reading the status line's summary makes), else through the
    API.  offsets: no longer needed (the checked profile's are used), taken for older callers."""
    return summary.influences(guest, k)


def world_binding(frame, main, guest, k, table=None):
    """(filled, empty, unbound, farthest, farthest_at) of the binding, distances in world space.

    table: the influence table (as influences() gives it) where the job holds it already; else
    only the slots the figures need are read (summary.binding_between())."""
    g = _positions(guest.data.vertices)
    m = _positions(main.data.vertices)
    gm, mm = frame.guest_matrix, frame.main_matrix
    gw = g @ gm[:3, :3].T + gm[:3, 3]
    mw = m @ mm[:3, :3].T + mm[:3, 3]
    return tuple(summary.binding_between(main, guest, k, mw, gw, table))[4:]
