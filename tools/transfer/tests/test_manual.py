"""The manual's option table (docs/transfer.md) against the tool's own
--help: the same options, spelled alike, none missing and none extra."""

import re
import subprocess
from pathlib import Path

from objtools import TOOL

MANUAL = Path(__file__).resolve().parents[3] / "docs" / "transfer.md"


def help_options():
    """Each option line of --help as its spelling: names and value name,
    without CLI11's "..." and "Excludes: ..." notes."""
    text = subprocess.run([TOOL, "--help"], capture_output=True, check=True, timeout=60).stdout.decode()
    found = []
    for line in text.splitlines():
        m = re.match(r"^  (-\S+(?: [A-Z]+)?)(?: \.\.\.)?(?:  | Excludes:|$)", line)
        if m:
            found.append(m.group(1))
    return found


def table_options():
    """The first cell of each row of the manual's option table."""
    lines = MANUAL.read_text(encoding="utf-8").splitlines()
    start = lines.index("| option | meaning |")
    found = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        found.append(re.match(r"^\| `([^`]+)` \|", line).group(1))
    return found


def test_manual_lists_the_options_of_help_as_help_spells_them():
    in_help, in_table = help_options(), table_options()
    assert len(in_help) > 10, in_help  # the parse of --help found its lines
    assert sorted(in_table) == sorted(in_help)
    assert len(set(in_table)) == len(in_table)


def test_manual_has_one_option_table():
    assert MANUAL.read_text(encoding="utf-8").count("| option | meaning |") == 1
