"""flush() pushes out the C runtime's buffer, where the library's messages wait.

A child process with standard output on a file (fully buffered, as for any
non-terminal) calls a printer, then measures the file before and after
Python's own flush and after the module's flush().
"""

import os
import subprocess
import sys

from helpers import PYTHON_DIR, gbk

CHILD = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import quorvel
q = quorvel.load(sys.argv[2])
q.print_test_list(None)
sizes = [os.fstat(1).st_size]
sys.stdout.flush()
sizes.append(os.fstat(1).st_size)
q.flush()
sizes.append(os.fstat(1).st_size)
os.write(2, repr(sizes).encode())
os._exit(0)   # no exit-time flush: only what flush() wrote is in the file
"""


def test_flush_writes_what_the_library_printed(library_path, tmp_path):
    out = tmp_path / "stdout"
    # An unbuffered Python (-u, PYTHONUNBUFFERED) unbuffers the C streams too.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    with open(out, "wb") as sink:
        child = subprocess.run([sys.executable, "-c", CHILD, str(PYTHON_DIR), str(library_path)],
                               stdout=sink, stderr=subprocess.PIPE, env=env, timeout=60)
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    message = gbk("kNoTestList")
    assert child.stderr.decode() == repr([0, 0, len(message)])
    assert out.read_bytes() == message
