"""What the module's tests share: float rounding, the expected GBK texts, and
standard output captured at the file-descriptor level.
"""

import os
import struct
import sys
import tempfile
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parent.parent
SOURCE_ROOT = PYTHON_DIR.parent
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

import quorvel  # noqa: E402


def f32(x):
    """x rounded to the nearest 32-bit float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _messages():
    # The C++ suites' table of expected texts, UTF-8; encoded here by Python's
    # own GBK codec, never taken from the library.
    texts = {}
    with open(SOURCE_ROOT / "tests" / "messages.txt", encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                name, text = line.split("\t", 1)
                texts[name] = text.replace("\\n", "\n")
    return texts


MESSAGES = _messages()


def gbk(name, *values):
    """The GBK bytes the library prints for message name with these values."""
    text = MESSAGES[name]
    return (text % values if values else text).encode("gbk")


def capture(fn, *args):
    """(result, bytes) of fn(*args), with every byte written to fd 1 in the meantime."""
    quorvel.flush()
    sys.stdout.flush()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(1)
        try:
            os.dup2(sink.fileno(), 1)
            try:
                result = fn(*args)
            finally:
                quorvel.flush()
                os.dup2(saved, 1)
        finally:
            os.close(saved)
        sink.seek(0)
        return result, sink.read()
