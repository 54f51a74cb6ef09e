"""Where the add-on's binding record and the library's report go, in the host:
the record is kept between presses outside the objects (so that no undo
step, no evaluated copy and no saved file holds it) and reused; undo gives
the guest's keys back exactly; a saved file holds no record unless the
preference asks for it; Remove binding and the drop-after-press preference
free it; the report is discarded unless the preference writes the last
press's to a file.  The summary that the status line shows, read in bulk,
equals what the host's Python API reads."""

import json

import pytest

MAIN_RECORD = ["f_oA", "iO", "sO"]  # oS, the partner address, only where it fits an int
GUEST_RECORD = ["f_oS", "iO"]
MAIN_LISTS = ["f_oA/fVerts"]
GUEST_LISTS = ["f_oS/fVerts", "f_oS/fWeight"]


@pytest.fixture(scope="module")
def run(host, tmp_path_factory):
    out = tmp_path_factory.mktemp("storage")
    stdout, _err, _rc = host("addon_storage.py", out)
    return out, stdout, json.loads((out / "facts.json").read_text())


def untouched(objects):
    """Neither object holds anything of the record's lists (at most empty ones), and the artist's
    own properties are as they were."""
    body, shirt = objects
    return not any(body["lengths"].values()) and not any(shirt["lengths"].values()) and \
        body["mine"] == 7 and shirt["mine"] == "the artist's"


def whole(objects):
    """Both objects hold the whole record: its keys, and lists of a row per vertex."""
    body, shirt = objects
    return set(MAIN_RECORD) <= set(body["record"]) and set(GUEST_RECORD) <= set(shirt["record"]) and \
        body["lengths"] == {n: body["vertices"] for n in MAIN_LISTS} and \
        shirt["lengths"] == {n: shirt["vertices"] for n in GUEST_LISTS}


def made_anew(said):
    return "record made anew" in said


def reused_or_partner_moved(said, bits):
    """A record reused says nothing of it; in a 32-bit host the partner addresses fit the record,
    and a file opened or an undo puts the objects at new addresses, which the check sees."""
    if not made_anew(said):
        return True
    return bits == 32 and "as its partner" in said


def test_the_defaults_keep_the_record_out_of_the_file_and_write_no_report(run):
    assert run[2]["defaults"] == {"report": "NONE", "record_in_file": False, "drop_record": False}


def test_between_presses_the_record_is_out_of_the_objects_and_the_next_press_reuses_it(run):
    first, second = run[2]["presses"]
    for p in (first, second):
        assert p["result"] == ["FINISHED"]
        assert untouched(p["objects"]), p["objects"]
    assert made_anew(first["said"])
    assert not made_anew(second["said"]), second["said"]
    # the very lists kept after the first press, not copies of them, a row per vertex
    assert second["kept"] == first["kept"]
    body, shirt = first["objects"]
    assert {n: c for n, (_a, c) in first["kept"]["body"].items()} == {n: body["vertices"] for n in MAIN_LISTS}
    assert {n: c for n, (_a, c) in first["kept"]["shirt"].items()} == {n: shirt["vertices"] for n in GUEST_LISTS}
    # and the second press followed the main key that moved
    assert second["keys"] != first["keys"]


def test_the_status_lines_summary_read_in_bulk_equals_the_apis(run):
    got = run[2]["summary"]
    assert got["bulk_read"]
    bulk, api = got["bulk"], got["api"]
    assert bulk[0] == api[0]  # the binding: counts, unbound vertices, the farthest influence and where
    for b, a in zip(bulk[1:], api[1:]):  # the keys: vertices moved exactly, distances to rounding
        assert b[:4] == a[:4]
        assert b[4:] == pytest.approx(a[4:], rel=1e-12)
    # and the influence table itself, slot by slot
    assert got["influences"]["bulk"] == got["influences"]["api"]


def test_the_status_lines_binding_figures_are_those_of_every_slot_reckoned(run):
    got = run[2]["figures"]
    for name, case in got.items():
        assert case["bulk_read"], name
        for bulk in (case["bulk"], case["bulk_given_rest"]):
            # the counts, the rows without influence and where the farthest is, exactly; its
            # distance to rounding (the API's way reckons it with math.dist)
            assert bulk[:7] + bulk[8:] == case["api"][:7] + case["api"][8:], name
            assert bulk[7] == pytest.approx(case["api"][7], rel=1e-12), name
        # between positions of the caller's, against every slot reckoned the same way
        assert case["between"] == case["between_every_slot"], name
    # and the cases are what they are meant to be
    assert got["a main of fewer vertices than K"]["api"][5] == 25 * 2  # (vertices, k = 5, 3 to bind to)
    assert got["guest vertices out of reach"]["api"][6] == [16, 17]
    assert got["a grid between a grid's vertices"]["rows_as_far"] > 1


def test_undo_gives_the_guests_keys_back_exactly_and_no_undo_step_holds_the_record(run):
    first, second = run[2]["presses"]
    undo = run[2]["undo"]
    assert undo["once"]["keys"] == first["keys"]
    assert undo["thrice"]["keys"] is None  # the shirt had no shape keys before the first press
    assert undo["redone"]["keys"] == first["keys"]
    for state in ("once", "thrice"):
        assert untouched(undo[state]["objects"]), (state, undo[state]["objects"])
    # pressed again after the undo, the main key as it first was: the first press's keys
    assert undo["again"]["result"] == ["FINISHED"]
    assert undo["again"]["keys"] == first["keys"]


def test_a_saved_file_holds_no_record_unless_the_preference_asks(run, bits):
    saves = run[2]["saves"]
    plain, with_record = saves["plain"], saves["with_record"]
    # saved without it, the record is gone from memory too, and made again when next needed
    assert untouched(plain["objects"]) and all(ob["record"] == [] for ob in plain["objects"])
    assert plain["kept"] == {}
    assert made_anew(plain["then"]["said"]), plain["then"]["said"]
    # saved with it: in memory as before, its lists kept aside again
    assert untouched(with_record["objects"]) and set(with_record["kept"]) == {"body", "shirt"}
    # the files as the host opens them
    opened = plain["opened"]
    assert untouched(opened["objects"]), opened["objects"]
    assert all(ob["record"] == [] for ob in opened["objects"])  # not even the empty lists
    assert opened["kept"] == {}  # what was kept belonged to the file before
    assert [name for name, _data in opened["keys"]] == ["Basis", "Smile", "Frown", "Wide"]
    assert whole(with_record["opened"]["objects"]), with_record["opened"]["objects"]
    assert saves["sizes"]["plain"] < saves["sizes"]["with_record"]
    # the record from the file serves the next press, after which it is kept aside again
    then = with_record["then"]
    assert then["result"] == ["FINISHED"]
    assert reused_or_partner_moved(then["said"], bits), then["said"]
    assert untouched(then["objects"]) and set(then["kept"]) == {"body", "shirt"}


def test_remove_binding_and_the_drop_preference_free_the_record(run):
    _out, stdout, facts = run
    removal = facts["removal"]
    remove = removal["remove"]
    assert remove["result"] == ["FINISHED"] and removal["nothing_left"]["result"] == ["FINISHED"]
    assert b"Info: binding record of 'shirt' and 'body' removed" in stdout
    assert b"Info: 'shirt' and 'body' hold no binding record" in stdout
    assert remove["kept"] == {} and untouched(remove["objects"])
    assert made_anew(removal["after"]["said"])
    # dropped after every press: the first uses the record kept before, the next makes it anew
    first, second = removal["dropped"]
    assert first["result"] == second["result"] == ["FINISHED"]
    assert not made_anew(first["said"]) and made_anew(second["said"]), (first["said"], second["said"])
    assert removal["dropped_kept"] == {} and untouched(removal["dropped_objects"])


def test_the_lists_of_a_guest_renamed_meanwhile_are_freed_and_the_record_made_anew(run):
    renamed = run[2]["renamed"]
    assert renamed["before"]["result"] == renamed["press"]["result"] == ["FINISHED"]
    assert made_anew(renamed["press"]["said"]), renamed["press"]["said"]
    # kept now: the main's, reused, and the renamed guest's, made anew; nothing under the old name
    assert set(renamed["kept"]) == {"body", "shirt renamed"}


def test_a_repeat_press_reuses_the_bindings_figures_only_while_their_inputs_hold(run):
    reuse = run[2]["reuse"]
    for name, press in reuse.items():
        said = press["said"].split("; ")
        if name == "main moved in the world":  # world distances: not the figures of the press before
            assert "bound in world space (the objects' transforms differ)" in said
            assert said[0] != press["afresh"] and said[0] != reuse["K 4"]["said"].split("; ")[0]
        else:
            assert said[0] == press["afresh"], name
    assert not made_anew(reuse["again"]["said"]) and not made_anew(reuse["again without numpy"]["said"])
    assert reuse["again without numpy"]["said"] == reuse["main moved back"]["said"]
    for name in ("guest vertex moved", "main vertex moved", "K 3", "guest vertex moved without numpy"):
        assert made_anew(reuse[name]["said"]), name


def test_no_report_by_default_and_the_last_presss_in_a_file_when_asked(run):
    out, stdout, facts = run
    report = facts["report"]
    # every press so far: no file written anywhere, no "report in" on the status line
    assert report["none"]["logs"] == [] and report["none"]["config_log_unchanged"]
    lines = [p["said"] for p in facts["presses"]] + [facts["undo"]["again"]["said"]]
    assert not any("report in" in line for line in lines)
    assert report["panel_none"] is None
    # asked for: the last press's report in the file the panel names, which the status line says
    assert report["file"]["logs"] == ["quorvel-report.log"]
    assert report["file"]["said"].endswith("report in " + report["log"])
    assert report["panel_label"] == report["log"]
    log = open(report["log"], "rb").read()
    bound = [line for line in log.splitlines(keepends=True) if line.strip()]
    assert len(bound) > 4 * 762  # a line per influence at least
    # and the presses without a report printed none of it on the console
    assert not [line for line in set(bound) if line in stdout]
