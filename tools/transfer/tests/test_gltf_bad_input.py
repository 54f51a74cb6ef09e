"""Hostile and broken glTF input: one line on standard error naming the file
and what is wrong, exit status 1 (2 for options), and nothing written, not
even a temporary file.  Each case starts from a good main and guest and
breaks one thing."""

import json
import os
import struct

import pytest

from gltftools import Builder, FLOAT
from objtools import cylinder, f32, listing, obj_text, run, write

MAIN, _ = cylinder(6, 3)
GUEST, _ = cylinder(5, 3, radius=1.2, phase=0.3)


def build(vertices, targets):
    b = Builder()
    prim = {"attributes": {"POSITION": b.positions(vertices)}}
    if targets:
        prim["targets"] = [{"POSITION": b.accessor([(0.0, f32(0.1 * t), 0.0)] * len(vertices), minmax=True)}
                           for t in range(targets)]
    b.add("meshes", {"name": "Body" if targets else "Shirt", "primitives": [prim]})
    b.add("nodes", {"mesh": 0})
    return b


# Each changes the Builder of the main or of the guest before it is saved.
def doc(**changes):
    def change(b, d):
        for path, value in changes.items():
            node = b.doc
            keys = path.split("__")
            for k in keys[:-1]:
                node = node[int(k)] if k.isdigit() else node[k]
            last = keys[-1]
            if value is DROP:
                del node[int(last) if last.isdigit() else last]
            else:
                node[int(last) if last.isdigit() else last] = value
    return change


DROP = object()


def fifo(b, d):
    os.mkfifo(d / "pipe.bin")
    b.doc["buffers"] = [{"byteLength": len(b.data), "uri": "pipe.bin"}]
    b.doc["bufferViews"][0]["buffer"] = 1


def device(b, d):
    os.symlink("/dev/zero", d / "zero.bin")
    b.doc["buffers"] = [{"byteLength": len(b.data), "uri": "zero.bin"}]
    b.doc["bufferViews"][0]["buffer"] = 1


def link_out(b, d):
    """A link in the folder to a file outside it, as an unpacked archive can hold."""
    outside = d.parent / (d.name + "-outside.bin")
    outside.write_bytes(b"\0" * 4096)
    os.symlink(outside, d / "inside.bin")
    b.doc["buffers"] = [{"byteLength": len(b.data), "uri": "inside.bin"}]
    b.doc["bufferViews"][0]["buffer"] = 1


def folder_link_out(b, d):
    (d.parent / (d.name + "-elsewhere")).mkdir()
    (d.parent / (d.name + "-elsewhere") / "x.bin").write_bytes(b"\0" * 4096)
    os.symlink(d.parent / (d.name + "-elsewhere"), d / "sub")
    b.doc["buffers"] = [{"byteLength": len(b.data), "uri": "sub/x.bin"}]
    b.doc["bufferViews"][0]["buffer"] = 1


def sparse_indices(indices):
    """Target 0 of the main as a sparse accessor changing these vertices."""
    def change(b, d):
        iv = b.view(struct.pack("<%dH" % len(indices), *indices))
        vv = b.view(struct.pack("<%df" % (3 * len(indices)), *([0.5] * 3 * len(indices))))
        b.doc["accessors"][1]["sparse"] = {"count": len(indices), "indices": {"bufferView": iv, "componentType": 5123},
                                           "values": {"bufferView": vv}}
    return change


def animated(values):
    """The guest's node's weights animated with `values` as output."""
    def change(b, d):
        b.doc["animations"] = [{"channels": [{"sampler": 0, "target": {"node": 0, "path": "weights"}}],
                                "samplers": [{"input": b.accessor([0.0, 1.0], type="SCALAR", minmax=True),
                                              "output": b.accessor(values, type="SCALAR")}]}]
    return change


def reference_past_the_end(b, d):
    """A kept part naming the accessor the tool would append first."""
    b.doc["skins"] = [{"joints": [0], "inverseBindMatrices": len(b.doc["accessors"])}]


def uri(text):
    def change(b, d):
        b.doc["buffers"] = [{"byteLength": len(b.data), "uri": text}]
        b.doc["bufferViews"][0]["buffer"] = 1
    return change


def nan_at(value, accessor):
    def change(b, d):
        v = b.doc["bufferViews"][b.doc["accessors"][accessor]["bufferView"]]
        struct.pack_into("<f", b.data, v["byteOffset"] + 16, value)
    return change


def second_mesh(b, d):
    b.add("meshes", json.loads(json.dumps(b.doc["meshes"][0])))
    b.add("nodes", {"mesh": 1})


def sparse_out_of_range(b, d):
    iv = b.view(struct.pack("<H", 999))
    vv = b.view(struct.pack("<3f", 1, 2, 3))
    b.doc["accessors"][1]["sparse"] = {"count": 1, "indices": {"bufferView": iv, "componentType": 5123},
                                       "values": {"bufferView": vv}}


def nested(b, d):
    b.doc["extras"] = json.loads("[" * 600 + "]" * 600)


def target_without_positions(b, d):
    b.doc["meshes"][0]["primitives"][0]["targets"][0] = {"NORMAL": 0}


def loop(b, d):
    b.doc["nodes"] = [{"mesh": 0, "children": [1]}, {"children": [0]}]


def bad_indices(b, d):
    b.doc["meshes"][0]["primitives"][0]["indices"] = b.accessor([0, 1, 99], type="SCALAR", ctype=5123)


# name, file broken ("main" or "guest"), change, text the message holds
CASES = [
    ("version-1", "main", doc(asset={"version": "1.0"}), "glTF version 1.0"),
    ("no-asset", "guest", doc(asset=DROP), "no asset.version"),
    ("draco", "main", doc(extensionsRequired=["KHR_draco_mesh_compression"]), "KHR_draco_mesh_compression"),
    ("meshopt", "guest", doc(extensionsRequired=["EXT_meshopt_compression"]), "EXT_meshopt_compression"),
    ("quantized", "main", doc(extensionsRequired=["KHR_mesh_quantization"]), "KHR_mesh_quantization"),
    ("draco-primitive-of-the-guest", "guest",
     doc(meshes__0__primitives__0__extensions={"KHR_draco_mesh_compression": {"bufferView": 0, "attributes": {}}}),
     "Draco-compressed"),
    ("no-positions", "guest", doc(meshes__0__primitives__0__attributes={}), "has no positions"),
    ("target-without-positions", "main", target_without_positions, "a morph target without positions"),
    ("no-targets", "main", doc(meshes__0__primitives__0__targets=DROP), "has no morph targets"),
    ("integer-positions", "guest", doc(accessors__0__componentType=5123), "not a VEC3 of 32-bit floats"),
    ("count-past-the-buffer", "guest", doc(accessors__0__count=1000), "reaches byte"),
    ("count-times-stride-far-past", "guest", doc(accessors__0__count=2 ** 25, bufferViews__0__byteStride=252),
     "reaches byte"),
    ("count-beyond-any", "guest", doc(accessors__0__count=1e20), "not a whole number"),
    ("offset-past-the-buffer", "main", doc(bufferViews__1__byteOffset=2 ** 40), "reaches byte"),
    ("view-past-the-buffer", "main", doc(bufferViews__0__byteLength=10 ** 6), "reaches byte"),
    ("negative-offset", "guest", doc(accessors__0__byteOffset=-4), "not a whole number"),
    ("stride-not-allowed", "guest", doc(bufferViews__0__byteStride=6), "byteStride"),
    ("buffer-too-short", "guest", lambda b, d: setattr(b, "buffer_length", 10 ** 6), "binary chunk has"),
    ("too-many-vertices", "guest", doc(accessors__0__count=2 ** 29, accessors__0__bufferView=DROP),
     "more vertices than one binding takes"),
    ("no-such-view", "guest", doc(accessors__0__bufferView=77), "bufferViews[77]"),
    ("no-such-accessor", "guest", doc(meshes__0__primitives__0__attributes={"POSITION": 5}), "accessors[5]"),
    ("sparse-index-out-of-range", "main", sparse_out_of_range, "sparse index 999"),
    ("nan-position", "guest", nan_at(float("nan"), 0), "has a NaN coordinate"),
    ("infinite-delta", "main", nan_at(float("inf"), 1), "has an infinite coordinate"),
    ("absolute-uri", "guest", uri("/etc/hostname"), "is an absolute path"),
    ("uri-out-of-the-folder", "guest", uri("../outside.bin"), "leads out of"),
    ("uri-with-a-scheme", "guest", uri("https://example.invalid/x.bin"), "has a scheme"),
    ("uri-a-link-out", "guest", link_out, "outside the glTF file's folder"),
    ("uri-a-folder-link-out", "main", folder_link_out, "outside the glTF file's folder"),
    ("uri-a-fifo", "guest", fifo, "not a regular file"),
    ("uri-a-device", "main", device, "/dev/zero, outside the glTF file's folder"),
    ("data-uri-not-base64", "guest", uri("data:application/octet-stream,abcd"), "without base64"),
    ("data-uri-bad-base64", "guest", uri("data:application/octet-stream;base64,@@@@"), "not valid base64"),
    ("nested-deep", "guest", nested, "nested more than"),
    ("several-meshes", "guest", second_mesh, "choose one with --guest-mesh"),
    ("several-meshes-alike", "main", second_mesh, "choose one with --main-mesh"),
    ("mesh-of-two-nodes", "guest", doc(nodes=[{"mesh": 0}, {"mesh": 0}]), "is used by 2 nodes"),
    ("mesh-of-no-node", "main", doc(nodes=[]), "no node"),
    ("singular", "guest", doc(nodes=[{"mesh": 0, "scale": [1, 0, 1]}]), "singular"),
    ("matrix-and-scale", "guest", doc(nodes=[{"mesh": 0, "scale": [1, 2, 1], "matrix": [1] * 16}]), "both a matrix"),
    ("nodes-in-a-loop", "main", loop, "form a loop"),
    ("indices-out-of-range", "guest", bad_indices, "index 99 is out of range"),
    # what the guest's writing would find
    ("weights-of-another-length", "guest", doc(meshes__0__weights=[0.5]), "weights has 1 values for 0 targets"),
    ("animation-output-not-sets", "guest", animated([0.5, 0.25, 0.125]), "not a whole number of sets of 0 weights"),
    # layouts the format does not allow
    ("stride-zero", "guest", doc(bufferViews__0__byteStride=0), "/bufferViews/0/byteStride is 0"),
    ("accessor-offset-misaligned", "guest", doc(accessors__0__byteOffset=2), "not on a multiple of its component's 4 bytes"),
    ("sparse-indices-unsorted", "main", sparse_indices([3, 1]), "index 1 (number 1) follows 3"),
    ("sparse-indices-twice", "main", sparse_indices([2, 2]), "index 2 (number 1) follows 2"),
    ("extension-unknown", "guest", doc(extensionsRequired=["EXT_unheard_of"], extensionsUsed=["EXT_unheard_of"]),
     "needs the extension EXT_unheard_of, which this tool does not know"),
    ("extension-required-not-used", "main", doc(extensionsRequired=["KHR_materials_unlit"]),
     "/extensionsRequired/0 names KHR_materials_unlit, which extensionsUsed does not list"),
    ("reference-into-appended-data", "guest", reference_past_the_end,
     "/skins/0/inverseBindMatrices names accessors[1], which does not exist"),
    ("view-of-no-bytes", "guest", doc(bufferViews__0__byteLength=0), "/bufferViews/0/byteLength is 0"),
    # valid JSON of the wrong shape: named by its JSON pointer
    ("primitives-an-object", "guest", lambda b, d: b.doc["meshes"][0].update(primitives={"0": b.doc["meshes"][0]["primitives"][0]}),
     "/meshes/0/primitives is an object, not an array"),
    ("primitives-an-object-in-the-main", "main", doc(meshes__0__primitives={"POSITION": 0}),
     "/meshes/0/primitives is an object, not an array"),
    ("children-an-object", "guest", doc(nodes=[{"mesh": 0}, {"children": {"0": 0}}]), "/nodes/1/children is an object"),
    ("children-an-object-in-the-main", "main", doc(nodes=[{"children": {"a": 1}}, {"mesh": 0}]), "/nodes/0/children is an object"),
    ("targets-an-object", "main", doc(meshes__0__primitives__0__targets={"POSITION": 2}),
     "/meshes/0/primitives/0/targets is an object, not an array"),
    ("target-a-list", "main", doc(meshes__0__primitives__0__targets=[[2]]), "/meshes/0/primitives/0/targets/0 is an array"),
    ("attribute-a-string", "guest", doc(meshes__0__primitives__0__attributes={"POSITION": "0"}),
     "/meshes/0/primitives/0/attributes/POSITION is \"0\""),
    ("weights-not-numbers", "guest", doc(meshes__0__weights={"a": 1}), "/meshes/0/weights is an object"),
    ("names-not-strings", "main", doc(meshes__0__extras={"targetNames": [1, 2]}), "/meshes/0/extras/targetNames/0 is 1"),
    ("node-of-no-mesh", "guest", doc(nodes=[{"mesh": 3}]), "/nodes/0/mesh names meshes[3], which does not exist"),
    ("sampler-not-an-object", "guest", doc(animations=[{"channels": [], "samplers": [7]}]), "/animations/0/samplers/0 is 7"),
]


@pytest.fixture
def good(tmp_path):
    return build(MAIN, 2), build(GUEST, 0)


def save(b, path, name, text=None):
    return b.save(path / name)


@pytest.mark.parametrize("name,which,change,message", CASES, ids=[c[0] for c in CASES])
def test_bad_gltf_is_refused_with_one_line(tmp_path, good, name, which, change, message):
    main, guest = good
    change(main if which == "main" else guest, tmp_path)
    main_path, guest_path = main.save(tmp_path / "body.glb"), guest.save(tmp_path / "shirt.glb")
    before = listing(tmp_path)
    done = run(["--main", main_path, "--guest", guest_path, "--out", str(tmp_path / "out.glb")], tmp_path)
    err = done.stderr.decode()
    assert done.returncode == 1, err
    assert err.count("\n") == 1 and message in err, err
    assert (main_path if which == "main" else guest_path) in err
    assert listing(tmp_path) == before
    # every check comes before the binding
    assert b"bind " not in done.stdout, done.stdout.decode()


def raw_file(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def trailing_chunk(glb, length, kind=b"XTRA"):
    """A chunk after the binary chunk whose header says `length` bytes; 4 follow."""
    data = glb + struct.pack("<I4s", length, kind) + b"\0" * 4
    return data[:8] + struct.pack("<I", len(data)) + data[12:]


def test_files_that_are_no_gltf(tmp_path, good):
    main, guest = good
    main_path = main.save(tmp_path / "body.glb")
    good_glb = open(tmp_path / "body.glb", "rb").read()
    cases = {
        "text.glb": (b"v 0 0 0\n", "not a glTF binary file"),
        "version.glb": (good_glb[:4] + struct.pack("<I", 1) + good_glb[8:], "glTF binary version 1"),
        "short.glb": (good_glb[:-4], "its header says"),
        "chunk.glb": (good_glb[:12] + struct.pack("<I", 10 ** 6) + good_glb[16:], "runs past the end"),
        "array.gltf": (b"[1, 2]", "not an object"),
        "chunk-past-the-end.glb": (trailing_chunk(good_glb, 10 ** 6), "long, past the end of the file"),
        "chunk-unpadded.glb": (trailing_chunk(good_glb, 3), "a multiple of 4"),
        "second-bin.glb": (trailing_chunk(good_glb, 4, b"BIN\0"), "a second binary chunk"),
        "broken.gltf": (b'{"asset": {"version": "2.0"}', "not JSON"),
        "twice.gltf": (b'{"asset": {"version": "2.0"}, "meshes": [], "meshes": []}', "names one member twice"),
        "overflow.gltf": (b'{"asset": {"version": "2.0"}, "extras": 1e400}', "number overflow"),
    }
    for name, (data, message) in cases.items():
        path = raw_file(tmp_path / name, data)
        before = listing(tmp_path)
        done = run(["--main", main_path, "--guest", path, "--out", str(tmp_path / "out.glb")], tmp_path)
        err = done.stderr.decode()
        assert done.returncode == 1 and message in err and path in err and err.count("\n") == 1, (name, err)
        assert listing(tmp_path) == before


def test_mistaken_options_are_refused_with_status_2(tmp_path, good):
    main, guest = good
    main_path, guest_path = main.save(tmp_path / "body.glb"), guest.save(tmp_path / "shirt.gltf")
    obj = write(tmp_path / "shirt.obj", obj_text(GUEST))
    cases = [
        (["--main", main_path, "--guest", guest_path, "--out", "out.obj"], "a glTF guest is written as glTF"),
        (["--main", main_path, "--main-shape", obj, "--guest", guest_path], "--main-shape"),
        (["--main", main_path, "--guest", obj, "--replace-targets"], "--replace-targets"),
        (["--main", main_path, "--guest", obj, "--guest-mesh", "Shirt"], "--guest-mesh"),
        (["--main", obj, "--main-shape", obj, "--guest", guest_path, "--main-mesh", "Body"], "--main-mesh"),
        # the output would be the guest itself
        (["--main", main_path, "--guest", guest_path, "--out", str(tmp_path / "shirt.gltf")], "is an input"),
    ]
    for args, message in cases:
        before = listing(tmp_path)
        done = run(args, tmp_path)
        err = done.stderr.decode()
        assert done.returncode == 2 and message in err and err.count("\n") == 1, (args, err)
        assert listing(tmp_path) == before


def test_an_output_never_lands_on_a_file_the_guest_names(tmp_path, good):
    main, guest = good
    main_path = main.save(tmp_path / "body.glb")
    guest_path = guest.save(tmp_path / "shirt.gltf", buffer="result.bin")
    before = listing(tmp_path)
    done = run(["--main", main_path, "--guest", guest_path, "--out", str(tmp_path / "result.gltf")], tmp_path)
    err = done.stderr.decode()
    assert done.returncode == 2 and "result.bin: is an input" in err, err
    assert listing(tmp_path) == before


def test_the_mesh_is_named_among_the_candidates(tmp_path, good):
    main, guest = good
    second_mesh(guest, tmp_path)
    guest.doc["meshes"][1]["name"] = "Cape"
    main_path, guest_path = main.save(tmp_path / "body.glb"), guest.save(tmp_path / "shirt.glb")
    done = run(["--main", main_path, "--guest", guest_path, "--guest-mesh", "Hat"], tmp_path)
    err = done.stderr.decode()
    assert done.returncode == 1 and "no mesh named 'Hat'" in err and "'Shirt' (mesh 0)" in err and "'Cape' (mesh 1)" in err
    for choice in ("Cape", "1"):
        done = run(["--main", main_path, "--guest", guest_path, "--guest-mesh", choice, "--out",
                    str(tmp_path / ("out-%s.glb" % choice)), "--no-svg", "--no-log"], tmp_path)
        assert done.returncode == 0, done.stderr.decode()
