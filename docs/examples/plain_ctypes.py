"""The fifteen exports through ctypes alone, for an add-on without python/quorvel."""

import ctypes
import struct
import sys

ADDR = ctypes.c_void_p                   # an Object address: obj.as_pointer()
I32 = ctypes.c_int32                     # vertex, axis, key index, influence count
F32 = ctypes.c_float
POINT = ctypes.POINTER(ctypes.c_float)   # three 32-bit floats x, y, z

# export name: (restype, argtypes), in export-number order
SIGNATURES = {
    "bΔΔ网格点是否改变": (ctypes.c_bool, (ADDR,)),
    "fΔΔ根据索引返回SK位置": (F32, (I32, I32, ADDR, I32)),
    "fΔΔ根据索引返回网点位置": (F32, (I32, I32, ADDR)),
    "fΔΔ求两点对角线长": (F32, (POINT, POINT)),
    "iΔΔ返回网点数": (I32, (ADDR,)),
    "oΔΔ返回记录另一物体指针": (ctypes.c_ssize_t, (ADDR,)),
    "ΔΔ删除记录点数": (None, (ADDR,)),
    "ΔΔ打印另物名": (None, (ADDR,)),
    "ΔΔ打印坐标": (None, (ADDR, I32)),
    "ΔΔ打印记录": (None, (ADDR,)),
    "ΔΔ执行权重": (None, (ADDR, I32, ADDR, I32, I32)),
    "ΔΔ把记录的位置应用到SK": (None, (ADDR, I32, POINT, I32)),
    "ΔΔ把记录的位置应用到SK2": (None, (ADDR, I32)),
    "ΔΔ物记录点数": (None, (ADDR,)),
    "ΔΔ网点权重绑定": (None, (ADDR, ADDR, I32)),
}


def deliverable_name():
    """The file this process can load: the width is the Python's, not the machine's."""
    bits = struct.calcsize("P") * 8
    return ("quorvel%d.dll" if sys.platform == "win32" else "libquorvel%d.so") % bits


def bind(path):
    """Loads the deliverable and types its exports (cdecl everywhere: CDLL, never WinDLL)."""
    lib = ctypes.CDLL(str(path))
    exports = {}
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = lib[name.encode("utf-8")]  # bound by the UTF-8 bytes of the name
        fn.restype, fn.argtypes = restype, argtypes
        exports[name] = fn
    return exports


def point(x, y, z):
    """Three 32-bit floats to pass as p, q or xyz."""
    return (ctypes.c_float * 3)(x, y, z)
