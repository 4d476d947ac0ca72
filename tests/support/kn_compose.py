"""ctypes view of the streaming composer, its render operations and the plan exported by
kelvane.dsss."""
import ctypes as C
import json

import numpy as np

from .kn_scene import Segment, SegmentP, Source, SourceP
from .kn_sync import Api, f32p
from .kn_synth import fptr

vp = C.c_void_p
u32, u64, i32, f32, f64 = C.c_uint32, C.c_uint64, C.c_int32, C.c_float, C.c_double


class SegRec(C.Structure):
    _fields_ = [("n_cached", u64), ("first_slot", u64), ("num_samples", u64), ("repeats", u64),
                ("range_flags", u32), ("off_samples", u64), ("off_samples_hi", u64), ("delay_samples", u64),
                ("delay_samples_hi", u64), ("gap_noise_off", u32), ("seed", u32), ("has_floor", u32),
                ("own_noise", u32), ("noise_source", Source), ("no_reference", u32), ("noise_level", f64),
                ("ref_level", f64), ("ref_type", u32), ("ref_snr_mode", u32), ("ref_sps", i32),
                ("ref_nchips", u64), ("ref_sps_sym", f64)]


class Plan(C.Structure):
    _fields_ = [("n_segments", u64), ("segments", C.POINTER(SegRec)), ("n_cached", u64),
                ("cache", C.POINTER(f32p)), ("gains", f32p), ("fs", f64), ("length", u64), ("spec", C.c_char_p)]


class Cache(C.Structure):
    _fields_ = [("count", u64), ("lengths", C.POINTER(u64)), ("arrays", C.POINTER(f32p))]


PlanP = C.POINTER(Plan)

api = Api({
    "wfm_compose_from_json": (vp, C.c_char_p),
    "wfm_compose_from_json_why": (vp, C.c_char_p, C.POINTER(C.c_char_p)),
    "wfm_compose_from_file": (vp, C.c_char_p),
    "wfm_compose_create": (vp, SegmentP, u64, u32, u32),
    "wfm_compose_execute": (u64, vp, f32p, u64),
    "wfm_compose_segments": (SegmentP, vp, C.POINTER(u64), C.POINTER(u32), C.POINTER(u32)),
    "wfm_compose_set_seed_advance": (None, vp, u32),
    "wfm_compose_seed_advance": (u32, vp),
    "wfm_compose_destroy": (None, vp),
    "wfm_compose_build_render": (vp, SourceP, u64, u32, u32, u64, vp, f64, f64, f64, f64, f64, f64),
    "wfm_render_steps": (None, vp, f32p, u64),
    "wfm_render_noise_steps": (None, vp, f32p, u64),
    "wfm_render_destroy": (None, vp),
    "wfm_draw_segment": (None, SegmentP, u32, u64, u64, C.POINTER(u64)),
    "wfm_draw_source": (None, SourceP, u32, u64, u64, u64, C.POINTER(f64)),
    "scorvel_prepare": (PlanP, C.c_char_p),
    "plan_build": (PlanP, C.c_char_p, C.POINTER(Cache)),
    "scorvel_len": (u64, PlanP),
    "scorvel_n_sources": (u64, PlanP),
    "scorvel_anchor_seed": (u64, PlanP),
    "scorvel_destroy": (None, PlanP),
})


def text(scene):
    return (scene if isinstance(scene, str) else json.dumps(scene)).encode()


class Composer:
    """A composer made from a scene (dict or text); closed on exit."""

    def __init__(self, scene):
        self.c = api.wfm_compose_from_json(text(scene))
        assert self.c, scene

    def pull(self, n):
        out = np.zeros(max(n, 1), np.complex64)
        got = api.wfm_compose_execute(self.c, fptr(out), n)
        return out[:got]

    def segments(self):
        n = u64()
        segs = api.wfm_compose_segments(self.c, C.byref(n), None, None)
        return segs, n.value

    def close(self):
        api.wfm_compose_destroy(self.c)
        self.c = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def compose(scene, n):
    with Composer(scene) as c:
        return c.pull(n)


def timing(seg, pas, instance, position):
    t = (u64 * 3)()
    api.wfm_draw_segment(C.byref(seg), pas, instance, position, t)
    return tuple(t)


def values(src, pas, instance, position, index):
    v = (f64 * 6)()
    api.wfm_draw_source(C.byref(src), pas, instance, position, index, v)
    return tuple(v)


def render(src, on, fs, vals, n, pas=0, advance=0, instance=0, noise_only=False):
    """n samples of one source rendered on its own with the given drawn values."""
    freq, f_end, snr, _level, dop, rate = vals
    r = api.wfm_compose_build_render(C.byref(src), on, pas, advance, instance, None, fs, freq, snr, f_end, dop, rate)
    assert r
    try:
        out = np.zeros(max(n, 1), np.complex64)
        (api.wfm_render_noise_steps if noise_only else api.wfm_render_steps)(r, fptr(out), n)
        return out[:n]
    finally:
        api.wfm_render_destroy(r)


def gain(level):
    return np.float32(np.exp(0.05 * level * np.log(10.0)))


class PlanOf:
    """A plan of a scene; None inside when refused. Closed on exit."""

    def __init__(self, scene, cache=None):
        self.p = api.plan_build(text(scene), cache) if cache is not None else api.scorvel_prepare(text(scene))

    def array(self, slot):
        pl = self.p.contents
        seg = next(pl.segments[i] for i in range(pl.n_segments)
                   if pl.segments[i].first_slot <= slot < pl.segments[i].first_slot + pl.segments[i].n_cached)
        n = seg.num_samples
        return np.ctypeslib.as_array(pl.cache[slot], (2 * n,)).view(np.complex64).copy()

    def close(self):
        api.scorvel_destroy(self.p)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
