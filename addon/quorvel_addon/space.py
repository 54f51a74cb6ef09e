"""The space the artist sees: the binding made in world space.

The library measures distances between the two meshes' own vertex
positions and adds main displacements to guest rest positions as they are,
in mesh coordinates.  A shirt fitted to a body by its object transform
(scaled, moved) would be bound to the wrong vertices and moved by
displacements of the body's mesh space.  So, when the two objects' world
matrices differ:

- the binding is made against a temporary main object whose mesh holds
  the main's vertices carried into the guest's mesh space (guest world
  matrix inverted, times the main's); the guest's own mesh is used as it
  is, so the influence table lands on the guest.  Distances in the guest's
  mesh space are world distances over the guest's scale, which keeps the
  nearest vertices and the weights (normalised inverse distances) those of
  world space as long as that scale is even: a guest scaled unevenly or
  sheared is refused, and says how to apply its scale;
- each key the library wrote (guest rest plus main displacements in the
  main's mesh space) has its displacements carried into the guest's mesh
  space by the linear part of the same matrix;
- the status line's distances are world distances.

The temporary object and mesh are removed before the job ends; nothing of
them is left in the file.  When both world matrices are the same, nothing
of this happens and the library's numbers are used as they are; the
guest's scale must be even all the same, as its mesh distances are world
distances only then.
"""

import contextlib

import bpy

try:
    import numpy as _numpy
except ImportError:
    _numpy = None

EVEN = 1e-5  # relative difference of the guest's axis lengths (and of right angles) still taken as even


class SpaceError(ValueError):
    """A pair of transforms the job cannot bind in world space."""


def _matrix(obj):
    return _numpy.array([list(row) for row in obj.matrix_world], dtype=_numpy.float64)


def _scale_text(obj):
    return ", ".join("%.6g" % s for s in obj.matrix_world.to_scale())


class Frame:
    """The two world matrices and what follows from them."""

    def __init__(self, main, guest):
        self.same = main.matrix_world == guest.matrix_world
        self.same_linear = self.same
        self.scale = 1.0
        if _numpy is None:
            if self.same and _even(guest.matrix_world.to_3x3()):
                return
            raise SpaceError("the objects %r and %r: a binding in world space needs numpy, which this "
                             "host's Python lacks" % (main.name, guest.name))
        np = _numpy
        self.main_matrix = _matrix(main)
        self.guest_matrix = _matrix(guest)
        # (the host's own comparison takes matrices a float's step apart as the same: so do the keys)
        self.same_linear = self.same or bool(np.array_equal(self.main_matrix[:3, :3], self.guest_matrix[:3, :3]))
        linear = self.guest_matrix[:3, :3]
        gram = linear.T @ linear  # axis lengths squared on the diagonal, their angles off it
        s2 = float(np.trace(gram)) / 3.0
        if not s2 > 0.0 or abs(np.linalg.det(linear)) < 1e-12 * s2 ** 1.5:
            raise SpaceError("the guest object %r has a scale of 0 along an axis (scale %s): give it a "
                             "scale other than 0" % (guest.name, _scale_text(guest)))
        if np.abs(gram - s2 * np.eye(3)).max() > EVEN * s2:
            # distances in its mesh would not be world distances over one factor
            raise SpaceError(
                "the guest object %r is scaled unevenly or sheared by its transform (scale %s): the binding "
                "is made in world space through the guest's mesh, which needs an even scale; apply its "
                "scale first (Object > Apply > Scale)" % (guest.name, _scale_text(guest)))
        self.scale = s2 ** 0.5
        self.to_guest = np.linalg.inv(self.guest_matrix) @ self.main_matrix  # main mesh -> guest mesh

    def line(self):
        return "" if self.same else "bound in world space (the objects' transforms differ)"


def _even(linear):
    gram = linear.transposed() @ linear
    s2 = (gram[0][0] + gram[1][1] + gram[2][2]) / 3.0
    return s2 > 0.0 and all(abs(gram[i][j] - (s2 if i == j else 0.0)) <= EVEN * s2
                            for i in range(3) for j in range(3))


def frame(main, guest):
    return Frame(main, guest)


def _positions(vertices):
    np = _numpy
    flat = np.empty(3 * len(vertices), dtype=np.float32)
    vertices.foreach_get("co", flat)
    return flat.reshape(-1, 3).astype(np.float64)


@contextlib.contextmanager
def binding_main(frame, main):
    """The object to bind the guest to: the main itself, or while the block runs, a temporary
    object of the main's vertices in the guest's mesh space."""
    if frame.same:
        yield main
        return
    np = _numpy
    points = _positions(main.data.vertices)
    t = frame.to_guest
    carried = (points @ t[:3, :3].T + t[:3, 3]).astype(np.float32)
    mesh = bpy.data.meshes.new("quorvel temporary")
    ob = None
    try:
        mesh.vertices.add(len(carried))
        mesh.vertices.foreach_set("co", carried.ravel())
        ob = bpy.data.objects.new("quorvel temporary", mesh)
        yield ob
    finally:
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


def influences(guest, k):
    """The guest's influence table as a numpy (n, k, 2) array of (main index, weight)."""
    np = _numpy
    n = len(guest.data.vertices)
    table = guest["f_oS"]["fWeight"]
    rows = table[:n]
    try:
        data = b"".join(bytes(slot) for row in rows for slot in row[:k])
    except TypeError:
        data = b""
    if len(data) != 16 * n * k:
        values = [v for row in rows for slot in row[:k] for v in list(slot)[:2]]
        return np.array(values, dtype=np.float64).reshape(n, k, 2)
    return np.frombuffer(data, dtype=np.float64).reshape(n, k, 2)


def world_binding(frame, main, guest, k, table):
    """(filled, empty, unbound, farthest, farthest_at) of the binding, distances in world space."""
    np = _numpy
    index = table[:, :, 0]
    filled = index >= 0
    g = _positions(guest.data.vertices)
    m = _positions(main.data.vertices)
    gm, mm = frame.guest_matrix, frame.main_matrix
    gw = g @ gm[:3, :3].T + gm[:3, 3]
    mw = m @ mm[:3, :3].T + mm[:3, 3]
    farthest, farthest_at = 0.0, None
    for j in range(k):
        rows = np.nonzero(filled[:, j])[0]
        if not len(rows):
            continue
        target = index[rows, j].astype(np.int64)
        d = np.sqrt(((gw[rows] - mw[target]) ** 2).sum(axis=1))
        at = int(np.argmax(d))
        if farthest_at is None or d[at] > farthest or (d[at] == farthest and int(rows[at]) < farthest_at[0]):
            farthest, farthest_at = float(d[at]), (int(rows[at]), int(target[at]))
    count = int(filled.sum())
    unbound = tuple(int(i) for i in np.nonzero(~filled.any(axis=1))[0])
    return count, filled.size - count, unbound, farthest, farthest_at
