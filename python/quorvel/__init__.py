"""The quorvel native library for the host's add-on code: its fifteen exports, typed.

quorvel binds a guest mesh to a main mesh by the K nearest main vertices and
later rebuilds a guest shape key from a main shape key.  It works on the
host's own records in place, so every call takes the address of a host
``Object`` (in the host's Python API: ``obj.as_pointer()``) and plain
integers such as a key index (the position of a shape key in the mesh's
key list, 0 for the first).  Integers must fit 32 signed bits; an address is
an ``int`` of the process's pointer width (or ``None``, a ``c_void_p`` or a
ctypes pointer).  Anything else raises ``TypeError`` or ``ValueError``
before the library is called, instead of being silently truncated.

The library reports on the C runtime's standard output and never flushes it;
when that stream is not a terminal it is fully buffered, so call ``flush()``
to see the report at once.

Usage in an add-on::

    import bpy
    import quorvel
    from quorvel import record, summary

    q = quorvel.load()              # the deliverable for this interpreter's width
    body, shirt = bpy.data.objects["body"], bpy.data.objects["shirt"]
    record.install(body, shirt, 4)  # the binding record the library reads and fills

    with quorvel.report_to("/tmp/quorvel.log"):   # the library's report, off the console
        q.bind_weights(body.as_pointer(), shirt.as_pointer(), 4)         # main first, K = 4
        q.apply_weights(shirt.as_pointer(), 1, body.as_pointer(), 1, 4)  # guest key 1 follows main key 1
    print(summary.binding(body, shirt).line())      # slots filled and empty, the farthest
    print(summary.transfer(shirt, 1).line())        # guest vertices moved, and how far

The kit: ``quorvel.record`` builds the binding record, ``report_to()``
sends the report to a file, ``quorvel.summary`` reads back how it went.

``load()`` looks for ``libquorvel64.so`` / ``libquorvel32.so`` (Linux) or
``quorvel64.dll`` / ``quorvel32.dll`` (Windows), chosen by the running
interpreter's pointer width.  ``load(path)`` takes that file and no other;
else the environment variable ``QUORVEL_LIBRARY``, when set, names the
only place (a file, or a folder); else the files beside this package, then
the source checkout's plain builds.  A path or a ``QUORVEL_LIBRARY`` that
does not exist is an error, never a reason to look elsewhere.

Each file is built for one host profile: the record layout of one host
release (``quorvel.profile``).  Inside the host, the file's offsets are
checked against the running host before the first export is called
(``quorvel.hostcheck``); a file of another release raises ``HostMismatch``
and nothing of it is called.  Where the files of several profiles lie side
by side (a folder per profile, e.g. ``quorvel/2.83/libquorvel64.so``),
``load()`` takes the one whose layout is the host's, trying first those
whose profile serves the running release (``bpy.app.version``'s major and
minor); when none fits, the error names the running release, the profiles
found and why each was refused.
"""

import ctypes
import ctypes.util
import functools
import numbers
import os
import sys
from pathlib import Path

from . import hostcheck
from .hostcheck import HostMismatch
from .profile import Profile, ProfileError, read_profile
from .report import report_to
from . import record, summary  # noqa: E402  (the record builder and the read-back)

__all__ = [
    "EXPORT_NAMES", "LIBRARY_ENV", "POINTER_BITS", "SIGNATURES", "HostMismatch", "Library", "Profile",
    "ProfileError", "flush", "find_library", "library_candidates", "library_filename", "load",
    "read_profile", "record", "report_to", "summary",
]

POINTER_BITS = ctypes.sizeof(ctypes.c_void_p) * 8
LIBRARY_ENV = "QUORVEL_LIBRARY"

# Python name -> export name, in export-number order (the byte order of the
# UTF-8 names).  The names are bound by their UTF-8 bytes.
EXPORT_NAMES = {
    "mesh_changed": "bΔΔ网格点是否改变",
    "key_position": "fΔΔ根据索引返回SK位置",
    "vertex_position": "fΔΔ根据索引返回网点位置",
    "distance": "fΔΔ求两点对角线长",
    "vertex_count": "iΔΔ返回网点数",
    "partner": "oΔΔ返回记录另一物体指针",
    "reset_count": "ΔΔ删除记录点数",
    "print_partner_name": "ΔΔ打印另物名",
    "print_key_block": "ΔΔ打印坐标",
    "print_test_list": "ΔΔ打印记录",
    "apply_weights": "ΔΔ执行权重",
    "write_key_position": "ΔΔ把记录的位置应用到SK",
    "apply_saved_set": "ΔΔ把记录的位置应用到SK2",
    "record_count": "ΔΔ物记录点数",
    "bind_weights": "ΔΔ网点权重绑定",
}

_ADDR = ctypes.c_void_p
_I32 = ctypes.c_int32

# Python name -> (restype, argtypes).  The truth value comes back as its raw
# byte; mesh_changed() turns it into a bool.
SIGNATURES = {
    "mesh_changed": (ctypes.c_uint8, (_ADDR,)),
    "key_position": (ctypes.c_float, (_I32, _I32, _ADDR, _I32)),
    "vertex_position": (ctypes.c_float, (_I32, _I32, _ADDR)),
    "distance": (ctypes.c_float, (_ADDR, _ADDR)),
    "vertex_count": (ctypes.c_int32, (_ADDR,)),
    "partner": (ctypes.c_ssize_t, (_ADDR,)),
    "reset_count": (None, (_ADDR,)),
    "print_partner_name": (None, (_ADDR,)),
    "print_key_block": (None, (_ADDR, _I32)),
    "print_test_list": (None, (_ADDR,)),
    "apply_weights": (None, (_ADDR, _I32, _ADDR, _I32, _I32)),
    "write_key_position": (None, (_ADDR, _I32, _ADDR, _I32)),
    "apply_saved_set": (None, (_ADDR, _I32)),
    "record_count": (None, (_ADDR,)),
    "bind_weights": (None, (_ADDR, _ADDR, _I32)),
}

_INT32_MIN = -(1 << 31)
_INT32_MAX = (1 << 31) - 1
_ADDRESS_MAX = (1 << POINTER_BITS) - 1


# ---- finding the deliverable ----------------------------------------------------

def library_filename(platform=None, bits=None):
    """File name of the deliverable for a platform and pointer width (default: this interpreter's)."""
    platform = sys.platform if platform is None else platform
    bits = POINTER_BITS if bits is None else bits
    if bits not in (32, 64):
        raise ValueError("quorvel comes for 32- and 64-bit processes, not %r-bit" % (bits,))
    if platform.startswith("win"):
        return "quorvel%d.dll" % bits
    if platform.startswith("linux"):
        return "libquorvel%d.so" % bits
    raise OSError("quorvel has no deliverable for the platform %r" % (platform,))


# The checkout's list of profiles, which names its plain build presets (never
# a sanitizer build: its runtime cannot be loaded into a plain interpreter).
# An installed package has no checkout and carries its files by profile
# folder instead.
_PROFILE_LIST = Path("core") / "profiles" / "list.txt"


def _listed_suffixes(root, system, bits):
    """The preset suffixes of the profiles that core/profiles/list.txt gives files of this system and
    width, in its order; none when the list cannot be read."""
    try:
        text = (root / _PROFILE_LIST).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError):
        return []
    suffixes = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 4:
            continue
        table, widths = words[1], words[2 if system == "linux" else 3]
        if str(bits) in widths.split(","):
            suffixes.append("" if table == "-" else "-" + table)
    return suffixes


def _presets(platform, bits, root):
    """The plain presets of the checkout at root that build files of this platform and width."""
    system = "windows" if platform.startswith("win") else "linux"
    plain = "%s-%s" % (system, "x64" if bits == 64 else "x86")
    return [plain + suffix for suffix in _listed_suffixes(root, system, bits)]


def _checkout_root(package_dir):
    """The source checkout the package lies in (python/quorvel), or None."""
    root = package_dir.parent.parent
    if package_dir.parent.name == "python" and (root / "CMakePresets.json").is_file():
        return root
    return None


def _in_folder(folder, filename):
    """The file in folder, then in each folder per profile inside it."""
    found = [folder / filename]
    if folder.is_dir():
        found.extend(sorted(folder.glob("*/" + filename)))
    return found


def library_candidates(filename=None, package_dir=None, environ=None, source_root=None):
    """Every path load() tries without an explicit path, in order.

    $QUORVEL_LIBRARY, when set, is the only place: the file it names, or
    the file in the folder it names and in that folder's folders per
    profile.  Otherwise: beside the package (inside its folder and in the
    folder that holds it, each with its folders per profile), then the
    checkout's plain builds (never a sanitizer build).
    """
    filename = library_filename() if filename is None else filename
    package_dir = Path(__file__).resolve().parent if package_dir is None else Path(package_dir)
    environ = os.environ if environ is None else environ
    source_root = _checkout_root(package_dir) if source_root is None else Path(source_root)

    named = environ.get(LIBRARY_ENV)
    if named:
        named = Path(named)
        return _in_folder(named, filename) if named.is_dir() else [named]
    found = []
    for folder in (package_dir, package_dir.parent):
        found.extend(_in_folder(folder, filename))
    if source_root is not None:
        build = source_root / "build"
        found.extend(build / preset / filename for preset in _presets(sys.platform, POINTER_BITS, source_root))
    unique = []
    for path in found:
        if path not in unique:
            unique.append(path)
    return unique


def _existing_candidates():
    named = os.environ.get(LIBRARY_ENV)
    if named and not os.path.exists(named):
        raise FileNotFoundError("$%s names %s, which does not exist" % (LIBRARY_ENV, named))
    tried = library_candidates()
    found = [path for path in tried if path.is_file()]
    if not found:
        where = "in the folder $%s names" % LIBRARY_ENV if named else "beside the package or in the checkout's builds"
        raise FileNotFoundError("no %s %s (this Python is %d-bit); tried %s"
                                % (library_filename(), where, POINTER_BITS, ", ".join(str(p) for p in tried)))
    return found


def find_library():
    """Path of the first deliverable that library_candidates() names and that exists."""
    return _existing_candidates()[0]


def load(path=None):
    """Loads the deliverable at path, or the one found by library_candidates(), and binds its exports.

    An explicit path, or a $QUORVEL_LIBRARY, that does not exist is an
    error; nothing else is tried then.  Inside the host, a file is used
    only once its layout has been checked against the running host;
    without a path, the first of the found files whose layout is the
    host's is taken, those whose profile serves the running release tried
    first.
    """
    if path is not None:
        if not isinstance(path, (str, os.PathLike)):
            raise TypeError("load(): path must be a str or a path, not %s" % type(path).__name__)
        if os.path.isdir(path):
            raise IsADirectoryError("cannot load %s: it is a folder, not a file" % (path,))
        if not os.path.isfile(path):
            raise FileNotFoundError("cannot load %s: no such file" % (path,))
        return Library(path)
    found = _existing_candidates()
    if not hostcheck.in_host():
        return Library(found[0])
    found = _by_release(found, _running_release())
    return Library(found[0], _choices=found)


def _running_release():
    """The running host's release as the profiles name it: major.minor ("4.3")."""
    import bpy
    return "%d.%d" % tuple(bpy.app.version[:2])


def _by_release(paths, release):
    """paths with the files whose profile serves release first, each group in its order.  The others
    stay behind them: the host check, not the name, decides whether a file fits."""
    def serves(path):
        try:
            return read_profile(path).release == release
        except OSError:
            return False
    return sorted(paths, key=lambda path: not serves(path))


# ---- the C runtime's standard output ---------------------------------------------

@functools.lru_cache(maxsize=None)
def _fflushes():
    # The deliverable writes through the C runtime it links: glibc on Linux,
    # msvcrt.dll on Windows (ucrtbase is flushed too, in case of a UCRT build).
    if sys.platform.startswith("win"):
        names = ("msvcrt", "ucrtbase")
    else:
        names = (None, ctypes.util.find_library("c"))
    found = []
    for name in names:
        try:
            fn = ctypes.CDLL(name).fflush
        except (OSError, AttributeError, TypeError):
            continue
        fn.argtypes = (ctypes.c_void_p,)
        fn.restype = ctypes.c_int
        found.append(fn)
        if not sys.platform.startswith("win"):
            break
    if not found:
        raise OSError("cannot find the C runtime's fflush")
    return tuple(found)


def flush():
    """Flushes the C runtime's output streams, where the library's messages wait (not sys.stdout)."""
    for fn in _fflushes():
        fn(None)


# ---- arguments -------------------------------------------------------------------

def _type_name(value):
    return type(value).__name__


def _int32(func, name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s(): %s must be an int, not %s" % (func, name, _type_name(value)))
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError("%s(): %s = %d does not fit a 32-bit signed integer" % (func, name, value))
    return value


def _address(func, name, value):
    """An address as an int, or None for the null address."""
    if value is None:
        return None
    if isinstance(value, ctypes.c_void_p):
        return value.value
    if isinstance(value, ctypes._Pointer):
        return ctypes.cast(value, ctypes.c_void_p).value
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s(): %s must be an address (an int such as obj.as_pointer(), None, "
                        "c_void_p or a ctypes pointer), not %s" % (func, name, _type_name(value)))
    if not 0 <= value <= _ADDRESS_MAX:
        raise ValueError("%s(): %s = %d is no %d-bit address" % (func, name, value, POINTER_BITS))
    return value


def _point(func, name, value):
    """Three 32-bit floats for the library to read: a float array, or an address of one."""
    if isinstance(value, ctypes.Array):
        if value._type_ is not ctypes.c_float:
            raise TypeError("%s(): %s must hold 32-bit floats, not %s"
                            % (func, name, value._type_.__name__))
        if len(value) < 3:
            raise ValueError("%s(): %s holds %d floats, not 3" % (func, name, len(value)))
        return value
    if value is None or isinstance(value, (int, ctypes.c_void_p, ctypes._Pointer)):
        address = _address(func, name, value)
        if not address:
            raise ValueError("%s(): %s is the null address" % (func, name))
        return address
    if isinstance(value, (str, bytes, bytearray)):
        raise TypeError("%s(): %s must be 3 numbers or an address, not %s"
                        % (func, name, _type_name(value)))
    try:
        coords = list(value)
    except TypeError:
        raise TypeError("%s(): %s must be 3 numbers or an address, not %s"
                        % (func, name, _type_name(value))) from None
    if len(coords) != 3:
        raise ValueError("%s(): %s has %d coordinates, not 3" % (func, name, len(coords)))
    for c in coords:
        if isinstance(c, bool) or not isinstance(c, numbers.Real):
            raise TypeError("%s(): the coordinates of %s must be numbers, not %s"
                            % (func, name, _type_name(c)))
    return (ctypes.c_float * 3)(*(float(c) for c in coords))


# ---- the library -----------------------------------------------------------------

class Library:
    """One loaded quorvel deliverable, its exports bound under readable names.

    ``functions`` maps each Python name to the bare ctypes function, typed as
    the export table gives it; the methods check their arguments first.
    """

    def __init__(self, path, check_host=None, _choices=None):
        """check_host: compare the file's layout with the running host's (default: inside the host)."""
        self.path = str(path)
        self._choices = [Path(p) for p in (_choices or [path])]
        self._searched = _choices is not None
        self._check_host = hostcheck.in_host() if check_host is None else check_host
        self.profile = None
        self.cdll = None
        self._functions = None
        # Outside the host nothing needs to wait; inside it, the check may
        # have to wait for a context in which the host allows making data.
        try:
            self._ready()
        except hostcheck.NotNow:
            pass

    @property
    def functions(self):
        """Python name -> the bare ctypes function (after the host check, inside the host)."""
        if self._functions is None:
            try:
                self._ready()
            except hostcheck.NotNow as e:
                raise HostMismatch("cannot check %s against this host here (%s): the host allows "
                                   "no new data in this context; call the library from an operator"
                                   % (self.path, e)) from None
        return self._functions

    def _ready(self):
        """Picks the file (checked against the host where needed), loads it and binds the exports."""
        refused, shipped = [], []
        for choice in self._choices:
            try:
                profile = read_profile(choice)
            except OSError as e:
                refused.append("cannot load %s: %s" % (choice, e.strerror or e))
                continue
            shipped.append("%s (%d-bit%s)" % (profile.name, profile.bits,
                                              ", Blender %s" % profile.release if profile.release else ""))
            if profile.bits != POINTER_BITS:
                refused.append("cannot load %s into this %d-bit Python: it is a %d-bit file (this Python needs %s)"
                               % (choice, POINTER_BITS, profile.bits, library_filename()))
                continue
            if self._check_host:
                try:
                    hostcheck.verify(profile, choice)
                except HostMismatch as e:
                    refused.append(str(e))
                    continue
            self.path, self.profile = str(choice), profile
            self._load()
            return
        if len(refused) == 1 and not self._searched:
            raise HostMismatch(refused[0])
        raise HostMismatch("no quorvel file found fits this host%s (profiles found: %s): %s"
                           % (self._host_named(), ", ".join(shipped) or "none readable",
                              " ".join("[%d] %s" % (i + 1, r) for i, r in enumerate(refused))))

    def _host_named(self):
        return ", " + hostcheck.host_release() if self._check_host else ""

    def _load(self):
        try:
            self.cdll = ctypes.CDLL(self.path)
        except OSError as e:
            raise OSError("cannot load %s into this %d-bit Python (it needs %s): %s"
                          % (self.path, POINTER_BITS, library_filename(), e)) from e
        functions = {}
        missing = []
        for pyname, export in EXPORT_NAMES.items():
            # The UTF-8 bytes, given explicitly: dlsym and GetProcAddress both
            # take the export's name as the byte string stored in the file.
            try:
                fn = self.cdll[export.encode("utf-8")]
            except AttributeError:
                missing.append(export)
                continue
            fn.restype, fn.argtypes = SIGNATURES[pyname]
            fn.__name__ = export
            functions[pyname] = fn
        if missing:
            raise OSError("%s is no quorvel library: it lacks %s" % (self.path, ", ".join(missing)))
        self._functions = functions

    def __repr__(self):
        return "<quorvel.Library %s>" % self.path

    @staticmethod
    def flush():
        """Flushes the C runtime's output streams, where the library's messages wait."""
        flush()

    # 1
    def mesh_changed(self, ob):
        """True when ob's recorded vertex count (iO) differs from its mesh's vertex count."""
        return self.functions["mesh_changed"](_address("mesh_changed", "ob", ob)) != 0

    # 2
    def key_position(self, vertex, axis, ob, key_index):
        """Coordinate axis (0 x, 1 y, 2 z) of vertex in ob's shape key key_index; -1.0 if missing."""
        f = "key_position"
        return self.functions[f](_int32(f, "vertex", vertex), _int32(f, "axis", axis),
                                 _address(f, "ob", ob), _int32(f, "key_index", key_index))

    # 3
    def vertex_position(self, vertex, axis, ob):
        """Coordinate axis (0 x, 1 y, 2 z) of vertex of ob's mesh, as stored."""
        f = "vertex_position"
        return self.functions[f](_int32(f, "vertex", vertex), _int32(f, "axis", axis),
                                 _address(f, "ob", ob))

    # 4
    def distance(self, p, q):
        """Distance between points p and q (3 numbers or the address of 3 floats each), as a float."""
        f = "distance"
        return self.functions[f](_point(f, "p", p), _point(f, "q", q))

    # 5
    def vertex_count(self, ob):
        """Vertex count of ob's mesh."""
        return self.functions["vertex_count"](_address("vertex_count", "ob", ob))

    # 6
    def partner(self, ob):
        """Partner object address recorded on ob (oA, else oS), sign-extended; 0 if none."""
        return self.functions["partner"](_address("partner", "ob", ob))

    # 7
    def reset_count(self, ob):
        """Resets ob's recorded vertex count (iO) to -1."""
        self.functions["reset_count"](_address("reset_count", "ob", ob))

    # 8
    def print_partner_name(self, ob):
        """Prints the name of the object whose address ob's oS holds."""
        self.functions["print_partner_name"](_address("print_partner_name", "ob", ob))

    # 9
    def print_key_block(self, ob, key_index):
        """Prints every float of ob's shape key key_index, one per line."""
        f = "print_key_block"
        self.functions[f](_address(f, "ob", ob), _int32(f, "key_index", key_index))

    # 10
    def print_test_list(self, ob):
        """Prints every double of ob's f_oA/test list, overwrites each with 68.7, prints it again."""
        self.functions["print_test_list"](_address("print_test_list", "ob", ob))

    # 11
    def apply_weights(self, guest_ob, guest_key_index, main_ob, main_key_index, influence_count):
        """Rebuilds the guest's shape key from the main's through the bound weights (guest first)."""
        f = "apply_weights"
        self.functions[f](_address(f, "guest_ob", guest_ob),
                          _int32(f, "guest_key_index", guest_key_index),
                          _address(f, "main_ob", main_ob),
                          _int32(f, "main_key_index", main_key_index),
                          _int32(f, "influence_count", influence_count))

    # 12
    def write_key_position(self, ob, vertex, xyz, key_index):
        """Stores xyz (3 numbers or the address of 3 floats) as vertex of ob's shape key key_index."""
        f = "write_key_position"
        self.functions[f](_address(f, "ob", ob), _int32(f, "vertex", vertex),
                          _point(f, "xyz", xyz), _int32(f, "key_index", key_index))

    # 13
    def apply_saved_set(self, ob, key_index):
        """Copies the saved position set named by the mesh's Mesh/sActive into shape key key_index."""
        f = "apply_saved_set"
        self.functions[f](_address(f, "ob", ob), _int32(f, "key_index", key_index))

    # 14
    def record_count(self, ob):
        """Writes ob's vertex count as text into its sO, when the probe f_oA/fWeight/1 exists."""
        self.functions["record_count"](_address("record_count", "ob", ob))

    # 15
    def bind_weights(self, main_ob, guest_ob, influence_count):
        """Binds every guest vertex to its influence_count nearest main vertices (main first)."""
        f = "bind_weights"
        self.functions[f](_address(f, "main_ob", main_ob), _address(f, "guest_ob", guest_ob),
                          _int32(f, "influence_count", influence_count))
