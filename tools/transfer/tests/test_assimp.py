"""Debian's assimp-testmodels glTF 2.0 set, many of them broken on purpose,
each as the main and as the guest: no crash, and each file either carried
(its output as valid as it was) or refused in one line that names it."""

import glob
import os

import pytest

from gltftools import Builder, f32
from objtools import cylinder, listing, obj_text, run, write

ROOT = "/usr/share/assimp/models/glTF2"
FILES = sorted(glob.glob(ROOT + "/**/*.gltf", recursive=True) + glob.glob(ROOT + "/**/*.glb", recursive=True))
if not FILES:
    pytest.skip("Debian's assimp-testmodels is not installed (tools/install-deps.sh installs it)", allow_module_level=True)

MAIN, _ = cylinder(6, 3)


def main_glb(path):
    b = Builder()
    prim = {"attributes": {"POSITION": b.positions(MAIN)},
            "targets": [{"POSITION": b.accessor([(0.0, f32(0.1), 0.0)] * len(MAIN), minmax=True)}]}
    b.add("meshes", {"name": "Body", "primitives": [prim], "extras": {"targetNames": ["up"]}})
    b.add("nodes", {"mesh": 0})
    return b.save(path)


def carried_or_refused(done, path, out_dir, before):
    err = done.stderr.decode(errors="replace")
    assert done.returncode in (0, 1), (path, done.returncode, err)
    assert "Sanitizer" not in err and "runtime error" not in err, (path, err)
    if done.returncode == 1:
        assert err.count("\n") == 1 and os.path.basename(path) in err, (path, err)
        assert listing(out_dir) == before, path


@pytest.mark.parametrize("path", FILES, ids=[os.path.relpath(f, ROOT) for f in FILES])
def test_as_guest(tmp_path, path):
    main = main_glb(tmp_path / "body.glb")
    out = tmp_path / "out"
    out.mkdir()
    # in the guest's own container: a .gltf's data URIs stay what they are
    name = "r" + os.path.splitext(path)[1]
    done = run(["--main", main, "--guest", path, "--out", str(out / name), "--no-svg", "--mesh-space"], tmp_path,
               errors_of_the_guest=True)
    carried_or_refused(done, path, out, [])
    if done.returncode == 0:
        assert os.path.isfile(out / name)


@pytest.mark.parametrize("path", FILES, ids=[os.path.relpath(f, ROOT) for f in FILES])
def test_as_main(tmp_path, path):
    guest = write(tmp_path / "shirt.obj", obj_text(MAIN))
    out = tmp_path / "out"
    out.mkdir()
    done = run(["--main", path, "--guest", guest, "--out", str(out) + "/", "--no-svg", "--mesh-space"], tmp_path)
    carried_or_refused(done, path, out, [])
