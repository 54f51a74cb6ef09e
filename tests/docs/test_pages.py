"""The pages against the sources they describe: the prototypes in the public
header, the ctypes types of the example bindings, the Python module's names,
every message text and every property key.
"""

import ctypes
import re

import pytest

import quorvel
from conftest import ROOT, load_example

PAGES = ROOT / "docs"
plain = load_example("plain_ctypes")


def read(name):
    return (PAGES / name).read_text(encoding="utf-8")


def header_prototypes():
    """export name -> prototype as one line, without the export macro."""
    text = (ROOT / "core" / "quorvel.h").read_text(encoding="utf-8")
    found = {}
    for m in re.finditer(r"^QUORVEL_API\s+([^;]+?\));", text, flags=re.M):
        proto = re.sub(r"\s+", " ", m.group(1)).replace("( ", "(") + ";"
        name = re.search(r"(\S+)\(", proto).group(1)
        found[name] = proto
    return found


def sections(page):
    """export name -> text of its '## n. `name`' section."""
    parts = re.split(r"^## \d+\. `([^`]+)`.*$", read(page), flags=re.M)
    return dict(zip(parts[1::2], parts[2::2]))


# The names the pages use; ctypes itself calls c_int32 "c_int" and so on.
NAMES = {ctypes.c_bool: "c_bool", ctypes.c_float: "c_float", ctypes.c_int32: "c_int32",
         ctypes.c_ssize_t: "c_ssize_t", ctypes.c_void_p: "c_void_p",
         ctypes.POINTER(ctypes.c_float): "POINTER(c_float)", None: "None"}


def type_name(t):
    return NAMES[t]


def ctypes_line(export):
    restype, argtypes = plain.SIGNATURES[export]
    args = ", ".join(type_name(t) for t in argtypes)
    if len(argtypes) == 1:
        args += ","
    return "`restype = %s`, `argtypes = (%s)`" % (type_name(restype), args)


EXPORTS = sections("exports.md")


def test_every_export_has_a_section_in_export_order():
    assert list(EXPORTS) == list(quorvel.EXPORT_NAMES.values())


@pytest.mark.parametrize("pyname, export", list(quorvel.EXPORT_NAMES.items()))
def test_export_section_states_the_header_s_prototype_and_the_bindings(pyname, export):
    text = EXPORTS[export]
    block = re.search(r"```c\n(.*?)\n```", text, flags=re.S).group(1)
    assert block == header_prototypes()[export]
    assert ctypes_line(export) in text
    assert "`q.%s(" % pyname in text


def test_every_message_text_is_glossed():
    page = read("messages.md")
    missing = []
    for line in (ROOT / "tests" / "messages.txt").read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        name, text = line.split("\t", 1)
        text = text.replace("\\n", "\n")
        if text == "\n":
            continue  # the empty line after each guest vertex's report lines
        if "`%s`" % text.rstrip("\n") not in page:
            missing.append(name)
    assert missing == []


def test_every_property_key_is_in_the_binding_record_page():
    keys = re.findall(r'constexpr const char k\w+\[\] = "([^"]+)"',
                      (ROOT / "core" / "property_names.h").read_text(encoding="utf-8"))
    page = read("binding-record.md")
    assert len(keys) == 12
    assert [k for k in keys if "`%s`" % k not in page] == []
