"""The library's report, sent to a file or discarded for the calls in a block.

The library prints every step on the C runtime's standard output: m x K
lines for a binding of m guest vertices, more than the host's console is
worth.  ``report_to(path)`` sends it to a file for the calls made inside
the ``with`` block, ``report_to(None)`` discards it, and after the block the
process's standard output is what it was::

    with quorvel.report_to("/tmp/shirt.log"):
        q.bind_weights(body, shirt, 4)

The C runtime's buffers are flushed on the way in (so that nothing printed
before lands in the file) and on the way out (so that the whole report
does).  The file is replaced, or added to with ``append=True``.  A target
that cannot be opened raises ``OSError`` before anything is redirected.

Linux: standard output is the process's file descriptor 1, which is pointed
at the file for the block.  Whatever else the host writes at the C level in
the meantime shares that descriptor and goes to the file too; Python's
``sys.stdout`` is kept on the console (it is given a stream of its own on
the console for the block).

Windows: the library writes through ``msvcrt.dll``, whose descriptors are
its own and not those of the host's C runtime.  Its descriptor 1 is
pointed at the file through msvcrt's documented ``_dup``, ``_dup2``,
``_wopen`` and ``_close``; the host's own output and Python's stay on the
console.  The file is opened in text mode, so its lines end in CR LF, as
they would on a redirected standard output.  (This path follows msvcrt's
documented API; it has not been run under this package's tests.)
"""

import ctypes
import io
import os
import sys

__all__ = ["report_to"]


def _flush_library():
    from . import flush  # the package is whole by the time a block starts
    flush()


def _target_path(target):
    if target is None:
        return None
    if isinstance(target, bool) or not isinstance(target, (str, bytes, os.PathLike)):
        raise TypeError("report_to(): the target must be a path or None (discard), not %s"
                        % type(target).__name__)
    path = os.fsdecode(os.fspath(target))
    if not path or "\0" in path:
        raise ValueError("report_to(): %r is no file path" % (path,))
    return path


class _PosixRedirect:
    """Descriptor 1 on the file; Python's sys.stdout on a stream of the console."""

    def __init__(self, path, append):
        flags = os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC)
        flags |= getattr(os, "O_CLOEXEC", 0)
        name = os.devnull if path is None else path
        try:
            self._fd = os.open(name, flags, 0o644)
        except OSError as e:
            raise OSError(e.errno, "cannot send the report to %s: %s" % (name, e.strerror)) from None
        self._saved = None
        self._python = None
        self._console = None

    def start(self):
        try:
            self._saved = os.dup(1)
        except OSError:
            self._saved = None  # no standard output at all: closed again afterwards
        stream = sys.stdout
        try:
            on_fd1 = stream is not None and stream.fileno() == 1
        except (AttributeError, OSError, ValueError):
            on_fd1 = False
        if on_fd1 and self._saved is not None:
            self._python = stream
            self._console = io.TextIOWrapper(
                io.FileIO(self._saved, "w", closefd=False),
                encoding=getattr(stream, "encoding", None) or "utf-8",
                errors=getattr(stream, "errors", None) or "strict",
                line_buffering=bool(getattr(stream, "line_buffering", False)))
            sys.stdout = self._console
        os.dup2(self._fd, 1)
        os.close(self._fd)
        self._fd = None

    def stop(self):
        try:
            if self._console is not None:
                self._console.flush()
        finally:
            if self._python is not None:
                sys.stdout = self._python
            if self._saved is not None:
                os.dup2(self._saved, 1)
                os.close(self._saved)
            else:
                os.close(1)
            if self._console is not None:
                self._console.close()  # closes nothing of the descriptor (closefd=False)

    def abandon(self):
        if self._fd is not None:
            os.close(self._fd)


class _MsvcrtRedirect:
    """msvcrt.dll's descriptor 1 on the file, through its own low-level I/O."""

    _O_WRONLY, _O_APPEND, _O_CREAT, _O_TRUNC, _O_TEXT = 0x0001, 0x0008, 0x0100, 0x0200, 0x4000
    _S_IREAD, _S_IWRITE = 0x0100, 0x0080

    def __init__(self, path, append):
        crt = ctypes.CDLL("msvcrt")
        self._dup, self._dup2, self._close = crt._dup, crt._dup2, crt._close
        self._dup.argtypes, self._dup.restype = (ctypes.c_int,), ctypes.c_int
        self._dup2.argtypes, self._dup2.restype = (ctypes.c_int, ctypes.c_int), ctypes.c_int
        self._close.argtypes, self._close.restype = (ctypes.c_int,), ctypes.c_int
        wopen = crt._wopen
        wopen.argtypes, wopen.restype = (ctypes.c_wchar_p, ctypes.c_int, ctypes.c_int), ctypes.c_int
        errno = crt._errno
        errno.argtypes, errno.restype = (), ctypes.POINTER(ctypes.c_int)
        flags = self._O_WRONLY | self._O_CREAT | self._O_TEXT | (self._O_APPEND if append else self._O_TRUNC)
        name = "NUL" if path is None else path
        self._fd = wopen(name, flags, self._S_IREAD | self._S_IWRITE)
        if self._fd < 0:
            code = errno()[0]
            raise OSError(code, "cannot send the report to %s: %s" % (name, os.strerror(code)))
        self._saved = None

    def start(self):
        saved = self._dup(1)
        self._saved = saved if saved >= 0 else None
        if self._dup2(self._fd, 1) != 0:
            self.abandon()
            raise OSError("cannot point msvcrt.dll's standard output at the report's file")
        self._close(self._fd)
        self._fd = None

    def stop(self):
        if self._saved is not None:
            self._dup2(self._saved, 1)
            self._close(self._saved)
        else:
            self._close(1)

    def abandon(self):
        if self._fd is not None:
            self._close(self._fd)
            self._fd = None


class report_to:
    """Context manager: the library's report goes to path (None: nowhere) inside the block."""

    def __init__(self, target=None, append=False):
        self.path = _target_path(target)
        self.append = bool(append)
        self._redirect = None

    def __enter__(self):
        if self._redirect is not None:
            raise RuntimeError("report_to(): this block is already in use")
        kind = _MsvcrtRedirect if sys.platform.startswith("win") else _PosixRedirect
        redirect = kind(self.path, self.append)  # opens the target: raises before any change
        try:
            _flush_library()
            if sys.stdout is not None:
                sys.stdout.flush()
            redirect.start()
        except BaseException:
            redirect.abandon()
            raise
        self._redirect = redirect
        return self

    def __exit__(self, *exc):
        redirect, self._redirect = self._redirect, None
        try:
            _flush_library()
        finally:
            redirect.stop()
        return False
