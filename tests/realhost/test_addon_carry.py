"""What the add-on's buttons carry and refuse, in every host release
(inhost/addon_carry.py presses them on the add-on installed from its zip):

- a guest that shares the main's mesh is refused before anything changes;
- a guest fitted to the main by its object transform (evenly scaled or
  not) is bound in world space: every guest vertex to its K nearest main
  vertices in the scene,
  its keys moved by the main's displacements carried into its mesh space,
  the status line's distances in world units; nothing temporary is left;
- the guest's keys are the same whatever the order of the buttons: a key
  brings the relative keys the guest lacks, a guest key of a main key's
  name takes the main key's settings, other guest keys are left alone;
- mute, value, range, interpolation, the relative key, the vertex group
  (its weights through the binding) and the driver go with a key.

Every expected value is computed here, from what the host's API gives:
nearest vertices by brute force over the world positions, weights and keys
from the influence table the host holds."""

import json
import math
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def facts(host, library, tmp_path_factory):
    out = tmp_path_factory.mktemp("carry")
    zip_path = out / "quorvel_addon.zip"
    done = subprocess.run([sys.executable, str(ROOT / "tools" / "package-addon.py"), "--build",
                           str(library.parent.parent), "--out", str(zip_path), "--allow-missing"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert done.returncode == 0, done.stderr.decode()
    folder = tmp_path_factory.mktemp("installed")
    # the package's own files, as a user's add-on has them: no QUORVEL_LIBRARY
    host("addon_carry.py", out, zip_path, folder, env={"QUORVEL_LIBRARY": ""})
    return json.loads((out / "facts.json").read_text())


def refused(got, *says):
    assert got["result"] is None, got
    error = got["said"]
    assert error.startswith("Error: ") and "\n" not in error.rstrip("\n"), error
    for text in says:
        assert text in error, error
    assert got["unchanged"]


# ---- the guest's data is never the main's -------------------------------------------------

@pytest.mark.parametrize("how", ["alt_d", "same_mesh"])
@pytest.mark.parametrize("step", ["bind", "key", "all"])
def test_a_guest_sharing_the_mains_mesh_is_refused_and_nothing_changes(facts, how, step):
    got = facts["shared"]["%s.%s" % (how, step)]
    assert got["same_mesh"]
    refused(got, "'shirt'", "'body'", "shares its mesh", "Make Single User")


# ---- world space ----------------------------------------------------------------------

def apply(matrix, p):
    return [sum(matrix[r][c] * p[c] for c in range(3)) + matrix[r][3] for r in range(3)]


def linear(matrix, v):
    return [sum(matrix[r][c] * v[c] for c in range(3)) for r in range(3)]


def inverse3(m):
    a = [row[:3] for row in m[:3]]
    det = (a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0])
           + a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]))
    cof = [[(a[(r + 1) % 3][(c + 1) % 3] * a[(r + 2) % 3][(c + 2) % 3]
             - a[(r + 1) % 3][(c + 2) % 3] * a[(r + 2) % 3][(c + 1) % 3]) for c in range(3)] for r in range(3)]
    return [[cof[c][r] / det for c in range(3)] for r in range(3)]


def nearest(points, p, k):
    return sorted(math.dist(p, q) for q in points)[:k]


@pytest.fixture(params=["even", "uneven"])
def fitted(facts, request):
    got = facts["transforms"][request.param]
    gw = [apply(got["guest_matrix"], p) for p in got["guest"]]
    mw = [apply(got["main_matrix"], p) for p in got["main"]]
    return got, gw, mw


def test_a_guest_fitted_by_its_transform_is_bound_to_its_nearest_vertices_in_the_scene(fitted):
    got, gw, mw = fitted
    k = got["k"]
    assert got["result"] == ["FINISHED"]
    otherwise = 0
    for i, row in enumerate(got["table"]):
        slots = [(int(index), weight) for index, weight in row if index >= 0]
        assert len(slots) == k
        found = sorted(math.dist(gw[i], mw[index]) for index, _w in slots)
        assert found == pytest.approx(nearest(mw, gw[i], k), abs=1e-5), i
        inverse = [1.0 / max(math.dist(gw[i], mw[index]), 1e-5) for index, _w in slots]
        assert [w for _i, w in slots] == pytest.approx([v / sum(inverse) for v in inverse], rel=1e-4), i
        # in the meshes' own coordinates the nearest are others: the scene tests what it means to
        mesh_space = sorted(math.dist(got["guest"][i], q) for q in got["main"])[:k]
        otherwise += [math.dist(got["guest"][i], got["main"][index]) for index, _w in slots] != mesh_space
    assert otherwise > len(got["table"]) // 2


def test_the_guest_keys_take_the_mains_displacements_into_the_guests_mesh_space(fitted):
    got, _gw, _mw = fitted
    to_guest = [[sum(inverse3(got["guest_matrix"])[r][j] * got["main_matrix"][j][c] for j in range(3))
                 for c in range(3)] for r in range(3)]
    rest = got["main_keys"]["Basis"]
    for name in ("Smile", "Wide"):
        shape = got["main_keys"][name]
        for i, row in enumerate(got["table"]):
            moved = [0.0, 0.0, 0.0]
            for index, weight in row:
                index = int(index)
                d = [shape[index][c] - rest[index][c] for c in range(3)]
                moved = [moved[c] + weight * d[c] for c in range(3)]
            expected = [got["guest"][i][c] + v for c, v in enumerate(linear(to_guest, moved))]
            assert got["guest_keys"][name][i] == pytest.approx(expected, abs=2e-5), (name, i)


def test_the_status_line_speaks_of_world_distances(fitted):
    got, gw, mw = fitted
    said = got["said"]
    assert "bound in world space" in said
    farthest = max(math.dist(gw[i], mw[int(index)]) for i, row in enumerate(got["table"])
                   for index, _w in row if index >= 0)
    at = said.index("farthest influence ") + len("farthest influence ")
    assert float(said[at:].split()[0]) == pytest.approx(farthest, rel=1e-5)
    # how far the keys moved the guest, in the scene
    largest = 0.0
    for name in ("Smile", "Wide"):
        for i, p in enumerate(got["guest_keys"][name]):
            if p != got["guest"][i]:
                largest = max(largest, math.dist(apply(got["guest_matrix"], p), gw[i]))
    at = said.index("by up to ") + len("by up to ")
    assert float(said[at:].split()[0].rstrip(";")) == pytest.approx(largest, rel=1e-4)


def test_the_panels_mesh_space_binds_the_meshes_own_coordinates(facts):
    got = facts["transforms"]["mesh"]
    assert got["result"] == ["FINISHED"] and "world space" not in got["said"]
    for i, row in enumerate(got["table"]):
        found = sorted(math.dist(got["guest"][i], got["main"][int(index)]) for index, _w in row if index >= 0)
        assert found == pytest.approx(nearest(got["main"], got["guest"][i], got["k"]), abs=1e-6), i
    # the keys as the library wrote them: the main's displacements in its own mesh space
    rest, shape = got["main_keys"]["Basis"], got["main_keys"]["Smile"]
    for i, row in enumerate(got["table"]):
        expected = [got["guest"][i][c] + sum(w * (shape[int(j)][c] - rest[int(j)][c]) for j, w in row) for c in range(3)]
        assert got["guest_keys"]["Smile"][i] == pytest.approx(expected, abs=1e-6)


def test_nothing_temporary_is_left_behind_and_the_guests_mesh_is_its_own_again(fitted):
    # no other object or mesh, none of another name, the guest's vertices bit for bit as before
    assert fitted[0]["left_behind"] == [False, False, False]


def test_a_guest_flattened_by_its_transform_is_refused(facts):
    refused(facts["transforms"]["flat"], "'shirt'", "flattened", "1.5, 0, 1.5")


# ---- the same keys whatever the order ---------------------------------------------------

def settings(main_settings, relative=None):
    """The guest key a main key's settings make."""
    return main_settings if relative is None else main_settings[:6] + [relative] + main_settings[7:]


def test_the_guest_keys_are_the_same_whatever_the_order_of_the_buttons(facts):
    got = facts["orders"]
    assert got["key_then_all"]["keys"] == got["all"]["keys"] == got["all_then_key"]["keys"]
    for name in ("key_then_all", "all", "all_then_key"):
        assert all(result == ["FINISHED"] for result, _line in got[name]["said"])
    keys = got["all"]["keys"]
    main = got["all"]["main"]
    assert sorted(keys) == sorted(main)
    for name in ("A", "B", "C"):
        assert keys[name]["settings"] == main[name]


def test_a_key_brings_the_relative_keys_the_guest_lacks_and_says_so(facts):
    got = facts["orders"]["key_only"]
    (result, said), = got["said"]
    assert result == ["FINISHED"]
    assert "brought 'B' too, the relative key of 'C'" in said and "brought 'A' too, the relative key of 'B'" in said
    assert sorted(got["keys"]) == ["A", "B", "Basis", "C"]
    assert got["keys"] == {name: facts["orders"]["all"]["keys"][name] for name in got["keys"]}


def test_a_guest_key_of_a_main_keys_name_takes_its_settings_and_the_guests_own_keys_stay(facts):
    got = facts["orders"]["guest_had_keys"]
    (result, said), = got["said"]
    assert result == ["FINISHED"]
    assert "refreshed from the main's keys, their own settings replaced: 'A', 'B', 'C'" in said \
        or "refreshed from the main's keys, their own settings replaced: 'A', 'B'" in said
    for name in ("A", "B", "C"):
        assert got["keys"][name]["settings"] == got["main"][name]
    assert got["keys"]["B"]["settings"][6] == "A"  # was the basis
    assert got["keys"]["Own"] == got["before"]["Own"]
    # Transfer shape key B alone: B corrected, the guest's A (its own) and Own left as they were
    one = facts["orders"]["guest_had_keys_key"]
    assert one["keys"]["B"]["settings"] == one["main"]["B"]
    assert one["keys"]["A"] == one["before"]["A"] and one["keys"]["Own"] == one["before"]["Own"]
    assert "brought" not in one["said"][0][1]


# ---- what a key carries ---------------------------------------------------------------------

def test_mute_value_range_interpolation_relative_key_and_group_go_with_a_key(facts):
    got = facts["carried"]
    assert got["result"] == ["FINISHED"]
    for name in ("Muted", "Masked", "Driven"):
        assert got["guest"][name] == got["main"][name], name
    assert got["main"]["Muted"][4] is True and got["main"]["Masked"][5] == "KEY_CARDINAL"
    assert got["guest"]["Masked"][7] == "Mask"


def test_the_vertex_group_is_weighted_through_the_binding(facts):
    got = facts["carried"]
    assert got["guest_groups"] == ["Mask"]  # only the group a key uses
    main = got["main_mask"]
    expected = [sum(w * main[int(i)] for i, w in row if i >= 0) for row in got["table"]]
    assert got["guest_mask"] == pytest.approx(expected, abs=1e-6)
    assert 0 < sum(1 for w in expected if w > 0) < len(expected)


def test_a_driver_is_copied_its_variables_pointing_where_the_mains_do(facts):
    got = facts["carried"]
    main, guest = got["main_drivers"], got["guest_drivers"]
    path = 'key_blocks["Driven"].value'
    assert list(guest) == list(main) == [path]
    expected = json.loads(json.dumps(main[path]).replace(json.dumps(got["names"]["main_key"]),
                                                         json.dumps(got["names"]["guest_key"])))
    assert guest[path] == expected
    own, handle = guest[path]["variables"]
    assert own[2][0][:2] == ["KEY", got["names"]["guest_key"]] and handle[2][0][1] == "handle"
    # the guest's driver reads the guest's own key, which has the main's range: the same value
    assert got["values"][1] == pytest.approx(got["values"][0]) and got["values"][0] == pytest.approx(0.4)


def test_a_press_with_all_it_carries_is_one_step_of_the_hosts_undo(facts):
    got = facts["undo"]
    assert got["result"] == ["FINISHED"] and got["changed"]
    assert got["made"] == [["Mask"], ['key_blocks["Driven"].value']]
    assert got["undone"]
