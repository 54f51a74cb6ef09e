"""The profile record: read from a file's bytes before anything is loaded."""

import struct

import pytest

from helpers import quorvel
from quorvel import profile as qp

# The offsets measured in each host release, per width, in record order.
MEASURED = {
    ("default", 64): (32, 112, 296, 144, 232, 1280, 176, 0, 32, 40, 0, 20, 0, 20, 88, 96, 112, 120, 128),
    ("default", 32): (16, 96, 228, 112, 156, 1120, 148, 0, 24, 32, 0, 20, 0, 12, 80, 84, 92, 100, 108),
    ("2.83", 64): (32, 128, 344, 176, 256, 1424, 216, 0, 32, 40, 0, 20, 0, 20, 88, 96, 112, 120, 128),
    ("2.83", 32): (16, 112, 260, 136, 176, 1260, 176, 0, 24, 32, 0, 20, 0, 12, 80, 84, 92, 100, 108),
}


def test_the_deliverable_says_its_profile_width_and_offsets(library_path):
    got = quorvel.read_profile(library_path)
    assert got.recorded
    assert got.bits == quorvel.POINTER_BITS
    assert tuple(got.offsets[f] for f in qp.FIELDS) == MEASURED[(got.name, got.bits)]


@pytest.mark.parametrize("bits", [64, 32])
def test_a_file_without_a_record_is_of_the_default_profile(bits, tmp_path):
    elf = tmp_path / "old.so"
    elf.write_bytes(b"\x7fELF" + bytes([1 if bits == 32 else 2]) + bytes(200))
    got = quorvel.read_profile(elf)
    assert (got.name, got.bits, got.recorded) == ("default", bits, False)
    assert tuple(got.offsets[f] for f in qp.FIELDS) == MEASURED[("default", bits)]


def record(version=1, bits=64, name=b"2.83", offsets=MEASURED[("2.83", 64)]):
    return (qp.MAGIC + struct.pack("<II16sI", version, bits, name, len(offsets))
            + struct.pack("<%dI" % len(offsets), *offsets))


@pytest.mark.parametrize("data, message", [
    (b"not a library at all", "neither a shared library"),
    (b"\x7fELF\x02" + record(version=2), "format 2"),
    (b"\x7fELF\x02" + record(bits=16), "16-bit"),
    (b"\x7fELF\x02" + record(offsets=(1, 2, 3)), "holds 3 offsets"),
    (b"\x7fELF\x02" + record()[:30], "cut short"),
])
def test_a_damaged_record_is_refused_by_name(data, message, tmp_path):
    path = tmp_path / "damaged.so"
    path.write_bytes(data)
    with pytest.raises(quorvel.ProfileError, match=message):
        quorvel.read_profile(path)


def test_the_first_record_counts_where_debug_information_repeats_the_magic(tmp_path):
    path = tmp_path / "debug.so"
    path.write_bytes(b"\x7fELF\x02" + record() + bytes(50) + qp.MAGIC + b"\xff" * 40)
    assert quorvel.read_profile(path).name == "2.83"


def test_a_record_is_read_wherever_it_lies(tmp_path):
    path = tmp_path / "lib.so"
    path.write_bytes(b"\x7fELF\x01" + bytes(1001) + record(bits=32, name=b"2.83", offsets=MEASURED[("2.83", 32)])
                     + bytes(77))
    got = quorvel.read_profile(path)
    assert (got.name, got.bits, got.recorded) == ("2.83", 32, True)
    assert got.offsets["Mesh.totvert"] == 1260


def test_outside_the_host_no_layout_check_runs(library_path, monkeypatch):
    def refuse(*args):
        raise AssertionError("the host check ran outside the host")
    monkeypatch.setattr(quorvel.hostcheck, "verify", refuse)
    assert not quorvel.hostcheck.in_host()
    assert quorvel.load(library_path).vertex_count(None) == 0
