"""The profile record holds in the running host: the release it names, the
way it says the host keeps vertex positions, the position layer's name and
every field's value are what the host shows when its records are searched
for values its Python API gives (inhost/measure_layout.py)."""

import json

from quorvel import profile


def differences(measured, recorded):
    """{field: (measured, recorded)} for every field either side gives differently or alone."""
    return {field: (measured.get(field), recorded.get(field))
            for field in sorted(set(measured) | set(recorded)) if measured.get(field) != recorded.get(field)}


def test_the_profile_record_is_what_the_host_measures(host, library, release, bits, tmp_path):
    out = tmp_path / "measured.json"
    host("measure_layout.py", out)
    measured = json.loads(out.read_text())
    recorded = profile.read_profile(library)
    # The host is the release the tree serves ("5.2.2 LTS" for "5.2").
    assert measured["host"].split(" ")[0].startswith(release + "."), measured["host"]
    assert measured["bits"] == bits
    assert (recorded.recorded, recorded.bits, recorded.release) == (True, bits, release)
    assert (recorded.positions, recorded.layer) == (measured["positions"], measured["layer"])
    wrong = differences(measured["offsets"], recorded.offsets)
    assert not wrong, "fields the host keeps elsewhere, {field: (measured, recorded)}: %r" % wrong
