"""The profile's offsets hold in the running host: every field the file's
profile record names is where the host keeps it, found by searching the
host's records for values its Python API gives."""

import json

from quorvel import profile


def test_every_offset_of_the_profile_record_is_the_hosts(host, library, bits, tmp_path):
    out = tmp_path / "measured.json"
    host("measure_layout.py", out)
    measured = json.loads(out.read_text())
    recorded = profile.read_profile(library)
    assert measured["host"].startswith("2.83")
    assert (recorded.name, recorded.bits, recorded.recorded) == ("2.83", bits, True)
    assert measured["bits"] == bits
    assert measured["offsets"] == recorded.offsets
