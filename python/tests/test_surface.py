"""The module's surface: the name table, the ctypes types, finding and loading."""

import ast
import re
import sys
import ctypes
import inspect
from pathlib import Path

import pytest

from helpers import PYTHON_DIR, SOURCE_ROOT, quorvel

A, I, F = "address", "int32", "float"

HEADER = SOURCE_ROOT / "core" / "quorvel.h"
# What each C type of the header's declarations is to ctypes.
KIND = {"void*": A, "const float*": A, "int32_t": I, "float": F, "bool": "truth", "intptr_t": "address-sized",
        "void": None}


def header_exports():
    """The header's declarations in their order: [(number, export name, result kind, [argument kinds])]."""
    text = HEADER.read_text(encoding="utf-8")
    found = []
    for m in re.finditer(r"/\* (\d+)\.(?:(?!\*/).)*\*/\s*QUORVEL_API\s+([^(]+?)\s*\(([^)]*)\)\s*;", text, re.S):
        number, head, params = int(m.group(1)), m.group(2).split(), m.group(3)
        result, name = " ".join(head[:-1]), head[-1]
        args = [" ".join(p.split()[:-1]).replace(" *", "*") for p in params.split(",")]
        found.append((number, name, KIND[result], [KIND[a] for a in args]))
    return found


# The export table: number order, export name, Python name, result, arguments; the header gives all but
# the Python name, which is the module's own.
EXPORT_TABLE = [(export, py, result, args)
                for (_, export, result, args), py in zip(header_exports(), quorvel.EXPORT_NAMES)]


def test_the_header_declares_fifteen_exports_numbered_in_order():
    assert [n for n, _, _, _ in header_exports()] == list(range(1, 16))


def test_each_export_is_defined_where_the_header_says():
    text = HEADER.read_text(encoding="utf-8")
    places = re.findall(r"^\*\*\s+(\w+/\w+\.cpp)\s+([\d, ]+?)\s{2,}", text, re.M)
    numbered = {int(n): path for path, numbers in places for n in numbers.split(",")}
    assert sorted(numbered) == list(range(1, 16))
    for number, name, _, _ in header_exports():
        source = (SOURCE_ROOT / numbered[number]).read_text(encoding="utf-8")
        assert re.search(r"^[\w ]+\b%s\(" % re.escape(name), source, re.M), (name, numbered[number])


CTYPE = {
    A: (ctypes.c_void_p,),
    I: (ctypes.c_int32,),
    F: (ctypes.c_float,),
    "truth": (ctypes.c_bool, ctypes.c_uint8),
    "address-sized": (ctypes.c_ssize_t,),
    None: (None,),
}


def test_name_table_is_the_export_table_in_number_order():
    assert list(quorvel.EXPORT_NAMES.values()) == [export for _, export, _, _ in header_exports()]
    utf8 = [export.encode("utf-8") for export in quorvel.EXPORT_NAMES.values()]
    assert utf8 == sorted(utf8), "export numbers follow the byte order of the UTF-8 names"
    assert b"\xce\x94\xce\x94" in utf8[0], "each delta is CE 94 in UTF-8"


def test_every_export_resolves_by_its_utf8_bytes_to_a_distinct_function(library_path):
    raw = ctypes.CDLL(str(library_path))
    addresses = {}
    for export in quorvel.EXPORT_NAMES.values():
        fn = raw[export.encode("utf-8")]
        addresses[export] = ctypes.cast(fn, ctypes.c_void_p).value
    assert len(set(addresses.values())) == 15, addresses


@pytest.mark.parametrize("export, pyname, result, args", EXPORT_TABLE, ids=[r[1] for r in EXPORT_TABLE])
def test_types_follow_the_export_table(lib, export, pyname, result, args):
    fn = lib.functions[pyname]
    assert fn.restype in CTYPE[result]
    assert list(fn.argtypes) == [CTYPE[a][0] for a in args]
    method = getattr(lib, pyname)
    assert len(inspect.signature(method).parameters) == len(args)
    assert method.__doc__ and "\n" not in method.__doc__.strip()


def test_the_address_sized_types_have_the_interpreters_width():
    assert ctypes.sizeof(ctypes.c_void_p) * 8 == quorvel.POINTER_BITS
    assert ctypes.sizeof(ctypes.c_ssize_t) == ctypes.sizeof(ctypes.c_void_p)


@pytest.mark.parametrize("platform, bits, name", [
    ("linux", 64, "libquorvel64.so"),
    ("linux", 32, "libquorvel32.so"),
    ("win32", 64, "quorvel64.dll"),
    ("win32", 32, "quorvel32.dll"),
])
def test_file_name_by_platform_and_width(platform, bits, name):
    assert quorvel.library_filename(platform, bits) == name


def test_file_name_for_an_unknown_platform_or_width_is_refused():
    with pytest.raises(OSError, match="darwin"):
        quorvel.library_filename("darwin", 64)
    with pytest.raises(ValueError):
        quorvel.library_filename("linux", 16)


def checkout(tmp_path, package="python/quorvel"):
    """A checkout's folders: its root (marked by CMakePresets.json) and the package folder."""
    root = tmp_path / "checkout"
    (root / package).mkdir(parents=True)
    (root / "CMakePresets.json").write_text("{}")
    return root, root / package


LIST = """# profile  table    linux   windows  release  positions
default    -        64,32   64,32    -        mvert
2.83       host283  64,32   64       2.83     mvert
9.9        host99   32      -        9.9      attributes
4.3        host43   64      64       4.3      customdata
"""


@pytest.mark.parametrize("platform, bits, listed, suffixes", [
    ("linux", 64, LIST, ["", "-host283", "-host43"]),
    ("linux", 32, LIST, ["", "-host283", "-host99"]),
    ("win32", 32, LIST, [""]),
    ("win32", 64, LIST, ["", "-host283", "-host43"]),
    ("linux", 64, None, []),  # no list: no checkout builds
])
def test_search_order_package_then_the_checkouts_plain_builds_of_the_listed_profiles(
        tmp_path, monkeypatch, platform, bits, listed, suffixes):
    root, package = checkout(tmp_path)
    if listed is not None:
        (root / "core" / "profiles").mkdir(parents=True)
        (root / "core" / "profiles" / "list.txt").write_text(listed)
    monkeypatch.setattr(quorvel.sys, "platform", platform)
    monkeypatch.setattr(quorvel, "POINTER_BITS", bits)
    name = quorvel.library_filename()
    order = quorvel.library_candidates(None, package, {})
    plain = "%s-%s" % ("windows" if platform == "win32" else "linux", "x64" if bits == 64 else "x86")
    assert order == [package / name, root / "python" / name] + [
        root / "build" / (plain + s) / name for s in suffixes]


def test_the_checkouts_own_list_names_the_presets_it_builds():
    listed = quorvel._presets("linux", 64, SOURCE_ROOT)
    assert listed[0] == "linux-x64" and "linux-x64-host283" in listed
    rows = [l.split() for l in (SOURCE_ROOT / "core" / "profiles" / "list.txt").read_text().splitlines()
            if l.strip() and not l.startswith("#")]
    assert len(listed) == len([r for r in rows if "64" in r[2].split(",")])


def test_search_takes_a_folder_per_profile_beside_the_package(tmp_path):
    root = tmp_path / "checkout"
    package = root / "addon" / "quorvel"
    for profile in ("default", "2.83"):
        (package / profile).mkdir(parents=True)
        (package / profile / "libquorvel64.so").write_bytes(b"")
    order = quorvel.library_candidates("libquorvel64.so", package, {}, root)
    assert order[:3] == [package / "libquorvel64.so", package / "2.83" / "libquorvel64.so",
                         package / "default" / "libquorvel64.so"]


def test_a_package_outside_a_checkout_looks_beside_itself_only(tmp_path):
    package = tmp_path / "addons" / "quorvel_addon" / "quorvel"
    (package / "2.83").mkdir(parents=True)
    (package / "2.83" / "libquorvel64.so").write_bytes(b"")
    (tmp_path / "addons" / "build" / "linux-x64").mkdir(parents=True)  # no checkout: never searched
    order = quorvel.library_candidates("libquorvel64.so", package, {})
    assert order == [package / "libquorvel64.so", package / "2.83" / "libquorvel64.so",
                     package.parent / "libquorvel64.so"]


@pytest.mark.parametrize("named, expected", [
    ("elsewhere/lib.so", ["elsewhere/lib.so"]),                         # a file: that one only
    ("dist", ["dist/quorvel64.dll", "dist/2.83/quorvel64.dll"]),        # a folder: it and its profiles
])
def test_quorvel_library_is_the_only_place_when_set(tmp_path, named, expected):
    root, package = checkout(tmp_path)
    (tmp_path / "dist" / "2.83").mkdir(parents=True)
    (tmp_path / "dist" / "2.83" / "quorvel64.dll").write_bytes(b"")
    order = quorvel.library_candidates("quorvel64.dll", package, {"QUORVEL_LIBRARY": str(tmp_path / named)})
    assert order == [tmp_path / e for e in expected]


def test_only_plain_build_trees_are_searched(tmp_path):
    root, package = checkout(tmp_path)
    (root / "core" / "profiles").mkdir(parents=True)
    (root / "core" / "profiles" / "list.txt").write_text(LIST)
    # a sanitizer build's file needs its runtime preloaded: never a candidate
    for preset in ("linux-x64-asan", "windows-x64-asan", "aa-custom"):
        (root / "build" / preset).mkdir(parents=True)
        (root / "build" / preset / "quorvel64.dll").write_bytes(b"")
    order = quorvel.library_candidates("quorvel64.dll", package, {})
    assert [p for p in order if "build" in p.parts] and not [p for p in order if "asan" in str(p) or "custom" in str(p)]
    assert len(order) == len(set(order))


@pytest.mark.parametrize("named, says", [
    ("nope.so", r"\$QUORVEL_LIBRARY names .*nope\.so, which does not exist"),
    ("empty-folder", r"no lib\S+\.so in the folder \$QUORVEL_LIBRARY names .*tried .*empty-folder"),
])
def test_a_quorvel_library_that_is_not_there_is_an_error_not_a_fall_through(monkeypatch, tmp_path, named,
                                                                           says):
    # the checkout's own builds exist, and are still not taken
    (tmp_path / "empty-folder").mkdir()
    monkeypatch.setenv(quorvel.LIBRARY_ENV, str(tmp_path / named))
    with pytest.raises(FileNotFoundError, match=says):
        quorvel.load()


def test_an_explicit_path_that_is_not_a_file_is_an_error(tmp_path):
    with pytest.raises(FileNotFoundError, match="cannot load .*nothing.so: no such file"):
        quorvel.load(tmp_path / "nothing.so")
    with pytest.raises(IsADirectoryError, match="it is a folder"):
        quorvel.load(tmp_path)
    with pytest.raises(TypeError):
        quorvel.load(42)


def test_every_refused_candidate_is_named_in_one_line(tmp_path):
    other = tmp_path / "other-width.so"
    other.write_bytes(b"\x7fELF" + bytes([1 if quorvel.POINTER_BITS == 64 else 2]) + bytes(64))
    gone = tmp_path / "gone.so"
    with pytest.raises(quorvel.HostMismatch) as err:
        quorvel.Library(gone, check_host=False, _choices=[gone, other])
    text = str(err.value)
    assert "\n" not in text
    assert str(gone) in text and str(other) in text and "-bit file" in text


def test_find_library_names_every_place_it_tried(monkeypatch, tmp_path):
    missing = [tmp_path / "a" / "libquorvel64.so", tmp_path / "b" / "libquorvel64.so"]
    monkeypatch.setattr(quorvel, "library_candidates", lambda: missing)
    with pytest.raises(OSError) as err:
        quorvel.find_library()
    for path in missing:
        assert str(path) in str(err.value)


def test_find_library_takes_the_first_that_exists(monkeypatch, tmp_path):
    later = tmp_path / "later.so"
    first = tmp_path / "first.so"
    later.write_bytes(b"")
    first.write_bytes(b"")
    monkeypatch.setattr(quorvel, "library_candidates", lambda: [tmp_path / "none.so", first, later])
    assert quorvel.find_library() == first


def test_loading_something_that_is_not_the_deliverable_fails_clearly(host_path, tmp_path):
    with pytest.raises(OSError, match="lacks"):
        quorvel.load(host_path)
    with pytest.raises(OSError, match="cannot load"):
        quorvel.load(tmp_path / "nothing.so")


def test_a_deliverable_of_the_other_width_is_refused_with_the_width_named():
    other = 32 if quorvel.POINTER_BITS == 64 else 64
    name = quorvel.library_filename(bits=other)
    found = sorted((SOURCE_ROOT / "build").glob("*/" + name))
    if not found:
        pytest.skip("no %s built in this checkout" % name)
    with pytest.raises(OSError, match="%d-bit Python" % quorvel.POINTER_BITS):
        quorvel.load(found[0])


def test_the_module_parses_as_python_3_8():
    addon = SOURCE_ROOT / "addon" / "quorvel_addon"
    for path in sorted((PYTHON_DIR / "quorvel").glob("*.py")) + sorted(addon.glob("*.py")):
        ast.parse(Path(path).read_text(encoding="utf-8"), str(path), feature_version=(3, 8))
