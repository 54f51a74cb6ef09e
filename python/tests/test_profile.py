"""The profile record: read from a file's bytes before anything is loaded."""

import json
import os
import struct
import subprocess
from pathlib import Path

import pytest

from helpers import quorvel
from quorvel import profile as qp

ROOT = Path(__file__).resolve().parents[2]

# The offsets measured in each host release, per width, in format 1's order.
MEASURED = {
    ("default", 64): (32, 112, 296, 144, 232, 1280, 176, 0, 32, 40, 0, 20, 0, 20, 88, 96, 112, 120, 128),
    ("default", 32): (16, 96, 228, 112, 156, 1120, 148, 0, 24, 32, 0, 20, 0, 12, 80, 84, 92, 100, 108),
    ("2.83", 64): (32, 128, 344, 176, 256, 1424, 216, 0, 32, 40, 0, 20, 0, 20, 88, 96, 112, 120, 128),
    ("2.83", 32): (16, 112, 260, 136, 176, 1260, 176, 0, 24, 32, 0, 20, 0, 12, 80, 84, 92, 100, 108),
}
FORMAT1_ORDER = ("ID.name", "ID.properties", "Object.data", "Mesh.key", "Mesh.mvert", "Mesh.totvert",
                 "Key.block", "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "position co",
                 "position stride", "IDProperty.next", "IDProperty.name", "IDProperty.data.pointer",
                 "IDProperty.data.group", "IDProperty.data.val", "IDProperty.len", "IDProperty array stride")
# Blender 4.3.2, 64-bit, as measured in the host.
HOST43 = dict(zip(FORMAT1_ORDER[:4] + FORMAT1_ORDER[5:], (
    40, 136, 392, 224, 240, 264, 0, 32, 40, 0, 12, 0, 20, 88, 96, 112, 120, 136)), **{
    "ID.name size": 66, "Mesh.vdata": 264, "CustomData.layers": 0, "CustomData.typemap": 8,
    "CustomData.typemap count": 53, "CustomData.totlayer": 224, "CustomDataLayer size": 120,
    "CustomDataLayer.type": 0, "CustomDataLayer.name": 32, "CustomDataLayer.name size": 68,
    "CustomDataLayer.data": 104, "position type": 48})


def expected(name, bits):
    return dict(zip(FORMAT1_ORDER, MEASURED[(name, bits)]), **{"ID.name size": 66})


def text(value, size=16):
    return value + b"\0" * (size - len(value))


def record1(version=1, bits=64, name=b"2.83", offsets=MEASURED[("2.83", 64)]):
    return (qp.MAGIC + struct.pack("<II16sI", version, bits, name, len(offsets))
            + struct.pack("<%dI" % len(offsets), *offsets))


def record2(entries=HOST43, bits=64, name=b"4.3", release=b"4.3", positions=b"customdata", layer=b"position",
            count=None, version=2):
    head = qp.MAGIC + struct.pack("<II", version, bits) + b"".join(
        text(t) if len(t) < 16 else t for t in (name, release, positions, layer))
    body = b"".join(struct.pack("<32si", text(f.encode(), 32) if len(f) < 32 else f.encode(), v)
                    for f, v in entries.items())
    return head + struct.pack("<I", len(entries) if count is None else count) + body


def write(tmp_path, data, name="lib.so"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def test_a_format_2_record_gives_every_field_by_name(tmp_path):
    got = quorvel.read_profile(write(tmp_path, b"\x7fELF\x02" + bytes(333) + record2() + bytes(40)))
    assert (got.name, got.bits, got.recorded, got.release, got.positions, got.layer) == \
        ("4.3", 64, True, "4.3", "customdata", "position")
    assert got.offsets == HOST43


@pytest.mark.parametrize("name, bits", sorted(MEASURED))
def test_a_format_1_record_reads_under_todays_names(name, bits, tmp_path):
    got = quorvel.read_profile(write(tmp_path, b"\x7fELF\x02" + record1(bits=bits, name=name.encode(),
                                                                        offsets=MEASURED[(name, bits)])))
    assert (got.name, got.bits, got.recorded, got.positions, got.layer) == (name, bits, True, "mvert", "")
    assert got.release == ("" if name == "default" else name)
    assert got.offsets == expected(name, bits)


@pytest.mark.parametrize("bits", [64, 32])
def test_a_file_without_a_record_is_of_the_default_profile(bits, tmp_path):
    got = quorvel.read_profile(write(tmp_path, b"\x7fELF" + bytes([1 if bits == 32 else 2]) + bytes(200)))
    assert (got.name, got.bits, got.recorded, got.release, got.positions) == ("default", bits, False, "", "mvert")
    assert got.offsets == expected("default", bits)
    assert got == qp.default_profile(bits)


def without(entries, field):
    return {f: v for f, v in entries.items() if f != field}


@pytest.mark.parametrize("data, message", [
    (b"not a library at all", "neither a shared library"),
    (b"\x7fELF\x02" + record1(version=3), "format 3"),
    (b"\x7fELF\x02" + record1(bits=16), "16-bit"),
    (b"\x7fELF\x02" + record1(offsets=(1, 2, 3)), "holds 3 offsets, not 19"),
    (b"\x7fELF\x02" + record1()[:30], "cut short"),
    (b"\x7fELF\x02" + record1(name=b"x" * 16), "profile name has no terminating zero"),
    (b"\x7fELF\x02" + record2()[:80], "cut short"),
    (b"\x7fELF\x02" + record2(bits=48), "48-bit"),
    (b"\x7fELF\x02" + record2(count=31), "holds 31 entries, more than the file has room for"),
    (b"\x7fELF\x02" + record2(count=0xFFFFFFFF), "holds 4294967295 entries"),
    (b"\x7fELF\x02" + record2(release=b"4.3.2-and-later!"), "release has no terminating zero"),
    (b"\x7fELF\x02" + record2(positions=b"vertices"), "unknown position path 'vertices'"),
    (b"\x7fELF\x02" + record2(entries=dict(HOST43, **{"M" * 32: 1})), "entry 30's field name has no terminating"),
    (b"\x7fELF\x02" + record2(entries=without(HOST43, "CustomDataLayer.data")), "lacks CustomDataLayer.data"),
    (b"\x7fELF\x02" + record2(positions=b"attributes"), "lacks Mesh.attributes"),
    (b"\x7fELF\x02" + record2(entries=dict(HOST43, **{"": 1})), "entry 30 has no field name"),
])
def test_a_damaged_record_is_refused_in_one_line_naming_what_is_wrong(data, message, tmp_path):
    with pytest.raises(quorvel.ProfileError) as err:
        quorvel.read_profile(write(tmp_path, data, "damaged.so"))
    assert message in str(err.value) and "\n" not in str(err.value)
    assert str(tmp_path / "damaged.so") in str(err.value)


def test_the_first_record_counts_where_debug_information_repeats_the_magic(tmp_path):
    path = write(tmp_path, b"\x7fELF\x02" + record2() + bytes(50) + qp.MAGIC + b"\xff" * 40)
    assert quorvel.read_profile(path).name == "4.3"


def built_files():
    return sorted(ROOT.glob("build/*/libquorvel*.so")) + sorted(ROOT.glob("build/*/quorvel*.dll"))


def profile_list():
    """core/profiles/list.txt: profile -> (release, positions)."""
    rows = {}
    for line in (ROOT / "core" / "profiles" / "list.txt").read_text().splitlines():
        words = line.split("#", 1)[0].split()
        if words:
            rows[words[0]] = ("" if words[4] == "-" else words[4], words[5])
    return rows


def built_file_id(path):
    # with no file built, pytest passes its placeholder for an empty set here
    return "%s/%s" % (path.parent.name, path.name) if isinstance(path, Path) else str(path)


@pytest.mark.parametrize("path", built_files(), ids=built_file_id)
def test_a_built_file_names_the_release_and_path_of_its_profile_list_row(path):
    got = quorvel.read_profile(path)
    rows = profile_list()
    assert got.recorded and got.name in rows
    assert (got.release, got.positions) == rows[got.name]
    assert set(qp.COMMON_FIELDS + qp.PATH_FIELDS[got.positions]) <= set(got.offsets)
    if (got.name, got.bits) in MEASURED:
        assert {f: got.offsets[f] for f in expected(got.name, got.bits)} == expected(got.name, got.bits)
    assert got.bits == (64 if path.name.endswith("64.so") or path.name.endswith("64.dll") else 32)


def test_the_deliverable_says_its_profile_and_width(library_path):
    got = quorvel.read_profile(library_path)
    assert got.recorded and got.bits == quorvel.POINTER_BITS
    assert got.name in profile_list()


def test_outside_the_host_no_layout_check_runs(library_path, monkeypatch):
    def refuse(*args):
        raise AssertionError("the host check ran outside the host")
    monkeypatch.setattr(quorvel.hostcheck, "verify", refuse)
    assert not quorvel.hostcheck.in_host()
    assert quorvel.load(library_path).vertex_count(None) == 0


@pytest.fixture(scope="module")
def written_records(library_path, tmp_path_factory):
    """Records of every format as the C++ definitions lay them out (face/profile_samples, built beside the
    deliverable), and what each holds."""
    named = os.environ.get("QUORVEL_PROFILE_SAMPLES")
    program = Path(named) if named else library_path.parent / "face" / "profile_samples"
    if not program.is_file():
        pytest.fail("no %s: build the tree's profile_samples, or name it in QUORVEL_PROFILE_SAMPLES" % program)
    folder = tmp_path_factory.mktemp("records")
    run = subprocess.run([str(program), str(folder)], stdout=subprocess.PIPE, check=True)
    return folder, {d["version"]: d for d in json.loads(run.stdout)}


@pytest.mark.parametrize("version", qp.VERSIONS)
def test_the_reader_reads_every_format_as_its_definition_lays_it_out(written_records, version):
    folder, described = written_records
    d = described[version]
    got = quorvel.read_profile(folder / d["file"])
    assert (got.name, got.bits, got.recorded, got.release, got.positions, got.layer) == \
        (d["name"], d["bits"], True, d["release"], d["positions"], d["layer"])
    assert got.offsets == d["offsets"]
