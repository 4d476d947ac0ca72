"""Telemetry contexts: creation, hand-off as a capsule, and the consumer side.

A :class:`Telemetry` owns one context made by the exported ``kn_tlm_`` functions of a
module's shared object. Objects that accept telemetry take the context as the capsule
in ``Telemetry._capsule`` (named "kelvane.telemetry.kn_tlm") or as the Telemetry itself.
Each of them holds the context while it is attached: closing the Telemetry frees the
context only when the last of them is detached or destroyed (its records are then never
read), and the ring cannot be resized while one of them holds it. Calls on one Telemetry
from several threads take turns.
"""
import ctypes as C
import errno
import importlib
import threading

import numpy as np

__all__ = ["Telemetry", "RECORD_DTYPE", "CAPSULE_NAME"]

CAPSULE_NAME = b"kelvane.telemetry.kn_tlm"
# PyCapsule keeps the name pointer: this buffer lives as long as the module.
_CAPSULE_NAME_BUF = C.create_string_buffer(CAPSULE_NAME)
# A closed Telemetry renames its capsule, so that a capsule kept past close() is refused
# (with ValueError) instead of handing out the context.
_CLOSED_NAME_BUF = C.create_string_buffer(b"kelvane.telemetry.closed")

RECORD_DTYPE = np.dtype([("stamp", "<u8"), ("value", "<f4"), ("id", "<u2"), ("zero", "<u2")])


class _Stats(C.Structure):
    _fields_ = [("dropped", C.c_uint64), ("emitted", C.c_uint64), ("capacity", C.c_uint64),
                ("probes", C.c_uint64)]


_SIGS = {
    "kn_tlm_create": (C.c_void_p, C.c_uint64),
    "kn_tlm_destroy": (None, C.c_void_p),
    "kn_tlm_holders": (C.c_uint32, C.c_void_p),
    "kn_tlm_probe": (C.c_int32, C.c_void_p, C.c_char_p, C.c_int32),
    "kn_tlm_probe_id": (C.c_int32, C.c_void_p, C.c_char_p),
    "kn_tlm_set_decim": (C.c_int32, C.c_void_p, C.c_char_p, C.c_int32),
    "kn_tlm_emit_checked": (C.c_int32, C.c_void_p, C.c_uint32, C.c_double),
    "kn_tlm_probe_name": (C.c_char_p, C.c_void_p, C.c_int32),
    "kn_tlm_probe_count": (C.c_uint32, C.c_void_p),
    "kn_tlm_capacity": (C.c_uint64, C.c_void_p),
    "kn_tlm_avail": (C.c_uint64, C.c_void_p),
    "kn_tlm_read": (C.c_uint64, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64),
    "kn_tlm_resize": (C.c_int32, C.c_void_p, C.c_uint64),
    "kn_tlm_block_bound": (C.c_uint64, C.c_void_p, C.c_uint64),
    "kn_tlm_demux_counts": (None, C.c_void_p, C.c_uint64, C.c_void_p, C.c_uint64),
    "kn_tlm_demux": (None, C.c_void_p, C.c_uint64, C.c_void_p, C.c_void_p, C.c_void_p, C.c_uint64),
    "kn_tlm_dropped": (C.c_uint64, C.c_void_p),
    "kn_tlm_emitted": (C.c_uint64, C.c_void_p, C.c_int32),
    "kn_tlm_stats": (_Stats, C.c_void_p),
    "kn_tlm_set_stamp": (None, C.c_void_p, C.c_uint64),
    "kn_tlm_get_stamp": (C.c_uint64, C.c_void_p),
}

_libs = {}


def _lib(module):
    if module not in _libs:
        cdll = C.CDLL(importlib.import_module("kelvane." + module).__file__, use_errno=True)
        for name, (res, *args) in _SIGS.items():
            f = getattr(cdll, name)
            f.restype, f.argtypes = res, list(args)
        _libs[module] = cdll
    return _libs[module]


_capsule_new = C.pythonapi.PyCapsule_New
_capsule_new.restype = C.py_object
_capsule_new.argtypes = [C.c_void_p, C.c_char_p, C.c_void_p]
_capsule_set_name = C.pythonapi.PyCapsule_SetName
_capsule_set_name.restype = C.c_int
_capsule_set_name.argtypes = [C.py_object, C.c_char_p]


_I32 = (-2 ** 31, 2 ** 31 - 1)
_U32 = (0, 2 ** 32 - 1)
_U64 = (0, 2 ** 64 - 1)


def _fit(v, bounds, what):
    """v as an int within bounds; ctypes would silently wrap a value outside them."""
    i = int(v)
    if not bounds[0] <= i <= bounds[1]:
        raise ValueError("%s must be in [%d, %d]" % (what, bounds[0], bounds[1]))
    return i


def _name(name):
    b = name.encode() if isinstance(name, str) else bytes(name)
    if b"\0" in b:
        raise ValueError("probe name must not contain NUL")
    return b


def _serial(method):
    """Runs a method with the Telemetry's lock held: calls from several threads take turns, so
    that close() or resize() never runs while another call is using the context."""
    def run(self, *args, **kw):
        with self._mx:
            return method(self, *args, **kw)
    run.__name__, run.__qualname__, run.__doc__ = method.__name__, method.__qualname__, method.__doc__
    run.__wrapped__ = method
    return run


class Telemetry:
    """One telemetry context of ``capacity`` records (a power of two; raised to a page)."""

    def __init__(self, capacity=4096, module="dsss"):
        self._h = None
        try:
            self._mx = threading.RLock()
        except RuntimeError:  # "can't allocate lock"
            raise MemoryError("no memory for the Telemetry's lock") from None
        self._l = _lib(module)
        cap = int(capacity)
        if cap < 0 or cap >= 2 ** 64:
            raise ValueError("capacity must be a power of two in [1, 2**64)")
        C.set_errno(0)
        h = self._l.kn_tlm_create(cap)
        if not h:
            # The failed mapping or allocation leaves ENOMEM; a refused capacity leaves errno alone.
            if C.get_errno() == errno.ENOMEM:
                raise MemoryError("kn_tlm_create returned NULL")
            raise ValueError("kn_tlm_create refused the capacity %d (a power of two is needed, "
                             "within the addressable size)" % cap)
        self._h = h
        self._capsule = _capsule_new(h, C.cast(_CAPSULE_NAME_BUF, C.c_char_p), None)

    # ---- lifetime --------------------------------------------------------------------
    def _live(self):
        if self._h is None:
            raise RuntimeError("destroyed")
        return self._h

    def destroy(self):
        """Closes the context: it is freed at once, or when the last attached object lets go."""
        mx = getattr(self, "_mx", None)
        if mx is None:
            return
        with mx:
            h, self._h = self._h, None
            cap, self._capsule = getattr(self, "_capsule", None), None
            if cap is not None:
                _capsule_set_name(cap, C.cast(_CLOSED_NAME_BUF, C.c_char_p))
            if h:
                self._l.kn_tlm_destroy(h)

    close = destroy

    def __enter__(self):
        self._live()
        return self

    def __exit__(self, *exc):
        self.destroy()

    def __del__(self):
        self.destroy()

    # ---- probes ----------------------------------------------------------------------
    @_serial
    def probe(self, name, decim=1):
        """Registers (or re-arms) a probe; returns its id."""
        rc = self._l.kn_tlm_probe(self._live(), _name(name), _fit(decim, _I32, "decim"))
        if rc < 0:
            raise ValueError("kn_tlm_probe failed (rc=%d)" % rc)
        return rc

    @_serial
    def probe_id(self, name):
        """Id of a registered probe, or -1 when it is not registered."""
        rc = self._l.kn_tlm_probe_id(self._live(), _name(name))
        return rc if rc >= 0 else -1

    @_serial
    def set_decim(self, name, decim):
        rc = self._l.kn_tlm_set_decim(self._live(), _name(name), _fit(decim, _I32, "decim"))
        if rc < 0:
            raise ValueError("kn_tlm_set_decim failed (rc=%d)" % rc)

    @property
    @_serial
    def probes(self):
        """Probe names in id order."""
        h = self._live()
        return [self._l.kn_tlm_probe_name(h, i).decode() for i in range(self._l.kn_tlm_probe_count(h))]

    @_serial
    def emit(self, probe_id, value):
        """Applies the emission rule once for a registered probe (for Python producers)."""
        rc = self._l.kn_tlm_emit_checked(self._live(), _fit(probe_id, _U32, "probe id"), float(value))
        if rc < 0:
            raise ValueError("kn_tlm_emit_checked failed (rc=%d)" % rc)

    @_serial
    def emitted(self, probe):
        """Records a probe (name or id) has written into the ring."""
        h = self._live()
        pid = self.probe_id(probe) if isinstance(probe, (str, bytes)) else int(probe)
        if not _I32[0] <= pid <= _I32[1]:
            return 0  # out of range, like any id that is not registered
        return self._l.kn_tlm_emitted(h, pid)

    # ---- ring --------------------------------------------------------------------------
    @property
    @_serial
    def stamp(self):
        return self._l.kn_tlm_get_stamp(self._live())

    @stamp.setter
    @_serial
    def stamp(self, v):
        self._l.kn_tlm_set_stamp(self._live(), _fit(v, _U64, "stamp"))

    @property
    @_serial
    def capacity(self):
        return self._l.kn_tlm_capacity(self._live())

    @property
    @_serial
    def avail(self):
        return self._l.kn_tlm_avail(self._live())

    @property
    @_serial
    def dropped(self):
        return self._l.kn_tlm_dropped(self._live())

    @_serial
    def block_bound(self, n_updates):
        return self._l.kn_tlm_block_bound(self._live(), _fit(n_updates, _U64, "n_updates"))

    @_serial
    def stats(self):
        """dict with dropped, emitted, capacity and probes."""
        s = self._l.kn_tlm_stats(self._live())
        return {k: getattr(s, k) for k, _ in _Stats._fields_}

    @_serial
    def resize(self, minimum):
        """Grows the ring to at least ``minimum`` records; unread records are discarded."""
        m = int(minimum)
        if m < 0 or m >= 2 ** 64:
            raise ValueError("minimum capacity out of range")
        h = self._live()
        rc = self._l.kn_tlm_resize(h, m)
        if rc < 0:
            held = self._l.kn_tlm_holders(h) - 1
            if held > 0:
                raise RuntimeError("object is in use: %d attached object(s) hold the context; detach them "
                                   "before resize()" % held)
            raise ValueError("kn_tlm_resize failed (rc=%d)" % rc)

    @_serial
    def read(self, max_records=0):
        """The records available (at most ``max_records`` when not 0), as a RECORD_DTYPE array."""
        h = self._live()
        m = int(max_records)
        if m < 0:
            raise ValueError("max_records must be >= 0")
        avail = self._l.kn_tlm_avail(h)
        n = avail if m == 0 else min(m, avail)
        out = np.empty(n, RECORD_DTYPE)
        got = self._l.kn_tlm_read(h, n, out.ctypes.data, n) if n else 0
        return out[:got]

    def demux(self, records):
        """Splits records by probe: {name: (values float32, stamps uint64)} for every probe."""
        names = self.probes
        recs = np.ascontiguousarray(records, RECORD_DTYPE)
        k = len(names)
        if k == 0:
            return {}
        counts = np.zeros(k, np.uint64)
        self._l.kn_tlm_demux_counts(recs.ctypes.data, len(recs), counts.ctypes.data, k)
        values = [np.empty(int(c), np.float32) for c in counts]
        stamps = [np.empty(int(c), np.uint64) for c in counts]
        vp = (C.c_void_p * k)(*[v.ctypes.data for v in values])
        sp = (C.c_void_p * k)(*[s.ctypes.data for s in stamps])
        self._l.kn_tlm_demux(recs.ctypes.data, len(recs), vp, sp, counts.ctypes.data, k)
        return {n: (v, s) for n, v, s in zip(names, values, stamps)}
