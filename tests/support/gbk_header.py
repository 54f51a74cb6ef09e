"""Turns tests/messages.txt (UTF-8) into a C++ header of GBK byte strings.

The tests compare the library's output with these bytes; they are encoded
here, by Python's own GBK codec, and never taken from the library's table.
"""
import sys


def c_literal(data: bytes) -> str:
    out = []
    for b in data:
        if b == 0x0A:
            out.append("\\n")
        elif 0x20 <= b < 0x7F and chr(b) not in '"\\?':
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def main(src: str, dst: str) -> None:
    lines = ["// Generated from tests/messages.txt; do not edit.",
             "#pragma once", "namespace gbk {"]
    with open(src, encoding="utf-8") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            if not raw or raw.startswith("#"):
                continue
            name, text = raw.split("\t", 1)
            data = text.replace("\\n", "\n").encode("gbk")
            lines.append(f"constexpr const char {name}[] = {c_literal(data)};")
    lines.append("}  // namespace gbk")
    with open(dst, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
