"""quorvel-transfer between the host's own glTF exporter and importer
(io_scene_gltf2 of the release under test): a body with named shape keys and two
garments made and exported in the host, the shape keys carried to each
garment by the tool, and its output imported back in the host.  The
garment's shape keys there carry the body's names at rest + delta, as the
importer computes it in floats; the deltas in the file equal, bit for bit,
what the library gives on the same vertex lists through the stand-in
records; everything else of the garment's file is as the exporter wrote it."""

import json
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "transfer" / "tests"))
from gltftools import Gltf, add, bits, pad4, same_but_targets, sub, write_gltf  # noqa: E402

K = 4
GARMENTS = ["shirt", "cape"]


@pytest.fixture(scope="module")
def tool(library):
    """The tree's own tool, or the one QUORVEL_TRANSFER names: a 32-bit tree
    has none (the tool is built in the 64-bit trees only), and its host
    imports what the 64-bit tool of the same profile writes, the file being
    the same whatever the width of the program that wrote it."""
    path = Path(os.environ.get("QUORVEL_TRANSFER") or Path(library).parent / "quorvel-transfer")
    if not path.is_file():
        # Exit status 5, which ctest shows as a skip rather than a pass.
        pytest.exit("no quorvel-transfer at %s (build the 64-bit tree of this profile)" % path, returncode=5)
    return path


@pytest.fixture(scope="module")
def made(host, tool, tmp_path_factory):
    out = tmp_path_factory.mktemp("gltf")
    host("gltf_export.py", out)
    for garment in GARMENTS:
        done = subprocess.run([str(tool), "--main", str(out / "body.glb"), "--guest", str(out / (garment + ".glb")),
                               "--out", str(out / (garment + ".out.glb")), "-k", str(K), "--no-svg", "--no-log"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert done.returncode == 0, done.stderr.decode()
    host("gltf_import.py", out, *(out / (g + ".out.glb") for g in GARMENTS))
    return out


def imported(made, garment):
    summary = json.loads((made / (garment + ".out.json")).read_text())
    assert len(summary) == 1, summary
    ob = summary[0]
    data = (made / (garment + ".out.keys")).read_bytes()
    n = ob["vertices"]
    assert len(data) == 12 * n * len(ob["keys"])
    blocks = [[struct.unpack_from("<3f", data, 12 * (b * n + v)) for v in range(n)] for b in range(len(ob["keys"]))]
    return ob, blocks


def to_host(p):
    """glTF's +Y up to the host's +Z up, as the importer turns it: exact."""
    x, y, z = p
    return (x, -z, y)


def as_imported(g, values):
    """Per vertex of the file, in the order the importer makes the host's
    vertices: primitive by primitive, the vertices its indices use, in order."""
    out = []
    for p, prim in enumerate(g.doc["meshes"][0]["primitives"]):
        first = sum(g.doc["accessors"][acc]["count"] for q, acc in g.parts() if q < p)
        used = sorted({i[0] for i in g.raw(prim["indices"])})
        out += [values[first + i] for i in used]
    return out


@pytest.mark.parametrize("garment", GARMENTS)
def test_the_host_imports_the_body_s_shape_keys_by_name(made, garment):
    ob, _blocks = imported(made, garment)
    assert ob["keys"][1:] == ["Smile", "Frown"]
    assert Gltf(made / (garment + ".out.glb")).names() == ["Smile", "Frown"]


def test_the_shape_keys_are_rest_plus_delta_in_floats(made):
    out = Gltf(made / "shirt.out.glb")
    _ob, blocks = imported(made, "shirt")
    rest = out.vertices()
    assert [to_host(v) for v in as_imported(out, rest)] == blocks[0]
    for t in range(2):
        moved = [add(v, d) for v, d in zip(rest, out.target(t))]
        assert bits([to_host(v) for v in as_imported(out, moved)]) == bits(blocks[1 + t])


def test_the_skinned_garment_keeps_its_skin(made):
    ob, blocks = imported(made, "cape")
    before = Gltf(made / "cape.glb")
    assert "skin" in [n for n in before.doc["nodes"] if "mesh" in n][0]
    assert "ARMATURE" in ob["modifiers"] and ob["groups"]
    # The importer poses a skinned mesh through its joints' matrices, in
    # floats of its own: the same shapes within a float's rounding.
    out = Gltf(made / "cape.out.glb")
    rest = out.vertices()
    for t in range(2):
        moved = [to_host(v) for v in as_imported(out, [add(v, d) for v, d in zip(rest, out.target(t))])]
        assert len(moved) == len(blocks[1 + t])
        for a, b in zip(moved, blocks[1 + t]):
            assert all(abs(x - y) <= 1e-5 for x, y in zip(a, b))


def replayed(made, garment, tmp_path):
    """The same vertex lists through the stand-in: the body at rest with a key
    block per target (rest + delta in floats), the garment at rest, each
    target carried as the docs' follow() carries a shape key."""
    body, guest = Gltf(made / "body.glb"), Gltf(made / (garment + ".glb"))
    rest = body.vertices()
    keys = [rest] + [[add(v, d) for v, d in zip(rest, body.target(t))] for t in range(2)]
    g = guest.vertices()

    def name(text):
        return struct.pack("<I", len(text)) + text.encode()

    scene = [b"qvscene1", struct.pack("<I", K), name("OBbody"), name("MEbody"), name("OB" + garment),
             name("ME" + garment), struct.pack("<II", len(rest), len(keys)), bits(rest)] + [bits(k) for k in keys]
    scene += [struct.pack("<II", len(g), 3), bits(g), bits(g), bits(g), bits(g), struct.pack("<I", 2)]
    scene += [struct.pack("<II", 1, 1), struct.pack("<II", 2, 2)]
    (tmp_path / "scene").write_bytes(b"".join(scene))
    done = subprocess.run([os.environ["QUORVEL_REPLAY"], str(tmp_path / "scene"), str(tmp_path / "result")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    data = (tmp_path / "result").read_bytes()
    m, step = len(g), 16 * len(g) * K + 12 * len(g)
    assert len(data) == 2 * step
    shapes = [[struct.unpack_from("<3f", data, t * step + 16 * m * K + 12 * v) for v in range(m)] for t in range(2)]
    return g, shapes


@pytest.mark.parametrize("garment", GARMENTS)
def test_the_deltas_are_what_the_library_gives_through_the_stand_in(made, garment, tmp_path):
    rest, shapes = replayed(made, garment, tmp_path)
    out = Gltf(made / (garment + ".out.glb"))
    for t in range(2):
        want = [sub(s, r) for s, r in zip(shapes[t], rest)]
        assert any(d != (0.0, 0.0, 0.0) for d in want)
        assert bits(out.target(t)) == bits(want)


@pytest.mark.parametrize("garment", GARMENTS)
def test_everything_else_is_as_the_exporter_wrote_it(made, garment):
    before, after = Gltf(made / (garment + ".glb")), Gltf(made / (garment + ".out.glb"))
    same_but_targets(before, after)
    assert after.chunk.startswith(before.chunk)


def with_unnamed_targets(source, path):
    """The host's garment with two morph targets of its own and no names
    for them (no extras.targetNames), as some exporters write them."""
    g = Gltf(source)
    doc, chunk = g.doc, bytearray(g.chunk)
    prims = doc["meshes"][0]["primitives"]
    for prim in prims:
        acc = doc["accessors"][prim["attributes"]["POSITION"]]
        targets = []
        for t in range(2):
            data = struct.pack("<3f", 0.0, 0.01 * (t + 1), 0.0) * acc["count"]
            while len(chunk) % 4:
                chunk.append(0)
            doc["bufferViews"].append({"buffer": 0, "byteOffset": len(chunk), "byteLength": len(data)})
            chunk += data
            doc["accessors"].append({"bufferView": len(doc["bufferViews"]) - 1, "componentType": 5126,
                                     "count": acc["count"], "type": "VEC3", "min": [0.0, 0.01 * (t + 1), 0.0],
                                     "max": [0.0, 0.01 * (t + 1), 0.0]})
            targets.append({"POSITION": len(doc["accessors"]) - 1})
        prim["targets"] = targets
    doc["meshes"][0].pop("extras", None)
    doc["buffers"][0]["byteLength"] = len(pad4(bytes(chunk)))
    write_gltf(path, doc, bytes(chunk))


def test_the_host_imports_a_garment_whose_own_targets_had_no_names(made, tool, host):
    with_unnamed_targets(made / "shirt.glb", made / "plain.glb")
    done = subprocess.run([str(tool), "--main", str(made / "body.glb"), "--guest", str(made / "plain.glb"),
                           "--out", str(made / "plain.out.glb"), "-k", str(K), "--no-svg", "--no-log"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    names = Gltf(made / "plain.out.glb").names()
    assert len(names) == 4 and len(set(names)) == 4 and all(names), names
    assert names[2:] == ["Smile", "Frown"]
    host("gltf_import.py", made, made / "plain.out.glb")
    ob, blocks = imported(made, "plain")
    # The importer takes every target, by the name the file gives it.
    assert ob["keys"][1:] == names
