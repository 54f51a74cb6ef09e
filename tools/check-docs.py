#!/usr/bin/env python3
"""Keeps the code shown in the documentation equal to the files the tests run.

A Markdown page shows a file, or one region of it, by a marker line right
before a fenced code block:

    <!-- include: docs/examples/binding_record.py -->
    <!-- include: docs/examples/binding_record.py#install -->

A region is the text between the lines "# --8<-- [start:NAME]" and
"# --8<-- [end:NAME]" (those lines left out).  The check fails when a block
differs from its source, when a marker has no block after it, or when a
page shows a Python block without a marker (an example no test runs).
With --fix the blocks are rewritten from their sources instead.

Usage: tools/check-docs.py [--fix] [page.md ...]   (default: README.md docs/*.md)
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MARKER = re.compile(r"^<!-- include: (?P<path>[^#\s]+)(?:#(?P<region>[\w-]+))? -->$")
FENCE = re.compile(r"^(?P<fence>```+)(?P<lang>[\w+-]*)$")
REGION = re.compile(r"^\s*# --8<-- \[(?P<edge>start|end):(?P<name>[\w-]+)\]\s*$")
# Languages whose blocks must come from a file the tests run.
RUN_LANGUAGES = {"python", "py"}


def source_text(path, region):
    """The text a marker names, ending in a line feed."""
    lines = (ROOT / path).read_text(encoding="utf-8").splitlines()
    if region is None:
        kept = [line for line in lines if not REGION.match(line)]
    else:
        kept, inside, seen = [], False, False
        for line in lines:
            m = REGION.match(line)
            if m and m.group("name") == region:
                inside = m.group("edge") == "start"
                seen = True
                continue
            if m:
                continue
            if inside:
                kept.append(line)
        if not seen:
            raise ValueError("%s has no region %r" % (path, region))
    return "\n".join(kept).strip("\n") + "\n"


def blocks(lines):
    """(marker match or None, language, first body line, end line) of every fenced block."""
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        marker = None
        j = i - 1
        while j >= 0 and not lines[j].strip():
            j -= 1
        if j >= 0:
            marker = MARKER.match(lines[j].strip())
        end = i + 1
        while end < len(lines) and lines[end] != m.group("fence"):
            end += 1
        if end == len(lines):
            raise ValueError("unclosed code block at line %d" % (i + 1))
        yield marker, m.group("lang"), i + 1, end
        i = end + 1


def check_page(page, fix):
    """Problems found in one page; with fix, the page is rewritten first."""
    lines = page.read_text(encoding="utf-8").splitlines()
    problems, out, last = [], [], 0
    markers_used = set()
    for marker, lang, body, end in blocks(lines):
        where = "%s:%d" % (page.relative_to(ROOT), body)
        if marker is None:
            if lang in RUN_LANGUAGES:
                problems.append("%s: %s block without an include marker" % (where, lang))
            continue
        markers_used.add(body)
        want = source_text(marker.group("path"), marker.group("region"))
        have = "\n".join(lines[body:end]) + "\n" if end > body else ""
        if have != want:
            problems.append("%s: block differs from %s" % (where, marker.group(0)[5:-4].strip()))
        out.extend(lines[last:body])
        out.extend(want.rstrip("\n").split("\n"))
        last = end
    out.extend(lines[last:])
    # A marker must be followed by a block.
    for n, line in enumerate(lines):
        if MARKER.match(line.strip()):
            k = n + 1
            while k < len(lines) and not lines[k].strip():
                k += 1
            if k == len(lines) or not FENCE.match(lines[k]):
                problems.append("%s:%d: include marker without a code block" % (page.relative_to(ROOT), n + 1))
    if fix and out != lines:
        page.write_text("\n".join(out) + "\n", encoding="utf-8")
        return []
    return problems


def main(argv):
    fix = "--fix" in argv
    pages = [Path(a).resolve() for a in argv if a != "--fix"]
    if not pages:
        pages = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
    problems = []
    shown = 0
    for page in pages:
        problems.extend(check_page(page, fix))
        shown += sum(1 for line in page.read_text(encoding="utf-8").splitlines()
                     if MARKER.match(line.strip()))
    for p in problems:
        print(p)
    print("%d pages, %d included blocks, %d problems" % (len(pages), shown, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
