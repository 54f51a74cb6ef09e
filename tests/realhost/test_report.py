"""The library's report reaches the host process's standard output, whole and
in order with the host's own, once quorvel.flush() has run."""

from helpers import f32, gbk


def test_the_report_comes_between_the_lines_around_it(host, library):
    out, _err, _rc = host("report.py", env={"QUORVEL_LIBRARY": str(library)})
    plane = [(-1.0, -1.0, 1.0), (1.0, -1.0, 1.0), (-1.0, 1.0, 1.0), (1.0, 1.0, 1.0)]
    report = b"".join(gbk("kKeyFloat", f32(c)) for p in plane for c in p)
    report += gbk("kResetTitle") + gbk("kNoRecordedCount")
    # whole and in order; the host's own C-level lines share the library's
    # buffer and may come out with it, before the report
    after = report + b"quorvel-report: after\n"
    assert after in out, out.decode("gbk", "replace")
    assert out.index(b"quorvel-report: before\n") < out.index(after)
