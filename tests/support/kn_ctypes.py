"""Library functions of a module reached through ctypes on the module's own shared object."""
import ctypes
import importlib

from .kn_protos import check

_cache = {}


def lib(module):
    """ctypes handle on kelvane.<module>'s shared object (its exported library functions)."""
    if module not in _cache:
        mod = importlib.import_module("kelvane." + module)
        _cache[module] = ctypes.CDLL(mod.__file__)
    return _cache[module]


def fn(module, name, restype, *argtypes):
    """One exported function with its signature set."""
    check(name, restype, argtypes)
    f = getattr(lib(module), name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f
