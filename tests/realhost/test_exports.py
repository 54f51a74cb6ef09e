"""The fifteen exports called in the host through the Python module, each
result and console line checked against values computed here: positions
as the host gave them, the nearest search and the weights by the
brute-force reference, the texts encoded by Python's GBK codec."""

import json

import pytest

import quorvel
from helpers import f32, gbk
from reference import ref_apply, ref_bind, ref_distance, ref_weights


@pytest.fixture(scope="module")
def run(host, library, tmp_path_factory):
    out = tmp_path_factory.mktemp("exports") / "calls.json"
    host("exports.py", out, env={"QUORVEL_LIBRARY": str(library)})
    data = json.loads(out.read_text())
    return data["calls"], data["facts"]


def triples(flat):
    return [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]


def got(calls, label):
    c = calls[label]
    return c["result"], bytes.fromhex(c["printed"])


def test_every_export_was_called(run):
    calls, _ = run
    called = {name for name in quorvel.EXPORT_NAMES
              if any(label == name or label.startswith(name + "_") for label in calls)}
    assert called == set(quorvel.EXPORT_NAMES)


def test_readers_and_the_distance(run):
    calls, f = run
    rest, key1 = f["body_rest"], f["body_keys"][1]
    n = f["body_vertices"]
    assert got(calls, "vertex_count") == (n, b"")
    assert got(calls, "vertex_position") == (rest[3 * 5 + 2], b"")
    assert got(calls, "key_position") == (key1[3 * 5], b"")
    assert got(calls, "key_position_missing") == (-1.0, gbk("kNoKeyBlock"))
    p, q = triples(rest)[3], triples(f["shirt_rest"])[6]
    assert got(calls, "distance") == (ref_distance(p, q), b"")


def test_bookkeeping(run):
    calls, f = run
    n = f["body_vertices"]
    title = gbk("kChangeTestTitle")
    assert got(calls, "mesh_changed") == (False, title + gbk("kChangeTestValues", n, n))
    assert got(calls, "reset_count") == (None, gbk("kResetTitle") + gbk("kResetValue", n) + gbk("kResetValue", -1))
    assert f["iO_after"] == -1
    assert got(calls, "mesh_changed_after_reset") == (True, title + gbk("kChangeTestValues", -1, n))
    assert got(calls, "record_count") == (None, gbk("kProbeName", "1") + gbk("kProbeValue", 0.0)
                                          + gbk("kProbeText", "(null)") + gbk("kCountText", str(n)))
    # the host reads a string property by its whole buffer (as the docs say)
    assert f["sO_after"].split("\0")[0] == str(n)
    assert len(f["sO_after"]) == 11


def test_partners_take_the_path_the_width_allows(run):
    """In the 64-bit host an object's address does not fit the 32-bit property
    (the docs' record_partners() then leaves it out); in the 32-bit host it does."""
    calls, f = run
    if f["bits"] == 32:
        assert f["oA_on_guest"] is not None and f["oS_on_body"] is not None
    if f["oA_on_guest"] is None:
        assert got(calls, "partner_of_guest") == (0, gbk("kNoPartner"))
    else:
        assert got(calls, "partner_of_guest") == (f["oA_on_guest"], b"")
        assert f["oA_on_guest"] % 2 ** f["bits"] == f["body_address"]
    if f["oS_on_body"] is None:
        assert got(calls, "print_partner_name") == (None, gbk("kNoPartnerName"))
    else:
        assert got(calls, "print_partner_name") == (None, gbk("kPartnerFound") + gbk("kPartnerValue", f["oS_on_body"])
                                                    + gbk("kPartnerName", f["shirt_name"]))


def test_printers(run):
    calls, f = run
    assert got(calls, "print_key_block") == (None, b"".join(gbk("kKeyFloat", x) for x in f["shirt_keys"][1]))
    values = [1.5, -2.0, 0.1, 3.25]
    assert got(calls, "print_test_list") == (None, gbk("kTestListLength", 2) + b"".join(
        gbk("kTestValueBefore", x) + gbk("kTestValueAfter", 68.7) for x in values))
    assert f["test_after"] == [[68.7] * 3, [68.7]]


def test_binding_application_and_the_key_writers(run):
    calls, f = run
    k = f["k"]
    main, guest = triples(f["body_rest"]), triples(f["shirt_rest"])
    bound = ref_bind(main, guest, k)
    weights = [ref_weights([d for _, d in slots]) for slots in bound]
    assert got(calls, "bind_weights") == (None, b"".join(
        b"".join(gbk("kBindLine", idx, d, i, j) for j, (idx, d) in enumerate(slots)) + gbk("kBindVertexEnd")
        for i, slots in enumerate(bound)))
    assert f["weights"] == [[[float(idx), w] for (idx, _), w in zip(bound[i], weights[i])]
                            for i in range(len(guest))]

    lines = gbk("kApplyNames", f["shirt_name"], f["body_name"]) + gbk("kApplyMainName", f["body_name"])
    if f["bits"] == 64:
        lines += b"".join(gbk("kApplyWeight", w, f32(w)) for row in weights for w in row)
    assert got(calls, "apply_weights") == (None, lines)
    moved = ref_apply(guest, main, triples(f["body_keys"][1]), bound, weights)
    assert f["shirt_key_after_apply"] == [c for v in moved for c in v]

    written = list(f["shirt_key_after_apply"])
    written[6:9] = [f32(0.1), f32(-0.7), f32(1e30)]
    assert got(calls, "write_key_position") == (None, b"")
    assert f["shirt_key_after_write"] == written
    assert got(calls, "apply_saved_set") == (None, gbk("kActiveSetName", "rest"))
    assert f["body_key_after_saved_set"] == f["body_rest"]
