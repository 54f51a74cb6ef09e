"""report_to(): the library's report goes to a file (or nowhere) for the calls
inside the block, Python's sys.stdout stays where it was, and standard output
is the same descriptor again afterwards, also when the block raises.

The expected report is the message table encoded by Python's GBK codec.
"""

import os
import sys

import pytest

from helpers import capture, gbk, quorvel


def printed_by(lib):
    """A call whose whole report is known: the test list of no object."""
    lib.print_test_list(None)
    return gbk("kNoTestList")


def fd1():
    st = os.fstat(1)
    return st.st_dev, st.st_ino


def test_the_report_goes_to_the_file_and_pythons_output_stays_on_the_console(lib, tmp_path, monkeypatch):
    log = tmp_path / "report.log"
    # Python's own stream on descriptor 1, as in the host (pytest puts one of its own there)
    console_stream = open(1, "w", closefd=False)
    monkeypatch.setattr(sys, "stdout", console_stream)

    def block():
        before = (fd1(), sys.stdout)
        with quorvel.report_to(log):
            expected = printed_by(lib)
            print("python-line")
        return before, (fd1(), sys.stdout), expected

    (before, after, expected), console = capture(block)
    assert log.read_bytes() == expected
    assert b"python-line\n" in console and expected not in console
    assert before == after


@pytest.mark.parametrize("append, times, expected_copies", [(False, 2, 1), (True, 2, 2)])
def test_the_file_is_replaced_or_added_to(lib, tmp_path, append, times, expected_copies):
    log = tmp_path / "report.log"
    for _ in range(times):
        with quorvel.report_to(log, append=append):
            expected = printed_by(lib)
    assert log.read_bytes() == expected * expected_copies


def test_none_discards_the_report(lib):
    def block():
        with quorvel.report_to(None):
            printed_by(lib)
    _, console = capture(block)
    assert console == b""


def test_blocks_nest_and_each_gets_what_was_printed_inside_it(lib, tmp_path):
    outer, inner = tmp_path / "outer.log", tmp_path / "inner.log"

    def block():
        with quorvel.report_to(outer):
            first = printed_by(lib)
            with quorvel.report_to(inner):
                second = printed_by(lib)
            third = printed_by(lib)
        return first + third, second

    (outer_expected, inner_expected), console = capture(block)
    assert (outer.read_bytes(), inner.read_bytes(), console) == (outer_expected, inner_expected, b"")


def test_a_block_that_raises_restores_standard_output(lib, tmp_path):
    log = tmp_path / "report.log"

    def block():
        with pytest.raises(KeyError):
            with quorvel.report_to(log):
                printed_by(lib)
                raise KeyError("inside")
        return printed_by(lib)

    after, console = capture(block)
    assert console == after
    assert log.read_bytes() == gbk("kNoTestList")


@pytest.mark.parametrize("target, error, says", [
    ("missing-folder/report.log", FileNotFoundError, "cannot send the report to .*missing-folder"),
    (".", IsADirectoryError, "cannot send the report to"),
    (3, TypeError, "a path or None"),
    ("", ValueError, "no file path"),
])
def test_a_target_that_cannot_be_opened_is_refused_before_anything_moves(tmp_path, target, error, says):
    if isinstance(target, str) and target:
        target = str(tmp_path / target)
    before = (fd1(), sys.stdout)
    with pytest.raises(error, match=says):
        with quorvel.report_to(target):
            pytest.fail("the block ran")
    assert (fd1(), sys.stdout) == before
